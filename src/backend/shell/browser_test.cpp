#include "backend/platform/browser.h"
#include "backend/platform/shell.h"

#include <gtest/gtest.h>

#include <thread>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "backend/base/path.h"
#include "backend/platform/fs.h"
#include "backend/platform/process.h"
#include "testutil/testutil.h"

namespace kelvaro::platform::browser {
namespace {

#ifdef _WIN32
constexpr const char* kFakeBrowser = "kelvaro_fake_browser.exe";
#else
constexpr const char* kFakeBrowser = "kelvaro_fake_browser";
#endif

std::string fakeBrowser() { return base::path::join(testutil::programDir(), kFakeBrowser); }

TEST(Browser, AppWindowStartsWithItsArgumentsAndIsWaitedFor) {
#ifdef _WIN32
  // The process reads as elevated under Wine, so the browser is started with the desktop
  // shell's token; Wine has no shell window, so a helper plays Explorer.
  auto shell = process::start(base::path::join(testutil::programDir(), "kelvaro_fake_shell.exe"), {});
  ASSERT_TRUE(shell.has_value()) << shell.error().text();
  struct Kill {
    int64_t pid;
    ~Kill() { (void)process::kill(pid); }
  } killShell{*shell};
#endif
  testutil::TempDir dir;
  std::string profile = dir / "web view profile";  // a blank to quote on Windows
  testutil::makeDirs(profile);
  AppWindowOptions opts;
  opts.url = "http://127.0.0.1:5000/#launch=abc";
  opts.profileDir = profile;
  auto w = startAppWindow(fakeBrowser(), opts);
  // The helper needs a moment to register its window.
  for (int i = 0; i < 50 && !w; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    w = startAppWindow(fakeBrowser(), opts);
  }
#ifdef _WIN32
  // A Wine session started earlier without a display cannot make the helper's window.
  if (!w && w.error().text().find("Invalid handle") != std::string::npos)
    GTEST_SKIP() << "no shell window in this Wine session (its desktop has no display): " << w.error().text();
#endif
  ASSERT_TRUE(w.has_value()) << w.error().text();
  EXPECT_GT(w->pid(), 0);
  EXPECT_EQ(w->wait(), 7);
  auto args = fs::readFile(base::path::join(profile, "args.txt"));
  ASSERT_TRUE(args.has_value()) << args.error().text();
  std::string want = "--app=http://127.0.0.1:5000/#launch=abc\n--window-size=1200,800\n--user-data-dir=" + profile +
                     "\n--no-first-run\n--no-default-browser-check\n";
#ifndef _WIN32
  // As root, chromium starts only with its sandbox off.
  if (platform::shell::isElevated().value_or(false)) want = "--no-sandbox\n" + want;
#endif
  EXPECT_EQ(*args, want);
}

TEST(Browser, StartingAMissingBrowserFails) {
  testutil::TempDir dir;
  AppWindowOptions opts{"http://127.0.0.1:1/", dir.path()};
  auto w = startAppWindow(dir / "nosuch-browser.exe", opts);
  ASSERT_FALSE(w.has_value());
  // Without a shell window (Wine) the start fails before the program is looked at.
  EXPECT_TRUE(w.error().text().find("nosuch-browser") != std::string::npos ||
              w.error().text().find("without administrator rights") != std::string::npos)
      << w.error().text();
}

using testutil::EnvScope;

TEST(Browser, FindsInstalledBrowsersInPreferenceOrder) {
  testutil::TempDir dir;
  EnvScope env;
#ifdef _WIN32
  testutil::writeFile(dir / "local/Google/Chrome/Application/chrome.exe", "MZ");
  testutil::writeFile(dir / "pf86/Microsoft/Edge/Application/msedge.exe", "MZ");
  env.set("ProgramFiles(x86)", dir / "pf86");
  env.set("ProgramFiles", dir / "pf");
  env.set("LOCALAPPDATA", dir / "local");
  auto found = appBrowsers();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], dir / "pf86/Microsoft/Edge/Application/msedge.exe");
  EXPECT_EQ(found[1], dir / "local/Google/Chrome/Application/chrome.exe");
#else
  testutil::writeFile(dir / "bin/google-chrome", "#!/bin/sh\n");
  testutil::writeFile(dir / "bin/chromium", "#!/bin/sh\n");
  testutil::writeFile(dir / "bin/chromium-browser", "not executable");
  ASSERT_EQ(::chmod((dir / "bin/google-chrome").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir / "bin/chromium").c_str(), 0755), 0);
  env.set("PATH", dir / "nosuch" + ":" + dir / "bin");
  auto found = appBrowsers();
  EXPECT_EQ(found, (std::vector<std::string>{dir / "bin/chromium", dir / "bin/google-chrome"}));
#endif
}

TEST(Browser, StopRequestsReachTheWaiter) {
  std::jthread waiter([] { waitForStop(); });
  requestStop();
  waiter.join();
  waitForStop();  // stays requested
  shutdownFinished();
  EXPECT_TRUE(detail::waitShutdownFinished(0));
}

}  // namespace
}  // namespace kelvaro::platform::browser
