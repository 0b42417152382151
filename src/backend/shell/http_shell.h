// The loopback window shell: an HTTP server on 127.0.0.1 (random port) that serves the page's
// files and the bridge to a browser window.
//
// Contract with the page:
//   - the window opens http://127.0.0.1:PORT/#launch=<one-time token>;
//   - POST /api/session {"launch": token} answers {"csrf": token} and sets the session cookie
//     (HttpOnly; SameSite=Strict). A launch token works once. A reloaded page renews its session
//     with the cookie and the CSRF token it kept (header X-Kelvaro-CSRF, body without a launch
//     token): the cookie alone never yields the CSRF token, since cookies are not scoped by port
//     and reach every loopback server;
//   - POST /api/call {"service", "method", "args": [...]} with the cookie and the header
//     X-Kelvaro-CSRF answers {"result": ...} or {"error": text};
//   - POST /api/live with the cookie and the CSRF header is the page's liveness channel: the answer
//     streams a line end now and then and never ends while the shell serves; connectedPages()
//     counts these channels;
//   - POST /api/handover {"token": handOverToken()} is a second start of the program asking for a
//     window; it answers {"opened": bool}, what the hand-over hook answered;
//   - every request must name Host 127.0.0.1:PORT or localhost:PORT (403 otherwise, against DNS
//     rebinding); an Origin header, when present, must be the page's own (403); no CORS header is
//     ever sent; pages carry a strict Content-Security-Policy; /api/call without a valid session
//     is 401, with a missing or wrong CSRF header 403.
// Everything a request makes the shell read is bounded before it is read (net::HttpServer): the
// head (32 KiB, 16 KiB a line, 100 fields, 10 s from the connection's start), the method (GET,
// HEAD, POST and OPTIONS; others 405), and the body: Host and Origin are checked first, the
// session and CSRF token of /api/call and /api/live too, a body must declare its length (chunked
// or unframed bodies: 411), and a declared length over the limit is refused (413): 4 KiB for the
// session and hand-over routes, maxBodyBytes for calls. JSON bodies are parsed with their depth
// bounded before any value is built (a call's arguments at most 32 levels deep). Every answer
// ends its connection. At most 512 connections are open; beyond that a new one takes the place
// of the oldest one still waiting for its head, so slow or silent connections never keep the
// page out. The listening port is this server's alone: no address reuse on POSIX,
// SO_EXCLUSIVEADDRUSE on Windows. Tokens and cookies are never logged.
//
// Threads: start() serves the sockets on one I/O thread; the routes run on a pool of workers, so
// bridge calls run several at once, and a slow socket never holds a worker. Liveness channels
// hold no worker. The hooks run on the workers. stop() (also run by the destructor) stops
// accepting, ends the liveness channels and waits for the calls in progress.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "backend/base/error.h"
#include "backend/shell/bridge.h"
#include "backend/shell/file_source.h"

namespace kelvaro::shell {

struct ShellOptions {
  size_t maxBodyBytes = 32u << 20;  // a cleanup of many thousands of paths fits
  int workers = 16;                 // concurrent calls
  // A launch token was redeemed: a page holds the session now.
  std::function<void()> sessionOpened;
  // A second start asks for a window; true when one is being opened. Unset: never.
  std::function<bool()> handOver;
  // Whether the loopback connection from clientPort to serverPort may redeem the launch token
  // (see LaunchClients). Asked only when the token presented is the right one; a refused client
  // leaves the token unspent. Unset: any.
  std::function<bool(uint16_t clientPort, uint16_t serverPort)> launchClient;
  // The page was loaded ("/") by a client that launchClient allows: the launch page that
  // forwarded the browser to it has been read.
  std::function<void()> pageLoaded;
};

class HttpShell {
 public:
  HttpShell(const Bridge& bridge, const FileSource& files, ShellOptions options = {});
  ~HttpShell();
  HttpShell(const HttpShell&) = delete;
  HttpShell& operator=(const HttpShell&) = delete;

  // Binds 127.0.0.1 on a port the system picks, makes the launch token and starts serving.
  base::Status start();
  // Stops serving; waits for calls in progress. Safe to call twice.
  void stop();

  int port() const;
  // http://127.0.0.1:PORT/#launch=<token>: a credential, shown only to the window it opens.
  std::string launchUrl() const;
  // Makes a new one-time launch token (the earlier one no longer works) and answers its URL.
  // Redeeming it opens a new session in place of the current one.
  base::Result<std::string> newLaunchUrl();
  // The secret a second start presents to POST /api/handover.
  std::string handOverToken() const;
  // Open liveness channels: the pages that are connected now.
  int connectedPages() const;
  // When the last request of the session's page came (its files, its calls, the redeeming of its
  // launch token): a page on its way. Requests without the session's cookie do not count, since
  // any program on the machine can send them. The epoch of the steady clock before the first.
  std::chrono::steady_clock::time_point lastPageRequest() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace detail {
// The options of the listening socket (a SOCKET on Windows, a descriptor elsewhere): the port is
// this socket's alone.
void setListenOptions(uintptr_t socket);
}  // namespace detail

}  // namespace kelvaro::shell
