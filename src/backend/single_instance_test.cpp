#include "backend/single_instance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <thread>

#include "backend/base/path.h"
#include "backend/platform/fs.h"
#include "backend/platform/process.h"
#include "backend/platform/system.h"
#include "backend/platform/window.h"
#include "testutil/testutil.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kelvaro {
namespace {

namespace fs = platform::fs;
namespace window = platform::window;
using namespace std::chrono_literals;

#ifdef _WIN32
constexpr bool kWindows = true;
const char* const kHelper = "kelvaro_instance_helper.exe";
const char* const kHelperUpper = "KELVARO_INSTANCE_HELPER.EXE";  // a copy under another case
const char* const kOtherProgram = "kelvaro_other_program.exe";   // a copy under another name
#else
constexpr bool kWindows = false;
const char* const kHelper = "kelvaro_instance_helper";
const char* const kHelperUpper = "KELVARO_INSTANCE_HELPER";
const char* const kOtherProgram = "kelvaro_other_program";
#endif

std::string helperPath(const char* name = kHelper) { return base::path::join(testutil::programDir(), name); }

#ifdef _WIN32
// Wine's default desktop belongs to whichever process started the session, perhaps one without a
// display, and then no window can be made on it. A desktop of the suite's own gets a desktop
// process under the display the suite runs with. The helpers join it through the environment.
class OwnDesktop : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::wstring name = L"KelvaroGuardTest" + std::to_wstring(GetCurrentProcessId());
    HDESK d = CreateDesktopW(name.c_str(), nullptr, nullptr, 0, GENERIC_ALL, nullptr);
    ASSERT_TRUE(d && SetThreadDesktop(d)) << "desktop: error " << GetLastError();
    ASSERT_TRUE(SetEnvironmentVariableW(L"KELVARO_TEST_DESKTOP", name.c_str()));
  }
};
const auto* const kOwnDesktop = ::testing::AddGlobalTestEnvironment(new OwnDesktop);
#endif

bool mutexFree() { return window::NamedMutex::create(kInstanceMutexName).held(); }

// Each test gets its own data folder (and on Linux its own runtime folder, where the mutex's
// lock file lives); helper processes inherit both.
class Guard : public ::testing::Test {
 protected:
  void SetUp() override {
    setEnv("LOCALAPPDATA", dir_ / "appdata");
    if (!kWindows) {
      testutil::makeDirs(dir_ / "run");
      setEnv("XDG_RUNTIME_DIR", "");
      setEnv("TMPDIR", dir_ / "run");
    }
  }

  void TearDown() override {
    for (auto& h : helpers_) stop(h);
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) (void)fs::setEnv(it->first, it->second);
  }

  void setEnv(const std::string& name, const std::string& value) {
    saved_.emplace_back(name, fs::getEnv(name).value_or(""));
    ASSERT_TRUE(fs::setEnv(name, value));
  }

  struct Helper {
    int64_t pid = 0;
    std::string stopFile;
    bool holdsMutex = false;
  };

  // Starts a helper that runs until stop() (or 60 s).
  Helper& startHelper(const char* program, std::vector<std::string> args) {
    Helper h;
    h.stopFile = dir_ / ("stop-" + std::to_string(helpers_.size()));
    h.holdsMutex = args[0] == "first";
    args.push_back("--stop=" + h.stopFile);
    auto pid = platform::process::start(helperPath(program), args);
    EXPECT_TRUE(pid) << pid.error().text();
    h.pid = pid.value_or(0);
    helpers_.push_back(h);
    return helpers_.back();
  }

  void stop(Helper& h) {
    if (h.pid == 0) return;
    testutil::writeFile(h.stopFile, "");
    if (h.holdsMutex) {
      EXPECT_TRUE(testutil::eventually(mutexFree, 15s)) << "the first instance did not let go of the mutex";
    } else {
      testutil::eventually([&] { return !window::processImagePath(h.pid); }, 15s);
    }
    h.pid = 0;
  }

  std::string helperLog(const Helper& h) { return fs::readFile(h.stopFile + ".log").value_or("(no log)"); }

  // Runs the helper once to its end and answers its exit code.
  int runHelper(const std::string& mode, const char* program = kHelper) {
    platform::process::RunOptions o;
    o.timeout = 30s;
    auto r = platform::process::run(helperPath(program), {mode}, o);
    EXPECT_TRUE(r) << r.error().text();
    return r ? r->exitCode : -1;
  }

  std::string lockFile() { return dir_ / "appdata/Kelvaro/.instance.lock"; }

  testutil::TempDir dir_;
  std::vector<std::pair<std::string, std::string>> saved_;
  std::deque<Helper> helpers_;  // stable references for startHelper's callers
};

