#include "main_app.h"

#include <cstdio>
#include <thread>

#include "backend/app.h"
#include "backend/base/log.h"
#include "backend/base/path.h"
#include "backend/page_source.h"
#include "backend/scanner/page_arena.h"
#include "backend/scanner/scanner.h"
#include "backend/single_instance.h"
#include "backend/platform/browser.h"
#include "backend/platform/fs.h"
#include "backend/shell/http_shell.h"
#include "backend/storage/database.h"

namespace kelvaro {
namespace {

namespace browser = platform::browser;

void printUrl(const std::string& url) {
  std::string line = "KELVARO_URL=" + url + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Opens the window on the url. Answers true when a browser process was started whose end is
// the window's end; false when the program must wait for a stop request instead.
bool openWindow(const std::string& url, const WindowSettings& settings) {
  if (!browser::canShowWindow()) {
    base::logLine("no display: serving without a window");
    printUrl(url);
    return false;
  }
  browser::AppWindowOptions opts;
  opts.url = url;
  opts.profileDir = base::path::join(storage::dataFolder(), "webview");
  opts.width = settings.width;
  opts.height = settings.height;
  for (const auto& b : browser::appBrowsers()) {
    (void)platform::fs::createDirs(opts.profileDir);
    auto window = browser::startAppWindow(b, opts);
    if (!window) {
      base::logf("cannot open the window with %s: %s", b.c_str(), window.error().text().c_str());
      continue;
    }
    browser::releaseOwnConsole();
    // The window's end is the program's end.
    std::thread([w = std::move(*window)]() mutable {
      w.wait();
      browser::requestStop();
    }).detach();
    return true;
  }
  base::logLine("no browser with an app mode found: opening the page in the default browser");
  if (auto st = browser::openDefault(url); !st) {
    base::logf("cannot open the default browser: %s", st.error().text().c_str());
    printUrl(url);
  }
  return false;
}

}  // namespace

int runApp() {
  // Before any thread starts, so the stop signals reach only the waiting thread.
  browser::installStopHandlers();
  const WindowSettings settings;
  if (!EnsureSingleInstance()) return 0;
  // After the instance check, so a second start leaves the running one's log alone.
  scanner::openDebugLog();
  // Before the first database opens: SQLite takes its allocator only before first use.
  (void)scanner::page_arena::install();

  auto app = New();
  auto page = builtInPage();
  shell::Bridge bridge;
  app->bindServices(bridge);

  shell::HttpShell server(bridge, *page);
  if (auto st = server.start(); !st) {
    base::logf("window shell: %s", st.error().text().c_str());
    return 1;
  }
  app->Startup();

  auto headless = platform::fs::getEnv("KELVARO_HEADLESS");
  if (headless && *headless == "1")
    printUrl(server.launchUrl());
  else
    openWindow(server.launchUrl(), settings);

  browser::waitForStop();
  server.stop();
  app->Shutdown();
  browser::shutdownFinished();
  return 0;
}

}  // namespace kelvaro
