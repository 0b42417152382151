// The program's window: a browser in app mode showing the loopback page, and the stop requests
// that end a program without a window (Ctrl+C, SIGTERM, the console closing).
//
// Windows: Edge or Chrome with --app, started without administrator rights (with the desktop
// shell's token when this process is elevated); with neither, the default browser.
// Linux: chromium's app mode, else xdg-open.
//
// Threads: installStopHandlers() runs first thing in main, before any thread starts (on POSIX
// the stop signals are blocked in every thread and taken by one waiting thread). requestStop()
// and waitForStop() are safe from any thread; AppWindow::wait blocks until the browser ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend/base/error.h"

namespace kelvaro::platform::browser {

void installStopHandlers();
// Asks the program to stop (the stop handlers and the window's end call this).
void requestStop();
// Blocks until a stop has been requested.
void waitForStop();
// Tells a waiting console-close handler that shutdown is complete (Windows ends the process
// when that handler returns). Does nothing elsewhere.
void shutdownFinished();

struct AppWindowOptions {
  std::string url;
  std::string profileDir;  // the browser's own profile folder, so its process is ours alone
  int width = 1200;
  int height = 800;
};

// The command-line arguments of an app-mode window.
std::vector<std::string> appWindowArgs(const AppWindowOptions& opts);

// A started browser process; the handle is released on destruction (the browser keeps running).
class AppWindow {
 public:
  AppWindow();
  ~AppWindow();
  AppWindow(AppWindow&&) noexcept;
  AppWindow& operator=(AppWindow&&) noexcept;
  int64_t pid() const;
  // Blocks until the browser process has ended; answers its exit code.
  int wait();

  struct Impl;
  explicit AppWindow(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Installed browsers that have an app mode, most preferred first (full paths).
// Windows: msedge.exe, then chrome.exe; Linux: chromium, chromium-browser, google-chrome.
std::vector<std::string> appBrowsers();

// Starts the browser in app mode. On Windows an elevated process starts it with the desktop
// shell's token, so the page's browser never holds administrator rights; when that token is
// not available the start fails rather than run the browser elevated.
base::Result<AppWindow> startAppWindow(const std::string& browser, const AppWindowOptions& opts);

// Opens the url in the user's default browser; nothing to wait for. Same elevation rule.
base::Status openDefault(const std::string& url);

// Whether a window can be shown (Linux: a display is set; Windows: always).
bool canShowWindow();

// Windows: lets go of a console that was made for this process alone (a start from Explorer),
// so only the browser window shows; a console shared with a shell is kept. Elsewhere nothing.
void releaseOwnConsole();

namespace detail {
// For the stop handlers: waits up to ms for shutdownFinished(); true when it came.
bool waitShutdownFinished(int ms);
}  // namespace detail

}  // namespace kelvaro::platform::browser
