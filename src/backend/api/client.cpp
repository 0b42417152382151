/*
 * Carries out the JSON exchanges that the account operations are built on. A request is encoded,
 * its URL checked, the current token attached and the answer fetched; content type and status then
 * sort the outcome into a success body or an error with its Fault. A success body is parsed within
 * bounds and handed to the decoder of the caller's record. The token is the one member that
 * changes after construction, and it is read and replaced under the mutex.
 */
#include "backend/api/client.h"

#include "backend/base/json.h"
#include "backend/base/strings.h"
#include "backend/base/utf.h"
#include "backend/platform/http.h"

namespace kelvaro::api {

namespace http = platform::http;

namespace {

// One part of a dotted IPv4 address: 1 to 3 digits, at most 255.
bool octet(std::string_view s) {
  // Three digits at most keep v below 1000, so it cannot overflow. Leading zeros are accepted:
  // "001" is 1.
  if (s.empty() || s.size() > 3) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v <= 255;
}

// The head of a body quoted in an error: the same bytes, except that a control character
// becomes a blank and a byte of broken UTF-8 a "?", so the text is one line of valid UTF-8.
std::string cleanHead(std::string_view body, size_t n) {
  // The cut counts bytes and may split a character; what is left of it is then treated as broken
  // UTF-8.
  const std::string_view head = body.substr(0, n);
  std::string out;
  out.reserve(head.size());
  for (size_t i = 0; i < head.size();) {
    const size_t start = i;
    const char32_t cp = base::decodeUtf8(head, i);
    if (cp == 0xFFFD && i - start == 1) {
      out += '?';
    } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      out.append(i - start, ' ');
    } else {
      out.append(head.substr(start, i - start));
    }
  }
  return out;
}

// The "error" text of a refusal, when it is one the page can show as it is.
std::optional<std::string> refusalText(const std::string& body) {
  // Any reason to reject the text gives nullopt, and exchange() then reports the bare status
  // instead.
  auto j = base::parseBounded(body, {.maxBytes = Client::kMaxAnswerBytes, .maxDepth = kMaxAnswerDepth});
  if (!j || !j->is_object()) return std::nullopt;
  auto it = j->find("error");
  if (it == j->end() || !it->is_string()) return std::nullopt;
  const std::string& text = it->get_ref<const std::string&>();
  if (text.empty() || text.size() > kMaxErrorBytes) return std::nullopt;
  for (size_t i = 0; i < text.size();) {
    const char32_t cp = base::decodeUtf8(text, i);
    // A line feed may stay; a tab or carriage return rejects the whole text.
    if ((cp < 0x20 && cp != '\n') || (cp >= 0x7F && cp <= 0x9F)) return std::nullopt;
  }
  return text;
}

}  // namespace

bool validToken(std::string_view token) {
  if (token.empty() || token.size() > kMaxTokenBytes) return false;
  for (unsigned char c : token)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

bool isLoopbackHost(std::string_view host) {
  // The IPv6 address is matched in this one spelling, without brackets; a longer form of the same
  // address is not recognised.
  if (base::asciiLower(host) == "localhost" || host == "::1") return true;
  // 127.0.0.0/8, written as four decimal parts.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  for (size_t start = 0;;) {
    const size_t dot = host.find('.', start);
    if (!octet(host.substr(start, dot - start))) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

Client::Client(std::string_view baseURL, std::chrono::milliseconds timeout)
    : baseURL_([&] {
        std::string u(baseURL);
        while (!u.empty() && u.back() == '/') u.pop_back();
        return u;
      }()),
      timeout_(timeout) {}

std::shared_ptr<Client> NewClient(std::string_view baseURL, std::chrono::milliseconds timeout) {
  return std::make_shared<Client>(baseURL, timeout);
}

void Client::SetToken(std::string token) {
  std::lock_guard lock(mu_);
  authToken_ = std::move(token);
}

// Returns a copy made under the lock; a reference could be read while SetToken replaces the text.
std::string Client::Token() const {
  std::lock_guard lock(mu_);
  return authToken_;
}

platform::http::Options Client::options() const {
  http::Options o;
  o.timeout = timeout_;
  return o;
}

// Does not go through exchange(), so no token is attached and the content type of the answer plays
// no part.
bool Client::Ping() {
  http::Request req{.method = "GET", .url = baseURL_ + "/health", .headers = {}, .body = std::nullopt};
  auto r = http::send(req, options());
  return r && r->status() == 200;
}

Status Client::exchange(const std::string& method, const std::string& path, const std::optional<nlohmann::json>& body,
                        std::string* successBody, Fault* fault) {
  // The one place in exchange() that writes fault, so a success leaves it untouched.
  auto failed = [fault](Fault f, base::Error e) {
    if (fault) *fault = f;
    return base::fail(std::move(e));
  };
  http::Request req{.method = method, .url = baseURL_ + path, .headers = {}, .body = std::nullopt};
  if (body) {
    // dump() throws when a string is not valid UTF-8, which a user name or password from outside
    // may be. The exception is turned into an ordinary local error.
    try {
      req.body = body->dump();
    } catch (const nlohmann::json::exception& e) {
      return failed(Fault::kLocal, base::wrap("marshal request", base::Error(e.what())));
    }
  }
  auto url = http::parseUrl(req.url);
  if (!url) return failed(Fault::kLocal, base::wrap("create request", url.error()));
  // Must stand before the token is attached and the request is sent, so that neither it nor the
  // body leaves the machine unencrypted.
  if (!url->https && !isLoopbackHost(url->host))
    return failed(Fault::kLocal, base::wrap("create request", base::Error(std::string(kInsecureURL))));
  req.headers.emplace_back("Content-Type", "application/json");
  // Token() is read once, so the test for empty and the header see the same value even if another
  // thread replaces it in between.
  if (std::string token = Token(); !token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);

  auto r = http::fetch(req, kMaxAnswerBytes, options());
  if (!r) {
    // A failure while sending means no answer came; at a later stage an answer had begun but its
    // body could not be read in full.
    if (r.error().stage == http::Stage::Send)
      return failed(Fault::kNoAnswer, base::wrap("服务器连接失败", r.error().error));
    return failed(Fault::kUnreadable, base::wrap("读取响应失败", r.error().error));
  }
  const int status = r->status;
  // The content type decides before the status: an HTML error page is reported as what it is.
  if (r->header("Content-Type").find("application/json") == std::string::npos)
    return failed(Fault::kNotJson, base::Error(base::strf("服务器返回非JSON响应 (%d): %s", status,
                                                          cleanHead(r->body, 200).c_str())));
  // Covers a 3xx that is still the final status. The body is moved out, so r->body must not be
  // used afterwards.
  if (status < 400) {
    if (successBody) *successBody = std::move(r->body);
    return {};
  }
  if (auto text = refusalText(r->body)) return failed(Fault::kRefused, base::Error(std::move(*text)));
  return failed(Fault::kRefused, base::Error(base::strf("请求失败 (%d)", status)));
}

Status Client::decodeAnswer(const std::string& raw, const std::function<Status(const nlohmann::json&)>& decodeInto) {
  auto j = base::parseBounded(raw, {.maxBytes = kMaxAnswerBytes, .maxDepth = kMaxAnswerDepth});
  if (!j) return base::fail(base::wrap("解析响应失败", j.error()));
  // decodeInto hides the record type from this function; request() passes a lambda that picks the
  // matching decode. Parse and decode errors get the same prefix.
  if (auto st = decodeInto(*j); !st) return base::fail(base::wrap("解析响应失败", st.error()));
  return {};
}

}  // namespace kelvaro::api
