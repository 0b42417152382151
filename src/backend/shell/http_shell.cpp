#include "backend/shell/http_shell.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "backend/base/json.h"
#include "backend/base/log.h"
#include "backend/base/strings.h"
#include "backend/net/http_server.h"
#include "backend/platform/crypto.h"

#ifdef _WIN32
#include <winsock2.h>
#endif

namespace kelvaro::shell {
namespace {

using namespace std::chrono_literals;
using net::Request;
using net::Response;

constexpr const char* kCookieName = "kelvaro_session";
constexpr const char* kCsrfHeader = "X-Kelvaro-CSRF";
constexpr const char* kJsonType = "application/json; charset=utf-8";
// Scripts and styles from the page's own files only; Fluent's style engine inserts <style>
// elements at run time, hence 'unsafe-inline' for styles (never for scripts).
constexpr const char* kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self' data:; connect-src 'self'; manifest-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'; object-src 'none'";

// How often a liveness channel sends a line end, so that nothing between the two ends ever sees
// it idle (its page going away is seen at once: the connection closes).
constexpr auto kLivePing = 15s;

// The session and hand-over bodies hold one token: anything longer is refused before it is read,
// so a caller without a token cannot make the program read or parse megabytes.
constexpr size_t kTokenBodyBytes = 4096;
// Arguments of bound methods are flat records and lists; deeper nesting is only ever an attack
// on the parser and the copies made of the arguments.
constexpr int kMaxCallDepth = 32;

// Comparison whose time does not depend on where the texts differ.
bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

base::Result<std::string> newToken() {
  auto bytes = platform::crypto::randomBytes(32);
  if (!bytes) return base::fail(bytes.error());
  return platform::crypto::hexEncode(bytes->data(), bytes->size());
}

std::string cookieValue(const std::string& header, std::string_view name) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string_view part = base::trim(std::string_view(header).substr(pos, end - pos));
    size_t eq = part.find('=');
    if (eq != std::string_view::npos && base::trim(part.substr(0, eq)) == name)
      return std::string(base::trim(part.substr(eq + 1)));
    pos = end + 1;
  }
  return {};
}

void answerJson(Response& res, int status, const Json& body) {
  res.status = status;
  res.set("Cache-Control", "no-store");
  res.content(body.dump(-1, ' ', false, Json::error_handler_t::replace), kJsonType);
}

void answerError(Response& res, int status, std::string text) {
  answerJson(res, status, Json{{"error", std::move(text)}});
}

Response errorAnswer(int status, std::string text) {
  Response res;
  answerError(res, status, std::move(text));
  res.set("X-Content-Type-Options", "nosniff");
  return res;
}

// "/a/b.js" → "a/b.js"; "/" → "index.html"; nothing for paths that could leave the tree.
std::optional<std::string> fileName(const std::string& path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  std::string name = path.substr(1);
  if (name.empty()) return std::string("index.html");
  if (name.back() == '/') name += "index.html";
  if (name.find('\\') != std::string::npos || name.find('\0') != std::string::npos ||
      name.find(':') != std::string::npos)
    return std::nullopt;
  size_t pos = 0;
  while (pos <= name.size()) {
    size_t end = name.find('/', pos);
    if (end == std::string::npos) end = name.size();
    std::string_view seg = std::string_view(name).substr(pos, end - pos);
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    pos = end + 1;
  }
  return name;
}

}  // namespace

std::string contentTypeFor(std::string_view name) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".map", "application/json; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
  };
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string ext = base::asciiLower(name.substr(dot));
  for (const auto& [e, type] : kTypes)
    if (ext == e) return type;
  return "application/octet-stream";
}

struct HttpShell::Impl {
  const Bridge& bridge;
  const FileSource& files;
  ShellOptions options;
  std::unique_ptr<net::HttpServer> server;
  int port = 0;
  std::atomic<std::chrono::steady_clock::rep> lastPageRequest{0};

  std::mutex mu;  // guards launchToken, launchUsed, sessionId, csrfToken and handOverSecret
  std::string launchToken;
  bool launchUsed = false;
  std::string sessionId;
  std::string csrfToken;
  std::string handOverSecret;

  mutable std::mutex liveMu;  // guards stopping and livePages
  bool stopping = false;
  int livePages = 0;

  Impl(const Bridge& b, const FileSource& f, ShellOptions o) : bridge(b), files(f), options(o) {}

