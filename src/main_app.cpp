#include "main_app.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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
#include "backend/shell/launch_clients.h"
#include "backend/shell/page_life.h"
#include "backend/shell/window_files.h"
#include "backend/storage/database.h"

namespace kelvaro {
namespace {

namespace browser = platform::browser;
using Clock = std::chrono::steady_clock;

void printUrl(const std::string& url) {
  std::string line = "KELVARO_URL=" + url + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The program's window in window mode: browser windows opened on launch pages, and the watch that
// ends the program once its page is gone (see shell::PageLife). The hooks run on the shell's
// threads, the watch and the waits for browser processes on threads of their own.
class Window {
 public:
  explicit Window(const WindowSettings& settings)
      : settings_(settings), state_(std::make_shared<State>(Clock::now())) {}
  ~Window() { close(); }

  void attach(shell::HttpShell& server, std::shared_ptr<shell::LaunchClients> clients) {
    server_ = &server;
    clients_ = std::move(clients);
  }

  // Opens a window on the url. False when none could be opened: the url has been printed then,
  // and the program serves until it is stopped.
  bool open(const std::string& url) {
    std::lock_guard lock(state_->mu);
    if (openLocked(url)) return true;
    clients_->unbound("no window could be opened; the address was printed");
    printUrl(url);
    return false;
  }

  // From then on the program ends once no page has been connected for the grace period.
  void watch() {
    watch_ = std::jthread([this](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock wait(m);
      for (;;) {
        cv.wait_for(wait, stop, std::chrono::milliseconds(200), [] { return false; });
        if (stop.stop_requested()) return;
        std::lock_guard lock(state_->mu);
        const auto now = Clock::now();
        state_->life.activity(server_->lastPageRequest());
        state_->life.observe(now, server_->connectedPages());
        if (state_->life.over(now)) {
          base::logLine("no page has been connected for a while: closing");
          browser::requestStop();
          return;
        }
      }
    });
  }

  // Ends the watch and removes the launch pages left; before the server goes.
  void close() {
    watch_ = {};  // asks it to stop, and joins
    std::lock_guard lock(state_->mu);
    removeLaunchPages();
  }

  // A page opened its session: the launch page has served its purpose.
  void sessionOpened() {
    std::lock_guard lock(state_->mu);
    removeLaunchPages();
  }

  // A second start asks for a window. With a page connected, the second start raises that one, as
  // it does while the last window opened is still starting; otherwise a new window opens here, on
  // a new launch token.
  bool handOver() {
    // The page may be closing just as the program is started again: a closed channel takes a
    // moment to be seen.
    for (int i = 0; i < 10 && server_->connectedPages() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard lock(state_->mu);
    if (server_->connectedPages() > 0 || state_->life.windowPending(Clock::now())) return false;
    auto url = server_->newLaunchUrl();
    if (!url) {
      base::logf("cannot open a new window: %s", url.error().text().c_str());
      return false;
    }
    return openLocked(*url);
  }

 private:
  // Shared with the threads that wait for browser processes, which may outlive the window.
  struct State {
    explicit State(Clock::time_point now) : life(now) {}
    std::mutex mu;  // guards life and launchPages
    shell::PageLife life;
    std::vector<std::string> launchPages;
  };

  bool openLocked(const std::string& url) {
    if (!browser::canShowWindow()) {
      base::logLine("no display: serving without a window");
      return false;
    }
    // The browser starts on a launch page that only this user can read, never on the url itself:
    // a command line is readable by other processes.
    const std::string dataFolder = storage::dataFolder();
    auto page = shell::writeLaunchPage(dataFolder, url);
    if (!page) {
      base::logf("cannot open the window: %s", page.error().text().c_str());
      return false;
    }
    state_->launchPages.push_back(*page);
    browser::AppWindowOptions opts;
    opts.url = shell::fileUrl(*page);
    opts.profileDir = base::path::join(dataFolder, "webview");
    opts.width = settings_.width;
    opts.height = settings_.height;
    for (const auto& b : browser::appBrowsers()) {
      (void)platform::fs::createDirs(opts.profileDir);
      auto window = browser::startAppWindow(b, opts);
      if (!window) {
        base::logf("cannot open the window with %s: %s", b.c_str(), window.error().text().c_str());
        continue;
      }
      browser::releaseOwnConsole();
      clients_->browserStarted(window->pid());
      const int n = state_->life.windowOpened(Clock::now());
      // The browser process may end at once, having handed the page to a browser already
      // running: its end only shortens the wait for a page that has not come yet.
      std::thread([state = state_, n, clients = clients_, w = std::move(*window)]() mutable {
        w.wait();
        clients->browserEnded(w.pid());
        std::lock_guard lock(state->mu);
        state->life.windowEnded(Clock::now(), n);
      }).detach();
      return true;
    }
    base::logLine("no browser with an app mode found: opening the page in the default browser");
    if (auto st = browser::openDefault(opts.url); !st) {
      base::logf("cannot open the default browser: %s", st.error().text().c_str());
      removeLaunchPages();
      return false;
    }
    clients_->unbound("the window was opened by the default browser, whose process is not known");
    state_->life.windowOpened(Clock::now());
    return true;
  }

  void removeLaunchPages() {
    for (const auto& p : state_->launchPages) (void)platform::fs::removeFile(p);
    state_->launchPages.clear();
  }

  const WindowSettings settings_;
  shell::HttpShell* server_ = nullptr;
  std::shared_ptr<shell::LaunchClients> clients_;
  std::shared_ptr<State> state_;
  std::jthread watch_;
};

}  // namespace

int runApp() {
  // Before any thread starts, so the stop signals reach only the waiting thread.
  browser::installStopHandlers();
  const WindowSettings settings;
  const std::string handOverNote = shell::handOverNotePath(storage::dataFolder());
  const bool first = EnsureSingleInstance([&handOverNote] {
    auto opened = shell::requestHandOver(handOverNote);
    return opened && *opened;
  });
  if (!first) return 0;
  // After the instance check, so a second start leaves the running one's log alone.
  scanner::openDebugLog();
  // Before the first database opens: SQLite takes its allocator only before first use.
  (void)scanner::page_arena::install();

  auto built = New();
  if (!built) {
    base::logLine(built.error().text());
    return 1;
  }
  auto& app = *built;
  auto pageOrError = builtInPage();
  if (!pageOrError) {
    base::logLine(pageOrError.error().text());
    return 1;
  }
  auto& page = *pageOrError;
  shell::Bridge bridge;
  app->bindServices(bridge);

  auto headless = platform::fs::getEnv("KELVARO_HEADLESS");
  const bool windowMode = !(headless && *headless == "1");
  Window window(settings);
  // The launch token goes to a page of the browser the window starts, nobody else.
  auto clients = std::make_shared<shell::LaunchClients>();
  shell::ShellOptions opts;
  if (windowMode) {
    opts.sessionOpened = [&window, clients] {
      clients->redeemed();
      window.sessionOpened();
    };
    opts.handOver = [&window] { return window.handOver(); };
    opts.launchClient = [clients](uint16_t client, uint16_t server) { return clients->allows(client, server); };
    // The browser has read its launch page once it loads the page it forwards to.
    opts.pageLoaded = [&window] { window.sessionOpened(); };
  }
  shell::HttpShell server(bridge, *page, opts);
  window.attach(server, clients);  // before its hooks can run
  if (auto st = server.start(); !st) {
    base::logf("window shell: %s", st.error().text().c_str());
    return 1;
  }
  app->Startup();

  if (windowMode) {
    if (window.open(server.launchUrl())) window.watch();
    // Only now may a second start hand over: the first window is on its way.
    if (auto st = shell::writeHandOverNote(handOverNote, server.port(), server.handOverToken()); !st)
      base::logf("a second start cannot hand over: %s", st.error().text().c_str());
  } else {
    (void)platform::fs::removeFile(handOverNote);  // an earlier window's, naming a port long gone
    printUrl(server.launchUrl());
  }

  browser::waitForStop();
  window.close();
  server.stop();
  if (windowMode) (void)platform::fs::removeFile(handOverNote);
  app->Shutdown();
  browser::shutdownFinished();
  return 0;
}

}  // namespace kelvaro
