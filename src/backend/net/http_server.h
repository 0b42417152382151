// An event-driven HTTP/1.1 server that bounds everything it reads before it reads it: for the
// window shell on the loopback and for the reference cloud service.
//
// What it bounds, per connection:
//   - the head: its total size (headerLimit, which also bounds any one line: the request line or
//     a header line can never be longer than the whole head), each line on its own
//     (lineLimit), the number of header fields (maxFields), and the time from the first byte to
//     the end of the head (headTimeout; for a TLS connection the handshake counts too);
//   - the wait for the next request on a kept-alive connection (idleTimeout);
//   - the method: only `methods` (GET, HEAD, POST and OPTIONS unless set) are served, others get
//     405 before anything past the head is read;
//   - the body: admit() sees the head (method, target, headers, peer) and either refuses with an
//     answer or accepts with a body limit, all before a byte of the body is read. A body must
//     declare its length (chunked bodies: 411; POST, PUT and PATCH without a length: 411); a
//     declared length over the limit gets 413; the body must arrive within bodyTimeout;
//   - connections: at most maxConnections at once and maxPerPeer from one address. A new
//     connection over either cap takes the place of the oldest connection (of that address, for
//     the per-address cap) that is idle or has not finished its head; when there is none, the new
//     one is closed at once. A slow or silent client therefore never keeps a willing one out.
// A refused request ends its connection (its body, if any, is never read or taken for a request);
// the server then reads and drops what the client still sends, for a bounded time and size, so
// that the refusal reaches it instead of a reset.
//
// Threads: the sockets are served on ioThreads threads (one unless set) that never block. The
// handler runs on a pool of `workers` threads and may block (bridge calls, database work); a
// slow socket never holds a worker, since answers are written by the I/O threads. admit() runs on
// an I/O thread and must not block. Stream callbacks run on an I/O thread.
//
// Errors: a handler that throws answers 500 (logged with the method and path, never the query or
// headers). The server's own refusals go through options.refusal, so a service words them its
// own way (JSON, another language).
//
// TLS (native builds): make a TlsContext with makeTlsContext() from http_tls.h (target
// kelvaro_net_tls, links OpenSSL) and set options.tls; every connection then does its handshake
// within headTimeout and Request::secure is true. Example:
//
//   auto tls = net::makeTlsContext("cert.pem", "key.pem");   // or with an SSL_CTX callback
//   if (!tls) return fail(tls.error());
//   net::ServerOptions o;
//   o.tls = *tls;
//   o.methods = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
//   o.admit = [](const net::Request& head) { return net::Admission::accept(64 << 10); };
//   net::HttpServer server(o, [](net::Request& req) { return net::Response::text(200, "hi"); });
//   if (auto st = server.listen("0.0.0.0", 8443); !st) ...;
//   server.start();   ...   server.stop();
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/base/error.h"