  // Host allow-list and Origin check, for every request. Answers false after writing a 403.
  bool allowed(const Request& req, Response& res) {
    const std::string host = base::asciiLower(req.header("Host"));
    const std::string suffix = ":" + std::to_string(port);
    if (host != "127.0.0.1" + suffix && host != "localhost" + suffix) {
      answerError(res, 403, "forbidden: unexpected Host");
      return false;
    }
    if (req.hasHeader("Origin") && base::asciiLower(req.header("Origin")) != "http://" + host) {
      answerError(res, 403, "forbidden: cross-origin request");
      return false;
    }
    return true;
  }

  // Whether a request may go on to have its body read, and how much of it: its Host and Origin
  // are ours, and the session's routes have the session. Runs on the server's I/O thread before
  // any of the body is read; the server itself refuses other methods (405), unframed or chunked
  // bodies (411) and declared lengths over the limit answered here (413).
  net::Admission admit(const Request& req) {
    Response res;
    if (!allowed(req, res)) return net::Admission::refuse(std::move(res));
    if (req.method == "POST" && (req.path == "/api/call" || req.path == "/api/live") && !authorised(req, res))
      return net::Admission::refuse(std::move(res));
    return net::Admission::accept(bodyLimit(req.path));
  }

  size_t bodyLimit(const std::string& path) const {
    if (path == "/api/session" || path == "/api/handover") return std::min(kTokenBodyBytes, options.maxBodyBytes);
    return options.maxBodyBytes;
  }

  // The body of a token route: a small JSON object, or nothing.
  static std::optional<Json> tokenBody(const Request& req) {
    auto body = base::parseBounded(req.body, base::JsonLimits{.maxBytes = kTokenBodyBytes, .maxDepth = 2});
    if (!body || !body->is_object()) return std::nullopt;
    return std::move(*body);
  }

  bool validSession(const Request& req) {
    std::string id = cookieValue(req.header("Cookie"), kCookieName);
    std::lock_guard lock(mu);
    return sameSecret(id, sessionId);
  }

  bool validCsrf(const Request& req) {
    std::lock_guard lock(mu);
    return sameSecret(req.header(kCsrfHeader), csrfToken);
  }

  // The session and CSRF checks of every call; answers false after writing the refusal.
  bool authorised(const Request& req, Response& res) {
    if (!validSession(req)) {
      answerError(res, 401, "no valid session");
      return false;
    }
    if (!validCsrf(req)) {
      answerError(res, 403, "forbidden: missing or wrong CSRF token");
      return false;
    }
    return true;
  }

  void handleSession(const Request& req, Response& res) {
    auto parsed = tokenBody(req);
    if (!parsed) {
      answerError(res, 400, "request body must be a JSON object");
      return;
    }
    Json& body = *parsed;
    auto it = body.find("launch");
    if (it != body.end() && !it->is_string()) {
      answerError(res, 400, "missing launch token");
      return;
    }
    if (it == body.end() || it->get_ref<const std::string&>().empty()) {
      // A reloaded page: it shows the cookie and the CSRF token it kept, so a cookie that reached
      // another loopback server is worth nothing there.
      if (!validSession(req) || !validCsrf(req)) {
        answerError(res, 401, "no valid session");
        return;
      }
      std::lock_guard lock(mu);
      answerJson(res, 200, Json{{"csrf", csrfToken}});
      return;
    }
    auto id = newToken();
    auto csrf = newToken();
    if (!id || !csrf) {
      answerError(res, 500, "cannot make a session: " + (id ? csrf.error() : id.error()).text());
      return;
    }
    const std::string& presented = it->get_ref<const std::string&>();
    auto rightToken = [&] { return !launchUsed && sameSecret(presented, launchToken); };
    if (options.launchClient) {
      // Only the right token makes the shell look at who sent it; a refused client leaves it
      // unspent for the page it was meant for.
      bool right;
      {
        std::lock_guard lock(mu);
        right = rightToken();
      }
      if (right && !options.launchClient(req.remotePort, static_cast<uint16_t>(port))) {
        answerError(res, 401, "launch token is invalid or already used");
        return;
      }
    }
    {
      std::lock_guard lock(mu);
      if (!rightToken()) {
        answerError(res, 401, "launch token is invalid or already used");
        return;
      }
      launchUsed = true;
      sessionId = *id;
      csrfToken = *csrf;
      notePageRequest();
      res.set("Set-Cookie", std::string(kCookieName) + "=" + sessionId + "; Path=/; HttpOnly; SameSite=Strict");
      answerJson(res, 200, Json{{"csrf", csrfToken}});
    }
    if (options.sessionOpened) options.sessionOpened();
  }