TEST_F(Guard, LockFileLivesInTheDataFolderAndHoldsAPlainDecimalId) {
  EXPECT_EQ(lockFilePath(), lockFile());
  EXPECT_EQ(readLockPID(), 0) << "no file yet";
  writeLockPID();
  EXPECT_EQ(fs::readFile(lockFile()).value_or("?"), std::to_string(window::currentProcessId()));
  EXPECT_EQ(readLockPID(), window::currentProcessId());

  struct {
    const char* content;
    int64_t want;
  } cases[] = {
      {"  1234 \n", 1234},
      {"1234", 1234},
      {"\t42\r\n", 42},
      {"+7", 7},
      {"-5", -5},
      {"letters", 0},
      {"12ab", 0},
      {"1 2", 0},
      {"", 0},
      {"0x10", 0},
      {"99999999999999999999", 0},
      {"9223372036854775807", 9223372036854775807LL},
  };
  for (const auto& c : cases) {
    testutil::writeFile(lockFile(), c.content);
    EXPECT_EQ(readLockPID(), c.want) << "'" << c.content << "'";
  }
}

// Windows' cache folder is LOCALAPPDATA itself, so there the temporary folder comes next.
TEST_F(Guard, LockFileFallsBackToTheCacheThenTheTemporaryFolder) {
  setEnv("LOCALAPPDATA", "");
  auto cache = fs::userCacheDir();
  auto temp = fs::tempDir();
  ASSERT_TRUE(temp) << temp.error().text();
  const std::string base = cache && !cache->empty() ? *cache : *temp;
  EXPECT_EQ(lockFilePath(), base::path::join(base::path::join(base, "Kelvaro"), ".instance.lock"));
}

