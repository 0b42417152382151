// The tests' side of the scriptable HTTP(S) server (http_test_server.cpp): starts the native
// helper (under Wine too: Wine starts a Linux program from a Windows one), reads its ports,
// scripts its answers and reads back what it received. The server ends with this object, or
// with the test program. One TestServer belongs to one thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace kelvaro::testutil {

class TestServer {
 public:
  // The certificate a TLS listener presents (made by the test authority fixture).
  enum class Cert { Good, SelfSigned, Expired, WrongHost };

  // Starts the helper and waits until it listens; with tls, also the four TLS listeners (the
  // test authority must then be installed: the "testca" fixture). Failures are test failures.
  explicit TestServer(bool tls = false);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  bool ok() const { return httpPort_ > 0; }
  // "http://127.0.0.1:PORT".
  std::string base() const;
  // "https://localhost:PORT" of the listener presenting that certificate.
  std::string tlsBase(Cert cert) const;

  // Replaces the script: a JSON array of routes, each {"path", and optionally "method",
  // "status", "headers": {name: value, ...} or [[name, value], ...], "body" (or "bodyFile", a
  // host path whose bytes are the body), "repeat", "chunked", "delayMs", "stallAfter", "stallMs",
  // "trickleMs", "times", "length" (a Content-Length that differs from the body sent: shorter
  // bodies end by closing the connection)}. Also forgets the requests received so far.
  void script(const nlohmann::json& routes);
  // The requests received since the last script: [{"method", "path", "headers", "body"}].
  nlohmann::json requests();
  // The value of a header in one received request ("" when absent), name without case.
  static std::string header(const nlohmann::json& request, const std::string& name);

 private:
  int httpPort_ = 0;
  int tlsPorts_[4] = {0, 0, 0, 0};
};

// Converts between the test program's paths and the host's: under Wine, Windows paths to and
// from Linux ones (through Wine's own kernel32 functions); natively, unchanged.
std::string hostPath(const std::string& nativePath);
std::string nativePath(const std::string& hostPath);

}  // namespace kelvaro::testutil