namespace kelvaro::net {

// Header fields in the order they came, looked up without regard to case.
class Headers {
 public:
  // The first value of `name`, or nullptr.
  const std::string* find(std::string_view name) const;
  // The first value of `name`, or `fallback`.
  std::string get(std::string_view name, std::string_view fallback = {}) const;
  bool has(std::string_view name) const { return find(name) != nullptr; }
  size_t count(std::string_view name) const;
  // Adds a field. CR, LF and NUL in a name or value are replaced by spaces: a value never starts
  // a line of its own in an answer.
  void add(std::string name, std::string value);
  // Replaces every field of `name` with this one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }
  size_t size() const { return fields_.size(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // as sent, e.g. "/a/b?x=1"
  std::string path;    // the target before '?', not decoded
  std::string query;   // the target after '?', not decoded
  // The query's parameters, percent- and '+'-decoded, in order.
  std::vector<std::pair<std::string, std::string>> params;
  Headers headers;
  std::string body;
  std::string remoteAddress;  // "127.0.0.1", "::1"
  uint16_t remotePort = 0;
  int version = 11;     // 10 or 11
  bool secure = false;  // came over TLS

  // The first value of a header field (any case), or "".
  std::string header(std::string_view name) const { return headers.get(name); }
  bool hasHeader(std::string_view name) const { return headers.has(name); }
  size_t headerCount(std::string_view name) const { return headers.count(name); }
  // The first value of a query parameter, or "".
  std::string param(std::string_view name) const;
  bool hasParam(std::string_view name) const;
};

class Stream;

// An answer that stays open and is written piece by piece (chunked), until either end closes it.
struct StreamOptions {
  // When nothing was written for this long, heartbeat is written (zero: never). Keeps idle
  // watchers between the two ends from seeing the answer idle, and finds a vanished client.
  std::chrono::milliseconds heartbeat{0};
  std::string heartbeatData = "\n";
  // Called once the head is written, with the handle to write through. Runs on an I/O thread.
  std::function<void(std::shared_ptr<Stream>)> opened;
  // Called exactly once when the stream is over, however it ended (the client closed, a write
  // failed, end(), the server stopped, or the head could not be written). Runs on an I/O thread
  // or in stop().
  std::function<void()> closed;
};

// A stream's write end; safe to use from any thread and after the stream is over (then a no-op).
class Stream {
 public:
  virtual ~Stream() = default;
  // Sends one chunk (empty data sends nothing). Writes are queued; none is ever dropped while
  // the stream is open, and the connection is closed if the client does not take them within
  // the server's write time-out.
  virtual void write(std::string data) = 0;
  // Sends the last chunk and closes the connection.
  virtual void end() = 0;
  virtual bool open() const = 0;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;  // for HEAD requests only its length is sent
  // Set: the answer is a stream (body is ignored); see StreamOptions.
  std::optional<StreamOptions> stream;
  // Ends the connection after this answer, whatever keep-alive says.
  bool close = false;

  static Response text(int status, std::string body, std::string type = "text/plain; charset=utf-8");
  void set(std::string name, std::string value) { headers.set(std::move(name), std::move(value)); }
  void content(std::string data, std::string type) {
    body = std::move(data);
    headers.set("Content-Type", std::move(type));
  }
};

// What admit() decides about a request once its head is read.
class Admission {
 public:
  // Go on: read a body of at most bodyLimit bytes (a larger declared length gets 413).
  static Admission accept(size_t bodyLimit) { return Admission(bodyLimit); }
  // Answer this at once; the connection ends with it and the body is never read.
  static Admission refuse(Response answer) { return Admission(std::move(answer)); }

  bool accepted() const { return !refusal_; }
  size_t bodyLimit() const { return bodyLimit_; }
  Response& refusal() { return *refusal_; }

 private:
  explicit Admission(size_t limit) : bodyLimit_(limit) {}
  explicit Admission(Response r) : refusal_(std::move(r)) {}
  size_t bodyLimit_ = 0;
  std::optional<Response> refusal_;
};

class TlsContext;  // see http_tls.h

struct ServerOptions {
  size_t headerLimit = 16 << 10;  // the whole head: request line and header fields
  size_t lineLimit = 8 << 10;     // the request line, and each header field (name and value)
  size_t maxFields = 100;
  size_t maxBodyBytes = 1 << 20;  // the body limit when admit() is unset
  std::chrono::milliseconds headTimeout{10000};
  std::chrono::milliseconds idleTimeout{30000};   // between requests on a kept-alive connection
  std::chrono::milliseconds bodyTimeout{60000};   // the whole body, once admitted
  std::chrono::milliseconds writeTimeout{30000};  // each answer, each stream write
  bool keepAlive = true;                          // false: every answer ends its connection
  size_t maxConnections = 1024;
  size_t maxPerPeer = 256;
  int backlog = 1024;  // the listen queue (the system may cap it)
  int ioThreads = 1;
  int workers = 8;
  std::vector<std::string> methods = {"GET", "HEAD", "POST", "OPTIONS"};
  // Decides, from the head alone, whether the body is read and how much of it. Unset: accept
  // with maxBodyBytes. Runs on an I/O thread: must not block.
  std::function<Admission(const Request& head)> admit;
  // Words the server's own refusals (400, 405, 411, 413, 431, 500, 503). `text` is English,
  // e.g. "method not allowed". Unset: plain text. May be called on any of the server's threads.
  std::function<Response(int status, std::string_view text)> refusal;
  // Called after each answer is written (or given up), on an I/O thread, for access logs.
  std::function<void(const Request&, int status)> logger;
  // Set: every connection speaks TLS.
  std::shared_ptr<const TlsContext> tls;
  // Called with the listening socket (a SOCKET on Windows, a descriptor elsewhere) before bind.
  std::function<void(uintptr_t socket)> socketOptions;
};

using Handler = std::function<Response(Request& request)>;

class HttpServer {
 public:
  // handler answers every admitted request, on a worker thread.
  HttpServer(ServerOptions options, Handler handler);
  ~HttpServer();  // stop()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host (an IP address: "127.0.0.1", "::1", "0.0.0.0") and port (0: the system picks) and
  // listens. Call once, before start().
  base::Status listen(const std::string& host, uint16_t port);
  // The bound port (after listen()).
  uint16_t port() const;
  // Starts the I/O threads and the workers; answers at once. Connections queue in the backlog
  // between listen() and start().
  base::Status start();
  // Stops accepting, ends every stream with its last chunk, closes every connection, waits for
  // handlers in progress (their answers are dropped) and joins the threads. Every stream's
  // closed() has run when it returns. Safe to call twice, and without start().
  void stop();

  // Connections open now (for tests and diagnostics).
  size_t connections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kelvaro::net
