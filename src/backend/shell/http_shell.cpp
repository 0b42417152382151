#include "backend/shell/http_shell.h"

#include <httplib.h>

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
#include "backend/platform/crypto.h"

namespace kelvaro::shell {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCookieName = "kelvaro_session";
constexpr const char* kCsrfHeader = "X-Kelvaro-CSRF";
constexpr const char* kJsonType = "application/json; charset=utf-8";
// Scripts and styles from the page's own files only; Fluent's style engine inserts <style>
// elements at run time, hence 'unsafe-inline' for styles (never for scripts).
constexpr const char* kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self' data:; connect-src 'self'; manifest-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'; object-src 'none'";

// How often a liveness channel looks whether its page is still there, and how often it sends a
// line end so that nothing between the two ever sees it idle.
constexpr auto kLiveCheck = 250ms;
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

void answerJson(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), kJsonType);
}

void answerError(httplib::Response& res, int status, std::string text) {
  answerJson(res, status, Json{{"error", std::move(text)}});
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
  httplib::Server server;
  std::thread serving;
  std::atomic<bool> ended{false};  // set when the serving thread returns
  int port = 0;
  std::atomic<std::chrono::steady_clock::rep> lastPageRequest{0};

  std::mutex mu;  // guards launchToken, launchUsed, sessionId, csrfToken and handOverSecret
  std::string launchToken;
  bool launchUsed = false;
  std::string sessionId;
  std::string csrfToken;
  std::string handOverSecret;

  std::mutex liveMu;  // guards stopping and livePages
  std::condition_variable liveCv;
  bool stopping = false;
  int livePages = 0;

  Impl(const Bridge& b, const FileSource& f, ShellOptions o) : bridge(b), files(f), options(o) {}

  // Host allow-list and Origin check, for every request. Answers false after writing a 403.
  bool allowed(const httplib::Request& req, httplib::Response& res) {
    const std::string host = base::asciiLower(req.get_header_value("Host"));
    const std::string suffix = ":" + std::to_string(port);
    if (host != "127.0.0.1" + suffix && host != "localhost" + suffix) {
      answerError(res, 403, "forbidden: unexpected Host");
      return false;
    }
    if (req.has_header("Origin") && base::asciiLower(req.get_header_value("Origin")) != "http://" + host) {
      answerError(res, 403, "forbidden: cross-origin request");
      return false;
    }
    return true;
  }

  // Whether a request may go on to have its body read: its Host and Origin are ours, and its body
  // (if it has one) declares a length within the limit. Runs before the server reads any of the
  // body; answers false after writing the refusal.
  bool admitted(const httplib::Request& req, httplib::Response& res) {
    if (!res.has_header("X-Content-Type-Options")) res.set_header("X-Content-Type-Options", "nosniff");
    if (!allowed(req, res)) return false;
    // Only what the page sends; any other method (PRI among them) could have its body read to
    // the end of the stream.
    if (req.method != "GET" && req.method != "HEAD" && req.method != "POST" && req.method != "OPTIONS") {
      res.set_header("Allow", "GET, HEAD, POST, OPTIONS");
      answerError(res, 405, "method not allowed");
      return false;
    }
    if (req.has_header("Transfer-Encoding")) {
      answerError(res, 411, "chunked request bodies are not accepted: send a Content-Length");
      return false;
    }
    const size_t lengths = req.get_header_value_count("Content-Length");
    if (lengths == 0) {
      // The methods whose body the server reads; without a length it would read to the end.
      if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || req.method == "DELETE") {
        answerError(res, 411, "request body needs a Content-Length");
        return false;
      }
      return true;
    }
    const std::string text = req.get_header_value("Content-Length");
    uint64_t length = 0;
    bool valid = lengths == 1 && !text.empty() && text.size() <= 18;
    for (char c : text) {
      if (c < '0' || c > '9') valid = false;
      length = length * 10 + static_cast<uint64_t>(c - '0');
    }
    if (!valid) {
      answerError(res, 400, "invalid Content-Length");
      return false;
    }
    const size_t limit = bodyLimit(req.path);
    if (length > limit) {
      answerError(res, 413,
                  base::strf("request body too large (limit %llu bytes)", static_cast<unsigned long long>(limit)));
      return false;
    }
    // The session's routes read their bodies only for the session.
    if (req.method == "POST" && (req.path == "/api/call" || req.path == "/api/live")) return authorised(req, res);
    return true;
  }

  size_t bodyLimit(const std::string& path) const {
    if (path == "/api/session" || path == "/api/handover") return std::min(kTokenBodyBytes, options.maxBodyBytes);
    return options.maxBodyBytes;
  }

  // The body of a token route: a small JSON object, or nothing.
  static std::optional<Json> tokenBody(const httplib::Request& req) {
    auto body = base::parseBounded(req.body, base::JsonLimits{.maxBytes = kTokenBodyBytes, .maxDepth = 2});
    if (!body || !body->is_object()) return std::nullopt;
    return std::move(*body);
  }

  bool validSession(const httplib::Request& req) {
    std::string id = cookieValue(req.get_header_value("Cookie"), kCookieName);
    std::lock_guard lock(mu);
    return sameSecret(id, sessionId);
  }

  bool validCsrf(const httplib::Request& req) {
    std::lock_guard lock(mu);
    return sameSecret(req.get_header_value(kCsrfHeader), csrfToken);
  }

  // The session and CSRF checks of every call; answers false after writing the refusal.
  bool authorised(const httplib::Request& req, httplib::Response& res) {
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

  void handleSession(const httplib::Request& req, httplib::Response& res) {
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
    {
      std::lock_guard lock(mu);
      if (launchUsed || !sameSecret(it->get_ref<const std::string&>(), launchToken)) {
        answerError(res, 401, "launch token is invalid or already used");
        return;
      }
      launchUsed = true;
      sessionId = *id;
      csrfToken = *csrf;
      notePageRequest();
      res.set_header("Set-Cookie", std::string(kCookieName) + "=" + sessionId + "; Path=/; HttpOnly; SameSite=Strict");
      answerJson(res, 200, Json{{"csrf", csrfToken}});
    }
    if (options.sessionOpened) options.sessionOpened();
  }

  void handleCall(const httplib::Request& req, httplib::Response& res) {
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
  void handleLive(const httplib::Request& req, httplib::Response& res) {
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
    res.set_header("Cache-Control", "no-store");
    auto lastPing = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    res.set_chunked_content_provider(
        "text/plain; charset=utf-8",
        [this, lastPing](size_t, httplib::DataSink& sink) {
          {
            std::unique_lock lock(liveMu);
            if (liveCv.wait_for(lock, kLiveCheck, [this] { return stopping; })) {
              lock.unlock();
              sink.done();
              return true;
            }
          }
          // Readable with nothing to read: the page's end has closed.
          if (!sink.is_writable()) return false;
          const auto now = std::chrono::steady_clock::now();
          if (now - *lastPing < kLivePing) return true;
          *lastPing = now;
          return sink.write("\n", 1);
        },
        // Runs when the answer is dropped, however it ended.
        [this](bool) {
          std::lock_guard lock(liveMu);
          --livePages;
        });
  }

  void handleHandOver(const httplib::Request& req, httplib::Response& res) {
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

  void handlePage(const httplib::Request& req, httplib::Response& res) {
    auto name = fileName(req.path);
    if (!name) {
      res.status = 404;
      res.set_content("not found", "text/plain; charset=utf-8");
      return;
    }
    auto data = files.read(*name);
    if (!data) {
      base::logf("shell: page file %s unavailable: %s", name->c_str(), data.error().text().c_str());
      res.status = 500;
      res.set_content("file unavailable", "text/plain; charset=utf-8");
      return;
    }
    if (!*data) {
      res.status = 404;
      res.set_content("not found", "text/plain; charset=utf-8");
      return;
    }
    res.status = 200;
    res.set_header("Content-Security-Policy", kPagePolicy);
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-cache");
    res.set_content(std::move(**data), contentTypeFor(*name));
  }

  void notePageRequest() { lastPageRequest = std::chrono::steady_clock::now().time_since_epoch().count(); }

  // Runs after admitted(), with the body read.
  void route(const httplib::Request& req, httplib::Response& res) {
    // Only the session's own requests keep the program waiting for its page: anyone on the
    // machine can send requests without one.
    if (req.path != "/api/handover" && validSession(req)) notePageRequest();
    const bool api = req.path == "/api" || base::startsWith(req.path, "/api/");
    if (api) {
      void (Impl::*handler)(const httplib::Request&, httplib::Response&) = nullptr;
      if (req.path == "/api/session") handler = &Impl::handleSession;
      if (req.path == "/api/call") handler = &Impl::handleCall;
      if (req.path == "/api/live") handler = &Impl::handleLive;
      if (req.path == "/api/handover") handler = &Impl::handleHandOver;
      if (!handler) {
        answerError(res, 404, "no such endpoint");
        return;
      }
      if (req.method != "POST") {
        res.set_header("Allow", "POST");
        answerError(res, 405, "method not allowed");
        return;
      }
      (this->*handler)(req, res);
      return;
    }
    if (req.method != "GET" && req.method != "HEAD") {
      res.set_header("Allow", "GET, HEAD");
      res.status = 405;
      res.set_content("method not allowed", "text/plain; charset=utf-8");
      return;
    }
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
  // Before the server reads a body: a request with a foreign Host or Origin, or a body that is
  // unframed or too large, is answered here and its body never read.
  auto admit = [&s](const httplib::Request& req, httplib::Response& res) {
    return s.admitted(req, res) ? httplib::Server::HandlerResponse::Unhandled
                                : httplib::Server::HandlerResponse::Handled;
  };
  s.server.set_pre_routing_handler(admit);
  // A client that waits for "100 Continue" before sending its body hears the refusal instead.
  s.server.set_expect_100_continue_handler(
      [&s](const httplib::Request& req, httplib::Response& res) { return s.admitted(req, res) ? 100 : res.status; });
  // Every route goes through one handler registered for every path and method.
  auto handler = [&s](const httplib::Request& req, httplib::Response& res) { s.route(req, res); };
  s.server.Get(".*", handler);
  s.server.Post(".*", handler);
  s.server.Options(".*", handler);
  s.server.set_payload_max_length(s.options.maxBodyBytes);
  // One request per connection: a refused request's body is left unread, and must never be
  // parsed as a request of its own. Loopback connections cost next to nothing.
  s.server.set_keep_alive_max_count(1);
  s.server.set_read_timeout(10, 0);
  s.server.set_socket_options([](::socket_t sock) { detail::setListenOptions(static_cast<uintptr_t>(sock)); });
  s.server.set_error_handler(
      httplib::Server::HandlerWithResponse([&s](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        if (res.status == 413)
          answerError(res, 413,
                      base::strf("request body too large (limit %llu bytes)",
                                 static_cast<unsigned long long>(s.options.maxBodyBytes)));
        else
          answerError(res, res.status, httplib::detail::status_message(res.status));
        return httplib::Server::HandlerResponse::Handled;
      }));
  s.server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    answerError(res, 500, "internal error");
  });
  const int workers = s.options.workers;
  s.server.new_task_queue = [workers] { return new httplib::ThreadPool(static_cast<size_t>(workers)); };

  s.port = s.server.bind_to_any_port("127.0.0.1");
  if (s.port <= 0) return base::fail("listen on 127.0.0.1: cannot bind a port");
  s.serving = std::thread([&s] {
    s.server.listen_after_bind();
    s.ended = true;
  });
  // Serving starts on the thread; wait until it accepts so the URL works when handed out.
  while (!s.server.is_running() && !s.ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (s.ended) {
    s.serving.join();
    return base::fail("serve on 127.0.0.1: the server stopped at once");
  }
  return {};
}

void HttpShell::stop() {
  if (!impl_ || !impl_->serving.joinable()) return;
  {
    // Liveness channels end first: the server waits for its workers.
    std::lock_guard lock(impl_->liveMu);
    impl_->stopping = true;
    impl_->liveCv.notify_all();
  }
  impl_->server.stop();
  impl_->serving.join();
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
  const auto sock = static_cast<::socket_t>(socket);
#ifdef _WIN32
  // No other socket may bind this address and port, whatever options it sets (SO_REUSEADDR on
  // Windows would otherwise let one take it over).
  BOOL yes = TRUE;
  setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
#else
  // Nothing to set: without SO_REUSEPORT on this socket no other can bind the port while it
  // listens (the HTTP library's default sets it, which would let a second listener of the same
  // user share the page's connections).
  (void)sock;
#endif
}

}  // namespace detail

}  // namespace kelvaro::shell
