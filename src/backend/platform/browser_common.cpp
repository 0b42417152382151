/*
 * Holds the browser arguments and the stop signalling that do not depend on the system. Two flags
 * under one mutex and one condition variable carry a stop request to the waiting program, and the
 * end of shutdown back to a stop handler.
 */
#include "backend/base/strings.h"
#include "backend/platform/browser.h"

namespace kelvaro::platform::browser {

std::vector<std::string> appWindowArgs(const AppWindowOptions& opts) {
  return {
      "--app=" + opts.url,
      base::strf("--window-size=%d,%d", opts.width, opts.height),
      "--user-data-dir=" + opts.profileDir,
      "--no-first-run",
      "--no-default-browser-check",
  };
}

}  // namespace kelvaro::platform::browser

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kelvaro::platform::browser {
namespace {

std::mutex gStopMu;  // guards gStopRequested and gShutdownDone
std::condition_variable gStopCv;
bool gStopRequested = false;
bool gShutdownDone = false;

}  // namespace

void requestStop() {
  std::lock_guard lock(gStopMu);
  gStopRequested = true;
  gStopCv.notify_all();
}

void waitForStop() {
  std::unique_lock lock(gStopMu);
  // The flag is never cleared, so a stop requested before this call returns at once, and repeated
  // requests do no harm.
  gStopCv.wait(lock, [] { return gStopRequested; });
}

void shutdownFinished() {
  std::lock_guard lock(gStopMu);
  gShutdownDone = true;
  gStopCv.notify_all();
}

namespace detail {
bool waitShutdownFinished(int ms) {
  std::unique_lock lock(gStopMu);
  // On a timeout this gives the flag's value at that moment.
  return gStopCv.wait_for(lock, std::chrono::milliseconds(ms), [] { return gShutdownDone; });
}
}  // namespace detail

}  // namespace kelvaro::platform::browser
