// Inside the HTTP server: the shared state (HttpServer::Impl) and one connection's state machine,
// a template over its stream so the TLS part (http_tls.cpp, native only) instantiates it over
// an SSL stream without the plain server depending on OpenSSL. Included by http_server.cpp and
// http_tls.cpp only.
//
// One connection, on its strand:
//   [handshake] → idle (keep-alive wait) → head → admit → [100 Continue] → body → handler on a
//   worker → answer written → idle again, or closed; a refusal is written, then what the client
//   still sends is drained for a bounded time and size; a stream answer stays open until either
//   end closes it. One timer per connection bounds every phase that waits on the client.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "backend/base/log.h"
#include "backend/base/strings.h"
#include "backend/net/http_server.h"

namespace kelvaro::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// What the registry knows of a connection: enough to count it, to pick it to make room, and to
// close it from another thread.
class ConnBase : public std::enable_shared_from_this<ConnBase> {
 public:
  virtual ~ConnBase() = default;
  // Closes on the connection's strand, at once (eviction) or ending a stream cleanly (stop).
  virtual void closeSoon(bool graceful) = 0;

  std::string peer;
  uint16_t peerPort = 0;
  // Idle or still reading its head: may be closed to make room for a new connection.
  std::atomic<bool> waiting{true};
  bool registered = false;  // guarded by the registry's mutex
  std::list<ConnBase*>::iterator place;
};

// Made by makeTlsContext(); starts TLS connections over accepted sockets.
class TlsContext {
 public:
  virtual ~TlsContext() = default;
  virtual void startConnection(tcp::socket socket, std::shared_ptr<HttpServer::Impl> server) const = 0;
};

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  ServerOptions options;
  Handler handler;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<asio::thread_pool> pool;
  std::vector<std::thread> ioThreads;
  uint16_t port = 0;
  std::atomic<bool> stopping{false};
  bool started = false;
  asio::steady_timer acceptPause{ioc};

  mutable std::mutex mu;       // guards order, perPeer, total and the connections' registered/place
  std::list<ConnBase*> order;  // oldest first
  std::unordered_map<std::string, size_t> perPeer;
  size_t total = 0;

  Impl(ServerOptions o, Handler h) : options(std::move(o)), handler(std::move(h)) {}

  Response refusal(int status, std::string_view text) const {
    Response r = options.refusal ? options.refusal(status, text) : Response::text(status, std::string(text));
    r.status = status;
    return r;
  }

  // Counts a new connection in, closing the oldest waiting one (of its address, when that cap is
  // the one reached) to make room. False: no room; the caller closes it.
  bool enter(ConnBase& c) {
    std::lock_guard lock(mu);
    if (stopping) return false;
    auto evict = [&](bool samePeer) {
      for (ConnBase* o : order) {
        if (!o->waiting || (samePeer && o->peer != c.peer)) continue;
        auto victim = o->weak_from_this().lock();
        if (!victim) continue;
        leaveLocked(*o);
        victim->closeSoon(false);
        return true;
      }
      return false;
    };
    if (perPeer[c.peer] >= options.maxPerPeer && !evict(true)) {
      if (perPeer[c.peer] == 0) perPeer.erase(c.peer);
      return false;
    }
    if (total >= options.maxConnections && !evict(false)) return false;
    c.place = order.insert(order.end(), &c);
    c.registered = true;
    ++perPeer[c.peer];
    ++total;
    return true;
  }

  void leave(ConnBase& c) {
    std::lock_guard lock(mu);
    leaveLocked(c);
  }

  void leaveLocked(ConnBase& c) {
    if (!c.registered) return;
    c.registered = false;
    order.erase(c.place);
    if (--perPeer[c.peer] == 0) perPeer.erase(c.peer);
    --total;
  }
};

