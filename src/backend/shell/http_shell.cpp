#include "backend/shell/http_shell.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "backend/base/log.h"
#include "backend/base/strings.h"
#include "backend/platform/crypto.h"

namespace kelvaro::shell {
namespace {

constexpr const char* kCookieName = "kelvaro_session";
constexpr const char* kCsrfHeader = "X-Kelvaro-CSRF";
constexpr const char* kJsonType = "application/json; charset=utf-8";
// Scripts and styles from the page's own files only; Fluent's style engine inserts <style>
// elements at run time, hence 'unsafe-inline' for styles (never for scripts).
constexpr const char* kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self' data:; connect-src 'self'; manifest-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'; object-src 'none'";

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
  if (name.find('\\') != std::string::npos || name.find('\0') != std::string::npos || name.find(':') != std::string::npos)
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

  std::mutex mu;  // guards launchToken, launchUsed, sessionId and csrfToken
  std::string launchToken;
  bool launchUsed = false;
  std::string sessionId;
  std::string csrfToken;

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

  bool validSession(const httplib::Request& req) {
    std::string id = cookieValue(req.get_header_value("Cookie"), kCookieName);
    std::lock_guard lock(mu);
    return sameSecret(id, sessionId);
  }

  void handleSession(const httplib::Request& req, httplib::Response& res) {
    if (validSession(req)) {
      std::lock_guard lock(mu);
      answerJson(res, 200, Json{{"csrf", csrfToken}});
      return;
    }
    Json body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      answerError(res, 400, "request body must be a JSON object");
      return;
    }
    auto it = body.find("launch");
    if (it == body.end() || !it->is_string()) {
      answerError(res, 400, "missing launch token");
      return;
    }
    auto id = newToken();
    auto csrf = newToken();
    if (!id || !csrf) {
      answerError(res, 500, "cannot make a session: " + (id ? csrf.error() : id.error()).text());
      return;
    }
    std::lock_guard lock(mu);
    if (launchUsed || !sameSecret(it->get<std::string>(), launchToken)) {
      answerError(res, 401, "launch token is invalid or already used");
      return;
    }
    launchUsed = true;
    sessionId = *id;
    csrfToken = *csrf;
    res.set_header("Set-Cookie",
                   std::string(kCookieName) + "=" + sessionId + "; Path=/; HttpOnly; SameSite=Strict");
    answerJson(res, 200, Json{{"csrf", csrfToken}});
  }

  void handleCall(const httplib::Request& req, httplib::Response& res) {
    if (!validSession(req)) {
      answerError(res, 401, "no valid session");
      return;
    }
    {
      std::lock_guard lock(mu);
      if (!sameSecret(req.get_header_value(kCsrfHeader), csrfToken)) {
        answerError(res, 403, "forbidden: missing or wrong CSRF token");
        return;
      }
    }
    Json body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded()) {
      answerError(res, 400, "request body is not valid JSON");
      return;
    }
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

  void route(const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Content-Type-Options", "nosniff");
    if (!allowed(req, res)) return;
    const bool api = req.path == "/api" || base::startsWith(req.path, "/api/");
    if (api) {
      if (req.path != "/api/session" && req.path != "/api/call") {
        answerError(res, 404, "no such endpoint");
        return;
      }
      if (req.method != "POST") {
        res.set_header("Allow", "POST");
        answerError(res, 405, "method not allowed");
        return;
      }
      if (req.path == "/api/session")
        handleSession(req, res);
      else
        handleCall(req, res);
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
  {
    std::lock_guard lock(s.mu);
    s.launchToken = *token;
  }
  // Every route goes through one handler registered for every path and method, so the request
  // body has always been read (and bounded) before an answer is written.
  auto handler = [&s](const httplib::Request& req, httplib::Response& res) { s.route(req, res); };
  s.server.Get(".*", handler);
  s.server.Post(".*", handler);
  s.server.Put(".*", handler);
  s.server.Patch(".*", handler);
  s.server.Delete(".*", handler);
  s.server.Options(".*", handler);
  s.server.set_payload_max_length(s.options.maxBodyBytes);
  s.server.set_keep_alive_timeout(2);
  s.server.set_read_timeout(10, 0);
  s.server.set_error_handler(httplib::Server::HandlerWithResponse(
      [&s](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    if (res.status == 413)
      answerError(res, 413, base::strf("request body too large (limit %llu bytes)", static_cast<unsigned long long>(s.options.maxBodyBytes)));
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
  impl_->server.stop();
  impl_->serving.join();
}

int HttpShell::port() const { return impl_->port; }

std::string HttpShell::launchUrl() const {
  std::lock_guard lock(impl_->mu);
  return base::strf("http://127.0.0.1:%d/#launch=%s", impl_->port, impl_->launchToken.c_str());
}

}  // namespace kelvaro::shell