  void handleCall(const Request& req, Response& res) {
    if (!authorised(req, res)) return;
    auto parsed =
        base::parseBounded(req.body, base::JsonLimits{.maxBytes = options.maxBodyBytes, .maxDepth = kMaxCallDepth});
    if (!parsed) {
      const std::string why = parsed.error().text();
      answerError(res, 400,
                  why == "invalid JSON" ? "request body is not valid JSON" : "request body is not valid JSON: " + why);
      return;
    }
    Json& body = *parsed;
    if (!body.is_object()) {
      answerError(res, 400, "request body must be a JSON object");
      return;
    }
    auto service = body.find("service");
    auto method = body.find("method");
    if (service == body.end() || !service->is_string() || method == body.end() || !method->is_string()) {
      answerError(res, 400, "request needs \"service\" and \"method\" texts");
      return;
    }
    Json args = Json::array();
    if (auto a = body.find("args"); a != body.end() && !a->is_null()) args = *a;
    auto result = bridge.call(service->get<std::string>(), method->get<std::string>(), args);
    if (!result) {
      answerError(res, 200, result.error().text());
      return;
    }
    answerJson(res, 200, Json{{"result", std::move(*result)}});
  }

  // The page's liveness channel: open while the page lives. The answer never ends on its own;
  // the channel closes when the page's end of the connection does, or when the shell stops.
  void handleLive(const Request& req, Response& res) {
    if (!authorised(req, res)) return;
    {
      std::lock_guard lock(liveMu);
      if (stopping) {
        answerError(res, 503, "shutting down");
        return;
      }
      ++livePages;
    }
    res.status = 200;
    res.set("Cache-Control", "no-store");
    res.set("Content-Type", "text/plain; charset=utf-8");
    res.stream = net::StreamOptions{.heartbeat = kLivePing,
                                    .heartbeatData = "\n",
                                    .opened = {},
                                    // Runs once, however the channel ended.
                                    .closed = [this] {
                                      std::lock_guard lock(liveMu);
                                      --livePages;
                                    }};
  }

  void handleHandOver(const Request& req, Response& res) {
    const auto body = tokenBody(req);
    const Json* token = body && body->contains("token") ? &(*body)["token"] : nullptr;
    bool right = false;
    if (token && token->is_string()) {
      std::lock_guard lock(mu);
      right = sameSecret(token->get_ref<const std::string&>(), handOverSecret);
    }
    if (!right) {
      answerError(res, 403, "forbidden: wrong hand-over token");
      return;
    }
    const bool opened = options.handOver ? options.handOver() : false;
    answerJson(res, 200, Json{{"opened", opened}});
  }

  void handlePage(const Request& req, Response& res) {
    auto name = fileName(req.path);
    if (!name) {
      res = Response::text(404, "not found");
      return;
    }
    auto data = files.read(*name);
    if (!data) {
      base::logf("shell: page file %s unavailable: %s", name->c_str(), data.error().text().c_str());
      res = Response::text(500, "file unavailable");
      return;
    }
    if (!*data) {
      res = Response::text(404, "not found");
      return;
    }
    res.status = 200;
    res.set("Content-Security-Policy", kPagePolicy);
    res.set("X-Frame-Options", "DENY");
    res.set("Referrer-Policy", "no-referrer");
    res.set("Cache-Control", "no-cache");
    res.content(std::move(**data), contentTypeFor(*name));
  }

  bool launchPending() {
    std::lock_guard lock(mu);
    return !launchUsed;
  }

  void notePageRequest() { lastPageRequest = std::chrono::steady_clock::now().time_since_epoch().count(); }

  // Runs after admit(), with the body read, on one of the server's workers.
  Response answer(const Request& req) {
    Response res;
    route(req, res);
    res.set("X-Content-Type-Options", "nosniff");
    return res;
  }

  void route(const Request& req, Response& res) {
    // Only the session's own requests keep the program waiting for its page: anyone on the
    // machine can send requests without one.
    if (req.path != "/api/handover" && validSession(req)) notePageRequest();
    const bool api = req.path == "/api" || base::startsWith(req.path, "/api/");
    if (api) {
      void (Impl::*handler)(const Request&, Response&) = nullptr;
      if (req.path == "/api/session") handler = &Impl::handleSession;
      if (req.path == "/api/call") handler = &Impl::handleCall;
      if (req.path == "/api/live") handler = &Impl::handleLive;
      if (req.path == "/api/handover") handler = &Impl::handleHandOver;
      if (!handler) {
        answerError(res, 404, "no such endpoint");
        return;
      }
      if (req.method != "POST") {
        res.set("Allow", "POST");
        answerError(res, 405, "method not allowed");
        return;
      }
      (this->*handler)(req, res);
      return;
    }
    if (req.method != "GET" && req.method != "HEAD") {
      res = Response::text(405, "method not allowed");
      res.set("Allow", "GET, HEAD");
      return;
    }
    if (options.pageLoaded && (req.path == "/" || req.path == "/index.html") && launchPending() &&
        (!options.launchClient || options.launchClient(req.remotePort, static_cast<uint16_t>(port))))
      options.pageLoaded();
    handlePage(req, res);
  }
};