// Reads one request: the head into Request, the body into Request::body, counting fields and
// measuring lines as they come.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  enum class Why { None, Line, Fields, Chunked };

  RequestParser(const ServerOptions& o, Request& r) : options_(o), req_(r) {}
  Why why() const { return why_; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code& ec) override {
    if (method.size() + target.size() + 11 > options_.lineLimit) {
      why_ = Why::Line;
      ec = bhttp::error::header_limit;
      return;
    }
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    req_.version = version;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = bhttp::error::bad_version;
  }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, beast::error_code& ec) override {
    if (++fields_ > options_.maxFields) {
      why_ = Why::Fields;
      ec = bhttp::error::header_limit;
      return;
    }
    if (name.size() + value.size() + 4 > options_.lineLimit) {
      why_ = Why::Line;
      ec = bhttp::error::header_limit;
      return;
    }
    req_.headers.add(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) override {
    // The length was checked against the admitted limit before the body was read.
    if (length) req_.body.reserve(static_cast<size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code& ec) override {
    why_ = Why::Chunked;  // refused before any body is read; never reached
    ec = bhttp::error::bad_transfer_encoding;
  }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view, beast::error_code& ec) override {
    ec = bhttp::error::bad_transfer_encoding;
    return 0;
  }
  void on_finish_impl(beast::error_code&) override {}

  const ServerOptions& options_;
  Request& req_;
  size_t fields_ = 0;
  Why why_ = Why::None;
};

void parseTarget(Request& req);
std::string serializeHead(const Request* req, Response& res, bool keepAlive, bool chunked);
std::string chunk(std::string_view data);

inline bool isTransient(const beast::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
         ec == asio::error::broken_pipe || ec == asio::error::not_connected || ec == asio::error::bad_descriptor;
}

template <class S>
class Connection final : public ConnBase {
 public:
  // Stream: tcp::socket, or an SSL stream over one.
  template <class... Args>
  Connection(std::shared_ptr<HttpServer::Impl> server, Args&&... args)
      : server_(std::move(server)),
        stream_(std::forward<Args>(args)...),
        timer_(stream_.get_executor()),
        beat_(stream_.get_executor()),
        buffer_(server_->options.headerLimit + 8192) {}

  ~Connection() override { server_->leave(*this); }

  // Counts the connection in and serves it; closes it when there is no room.
  void run(bool handshake) {
    beast::error_code ec;
    auto remote = lowest().remote_endpoint(ec);
    if (!ec) {
      peer = remote.address().to_string();
      peerPort = remote.port();
    }
    lowest().set_option(tcp::no_delay(true), ec);
    if (!server_->enter(*this)) {
      lowest().close(ec);
      return;
    }
    // The head's deadline runs from the connection's start; the handshake counts.
    arm(server_->options.headTimeout);
    if constexpr (kSecure) {
      if (handshake) {
        stream_.async_handshake(S::server, [self = self()](beast::error_code ec) {
          if (ec) return self->closeNow();
          self->readHead();
        });
        return;
      }
    }
    readHead();
  }

  void closeSoon(bool graceful) override {
    asio::post(stream_.get_executor(), [self = self(), graceful] {
      if (graceful && self->phase_ == Phase::Streaming)
        self->streamEnd();
      else
        self->closeNow();
    });
  }

 private:
  enum class Phase { Head, Idle, Body, Handling, Writing, Streaming, Draining, Closed };

  std::shared_ptr<Connection> self() { return std::static_pointer_cast<Connection>(shared_from_this()); }
  tcp::socket& lowest() { return beast::get_lowest_layer(stream_); }

  // One deadline per phase; expiry closes the connection.
  void arm(std::chrono::milliseconds d) {
    const uint64_t gen = ++gen_;
    timer_.expires_after(d);
    timer_.async_wait([self = self(), gen](beast::error_code ec) {
      if (ec || gen != self->gen_) return;
      self->closeNow();
    });
  }
  void disarm() {
    ++gen_;
    timer_.cancel();
  }

  void setPhase(Phase p) {
    phase_ = p;
    waiting = p == Phase::Head || p == Phase::Idle;
  }