TEST(SingleInstance, ProgramNamesCompareByLastElementIgnoringCase) {
  auto p = [](const char* dir, const char* name) { return base::path::join(dir, name); };
  struct {
    std::string a, b;
    bool same;
  } cases[] = {
      {p("dir", "Kelvaro.exe"), p("other", "KELVARO.EXE"), true},
      {p("dir", "Ünïcødé-Ω.exe"), p("x", "üNÏCØDÉ-ω.EXE"), true},
      {"Kelvaro.exe", p("a", "kelvaro.exe"), true},
      {p("dir", "Kelvaro.exe"), p("dir", "Kelvaro2.exe"), false},
      {p("dir", "Kelvaro.exe"), p("dir", "Kelvaro"), false},
      {p("Kelvaro.exe", "other.exe"), "Kelvaro.exe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameProgramName(c.a, c.b), c.same) << c.a << " | " << c.b;
}

TEST_F(Guard, ProcessRunningMeansRunningThisProgram) {
  EXPECT_TRUE(isProcessRunning(window::currentProcessId()));
  auto& other = startHelper(kHelper, {"idle"});
  ASSERT_TRUE(testutil::eventually([&] { return window::processImagePath(other.pid).has_value(); }, 10s));
  EXPECT_FALSE(isProcessRunning(other.pid)) << "another program";
  for (int64_t pid : {int64_t{0}, int64_t{-1}, int64_t{0x7FFFFFF0}}) EXPECT_FALSE(isProcessRunning(pid)) << pid;
}

// Without the mutex only the lock file decides: a stale id (a process gone, or running some
// other program) does not block; a running copy of the program does, whatever its name's case.
TEST_F(Guard, LockFileAloneBlocksOnlyARunningCopy) {
  auto& other = startHelper(kHelper, {"idle"});
  auto& upper = startHelper(kHelperUpper, {"idle"});
  ASSERT_TRUE(testutil::eventually([&] { return window::processImagePath(upper.pid).has_value(); }, 10s));
  ASSERT_TRUE(testutil::eventually([&] { return window::processImagePath(other.pid).has_value(); }, 10s));

  testutil::writeFile(lockFile(), std::to_string(other.pid));
  EXPECT_TRUE(legacyEnsureSingleInstance()) << "the test program is not the helper";
  EXPECT_EQ(readLockPID(), window::currentProcessId()) << "the winner writes its id";

  testutil::writeFile(lockFile(), std::to_string(upper.pid));
  EXPECT_EQ(runHelper("legacy"), 3) << "a running copy under an upper-case name blocks";
  EXPECT_EQ(readLockPID(), upper.pid);

  stop(upper);
  EXPECT_EQ(runHelper("legacy"), 0) << "the copy has ended";
  EXPECT_NE(readLockPID(), upper.pid);
}

// A second start finds the running instance's window through the lock file and raises it.
TEST_F(Guard, SecondStartBringsTheFirstWindowForward) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool minimized;
  };
  std::vector<Case> cases = {{"plain window", {"first"}, false}};
  if (kWindows) {
    cases.push_back({"minimised window is restored", {"first", "--minimized"}, true});
    cases.push_back({"window of a child process", {"first", "--minimized", "--child"}, true});
    cases.push_back({"window shown late, while the second start polls", {"first", "--minimized", "--delay=700"}, true});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool late = c.args.back() == "--delay=700";
    auto& first = startHelper(kHelper, c.args);
    ASSERT_TRUE(testutil::eventually([&] { return readLockPID() == first.pid; }, 15s))
        << "the first start did not take over: " << helperLog(first);
    window::WindowId w = 0;
    if (kWindows && !late) {
      ASSERT_TRUE(testutil::eventually([&] { return (w = window::findMainWindow(first.pid)) != 0; }, 15s))
          << "no window of " << first.pid << ": " << helperLog(first);
      ASSERT_TRUE(testutil::eventually([&] { return window::isMinimized(w) == c.minimized; }, 5s));
    }
    EXPECT_FALSE(mutexFree());
    EXPECT_EQ(runHelper("second"), 3) << "the second start must end";
    if (kWindows) {
      if (late) w = window::findMainWindow(first.pid);
      ASSERT_NE(w, 0u);
      EXPECT_FALSE(window::isMinimized(w)) << "not restored";
    }
    stop(first);
  }
  EXPECT_EQ(runHelper("second"), 0) << "with the first instance gone, a start goes on";
}

// The lock file may name a process that ended and whose id another program now has: a second
// start must not bring that program's window forward.
TEST_F(Guard, SecondStartRaisesOnlyAWindowOfThisProgram) {
  if (!kWindows) GTEST_SKIP() << "there are windows to raise on Windows only";
  window::NamedMutex held = window::NamedMutex::create(kInstanceMutexName);
  ASSERT_TRUE(held.held()) << "another instance runs in this session";
  auto& other = startHelper(kOtherProgram, {"window", "--minimized"});
  window::WindowId w = 0;
  ASSERT_TRUE(testutil::eventually([&] { return (w = window::findMainWindow(other.pid)) != 0; }, 15s))
      << helperLog(other);
  ASSERT_TRUE(testutil::eventually([&] { return window::isMinimized(w); }, 5s));
  testutil::writeFile(lockFile(), std::to_string(other.pid));
  EXPECT_EQ(runHelper("second"), 3) << "the mutex is held: another instance runs";
  EXPECT_TRUE(window::isMinimized(w)) << "another program's window was raised";
  EXPECT_EQ(readLockPID(), other.pid);
}

// A second start offers the running instance a hand-over first; only when that instance opens no
// window of its own is its window brought forward.
TEST_F(Guard, SecondStartOffersAHandOverFirst) {
  window::NamedMutex held = window::NamedMutex::create(kInstanceMutexName);
  ASSERT_TRUE(held.held()) << "another instance runs in this session";
  testutil::writeFile(lockFile(), std::to_string(window::currentProcessId()));
  for (bool opened : {true, false}) {
    int offers = 0;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(EnsureSingleInstance([&] {
      ++offers;
      return opened;
    }));
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(offers, 1);
    // Declined, the guard looks for the running instance's window (this test shows none) for 2 s.
    if (opened)
      EXPECT_LT(took, 1500ms);
    else
      EXPECT_GE(took, 1900ms);
  }
}

}  // namespace
}  // namespace kelvaro
