// Who may redeem a launch token in window mode: a page of the browser the program started (the
// process at the other end of the connection is that browser or one of its descendants), so a
// same-user process that reads the launch page cannot take the session with its token.
//
// Where the owner of a connection cannot be established the token is not bound, and the reason
// is logged once: the window was opened by the default browser (whose process the program does
// not know), or no window could be started (the address was printed for the user), or every
// browser started ended before a page opened its session (it handed the page to a browser that
// was running already, which the program did not start), or the system does not name the owners
// of connections (Wine). The launch page then lives only until the browser has loaded the page
// it forwards to.
//
// Thread-safe; allows() reads the system's connection and process tables (milliseconds) and
// is called only for requests that present the right launch token, or load the page.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace kelvaro::shell {

class LaunchClients {
 public:
  // A browser the program started: its pages, and those of its descendants, may redeem tokens.
  void browserStarted(int64_t pid);
  // A browser the program started has ended. When none is left and no page has opened its
  // session since the last start, the page was handed to another browser: tokens are unbound.
  void browserEnded(int64_t pid);
  // A page opened its session.
  void redeemed();
  // A window the program cannot bind: from now on any client may redeem a token.
  void unbound(const char* why);
  // Whether the connection from clientPort to serverPort (loopback) may redeem a launch token.
  // Before any browser has been started (and while bound) none may.
  bool allows(uint16_t clientPort, uint16_t serverPort);

 private:
  void unboundLocked(const char* why);

  std::mutex mu_;  // guards everything below
  std::vector<int64_t> browsers_;
  bool unbound_ = false;
  bool redeemed_ = false;
  bool unknownLogged_ = false;
};

}  // namespace kelvaro::shell