HttpShell::HttpShell(const Bridge& bridge, const FileSource& files, ShellOptions options)
    : impl_(std::make_unique<Impl>(bridge, files, options)) {}

HttpShell::~HttpShell() { stop(); }

base::Status HttpShell::start() {
  Impl& s = *impl_;
  auto token = newToken();
  if (!token) return base::fail(base::wrap("make launch token", token.error()));
  auto handOver = newToken();
  if (!handOver) return base::fail(base::wrap("make hand-over token", handOver.error()));
  {
    std::lock_guard lock(s.mu);
    s.launchToken = *token;
    s.handOverSecret = *handOver;
  }
  net::ServerOptions o;
  // Cookies are not scoped by port: those of every other loopback server reach this one too,
  // hence room for a long Cookie line.
  o.headerLimit = 32 << 10;
  o.lineLimit = 16 << 10;
  o.maxFields = 100;
  o.maxBodyBytes = s.options.maxBodyBytes;
  o.headTimeout = std::chrono::seconds(10);
  o.bodyTimeout = std::chrono::seconds(60);
  // One request per connection: loopback connections cost next to nothing.
  o.keepAlive = false;
  // Every client is this machine's loopback address, so the per-address cap is the total one; a
  // new connection takes the place of the oldest one still waiting for its head.
  // At most 512 heads of 32 KiB (and their buffers) are held at once: about 20 MB.
  o.maxConnections = 512;
  o.maxPerPeer = 512;
  o.workers = s.options.workers;
  o.admit = [&s](const Request& head) { return s.admit(head); };
  o.refusal = [](int status, std::string_view text) { return errorAnswer(status, std::string(text)); };
  o.socketOptions = [](uintptr_t sock) { detail::setListenOptions(sock); };
  s.server = std::make_unique<net::HttpServer>(std::move(o), [&s](Request& req) { return s.answer(req); });
  if (auto st = s.server->listen("127.0.0.1", 0); !st) return base::fail(st.error());
  s.port = s.server->port();
  if (auto st = s.server->start(); !st) return base::fail(base::wrap("serve on 127.0.0.1", st.error()));
  return {};
}

void HttpShell::stop() {
  if (!impl_ || !impl_->server) return;
  {
    // No new liveness channel opens; the server ends the open ones with their last chunk.
    std::lock_guard lock(impl_->liveMu);
    impl_->stopping = true;
  }
  impl_->server->stop();
}

int HttpShell::port() const { return impl_->port; }

std::string HttpShell::launchUrl() const {
  std::lock_guard lock(impl_->mu);
  return base::strf("http://127.0.0.1:%d/#launch=%s", impl_->port, impl_->launchToken.c_str());
}

base::Result<std::string> HttpShell::newLaunchUrl() {
  auto token = newToken();
  if (!token) return base::fail(base::wrap("make launch token", token.error()));
  {
    std::lock_guard lock(impl_->mu);
    impl_->launchToken = *token;
    impl_->launchUsed = false;
  }
  return launchUrl();
}

std::string HttpShell::handOverToken() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handOverSecret;
}

std::chrono::steady_clock::time_point HttpShell::lastPageRequest() const {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(impl_->lastPageRequest.load()));
}

int HttpShell::connectedPages() const {
  std::lock_guard lock(impl_->liveMu);
  return impl_->livePages;
}

namespace detail {

void setListenOptions(uintptr_t socket) {
#ifdef _WIN32
  const auto sock = static_cast<SOCKET>(socket);
  // No other socket may bind this address and port, whatever options it sets (SO_REUSEADDR on
  // Windows would otherwise let one take it over).
  BOOL yes = TRUE;
  setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
#else
  // Nothing to set: without SO_REUSEPORT on this socket no other can bind the port while it
  // listens (the HTTP library's default sets it, which would let a second listener of the same
  // user share the page's connections).
  (void)socket;
#endif
}

}  // namespace detail

}  // namespace kelvaro::shell
