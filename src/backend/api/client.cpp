#include "backend/api/client.h"

#include "backend/base/strings.h"
#include "backend/platform/http.h"

namespace kelvaro::api {

namespace http = platform::http;

Client::Client(std::string_view baseURL)
    : baseURL_([&] {
        std::string u(baseURL);
        while (!u.empty() && u.back() == '/') u.pop_back();
        return u;
      }()) {}

std::shared_ptr<Client> NewClient(std::string_view baseURL) { return std::make_shared<Client>(baseURL); }

void Client::SetToken(std::string token) {
  std::lock_guard lock(mu_);
  authToken_ = std::move(token);
}

std::string Client::Token() const {
  std::lock_guard lock(mu_);
  return authToken_;
}

platform::http::Options Client::options() {
  http::Options o;
  o.timeout = kTimeout;
  return o;
}

bool Client::Ping() {
  http::Request req{.method = "GET", .url = baseURL_ + "/health", .headers = {}, .body = std::nullopt};
  auto r = http::send(req, options());
  return r && r->status() == 200;
}

Status Client::exchange(const std::string& method, const std::string& path, const std::optional<nlohmann::json>& body,
                        std::string* successBody) {
  http::Request req{.method = method, .url = baseURL_ + path, .headers = {}, .body = std::nullopt};
  if (body) {
    try {
      req.body = body->dump();
    } catch (const nlohmann::json::exception& e) {
      return base::fail(base::wrap("marshal request", base::Error(e.what())));
    }
  }
  if (auto u = http::parseUrl(req.url); !u) return base::fail(base::wrap("create request", u.error()));
  req.headers.emplace_back("Content-Type", "application/json");
  if (std::string token = Token(); !token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);

  auto r = http::fetch(req, kMaxAnswerBytes, options());
  if (!r) {
    const char* prefix = r.error().stage == http::Stage::Send ? "服务器连接失败" : "读取响应失败";
    return base::fail(base::wrap(prefix, r.error().error));
  }
  const int status = r->status;
  // The content type decides before the status: an HTML error page is reported as what it is.
  if (r->header("Content-Type").find("application/json") == std::string::npos) {
    const std::string_view head = std::string_view(r->body).substr(0, 200);
    return base::fail(
        base::strf("服务器返回非JSON响应 (%d): %.*s", status, static_cast<int>(head.size()), head.data()));
  }
  if (status < 400) {
    if (successBody) *successBody = std::move(r->body);
    return {};
  }
  const nlohmann::json j = nlohmann::json::parse(r->body, nullptr, false);
  if (j.is_object()) {
    if (auto it = j.find("error"); it != j.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return base::fail(it->get<std::string>());
  }
  return base::fail(base::strf("请求失败 (%d)", status));
}

Status Client::decodeAnswer(const std::string& raw, const std::function<Status(const nlohmann::json&)>& decodeInto) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(raw);
  } catch (const nlohmann::json::exception& e) {
    return base::fail(base::wrap("解析响应失败", base::Error(e.what())));
  }
  if (auto st = decodeInto(j); !st) return base::fail(base::wrap("解析响应失败", st.error()));
  return {};
}

}  // namespace kelvaro::api
