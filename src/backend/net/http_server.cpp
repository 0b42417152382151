/*
 * Holds the message helpers and the life cycle of the HTTP server; the work on a single connection
 * is left to the Connection objects started here. The helpers split a request target into decoded
 * parameters and write response heads and chunks. On the server side, listen() opens the acceptor,
 * start() queues the first accept and launches the threads, and each accept then queues the next.
 * stop() undoes this in a fixed order, with the stopping flag telling a late accept to give up.
 */
#include "backend/net/http_server.h"

#include "backend/net/server_internal.h"

namespace kelvaro::net {
namespace {

// Folds only A to Z, so the result does not depend on the locale and other bytes must match
// exactly.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string clean(std::string s) {
  for (char& c : s)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' without two hex digits after it is kept as it stands: "%2B" gives "+", while "%zz" and a
// trailing "%4" stay unchanged.
std::string decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// The pointer leads into fields_, so adding or removing a field can invalidate it.
const std::string* Headers::find(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (sameName(k, name)) return &v;
  return nullptr;
}

std::string Headers::get(std::string_view name, std::string_view fallback) const {
  const std::string* v = find(name);
  return v ? *v : std::string(fallback);
}

size_t Headers::count(std::string_view name) const {
  size_t n = 0;
  for (const auto& f : fields_)
    if (sameName(f.first, name)) ++n;
  return n;
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(clean(std::move(name)), clean(std::move(value)));
}

void Headers::set(std::string name, std::string value) {
  // Has to come before the move below, which would leave name without its text. The new field goes
  // to the end of the list.
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return sameName(f.first, name); });
}

std::string Request::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return {};
}

// Tells a parameter that is present but empty from an absent one; param() returns "" for both.
// Unlike header names, parameter names are compared with case.
bool Request::hasParam(std::string_view name) const {
  for (const auto& p : params)
    if (p.first == name) return true;
  return false;
}

Response Response::text(int status, std::string body, std::string type) {
  Response r;
  r.status = status;
  r.content(std::move(body), std::move(type));
  return r;
}

// Fills path, query and params from target. "/a?x=1&flag&&=v" gives the path "/a" and the pairs
// (x, 1), (flag, "") and ("", v); the empty part between the two '&' is skipped. Pairs are
// appended, so params should be empty beforehand.
void parseTarget(Request& req) {
  const size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  req.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
  std::string_view rest = req.query;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    // Decoding comes after splitting, so an escaped "%26" or "%3D" stays part of its name or value
    // instead of acting as a separator.
    req.params.emplace_back(decode(part.substr(0, eq)),
                            eq == std::string_view::npos ? std::string() : decode(part.substr(eq + 1)));
  }
}

std::string serializeHead(const Request* req, Response& res, bool keepAlive, bool chunked) {
  // These three fields are decided below from the real body and connection state, so values set by
  // a handler are dropped from res to avoid contradicting or duplicate ones.
  res.headers.remove("Content-Length");
  res.headers.remove("Transfer-Encoding");
  res.headers.remove("Connection");
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(res.status));
  std::string out = base::strf("HTTP/1.1 %d %.*s\r\n", res.status, static_cast<int>(reason.size()), reason.data());
  for (const auto& [k, v] : res.headers.all()) out += k + ": " + v + "\r\n";
  // Statuses below 200, 204 and 304 carry no body and so get no length.
  if (chunked)
    out += "Transfer-Encoding: chunked\r\n";
  else if (res.status != 204 && res.status != 304 && res.status >= 200)
    out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
  // HTTP/1.1 keeps connections open by default, so only closing needs saying; an HTTP/1.0 client
  // must be told that the connection stays.
  if (!keepAlive)
    out += "Connection: close\r\n";
  else if (req && req->version == 10)
    out += "Connection: keep-alive\r\n";
  out += "\r\n";
  return out;
}

// The size is in hex: 26 bytes are announced as "1a". Empty data yields "0\r\n\r\n", which ends a
// chunked body.
std::string chunk(std::string_view data) { return base::strf("%zx\r\n", data.size()) + std::string(data) + "\r\n"; }

