#include "backend/platform/window.h"

#include <gtest/gtest.h>

#include "backend/base/path.h"
#include "backend/base/strings.h"
#include "backend/platform/fs.h"
#include "backend/platform/system.h"
#include "testutil/testutil.h"

namespace kelvaro::platform::window {
namespace {

std::string uniqueName() { return testutil::uniqueName("Local\\Kelvaro.Test."); }

// One holder at a time, in this process as across processes; letting go frees the name.
TEST(Window, NamedMutexHasOneHolder) {
  const std::string name = uniqueName();
  NamedMutex first = NamedMutex::create(name);
  ASSERT_EQ(first.status(), MutexStatus::Created) << system::errorText(first.error());
  EXPECT_TRUE(first.held());

  NamedMutex second = NamedMutex::create(name);
  EXPECT_EQ(second.status(), MutexStatus::AlreadyExists);
  EXPECT_FALSE(second.held());
  EXPECT_EQ(NamedMutex::create(uniqueName()).status(), MutexStatus::Created) << "other names are free";

  NamedMutex moved = std::move(first);
  EXPECT_TRUE(moved.held());
  EXPECT_EQ(NamedMutex::create(name).status(), MutexStatus::AlreadyExists) << "moving keeps it held";
  moved = NamedMutex();
  EXPECT_EQ(NamedMutex::create(name).status(), MutexStatus::Created) << "let go when destroyed";
}

TEST(Window, ProcessImagePath) {
  auto self = system::executablePath();
  ASSERT_TRUE(self) << self.error().text();
  auto image = processImagePath(currentProcessId());
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(base::asciiLower(base::path::baseName(*image)), base::asciiLower(base::path::baseName(*self)));
  for (int64_t pid : {int64_t{0}, int64_t{-3}, int64_t{0x7FFFFFF0}}) EXPECT_FALSE(processImagePath(pid)) << pid;
}

TEST(Window, NoWindowIsNoWindow) {
  // The test program shows no window of its own and starts no process that does.
  EXPECT_EQ(findMainWindow(currentProcessId()), 0u);
  EXPECT_EQ(findMainWindow(0), 0u);
  EXPECT_EQ(findMainWindow(-1), 0u);
  EXPECT_FALSE(isMinimized(0));
  activateWindow(0);
}

#ifndef _WIN32
// The stand-in's lock file lives in the runtime folder when that folder is private, else in the
// private temporary folder, and stays there after the holder lets go.
TEST(Window, LinuxMutexIsALockFileInAPrivateFolder) {
  testutil::TempDir dir;
  testutil::makeDirs(dir / "run");  // 0755: others may enter, so it is not used
  std::vector<std::pair<std::string, std::string>> saved;
  for (const char* v : {"XDG_RUNTIME_DIR", "TMPDIR"}) saved.emplace_back(v, fs::getEnv(v).value_or(""));
  ASSERT_TRUE(fs::setEnv("TMPDIR", dir / "tmp"));
  testutil::makeDirs(dir / "tmp");
  auto priv = fs::tempDir();  // made 0700
  ASSERT_TRUE(priv) << priv.error().text();

  struct {
    std::string runtime, wantDir;
  } cases[] = {{dir / "run", *priv}, {*priv, *priv}, {"", *priv}, {"relative", *priv}};
  for (const auto& c : cases) {
    ASSERT_TRUE(fs::setEnv("XDG_RUNTIME_DIR", c.runtime));
    const std::string name = uniqueName();
    const std::string file = c.wantDir + "/" + name.substr(6) + ".lock";
    {
      NamedMutex m = NamedMutex::create(name);
      ASSERT_TRUE(m.held()) << c.runtime << ": " << system::errorText(m.error());
      EXPECT_TRUE(fs::exists(file)) << c.runtime;
      EXPECT_FALSE(fs::exists(dir / ("run/" + name.substr(6) + ".lock"))) << c.runtime;
    }
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(NamedMutex::create(name).held());
  }
  for (const auto& [k, v] : saved) (void)fs::setEnv(k, v);
}
#endif

}  // namespace
}  // namespace kelvaro::platform::window
