// The one client of the cloud service: its base URL, the HTTP settings every exchange shares
// (15 s for a whole exchange, ordinary certificate checks, redirects followed) and the current
// access token. Every operation is one JSON request through request(), so all of them fail in
// the same words (see request()). Not bound to the page: the account and feedback services and
// the start-up check use it.
//
// Threads: any method may be called from many threads at once. Requests are independent; the
// token is replaced whole under a mutex, so a request sends either the old or the new one.
// Every operation blocks on the network for up to the time-out.
//
// The service is a peer like any other: nothing it answers is trusted. Bodies are bounded
// (kMaxAnswerBytes) and parsed with base::parseBounded; every text of a record is bounded and
// checked by hand (no control characters), an id must be a short number, a token short visible
// ASCII; an error text never quotes more than a bounded, cleaned head of what came. Plain http://
// is refused unless the host is this machine (passwords would cross the network in the clear).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "backend/base/error.h"
#include "backend/platform/http.h"

namespace kelvaro::api {

using base::Result;
using base::Status;

// What the account operations answer. Register and the profile operations leave the token
// fields empty and 0.
struct AuthResponse {
  std::string UserID{};
  std::string Username{};
  std::string Email{};
  std::string Phone{};
  std::string AvatarURL{};
  std::string AccessToken{};
  std::string RefreshToken{};
  int64_t ExpiresAt = 0;

  bool operator==(const AuthResponse&) const = default;
};

// Bounds on what the service answers. A record holding more fails the decoding.
inline constexpr size_t kMaxTokenBytes = 4096;  // access and refresh tokens
inline constexpr size_t kMaxIdBytes = 64;       // the account id as text
inline constexpr size_t kMaxTextBytes = 2048;   // every other text of a record
inline constexpr size_t kMaxErrorBytes = 1024;  // the "error" text of a refusal
inline constexpr int kMaxAnswerDepth = 16;      // the records nest three levels at most

// A token the client sends and keeps: 1 to kMaxTokenBytes bytes of visible ASCII (0x21-0x7E),
// so it can never break the Authorization header or the stored row.
bool validToken(std::string_view token);

// How a failed exchange ended, for callers that treat the cases apart (the start-up refresh
// keeps a login through an outage or a refusal, and drops one whose answer cannot be read).
enum class Fault {
  kNone,
  kLocal,       // nothing was sent: the body or the request could not be made
  kNoAnswer,    // no answer arrived: network, TLS, time-out before the headers
  kNotJson,     // the answer was not JSON
  kRefused,     // status 400 or above
  kUnreadable,  // the body could not be read (too large, time-out) or a success answer not decoded
};

// The service's account record. Members it does not name are ignored; missing or null ones
// stay empty or 0; one of another type, or past its bound, fails the decoding.
struct apiUser {
  std::string ID{};  // "id": a JSON number, or a string holding one, kept as its text
  std::string Username{};
  std::string Email{};
  std::string Phone{};
  std::string Avatar{};
  int64_t TotalCleanups = 0;
  int64_t TotalSpaceFreed = 0;
  std::string RegisteredAt{};
  std::string LastLoginAt{};
};
Status decode(const nlohmann::json& j, apiUser& out);

// The answer to login and refresh.
struct loginResponse {
  apiUser User{};
  std::string AccessToken{};
  std::string RefreshToken{};
  int64_t ExpiresAt = 0;
};
Status decode(const nlohmann::json& j, loginResponse& out);

// Profile members to change, by their JSON names ("username", "email", ...).
using ProfileFields = std::map<std::string, std::string>;

class Client {
 public:
  static constexpr std::chrono::milliseconds kTimeout{15000};
  // The service's base URL, with every trailing "/" removed. timeout bounds each whole
  // exchange (tests make it short).
  explicit Client(std::string_view baseURL, std::chrono::milliseconds timeout = kTimeout);

  // The largest answer body read; a bigger one fails as unreadable.
  static constexpr size_t kMaxAnswerBytes = 1 << 20;

