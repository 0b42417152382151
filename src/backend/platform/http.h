// HTTP and HTTPS client. Windows: WinHTTP; POSIX: libcurl. Each exchange is bounded by one
// time-out for the whole of it (connecting, sending, the answer's headers and its body), checks
// certificates the ordinary way (the system's trust store, the host name, the validity dates),
// and follows redirects: at most 10, never from https to http (WinHTTP's own rule, kept on both).
//
// An exchange has the two steps a caller words its errors by: send() waits for the final
// answer's status and headers, then the Response reads the body. A failure of send() means no
// answer arrived (name, connection, TLS, time-out, cancellation); a failure of a read means the
// body could not be read (the same causes, a body past the caller's bound, or a body that ended
// before its Content-Length). Nothing past a stated Content-Length is ever read: a server that
// sends more cannot hold the reader.
//
// Threads: any function may be called from many threads at once; a Response belongs to one
// thread at a time. Every call blocks on the network, an exchange at most its time-out.
// Cancellation through the stop token ends a waiting call at once on POSIX; on Windows
// (synchronous WinHTTP) it is seen between system calls, so a silent server holds it until the
// time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/base/error.h"

namespace kelvaro::platform::http {

using base::Result;
using base::Status;

// Header names and values in the order sent or received.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, its name compared without case; "" when absent.
std::string headerValue(const Headers& headers, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;  // sent with its Content-Length; none: no body at all
};

struct Options {
  std::chrono::milliseconds timeout{15000};  // the whole exchange, body included
  std::stop_token stop;                      // a stop request fails the exchange with "context canceled"
  // Every URL of the exchange, redirects included, must be https, or http to a loopback address
  // (a test server on this machine): nothing that decides what we run travels in the clear.
  bool httpsOnly = false;
};

// The parts of an http or https URL that a connection needs.
struct Url {
  bool https = false;
  std::string host;  // without brackets for an IPv6 literal
  uint16_t port = 0;
  std::string target;  // path and query, "/" at least; the fragment is dropped
};
// Fails for anything but an absolute http or https URL with a host ("unsupported protocol
// scheme", "missing host", "invalid port", "invalid character in URL").
Result<Url> parseUrl(std::string_view url);
// Whether the host is a loopback address literal (127.0.0.0/8, ::1); names are not resolved.
bool isLoopback(const Url& url);
// What httpsOnly allows: https, or http to a loopback address. Fails with "plain http to a host
// that is not a loopback address refused: <host>".
Status checkHttpsOnly(const Url& url);

class Response {
 public:
  struct Impl;
  explicit Response(std::unique_ptr<Impl> impl);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();  // ends the exchange; an unread rest of the body is dropped with its connection

  int status() const;
  // The final answer's headers (those of redirects are not kept).
  const Headers& headers() const;
  std::string header(std::string_view name) const { return headerValue(headers(), name); }
  // Content-Length when the answer gives a valid one.
  std::optional<uint64_t> contentLength() const;

  // Reads the next bytes of the body, at most n; 0 means the body has ended. With a stated
  // Content-Length, a body that ends short fails ("the body ended after N of M bytes").
  Result<size_t> read(void* buffer, size_t n);
  // Reads the rest of the body; fails as soon as it would exceed limit bytes.
  Result<std::string> readAll(size_t limit);

 private:
  friend Result<Response> send(const Request& request, const Options& options);
  // The platform's read, unaware of the stated length.
  Result<size_t> readRaw(void* buffer, size_t n);

  std::unique_ptr<Impl> impl_;
  std::optional<uint64_t> length_;  // the body's stated length, when it describes the body
  uint64_t consumed_ = 0;
};

// Sends the request and waits for the final answer's status line and headers.
Result<Response> send(const Request& request, const Options& options = {});

// Where a whole exchange failed; callers word their messages by it.
enum class Stage {
  Send,        // no answer arrived
  Body,        // the body could not be read
  Status,      // download: the answer was not 200; no file was created
  CreateFile,  // download: the file could not be created
  WriteFile,   // download: the file could not be written
};
struct Failure {
  Stage stage;
  base::Error error;
  int status = 0;  // the answer's status once one arrived
};
template <typename T>
using Outcome = std::expected<T, Failure>;

struct Fetched {
  int status = 0;
  Headers headers;
  std::string body;
  std::string header(std::string_view name) const { return headerValue(headers, name); }
};
// send() and readAll(bodyLimit) in one.
Outcome<Fetched> fetch(const Request& request, size_t bodyLimit, const Options& options = {});

// Bytes written so far, and the total when the answer gave its length.
using Progress = std::function<void(uint64_t received, std::optional<uint64_t> total)>;
inline constexpr size_t kDownloadChunk = 32768;

// Streams the body of a 200 answer into the file at path, in reads of at most kDownloadChunk
// bytes, calling progress after each write. The file is created (emptied when it exists) only
// once the answer is known to be 200. A failure part-way leaves the partial file in place.
// Returns the number of bytes written.
Outcome<uint64_t> download(const Request& request, const std::string& path, const Options& options,
                           const Progress& progress = {});

namespace detail {
// Both implementations check a request the same way before anything is sent: the URL parses,
// and no header name or value holds a line break that would start a header of its own.
Result<Url> checkRequest(const Request& request);
// The redirects an exchange follows at most.
inline constexpr int kMaxRedirects = 10;
// One request and its answer's headers, without following redirects (each platform's own).
Result<Response> sendOnce(const Url& url, const std::string& urlText, const Request& request,
                          std::chrono::steady_clock::time_point deadline, std::stop_token stop);
// The absolute URL a Location header names, resolved against the URL that answered.
Result<std::string> resolveReference(const std::string& base, const std::string& reference);
}  // namespace detail

}  // namespace kelvaro::platform::http
