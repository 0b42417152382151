// The loopback window shell: an HTTP server on 127.0.0.1 (random port) that serves the page's
// files and the bridge to a browser window.
//
// Contract with the page:
//   - the window opens http://127.0.0.1:PORT/#launch=<one-time token>;
//   - POST /api/session {"launch": token} answers {"csrf": token} and sets the session cookie
//     (HttpOnly; SameSite=Strict). A launch token works once; a request that already carries the
//     session cookie gets the same csrf token again (a reloaded page);
//   - POST /api/call {"service", "method", "args": [...]} with the cookie and the header
//     X-Kelvaro-CSRF answers {"result": ...} or {"error": text};
//   - every request must name Host 127.0.0.1:PORT or localhost:PORT (403 otherwise, against DNS
//     rebinding); an Origin header, when present, must be the page's own (403); no CORS header is
//     ever sent; pages carry a strict Content-Security-Policy; /api/call without a valid session
//     is 401, with a missing or wrong CSRF header 403; bodies are bounded (413).
// Tokens and cookies are never logged.
//
// Threads: start() serves on a background thread with a pool of workers, so bridge calls run
// several at once. stop() (also run by the destructor) stops accepting and waits for the calls
// in progress.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "backend/base/error.h"
#include "backend/shell/bridge.h"
#include "backend/shell/file_source.h"

namespace kelvaro::shell {

struct ShellOptions {
  size_t maxBodyBytes = 32u << 20;  // a cleanup of many thousands of paths fits
  int workers = 16;                 // concurrent connections (and so concurrent calls)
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

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvaro::shell