  const std::string& baseURL() const { return baseURL_; }

  void SetToken(std::string token);
  std::string Token() const;

  // GET base URL + "/health" with no headers of ours: true on status 200 exactly, false on any
  // other status or failure. The body is not read.
  bool Ping();

  Result<AuthResponse> Login(const std::string& username, const std::string& password, const std::string& deviceId);
  // Does not touch the token: registering is not logging in.
  Result<AuthResponse> Register(const std::string& username, const std::string& email, const std::string& password,
                                const std::string& phone, const std::string& deviceId, const std::string& avatar);
  // fault, when given, says how a failure ended.
  Result<AuthResponse> RefreshToken(const std::string& refreshToken, Fault* fault = nullptr);
  Result<AuthResponse> GetProfile();
  // Sends exactly the given members.
  Result<AuthResponse> UpdateProfile(const ProfileFields& fields);
  Status ChangePassword(const std::string& currentPassword, const std::string& newPassword);
  Status UpdateStats(int64_t count, int64_t bytes);
  Status SubmitFeedback(const std::string& content, const std::string& category, const std::string& contact);

  // One framed JSON request. body: encoded as JSON when given. answer: when given, a 2xx/3xx
  // answer's body is decoded into it (a JSON answer without a target is not looked at). Fails
  // with, by cause: "marshal request: <e>", "create request: <e>", "服务器连接失败: <e>" (no
  // answer), "读取响应失败: <e>", "服务器返回非JSON响应 (<status>): <first 200 bytes>" (the
  // content type lacks "application/json", whatever the status; control characters and broken
  // UTF-8 in that head become blanks and "?"), "解析响应失败: <e>", and for status 400 and above
  // the service's "error" text unchanged, or "请求失败 (<status>)" without a usable one (missing,
  // empty, longer than kMaxErrorBytes or holding control characters other than line breaks).
  // A plain http:// URL to another machine fails with "create request: " and kInsecureURL.
  // fault, when given, says how a failure ended.
  template <typename T>
  Status request(const std::string& method, const std::string& path, const std::optional<nlohmann::json>& body,
                 T* answer, Fault* fault = nullptr) {
    std::string raw;
    if (auto st = exchange(method, path, body, answer ? &raw : nullptr, fault); !st) return st;
    if (!answer) return {};
    auto st = decodeAnswer(raw, [answer](const nlohmann::json& j) { return decode(j, *answer); });
    if (!st && fault) *fault = Fault::kUnreadable;
    return st;
  }
  Status request(const std::string& method, const std::string& path, const std::optional<nlohmann::json>& body) {
    return exchange(method, path, body, nullptr, nullptr);
  }

 private:
  // Everything of request() but decoding a successful answer, whose body lands in successBody.
  Status exchange(const std::string& method, const std::string& path, const std::optional<nlohmann::json>& body,
                  std::string* successBody, Fault* fault);
  // Parses a successful answer and hands it to decodeInto; "解析响应失败: <e>" on failure.
  static Status decodeAnswer(const std::string& raw, const std::function<Status(const nlohmann::json&)>& decodeInto);
  Result<AuthResponse> authFrom(const loginResponse& answer);
  platform::http::Options options() const;

  const std::string baseURL_;
  const std::chrono::milliseconds timeout_;
  mutable std::mutex mu_;  // guards authToken_
  std::string authToken_;
};

// What a refused plain-http URL reads as (after "create request: ").
inline constexpr std::string_view kInsecureURL = "服务地址必须使用 https://，明文 http:// 只允许本机地址";

// True for a host name that is this machine: localhost, 127.0.0.0/8 or ::1.
bool isLoopbackHost(std::string_view host);

// NewClient: the client of the service at baseURL.
std::shared_ptr<Client> NewClient(std::string_view baseURL, std::chrono::milliseconds timeout = Client::kTimeout);

}  // namespace kelvaro::api