namespace {

void acceptNext(const std::shared_ptr<HttpServer::Impl>& s) {
  // Each socket gets its own strand, so its handlers do not overlap even with several I/O threads.
  // The captured pointer keeps Impl alive while an accept is pending.
  s->acceptor.async_accept(asio::make_strand(s->ioc), [s](beast::error_code ec, tcp::socket socket) {
    // Tested before ec, because closing the acceptor also completes the pending accept with an
    // error, which must not start the retry timer.
    if (s->stopping || !s->acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors or memory: wait a little instead of spinning on the error.
      base::logf("http: accept: %s", ec.message().c_str());
      s->acceptPause.expires_after(std::chrono::milliseconds(100));
      s->acceptPause.async_wait([s](beast::error_code e) {
        if (!e) acceptNext(s);
      });
      return;
    }
    if (s->options.tls)
      s->options.tls->startConnection(std::move(socket), s);
    else
      std::make_shared<Connection<tcp::socket>>(s, std::move(socket))->run(false);
    acceptNext(s);
  });
}

}  // namespace

HttpServer::HttpServer(ServerOptions options, Handler handler)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(handler))) {}

HttpServer::~HttpServer() { stop(); }

base::Status HttpServer::listen(const std::string& host, uint16_t port) {
  Impl& s = *impl_;
  beast::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return base::fail("listen: not an IP address: " + host);
  tcp::endpoint at(address, port);
  const std::string where = base::strf("%s port %u", host.c_str(), static_cast<unsigned>(port));
  s.acceptor.open(at.protocol(), ec);
  if (ec) return base::fail("listen on " + where + ": " + ec.message());
  if (s.options.socketOptions) s.options.socketOptions(static_cast<uintptr_t>(s.acceptor.native_handle()));
  s.acceptor.bind(at, ec);
  // Runs only after a successful bind, so ec keeps the first failure. The close below makes a
  // later start() refuse.
  if (!ec) s.acceptor.listen(s.options.backlog, ec);
  if (ec) {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    return base::fail("listen on " + where + ": " + ec.message());
  }
  // Read back from the socket because port 0 lets the system choose.
  s.port = s.acceptor.local_endpoint(ec).port();
  return {};
}

uint16_t HttpServer::port() const { return impl_->port; }

base::Status HttpServer::start() {
  Impl& s = *impl_;
  if (s.started) return base::fail("the server was started already");
  if (!s.acceptor.is_open()) return base::fail("the server listens nowhere: call listen() first");
  s.started = true;
  // Keeps ioc.run() from returning when nothing is pending; stop() releases it.
  s.work.emplace(s.ioc.get_executor());
  s.pool.emplace(static_cast<size_t>(std::max(1, s.options.workers)));
  acceptNext(impl_);
  for (int i = 0; i < std::max(1, s.options.ioThreads); ++i) s.ioThreads.emplace_back([&s] { s.ioc.run(); });
  return {};
}

void HttpServer::stop() {
  Impl& s = *impl_;
  // The exchange lets just one caller do the shutdown; the destructor's call after an explicit
  // stop() returns here.
  if (s.stopping.exchange(true)) return;
  // Close the listener, then every connection (streams end with their last chunk).
  std::vector<std::shared_ptr<ConnBase>> open;
  {
    std::lock_guard lock(s.mu);
    for (ConnBase* c : s.order)
      if (auto p = c->weak_from_this().lock()) open.push_back(std::move(p));
  }
  asio::post(s.ioc, [&s] {
    beast::error_code ec;
    s.acceptor.close(ec);
    s.acceptPause.cancel();
  });
  for (auto& c : open) c->closeSoon(true);
  open.clear();
  // Without start() no thread runs the posted close, and there is no pool to join, so the acceptor
  // is closed directly.
  if (!s.started) {
    beast::error_code ec;
    s.acceptor.close(ec);
    return;
  }
  // Handlers in progress finish; their answers find their connections closed.
  s.pool->join();
  // Released only after the workers are done, so the I/O threads keep running until then; run()
  // can return once the remaining work is finished.
  s.work.reset();
  for (auto& t : s.ioThreads) t.join();
  s.ioThreads.clear();
}

size_t HttpServer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->total;
}

}  // namespace kelvaro::net