  // Waits for the next request; a kept-alive connection waits at most idleTimeout for its first
  // byte, then headTimeout for the whole head.
  void nextRequest() {
    if (server_->stopping) return closeNow();
    if (buffer_.size() > 0) {
      arm(server_->options.headTimeout);
      return readHead();
    }
    setPhase(Phase::Idle);
    arm(server_->options.idleTimeout);
    stream_.async_read_some(buffer_.prepare(4096), [self = self()](beast::error_code ec, size_t n) {
      if (ec) return self->closeNow();
      self->buffer_.commit(n);
      self->arm(self->server_->options.headTimeout);
      self->readHead();
    });
  }

  void readHead() {
    setPhase(Phase::Head);
    req_ = Request{};
    req_.remoteAddress = peer;
    req_.remotePort = peerPort;
    req_.secure = kSecure;
    parser_.emplace(server_->options, req_);
    parser_->header_limit(static_cast<uint32_t>(std::min<size_t>(server_->options.headerLimit, UINT32_MAX)));
    parser_->body_limit(boost::none);  // checked against the admitted limit before the body
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = self()](beast::error_code ec, size_t) { self->onHead(ec); });
  }

  void onHead(beast::error_code ec) {
    if (ec) {
      if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
        const char* why = "request head too large";
        if (parser_->why() == RequestParser::Why::Line) why = "request header line too long";
        if (parser_->why() == RequestParser::Why::Fields) why = "too many header fields";
        return refuse(server_->refusal(431, why));
      }
      if (ec == bhttp::error::bad_content_length || ec == bhttp::error::multiple_content_length)
        return refuse(server_->refusal(400, "invalid Content-Length"));
      if (ec.category() == beast::error_code(bhttp::error::bad_method).category() &&
          ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
        return refuse(server_->refusal(400, "malformed request"));
      return closeNow();  // the client left, or its time ran out
    }
    parseTarget(req_);
    const auto& o = server_->options;
    if (std::find(o.methods.begin(), o.methods.end(), req_.method) == o.methods.end()) {
      Response r = server_->refusal(405, "method not allowed");
      std::string allow;
      for (const auto& m : o.methods) allow += (allow.empty() ? "" : ", ") + m;
      r.set("Allow", allow);
      return refuse(std::move(r));
    }
    size_t limit = o.maxBodyBytes;
    if (o.admit) {
      std::optional<Admission> a;
      try {
        a.emplace(o.admit(req_));
      } catch (const std::exception& e) {
        base::logf("http: fault admitting %s %s: %s", req_.method.c_str(), req_.path.c_str(), e.what());
        return refuse(server_->refusal(500, "internal error"));
      }
      if (!a->accepted()) return refuse(std::move(a->refusal()));
      limit = a->bodyLimit();
    }
    if (req_.hasHeader("Transfer-Encoding") || parser_->chunked())
      return refuse(server_->refusal(411, "chunked request bodies are not accepted: send a Content-Length"));
    const auto length = parser_->content_length();
    if (!length && (req_.method == "POST" || req_.method == "PUT" || req_.method == "PATCH"))
      return refuse(server_->refusal(411, "request body needs a Content-Length"));
    if (length && *length > limit)
      return refuse(server_->refusal(
          413, base::strf("request body too large (limit %llu bytes)", static_cast<unsigned long long>(limit))));
    if (parser_->is_done()) return dispatch();
    parser_->body_limit(limit);
    setPhase(Phase::Body);
    arm(o.bodyTimeout);
    if (base::asciiLower(req_.header("Expect")) == "100-continue") {
      out_ = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(out_), [self = self()](beast::error_code ec, size_t) {
        if (ec) return self->closeNow();
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    bhttp::async_read(stream_, buffer_, *parser_, [self = self()](beast::error_code ec, size_t) {
      if (ec == bhttp::error::body_limit) return self->refuse(self->server_->refusal(413, "request body too large"));
      if (ec) return self->closeNow();
      self->dispatch();
    });
  }

  // The handler runs on a worker; its answer comes back to the strand to be written.
  void dispatch() {
    disarm();
    setPhase(Phase::Handling);
    keepAlive_ = server_->options.keepAlive && parser_->keep_alive();
    asio::post(*server_->pool, [self = self()] {
      Response res;
      try {
        res = self->server_->handler(self->req_);
      } catch (const std::exception& e) {
        base::logf("http: fault in %s %s: %s", self->req_.method.c_str(), self->req_.path.c_str(), e.what());
        res = self->server_->refusal(500, "internal error");
      } catch (...) {
        base::logf("http: fault in %s %s", self->req_.method.c_str(), self->req_.path.c_str());
        res = self->server_->refusal(500, "internal error");
      }
      asio::post(self->stream_.get_executor(),
                 [self, res = std::move(res)]() mutable { self->answer(std::move(res)); });
    });
  }

  void answer(Response res) {
    if (phase_ == Phase::Closed || server_->stopping) {
      if (res.stream && res.stream->closed) res.stream->closed();
      return closeNow();
    }
    const bool keep = keepAlive_ && !res.close && !res.stream;
    if (res.stream) {
      stream_opts_ = std::move(*res.stream);
      res.stream.reset();
      streamNotify_ = true;
      out_ = serializeHead(&req_, res, false, true);
      setPhase(Phase::Streaming);
      streamOpen_->store(true);
      arm(server_->options.writeTimeout);
      asio::async_write(stream_, asio::buffer(out_), [self = self()](beast::error_code ec, size_t) {
        if (ec) return self->closeNow();
        self->disarm();
        self->streamStarted();
      });
      return;
    }
    out_ = serializeHead(&req_, res, keep, false);
    if (req_.method != "HEAD" && res.status != 204 && res.status != 304) out_ += res.body;
    setPhase(Phase::Writing);
    arm(server_->options.writeTimeout);
    const int status = res.status;
    asio::async_write(stream_, asio::buffer(out_), [self = self(), keep, status](beast::error_code ec, size_t) {
      self->log(status);
      if (ec) return self->closeNow();
      if (keep) return self->nextRequest();
      self->finish();
    });
  }

  // A refusal: the connection ends with it, and what the client still sends is drained.
  void refuse(Response res) {
    res.close = true;
    if (req_.method.empty()) req_.method = "-";
    out_ = serializeHead(&req_, res, false, false);
    if (req_.method != "HEAD") out_ += res.body;
    setPhase(Phase::Writing);
    arm(server_->options.writeTimeout);
    const int status = res.status;
    asio::async_write(stream_, asio::buffer(out_), [self = self(), status](beast::error_code ec, size_t) {
      self->log(status);
      if (ec) return self->closeNow();
      self->finish();
    });
  }

  void log(int status) {
    if (!server_->options.logger) return;
    try {
      server_->options.logger(req_, status);
    } catch (...) {
    }
  }

  // Ends the connection after an answer: the write side first, then whatever the client still
  // sends is read and dropped (at most 1 MiB, for at most 2 s), so a client that is still sending
  // hears the answer instead of a reset.
  void finish() {
    setPhase(Phase::Draining);
    beast::error_code ec;
    if constexpr (kSecure) {
      return closeNow();
    } else {
      lowest().shutdown(tcp::socket::shutdown_send, ec);
      if (ec) return closeNow();
      drained_ = 0;
      arm(std::min<std::chrono::milliseconds>(server_->options.writeTimeout, std::chrono::milliseconds(2000)));
      drain();
    }
  }

  void drain() {
    if (!scratch_) scratch_ = std::make_unique<std::array<char, 16384>>();
    lowest().async_read_some(asio::buffer(*scratch_), [self = self()](beast::error_code ec, size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > (1u << 20)) return self->closeNow();
      self->drain();
    });
  }

  // --- streams ---
  struct Handle final : Stream {
    std::weak_ptr<Connection> conn;
    std::shared_ptr<std::atomic<bool>> isOpen;
    void write(std::string data) override {
      if (data.empty()) return;
      if (auto c = conn.lock())
        asio::post(c->stream_.get_executor(), [c, d = std::move(data)]() mutable { c->streamWrite(std::move(d)); });
    }
    void end() override {
      if (auto c = conn.lock()) asio::post(c->stream_.get_executor(), [c] { c->streamEnd(); });
    }
    bool open() const override { return isOpen->load(); }
  };

  void streamStarted() {
    // A read stays pending: the client's end closing (or sending anything) ends the stream.
    if (!scratch_) scratch_ = std::make_unique<std::array<char, 16384>>();
    stream_.async_read_some(asio::buffer(*scratch_), [self = self()](beast::error_code, size_t) {
      if (self->phase_ == Phase::Streaming) self->closeNow();
    });
    beat();
    if (stream_opts_.opened) {
      auto h = std::make_shared<Handle>();
      h->conn = self();
      h->isOpen = streamOpen_;
      stream_opts_.opened(std::move(h));
    }
  }

  void beat() {
    if (stream_opts_.heartbeat.count() <= 0) return;
    beat_.expires_after(stream_opts_.heartbeat);
    const uint64_t gen = ++beatGen_;
    beat_.async_wait([self = self(), gen](beast::error_code ec) {
      if (ec || gen != self->beatGen_ || self->phase_ != Phase::Streaming) return;
      self->streamWrite(self->stream_opts_.heartbeatData);
    });
  }

  void streamWrite(std::string data) {
    if (phase_ != Phase::Streaming || ending_) return;
    pending_.push_back(chunk(data));
    pump();
  }

  void streamEnd() {
    if (phase_ != Phase::Streaming || ending_) return closeNow();
    ending_ = true;
    pending_.push_back("0\r\n\r\n");
    pump();
  }

  void pump() {
    if (writing_ || pending_.empty()) return;
    writing_ = true;
    current_ = std::move(pending_.front());
    pending_.pop_front();
    // An ending stream (the server may be stopping) waits little for a client that reads nothing.
    arm(ending_ ? std::min<std::chrono::milliseconds>(server_->options.writeTimeout, std::chrono::seconds(2))
                : server_->options.writeTimeout);
    asio::async_write(stream_, asio::buffer(current_), [self = self()](beast::error_code ec, size_t) {
      self->writing_ = false;
      if (ec || self->phase_ != Phase::Streaming) return self->closeNow();
      if (self->pending_.empty()) {
        self->disarm();
        if (self->ending_) return self->closeNow();
        self->beat();
        return;
      }
      self->pump();
    });
  }

  void closeNow() {
    if (phase_ == Phase::Closed) return;
    const bool notify = streamNotify_;
    streamNotify_ = false;
    setPhase(Phase::Closed);
    waiting = false;
    streamOpen_->store(false);
    disarm();
    beat_.cancel();
    beast::error_code ec;
    lowest().close(ec);
    server_->leave(*this);
    if (notify && stream_opts_.closed) stream_opts_.closed();
  }

  static constexpr bool kSecure = !std::is_same_v<S, tcp::socket>;

  std::shared_ptr<HttpServer::Impl> server_;
  S stream_;
  asio::steady_timer timer_;
  asio::steady_timer beat_;
  uint64_t gen_ = 0;
  uint64_t beatGen_ = 0;
  beast::flat_buffer buffer_;
  Request req_;
  std::optional<RequestParser> parser_;
  Phase phase_ = Phase::Head;
  bool keepAlive_ = false;
  std::string out_;
  std::unique_ptr<std::array<char, 16384>> scratch_;
  size_t drained_ = 0;
  // Streams.
  StreamOptions stream_opts_;
  bool streamNotify_ = false;  // closed() is still owed
  std::shared_ptr<std::atomic<bool>> streamOpen_ = std::make_shared<std::atomic<bool>>(false);
  std::deque<std::string> pending_;
  std::string current_;
  bool writing_ = false;
  bool ending_ = false;
};

}  // namespace kelvaro::net
