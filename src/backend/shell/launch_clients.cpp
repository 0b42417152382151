/*
 * Decides whether a loopback connection comes from a started browser by comparing the process that
 * owns it with a list of browser pids. Browser starts, browser ends and opened sessions change
 * that list and its flags under one mutex, and allows() reads them. Once the unbound flag is set
 * it stays set, and allows() then accepts without looking up the owner.
 */
#include "backend/shell/launch_clients.h"

#include "backend/base/log.h"
#include "backend/platform/tcp_owner.h"

namespace kelvaro::shell {

namespace tcp_owner = platform::tcp_owner;

void LaunchClients::browserStarted(int64_t pid) {
  std::lock_guard lock(mu_);
  browsers_.push_back(pid);
  // A session opened by an earlier browser must not count for this one: if the list empties before
  // the next redeemed(), the token is unbound.
  redeemed_ = false;
}

void LaunchClients::browserEnded(int64_t pid) {
  std::lock_guard lock(mu_);
  std::erase(browsers_, pid);
  if (browsers_.empty() && !redeemed_)
    unboundLocked("the browser started ended before its page came, having handed it to a browser that was running");
}

void LaunchClients::redeemed() {
  std::lock_guard lock(mu_);
  redeemed_ = true;
}

void LaunchClients::unbound(const char* why) {
  std::lock_guard lock(mu_);
  unboundLocked(why);
}

void LaunchClients::unboundLocked(const char* why) {
  if (!unbound_) base::logf("window: the launch token is not bound to a browser process: %s", why);
  unbound_ = true;
}

bool LaunchClients::allows(uint16_t clientPort, uint16_t serverPort) {
  // Works on a copy so that the slow process lookups run without holding the mutex.
  std::vector<int64_t> browsers;
  {
    std::lock_guard lock(mu_);
    if (unbound_) return true;
    browsers = browsers_;
  }
  if (browsers.empty()) {
    base::logLine("window: a client before any browser was started is not the page");
    return false;
  }
  auto owner = tcp_owner::loopbackClient(clientPort, serverPort);
  if (!owner) {
    if (!tcp_owner::reportsOwners()) {
      std::lock_guard lock(mu_);
      if (!unknownLogged_)
        base::logf(
            "window: this system does not name the owners of connections (%s): the launch token is not "
            "bound to the browser",
            owner.error().text().c_str());
      unknownLogged_ = true;
      return true;
    }
    base::logf("window: a client that may not be the page: %s", owner.error().text().c_str());
    return false;
  }
  bool anyRunning = false;
  for (int64_t b : browsers) {
    auto mine = tcp_owner::descendsFrom(*owner, b);
    if (mine && *mine) return true;
    // Asking whether a pid descends from itself serves as a test that the process still runs.
    if (tcp_owner::descendsFrom(b, b)) anyRunning = true;
  }
  // Every browser started has ended, and its end has not been noted yet: it handed the page over.
  if (!anyRunning) {
    // browserEnded() takes the mutex itself, so the lock must come after this loop. If a session
    // was already opened, the token stays bound and the client is refused below.
    for (int64_t b : browsers) browserEnded(b);
    std::lock_guard lock(mu_);
    if (unbound_) return true;
  }
  base::logf(
      "window: a client that is not the page: the connection comes from process %lld, not from the browser "
      "the program started",
      static_cast<long long>(*owner));
  return false;
}

}  // namespace kelvaro::shell
