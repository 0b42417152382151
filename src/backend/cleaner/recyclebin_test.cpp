#include "backend/cleaner/recyclebin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "backend/base/log.h"
#include "backend/cleaner/test_trash.h"
#include "backend/platform/fs.h"
#include "backend/platform/system.h"
#include "testutil/testutil.h"

namespace kelvaro::cleaner {
namespace {

namespace fs = platform::fs;
namespace shell = platform::shell;
using testutil::TempDir;

using testutil::kNotEmptyCode;
using testutil::kNotFoundCode;
using testutil::LogCapture;
using testutil::makeReadOnly;

// Known by its code: a system message that happens to read the same is not the outcome.
TEST(Primitives, ScheduledOnRebootIsKnownByItsCode) {
  EXPECT_EQ(errScheduledOnReboot().text(), "文件已安排在下次重启时删除");
  EXPECT_TRUE(errScheduledOnReboot().isScheduledOnReboot());
  EXPECT_TRUE(base::wrap("x", errScheduledOnReboot()).isScheduledOnReboot());
  EXPECT_FALSE(base::Error(std::string(kScheduledOnRebootText)).isScheduledOnReboot());
  EXPECT_FALSE(base::Error("remove a: denied").isScheduledOnReboot());
}

TEST(Primitives, ReadOnlyFilesGoEitherWay) {
  TempDir d;
  testing::Trash trash;
  const std::string a = d / "fast.txt", b = d / testutil::uniqueName("kelvaro-", ".txt");
  testutil::writeFile(a, "a");
  testutil::writeFile(b, "b");
  makeReadOnly(a);
  makeReadOnly(b);
  auto fast = fastDelete(a);
  EXPECT_TRUE(fast) << fast.error().text();
  EXPECT_FALSE(shell::pathExists(a));
  auto safe = safeDelete(b);
  EXPECT_TRUE(safe) << safe.error().text();
  EXPECT_FALSE(shell::pathExists(b));
  if (trash.known()) {
    EXPECT_EQ(fs::readFile(trash.file(base::path::baseName(b))).value_or(""), "b");
  }
}

TEST(Primitives, RecycleBinIsAPromise) {
  // Whatever keeps the shell from taking the file, the file stays where it is.
  struct Case {
    const char* name;
    shell::RecycleCall call;
    std::string why;
  };
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  const Case cases[] = {
      {"fails", [](const std::string&) -> Status { return base::fail("SHFileOperationW 删除失败 (code=1223)"); },
       "SHFileOperationW 删除失败 (code=1223)"},
      {"aborted", [](const std::string&) -> Status { return base::fail("SHFileOperationW 操作被中止"); },
       "SHFileOperationW 操作被中止"},
      {"hangs",
       [released](const std::string&) -> Status {
         released.wait();
         return {};
       },
       "SHFileOperationW 超时"},
      {"claims success", [](const std::string&) -> Status { return {}; }, "回收站操作返回成功但文件仍然存在"},
  };
  TempDir d;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string f = d / (std::string(c.name) + ".tmp");
    testutil::writeFile(f, "keep");
    std::atomic<int> scheduled{0};
    Primitives p;
    p.recycle = c.call;
    p.recycleBound = std::chrono::milliseconds(200);
    p.deleteAtRestart = [&](const std::string&) -> Status {
      ++scheduled;
      return {};
    };
    auto s = safeDelete(f, p);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "无法移入回收站: " + c.why);
    EXPECT_EQ(fs::readFile(f).value_or(""), "keep");
    EXPECT_EQ(scheduled, 0);
  }
  release->set_value();

  // A shell that removes the file outright instead of recycling it still counts as success.
  const std::string gone = d / "gone.tmp";
  testutil::writeFile(gone, "x");
  Primitives outright;
  outright.recycle = [](const std::string& p) { return fs::removeFile(p); };
  EXPECT_TRUE(safeDelete(gone, outright));
}

TEST(Primitives, FoldersWithContentAreNeverTaken) {
  TempDir d;
  testutil::writeFile(d / "full/keep.txt", "keep");
  testutil::makeDirs(d / "empty");
  std::atomic<int> shellCalls{0}, scheduled{0};
  Primitives p;
  p.recycle = [&](const std::string& path) -> Status {
    ++shellCalls;
    return fs::removeEmptyDir(path);
  };
  p.deleteAtRestart = [&](const std::string&) -> Status {
    ++scheduled;
    return {};
  };
  auto fast = fastDelete(d / "full", p);
  ASSERT_FALSE(fast);
  EXPECT_EQ(fast.error().text(), "remove " + d / "full" + ": " + platform::system::errorText(kNotEmptyCode));
  auto safe = safeDelete(d / "full", p);
  ASSERT_FALSE(safe);
  EXPECT_EQ(safe.error().text(), "无法移入回收站: 文件夹不为空");
  EXPECT_EQ(shellCalls, 0);
  EXPECT_EQ(scheduled, 0);  // a restart would not remove it either
  EXPECT_EQ(fs::readFile(d / "full/keep.txt").value_or(""), "keep");

  EXPECT_TRUE(safeDelete(d / "empty", p));
  EXPECT_EQ(shellCalls, 1);
  EXPECT_FALSE(shell::pathExists(d / "empty"));
}

TEST(Primitives, FastDeleteFallsBackToTheNextRestart) {
  TempDir d;
  const std::string missing = d / "missing.txt";
  const std::string removalError = "remove " + missing + ": " + platform::system::errorText(kNotFoundCode);
  {
    LogCapture log;
    Primitives p;
    p.deleteAtRestart = [](const std::string&) -> Status { return {}; };
    auto s = fastDelete(missing, p);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().isScheduledOnReboot());
    EXPECT_TRUE(log.has("[cleaner] 已安排在下次重启时删除: " + missing));
  }
  {
    LogCapture log;
    Primitives p;
    p.deleteAtRestart = [](const std::string&) -> Status { return base::fail("Access is denied."); };
    auto s = fastDelete(missing, p);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), removalError);  // the registration's own failure is not reported
    EXPECT_TRUE(s.error().isNotFound());
    EXPECT_FALSE(log.has("已安排在下次重启时删除"));
  }
  auto later = moveFileExDelete(missing, Primitives{.deleteAtRestart = [](const std::string&) -> Status {
                                           return base::fail("The system cannot find the file specified.");
                                         }});
  EXPECT_EQ(later.text(), "The system cannot find the file specified.");
}

#ifndef _WIN32
TEST(Primitives, LinksAreRemovedAsLinks) {
  TempDir d;
  testutil::writeFile(d / "target/data.txt", "data");
  ASSERT_EQ(::symlink((d / "target/data.txt").c_str(), (d / "file-link").c_str()), 0);
  ASSERT_EQ(::symlink((d / "target").c_str(), (d / "dir-link").c_str()), 0);
  ASSERT_EQ(::chmod((d / "target/data.txt").c_str(), 0444), 0);
  EXPECT_TRUE(fastDelete(d / "file-link"));
  EXPECT_TRUE(fastDelete(d / "dir-link"));
  EXPECT_FALSE(shell::pathExists(d / "file-link"));
  EXPECT_FALSE(shell::pathExists(d / "dir-link"));
  EXPECT_EQ(fs::readFile(d / "target/data.txt").value_or(""), "data");
  EXPECT_TRUE(fs::lstat(d / "target/data.txt")->attributes & fs::kAttrReadOnly);  // not made writable
}
#endif

}  // namespace
}  // namespace kelvaro::cleaner
