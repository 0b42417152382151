#include "backend/shell/launch_clients.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "backend/base/path.h"
#include "backend/platform/fs.h"
#include "backend/platform/process.h"
#include "backend/platform/tcp_owner.h"
#include "backend/shell/http_shell.h"
#include "backend/shell/window_files.h"
#include "testutil/testutil.h"

namespace kelvaro::shell {
namespace {

using namespace std::chrono_literals;

#ifdef _WIN32
constexpr const char* kFakeBrowser = "kelvaro_fake_browser.exe";
#else
constexpr const char* kFakeBrowser = "kelvaro_fake_browser";
#endif

// A second process of the same user reads the launch page and tries its token: refused, and the
// token stays for the browser the program started, whose page then opens its session.
TEST(LaunchClients, OnlyTheStartedBrowserRedeemsTheLaunchToken) {
  testutil::TempDir dir;
  const std::string profile = dir / "profile";
  testutil::makeDirs(profile);
  ASSERT_TRUE(platform::fs::writeFile(base::path::join(profile, "standin.mode"), "redeem"));

  Bridge bridge;
  MemoryFileSource files{{{"index.html", "<!doctype html>"}}};
  // Declared before the shell, as are the counters, because the shell's callbacks hold references
  // to them and the shell must be destroyed first.
  LaunchClients clients;
  std::atomic<int> opened{0}, loaded{0};
  ShellOptions o;
  o.sessionOpened = [&] { ++opened; };
  o.pageLoaded = [&] { ++loaded; };
  o.launchClient = [&](uint16_t client, uint16_t server) { return clients.allows(client, server); };
  HttpShell shell(bridge, files, o);
  ASSERT_TRUE(shell.start());
  auto page = writeLaunchPage(dir / "data", shell.launchUrl());
  ASSERT_TRUE(page) << page.error().text();

  const std::string host = "127.0.0.1:" + std::to_string(shell.port());
  // Answers the HTTP status, 0 when no response came, or -1 when the launch page cannot be read,
  // so neither failure can pass for the expected 401.
  auto tryToken = [&] {
    auto html = platform::fs::readFile(*page);
    if (!html) return -1;
    const size_t at = html->find("#launch=");
    // The marker "#launch=" is 8 characters long, so the 64 characters of the token start at at +
    // 8.
    const std::string token = html->substr(at + 8, 64);
    httplib::Client c("127.0.0.1", shell.port());
    auto r = c.Post("/api/session", {{"Host", host}}, "{\"launch\":\"" + token + "\"}", "application/json");
    return r ? r->status : 0;
  };
  auto loadPage = [&] {
    httplib::Client c("127.0.0.1", shell.port());
    auto r = c.Get("/", {{"Host", host}});
    return r ? r->status : 0;
  };

  // Before any browser is started nobody may redeem it.
  EXPECT_EQ(tryToken(), 401);
  EXPECT_EQ(loadPage(), 200);
  // The page is served to a client that is not allowed, but such a load must not be reported as
  // the browser's.
  EXPECT_EQ(loaded.load(), 0);

  auto browser = platform::process::start(base::path::join(testutil::programDir(), kFakeBrowser),
                                          {"--app=" + fileUrl(*page), "--user-data-dir=" + profile});
  ASSERT_TRUE(browser) << browser.error().text();
  clients.browserStarted(*browser);
  const bool bound = platform::tcp_owner::reportsOwners();
  if (bound) {
    EXPECT_EQ(tryToken(), 401) << "a process that is not the browser redeemed the token";
    EXPECT_EQ(loadPage(), 200);
    EXPECT_EQ(loaded.load(), 0) << "a page load by another process ended the launch page";
  }
  EXPECT_EQ(opened.load(), 0);

  ASSERT_TRUE(platform::fs::writeFile(base::path::join(profile, "standin.go"), "go"));
  const std::string result = base::path::join(profile, "redeem-" + std::to_string(*browser) + ".txt");
  // Waits at most 600 times 100 ms, about a minute; if the file never appears, the read below
  // fails the test.
  for (int i = 0; i < 600 && !platform::fs::exists(result); ++i) std::this_thread::sleep_for(100ms);
  auto status = platform::fs::readFile(result);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(*status, "HTTP/1.1 200 OK");
  EXPECT_EQ(opened.load(), 1);
  EXPECT_EQ(tryToken(), 401) << "the token works once";
  shell.stop();
  if (!bound)
    GTEST_SKIP() << "this system (Wine) does not name the owners of loopback connections: the token falls back "
                    "to being unbound, so the refusal of another process cannot be shown here";
}

}  // namespace
}  // namespace kelvaro::shell
