/*
 * Serves the account API over HTTP: registration, login, token refresh, profile, password change,
 * statistics and feedback. A request first passes admit on its head, then route finds the handler
 * by path and method; the handler validates the JSON, calls the Store and returns either a JSON
 * value or a Refusal, which route turns into the response. Password work runs in a capped number
 * of slots, and guesses are counted in the Store before the password is checked. The handlers
 * share one const Context, whose changing state is the slot counter and whatever the Store keeps.
 * Api::init must succeed before logins are served, since it makes the hash used for unknown names.
 */
#include "server/api.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "backend/base/log.h"
#include "backend/base/strings.h"
#include "backend/base/timefmt.h"
#include "backend/base/utf.h"
#include "backend/net/http_server.h"
#include "server/address.h"
#include "server/secrets.h"

namespace kelvaro::server {

using Json = nlohmann::json;

namespace {

constexpr const char* kJsonType = "application/json; charset=utf-8";

// Limits of the account's texts, in bytes of UTF-8.
constexpr size_t kMinPassword = 6;
// Compared with the size in bytes like the other limits, so six characters of three bytes each
// already reach it.
constexpr size_t kMaxPassword = 18;
constexpr size_t kMaxUsername = 64;
constexpr size_t kMaxEmail = 254;
constexpr size_t kMaxPhone = 32;
constexpr size_t kMaxAvatar = 2048;
constexpr size_t kMaxDeviceId = 128;
constexpr size_t kMaxFeedback = 10000;
constexpr size_t kMaxCategory = 64;
constexpr size_t kMaxContact = 256;
constexpr size_t kMaxToken = 256;
constexpr int64_t kMaxStatsCount = 1'000'000'000;
// The most one report may add: 2^60, an eighth of the range of int64_t.
constexpr int64_t kMaxStatsBytes = int64_t{1} << 60;

// Texts sent to the client as they stand. kErrInternal and kErrUnavailable name no cause; the
// detail goes to the log.
constexpr const char* kErrNotFound = "接口不存在";
constexpr const char* kErrMethod = "不支持的请求方法";
constexpr const char* kErrBadJson = "请求内容不是有效的JSON";
constexpr const char* kErrNotObject = "请求内容必须是JSON对象";
constexpr const char* kErrTooLarge = "请求内容过大";
constexpr const char* kErrNeedLength = "请求需要Content-Length";
constexpr const char* kErrInternal = "服务器内部错误，请稍后重试";
constexpr const char* kErrStoreDown = "数据库不可用";
constexpr const char* kErrUnavailable = "服务暂时不可用，请稍后再试";
constexpr const char* kErrBusy = "服务繁忙，请稍后再试";
constexpr const char* kErrFeedbackQuota = "今日反馈次数或内容已达上限，请明天再试";
constexpr const char* kErrUnauthorized = "未登录或登录已过期，请重新登录";
constexpr const char* kErrEmptyCredentials = "用户名和密码不能为空";
constexpr const char* kErrPasswordLength = "密码长度需为6-18位";
constexpr const char* kErrNewPasswordLength = "新密码长度需为6-18位";
constexpr const char* kErrLoginFailed = "用户名或密码错误";
constexpr const char* kErrTooManyFailures = "登录失败次数过多，请稍后再试";
constexpr const char* kErrTooManyRegistrations = "注册过于频繁，请稍后再试";
constexpr const char* kErrNameTaken = "用户名已被注册";
constexpr const char* kErrRefreshInvalid = "登录已失效，请重新登录";
constexpr const char* kErrCurrentPassword = "当前密码错误";
constexpr const char* kErrUsernameEmpty = "用户名不能为空";
constexpr const char* kErrEmail = "邮箱格式不正确";
constexpr const char* kErrPhone = "手机号格式不正确";
constexpr const char* kErrAvatar = "头像地址无效";
constexpr const char* kErrStats = "统计数据必须是非负整数";
constexpr const char* kErrFeedbackEmpty = "反馈内容不能为空";

// An answer that ends the handler: status and error text.
struct Refusal {
  int status;
  std::string text;
  int64_t retryAfter = 0;  // seconds, sent as Retry-After when set
};

// What the helpers and handlers return: the value, or the refusal that ends the request. Callers
// test it and pass the error on unchanged, so the first failure decides the answer.
template <typename T>
using Checked = std::expected<T, Refusal>;

// Returns the unexpected form directly, so the same call works in a function of whatever Checked
// type.
std::unexpected<Refusal> refuse(int status, std::string text, int64_t retryAfter = 0) {
  return std::unexpected(Refusal{status, std::move(text), retryAfter});
}

// Builds the JSON answers, errors included. no-store keeps tokens and profiles out of caches. The
// replace handler matters because dump would otherwise throw on invalid UTF-8; it writes a
// replacement character instead.
void answer(net::Response& res, int status, const Json& body) {
  res.status = status;
  res.set("Cache-Control", "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.content(body.dump(-1, ' ', false, Json::error_handler_t::replace), kJsonType);
}

void answerError(net::Response& res, int status, const std::string& text) {
  answer(res, status, Json{{"error", text}});
}

// The next code point of a text that nlohmann's parser has already checked as UTF-8.
char32_t nextCodePoint(std::string_view s, size_t& i) { return base::decodeUtf8(s, i); }

// Control characters break logs and displays, Unicode's too (C1, U+0085 among them, and the
// line and paragraph separators); NUL cannot be stored in PostgreSQL text.
bool hasControl(std::string_view s, bool allowLineBreaks) {
  // The loop has no step of its own: nextCodePoint moves i past the sequence it decodes.
  for (size_t i = 0; i < s.size();) {
    const char32_t c = nextCodePoint(s, i);
    // Tab is grouped with the line breaks, so a text that allows them, such as feedback content,
    // may hold tabs as well.
    const bool lineBreak = c == '\n' || c == '\r' || c == '\t' || c == 0x2028 || c == 0x2029;
    if (lineBreak) {
      if (!allowLineBreaks) return true;
    } else if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
      return true;
    }
  }
  return false;
}

// Characters that change how a text shows without being seen: bidi controls make a name read
// as another, zero-width ones make two names look alike.
bool hasInvisible(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const char32_t c = nextCodePoint(s, i);
    // U+200D, the zero-width joiner, falls in a refused range, so emoji joined with it cannot be
    // part of a name.
    if (c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
        (c >= 0x200B && c <= 0x200D) || c == 0x2060 || c == 0xFEFF || c == 0x180E || c == 0x00AD)
      return true;
  }
  return false;
}

// Blanks other than tab and line breaks; usernameProblem has already refused those through
// hasControl before it looks at the ends.
bool isSpace(char32_t c) {
  return c == ' ' || c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// A name that begins or ends with a blank looks like another name (and "  " like none).
bool hasOuterSpace(std::string_view s) {
  if (s.empty()) return false;
  size_t i = 0;
  if (isSpace(nextCodePoint(s, i))) return true;
  // Walks back over UTF-8 continuation bytes (10xxxxxx) to the start of the last character. For a
  // name ending in U+3000, bytes E3 80 80, last moves back two places and the whole character is
  // decoded.
  size_t last = s.size() - 1;
  while (last > 0 && (static_cast<unsigned char>(s[last]) & 0xC0) == 0x80) --last;
  return isSpace(nextCodePoint(s, last));
}

std::string tooLong(const char* what, size_t max) { return base::strf("%s过长（最多%zu字节）", what, max); }

// A text member: absent reads as empty; any other type is refused.
Checked<std::string> text(const Json& body, const char* key, const char* what) {
  // JSON null reads like an absent member. A number is refused rather than converted, so 123456
  // without quotes is not a password.
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::string();
  if (!it->is_string()) return refuse(400, base::strf("%s必须是文本", what));
  std::string t = it->get<std::string>();
  // No text may hold a zero byte, passwords included: C code downstream would cut it there.
  if (t.find('\0') != std::string::npos) return refuse(400, base::strf("%s含有无效字符", what));
  return t;
}

// A text member that must not be absent, to tell a change from no change.
Checked<std::optional<std::string>> optionalText(const Json& body, const char* key, const char* what) {
  // A member that is present but null passes this test and comes back as an empty text, which
  // means a change to empty. Only a missing key means no change.
  if (!body.contains(key)) return std::optional<std::string>();
  auto t = text(body, key, what);
  if (!t) return std::unexpected(t.error());
  return std::optional<std::string>(std::move(*t));
}

// For short single-line texts. An absent member comes back empty and passes, so a caller that
// needs a value must test for that itself. The size is checked before the characters are scanned.
Checked<std::string> plainText(const Json& body, const char* key, const char* what, size_t max) {
  auto t = text(body, key, what);
  if (!t) return t;
  if (t->size() > max) return refuse(400, tooLong(what, max));
  if (hasControl(*t, false) || hasInvisible(*t)) return refuse(400, base::strf("%s含有无效字符", what));
  return t;
}

// Returns the message to show, or nothing when the name is acceptable. Registration and renaming
// use it; login does not, where an unacceptable name simply finds no account.
std::optional<std::string> usernameProblem(const std::string& name) {
  if (name.empty()) return kErrUsernameEmpty;
  if (name.size() > kMaxUsername) return tooLong("用户名", kMaxUsername);
  if (hasControl(name, false) || hasInvisible(name)) return "用户名含有无效字符";
  if (hasOuterSpace(name)) return "用户名不能以空格开头或结尾";
  return std::nullopt;
}

bool validEmail(const std::string& s) {
  if (s.size() > kMaxEmail || hasControl(s, false) || s.find(' ') != std::string::npos) return false;
  size_t at = s.find('@');
  if (at == std::string::npos || at == 0 || s.find('@', at + 1) != std::string::npos) return false;
  std::string_view domain = std::string_view(s).substr(at + 1);
  size_t dot = domain.find('.');
  // An empty domain has no dot, so the first test stops before back() would read from an empty
  // view.
  return dot != std::string_view::npos && dot > 0 && domain.back() != '.';
}

// Accepts digits and the usual separators in whatever order, but wants at least one digit: "+1
// (555) 010-0000" passes, "()" does not.
bool validPhone(const std::string& s) {
  if (s.size() > kMaxPhone) return false;
  bool digit = false;
  for (char c : s) {
    if (c >= '0' && c <= '9')
      digit = true;
    else if (c != '+' && c != '-' && c != ' ' && c != '(' && c != ')')
      return false;
  }
  return digit;
}

bool validAvatar(const std::string& s) {
  if (s.size() > kMaxAvatar || hasControl(s, false) || s.find(' ') != std::string::npos) return false;
  std::string lower = base::asciiLower(s.substr(0, 8));
  return (base::startsWith(lower, "https://") && s.size() > 8) || (base::startsWith(lower, "http://") && s.size() > 7);
}

// An empty text means the detail is not given and is accepted, which also lets a profile change
// clear it.
std::optional<std::string> contactProblem(const std::string& email, const std::string& phone,
                                          const std::string& avatar) {
  if (!email.empty() && !validEmail(email)) return kErrEmail;
  if (!phone.empty() && !validPhone(phone)) return kErrPhone;
  if (!avatar.empty() && !validAvatar(avatar)) return kErrAvatar;
  return std::nullopt;
}

// The view of a user that leaves the server. Fields are named one by one, so a new member of User
// stays private until it is added here. A lastLoginAt of zero, no login yet, is sent as an empty
// string.
Json userJson(const User& u) {
  return Json{{"id", u.id},
              {"username", u.username},
              {"email", u.email},
              {"phone", u.phone},
              {"avatar", u.avatar},
              {"totalCleanups", u.totalCleanups},
              {"totalSpaceFreed", u.totalSpaceFreed},
              {"registeredAt", base::formatRFC3339(u.registeredAt, 0)},
              {"lastLoginAt", u.lastLoginAt ? base::formatRFC3339(u.lastLoginAt, 0) : std::string()}};
}

// The path as logged: printable ASCII only, bounded.
std::string loggablePath(const std::string& path) {
  // The client chooses these texts, so a line break in one could otherwise start a false log line.
  // The space is replaced too, which keeps the value a single field of the line. The logger also
  // passes the method and the forwarded client address through here.
  std::string out;
  for (unsigned char c : path.substr(0, 200)) out += (c > 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
  if (path.size() > 200) out += "...";
  return out;
}

// Methods for which admit demands a declared length. DELETE is among them, so a DELETE without
// Content-Length gets 411 even though no route serves that method.
bool bodyMethod(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

}  // namespace

// The form under which accounts are stored, looked up and counted, so "Anna" and "ANNA" are one
// account. Code that creates, renames or finds an account must go through it, or the unique index
// and the lookups would disagree.
std::string usernameKey(std::string_view name) { return base::asciiLower(name); }

// The handlers with what they share; one per installed server.
struct Api::Context {
  // The store and the dummy hash are held by reference while the options are copied, so what the
  // references point to must outlive the handlers.
  Store& store;
  const ApiOptions options;
  const std::string& dummyHash;
  base::TaggedLog log{"[api] "};
  // Password hashes and checks running now. Each takes the hash's memory (64 MiB by default) and
  // a processor: beyond the cap a request is refused at once rather than queued, so a flood of
  // them cannot starve every other request of memory and time.
  std::shared_ptr<std::atomic<int>> hashesRunning = std::make_shared<std::atomic<int>>(0);

  // Runs work (a password hash or check, answering a Checked value) in one of the capped slots,
  // or refuses with 503.
  template <typename F>
  auto inHashSlot(F&& work) const -> decltype(work()) {
    // Adding first and looking at the earlier value lets no two threads share the last slot. With
    // maxHashes 4 the fifth caller sees 4, gives its count back and is refused.
    if (hashesRunning->fetch_add(1) >= options.maxHashes) {
      hashesRunning->fetch_sub(1);
      log.line("request refused: all password hash slots busy");
      return refuse(503, kErrBusy);
    }
    // Gives the slot back on every way out of the function, an exception from work included.
    struct Release {
      std::atomic<int>& n;
      ~Release() { n.fetch_sub(1); }
    } release{*hashesRunning};
    holdForTests();
    return work();
  }

  // Does nothing unless a gate path is set. Otherwise it waits, with the slot taken, for as long
  // as that file exists, so a test can fill the slots and see the next request refused.
  void holdForTests() const {
    if (options.hashGateForTests.empty()) return;
    bool said = false;
    while (::access(options.hashGateForTests.c_str(), F_OK) == 0) {
      if (!said) log.line("password hash held by the test gate");
      said = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Tokens issued together, with their plain texts for the answer.
  struct Pair {
    std::string access;
    std::string refresh;
    // The part handed to the Store: token hashes and expiry times. The plain texts above go only
    // into the answer.
    IssuedTokens stored;
  };

  // Makes a pair but saves nothing. The tokens work only once the caller has given p.stored to
  // openSession or rotate.
  Pair issue(int64_t now) const {
    Pair p{newToken(), newToken(), {}};
    p.stored =
        IssuedTokens{tokenHash(p.access), now + options.accessTtl, tokenHash(p.refresh), now + options.refreshTtl};
    return p;
  }

  // The answer of both login and refresh. expiresAt is the expiry of the access token, in Unix
  // seconds; the refresh token's is not sent.
  Json loginJson(const User& u, const Pair& p) const {
    return Json{{"user", userJson(u)},
                {"accessToken", p.access},
                {"refreshToken", p.refresh},
                {"expiresAt", p.stored.accessExpires}};
  }

  // For failures the client can do nothing about: the detail is logged under the name of the step,
  // and the client gets the general text with 500.
  Refusal internal(std::string_view what, const base::Error& e) const {
    log.f("%.*s: %s", static_cast<int>(what.size()), what.data(), e.text().c_str());
    return Refusal{500, kErrInternal};
  }

  // The database cannot do what the answer depends on; the client may try again later.
  Refusal unavailable(std::string_view what, const base::Error& e) const {
    log.f("%.*s: %s", static_cast<int>(what.size()), what.data(), e.text().c_str());
    return Refusal{503, kErrUnavailable};
  }

  // The false argument turns parse exceptions off, so bad input, an empty body included, comes
  // back as a discarded value. An array or a bare number is valid JSON but is refused too, since
  // the handlers look members up by key.
  Checked<Json> parseBody(const net::Request& req) const {
    Json body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded()) return refuse(400, kErrBadJson);
    if (!body.is_object()) return refuse(400, kErrNotObject);
    return body;
  }

  // Finds the session of the bearer token. A missing header, a malformed one and an unknown token
  // get the same 401, so the answer does not tell them apart; a database failure is a 500, so that
  // a client does not take it for a logout.
  Checked<SessionRef> authenticate(const net::Request& req) const {
    const std::string header = req.header("Authorization");
    if (header.size() < 7 || base::asciiLower(header.substr(0, 7)) != "bearer ") return refuse(401, kErrUnauthorized);
    std::string_view token = base::trim(std::string_view(header).substr(7));
    // Over-long tokens are turned away before they are hashed and looked up.
    if (token.empty() || token.size() > kMaxToken) return refuse(401, kErrUnauthorized);
    auto session = store.sessionByAccess(tokenHash(token), base::unixNow());
    if (!session) return std::unexpected(internal("look up access token", session.error()));
    if (!*session) return refuse(401, kErrUnauthorized);
    return **session;
  }

  // The client's address, from X-Forwarded-For when a trusted proxy sent the request.
  std::string client(const net::Request& req) const {
    // With no proxies configured the headers are not even collected, but clientAddress still
    // normalises the peer's text.
    if (options.trustedProxies.empty()) return clientAddress(req.remoteAddress, {}, {});
    std::vector<std::string> chain;
    for (const auto& [name, value] : req.headers.all())
      if (chain.size() < 16 && base::asciiLower(name) == "x-forwarded-for") chain.push_back(value);
    return clientAddress(req.remoteAddress, chain, options.trustedProxies);
  }

  // The prefixes keep the kinds of attempts apart in the one store of counts: registrations do not
  // use up an address's logins, and a user name that looks like an address cannot meet that
  // address's key.
  std::string accountKey(const std::string& key) const { return "account:" + key; }
  std::string addressKey(const net::Request& req) const { return "address:" + addressGroup(client(req)); }
  std::string registrationKey(const net::Request& req) const { return "register:" + addressGroup(client(req)); }

  // Seconds until the oldest of count attempts leaves the window, so that one fewer is within it.
  static int64_t untilOneLeaves(const AttemptCount& c, int64_t window, int64_t now) {
    // At least 1, because 0 tells beginAttempt to go ahead. With a window of 900, the oldest
    // attempt at 1000 and now at 1300, the wait is 600 seconds.
    return std::max<int64_t>(1, c.oldest + window - now);
  }

  // A password guess for the account from the address: counted (before the password is checked,
  // so racing guesses are counted one after the other) unless a limit says to wait. The address
  // has a hard limit within the window. The account's limit does not lock it: once reached, each
  // further guess must wait, the wait doubling with every failure up to the window, so a crowd
  // guessing one account slows the guesses without keeping the right password out for good.
  // Answers the refusal, or nothing when the guess may go on.
  std::optional<Refusal> beginGuess(const std::string& account, const std::string& address, int64_t now) const {
    const int64_t window = options.loginWindow;
    // The counts come back in the order of the keys, so c[0] is the account and c[1] the address.
    // Swapping the keys would swap the two limits. The callback answers the seconds to wait, 0 for
    // none.
    auto wait = store.beginAttempt({account, address}, now - window, now, [&](const std::vector<AttemptCount>& c) {
      int64_t w = 0;
      if (c[1].count >= options.loginLimitAddress) w = untilOneLeaves(c[1], window, now);
      if (c[0].count >= options.loginLimitAccount) {
        // With a limit of 5, a delay of 2 and 8 counted failures there are 3 doublings, so the
        // next guess must come 16 seconds after the newest one. From 30 doublings on the window is
        // used directly, which keeps the shift from overflowing.
        const int64_t doublings = std::min<int64_t>(c[0].count - options.loginLimitAccount, 40);
        const int64_t delay = std::min(window, doublings >= 30 ? window : options.loginDelay << doublings);
        // The difference is negative once the delay has passed; the maximum with w then leaves the
        // address's wait, or 0.
        w = std::max(w, c[0].newest + delay - now);
      }
      return w;
    });
    // A guess that cannot be counted must not be answered as an ordinary one: a guesser could
    // otherwise go on without limit while the database refuses writes (a full disk).
    if (!wait) return unavailable("record login attempt", wait.error());
    if (*wait > 0) {
      log.f("login refused for %llds: too many failures", static_cast<long long>(*wait));
      return Refusal{429, kErrTooManyFailures, *wait};
    }
    return std::nullopt;
  }

  // The guess was right: it was no failure.
  void rightGuess(const std::string& account, const std::string& address, int64_t at) const {
    // The address gets back only the attempt made at this time, so at must be the value beginGuess
    // was given. Its other failures keep counting; otherwise one known account could be used to
    // reset the address between guesses at others. A database error here is only logged, since the
    // password was right.
    if (auto r = store.forgetAttempt({address}, at); !r) log.f("forget login attempt: %s", r.error().text().c_str());
    if (auto r = store.clearFailures(account); !r) log.f("clear login failures: %s", r.error().text().c_str());
  }

  // Creates an account and answers 201 with the user but no tokens; the client logs in separately.
  // Checks run from cheap to costly: texts first, then the name lookup, then the counted attempt
  // and the hash.
  Checked<Json> doRegister(const net::Request& req, int& status) const {
    auto body = parseBody(req);
    if (!body) return std::unexpected(body.error());
    auto username = text(*body, "username", "用户名");
    auto password = text(*body, "password", "密码");
    if (!username) return std::unexpected(username.error());
    if (!password) return std::unexpected(password.error());
    if (username->empty() || password->empty()) return refuse(400, kErrEmptyCredentials);
    if (password->size() < kMinPassword || password->size() > kMaxPassword) return refuse(400, kErrPasswordLength);
    if (auto p = usernameProblem(*username)) return refuse(400, *p);
    auto email = plainText(*body, "email", "邮箱", kMaxEmail);
    auto phone = plainText(*body, "phone", "手机号", kMaxPhone);
    auto avatar = plainText(*body, "avatar", "头像", kMaxAvatar);
    auto device = plainText(*body, "deviceId", "设备标识", kMaxDeviceId);
    // Reports the first bad member in this order. It must come before the values are dereferenced
    // below.
    for (const auto* t : {&email, &phone, &avatar, &device})
      if (!*t) return std::unexpected(t->error());
    if (auto p = contactProblem(*email, *phone, *avatar)) return refuse(400, *p);

    // A taken name is told without the costly hash (the unique index still decides a race).
    auto existing = store.accountByName(usernameKey(*username));
    if (!existing) return std::unexpected(internal("look up account", existing.error()));
    if (*existing) return refuse(409, kErrNameTaken);
    // Registrations are limited per address, counted before the hash: one step with the count.
    const int64_t now = base::unixNow();
    const std::string address = registrationKey(req);
    // Two layers of result: the outer one holds a refusal (no slot, too many registrations), the
    // inner one a failure of the hashing itself. Counting happens inside the slot, so a request
    // turned away because the server is busy does not use up the address's allowance.
    auto hash = inHashSlot([&]() -> Checked<base::Result<std::string>> {
      const int64_t window = options.registerWindow;
      auto wait = store.beginAttempt({address}, now - window, now, [&](const std::vector<AttemptCount>& c) {
        return c[0].count >= options.registerLimitAddress ? untilOneLeaves(c[0], window, now) : 0;
      });
      if (!wait) return std::unexpected(unavailable("record registration", wait.error()));
      if (*wait > 0) {
        log.line("registration refused: too many from this address");
        return refuse(429, kErrTooManyRegistrations, *wait);
      }
      return hashPassword(*password, options.passwordCost);
    });
    if (!hash) return std::unexpected(hash.error());
    if (!*hash) return std::unexpected(internal("register", hash->error()));
    auto user = store.createAccount(
        NewAccount{*username, usernameKey(*username), *email, *phone, *avatar, **hash, *device}, now);
    if (!user) {
      // Another request took the name between the lookup above and this insert.
      if (user.error().isAlreadyExists()) return refuse(409, kErrNameTaken);
      return std::unexpected(internal("register", user.error()));
    }
    log.f("registered user %lld", static_cast<long long>(user->id));
    status = 201;
    return userJson(*user);
  }

  // Opens a session for a name and password. The account is looked up first, but a missing one is
  // not reported until the password check has run, so that neither the answer nor its timing tells
  // which names exist.
  Checked<Json> doLogin(const net::Request& req, int&) const {
    auto body = parseBody(req);
    if (!body) return std::unexpected(body.error());
    auto username = text(*body, "username", "用户名");
    auto password = text(*body, "password", "密码");
    if (!username) return std::unexpected(username.error());
    if (!password) return std::unexpected(password.error());
    if (username->empty() || password->empty()) return refuse(400, kErrEmptyCredentials);
    auto device = plainText(*body, "deviceId", "设备标识", kMaxDeviceId);
    if (!device) return std::unexpected(device.error());

    const int64_t now = base::unixNow();
    const std::string key = usernameKey(*username);
    const std::string account = accountKey(key), address = addressKey(req);
    auto found = store.accountByName(key);
    if (!found) return std::unexpected(internal("look up account", found.error()));
    // The guess is counted only once a slot is held, so a 503 for lack of slots costs the user no
    // attempt.
    auto checked = inHashSlot([&]() -> Checked<bool> {
      if (auto refusal = beginGuess(account, address, now)) return std::unexpected(*refusal);
      // Unknown names are checked against a stand-in hash, so they take as long as known ones.
      return verifyPassword(*found ? (*found)->passwordHash : dummyHash, *password);
    });
    if (!checked) return std::unexpected(checked.error());
    // The found test also guards the dereferences below, whatever the check against the dummy hash
    // returned.
    if (!*found || !*checked) {
      log.line("login failed: wrong user name or password");
      return refuse(401, kErrLoginFailed);
    }
    // The same now as in beginGuess, so the attempt just counted is the one taken back.
    rightGuess(account, address, now);
    Pair pair = issue(now);
    auto user = store.openSession((*found)->user.id, newId(), *device, pair.stored, now);
    if (!user) return std::unexpected(internal("open session", user.error()));
    log.f("user %lld logged in", static_cast<long long>(user->id));
    return loginJson(*user, pair);
  }

  // Exchanges a refresh token for a new pair. No access token is asked for, as it has usually
  // expired by then.
  Checked<Json> doRefresh(const net::Request& req, int&) const {
    auto body = parseBody(req);
    if (!body) return std::unexpected(body.error());
    auto token = text(*body, "refreshToken", "refreshToken");
    if (!token) return std::unexpected(token.error());
    if (token->empty() || token->size() > kMaxToken) return refuse(401, kErrRefreshInvalid);
    const int64_t now = base::unixNow();
    // The new pair is made before the old token is judged, so rotate can take both in one call. If
    // the token is refused, the pair is dropped without having been sent.
    Pair pair = issue(now);
    auto r = store.rotate(tokenHash(*token), pair.stored, now);
    if (!r) return std::unexpected(internal("rotate refresh token", r.error()));
    switch (r->outcome) {
      case Rotation::Rotated: break;
      // A spent token shown again may mean that two parties hold it, so it is logged with the
      // user. The client gets the same words as for an unknown or expired token.
      case Rotation::Reused:
        log.f("spent refresh token presented again: session of user %lld ended", static_cast<long long>(r->userId));
        return refuse(401, kErrRefreshInvalid);
      case Rotation::Unknown:
      case Rotation::Expired:
      case Rotation::Revoked: return refuse(401, kErrRefreshInvalid);
    }
    auto account = store.accountById(r->userId);
    if (!account) return std::unexpected(internal("look up account", account.error()));
    // The token was good but the account is gone, so the client is sent back to the login.
    if (!*account) return refuse(401, kErrRefreshInvalid);
    return loginJson((*account)->user, pair);
  }

  // A session whose account no longer exists answers 401 rather than 404, which makes the client
  // log in again.
  Checked<Json> doGetProfile(const net::Request& req, int&) const {
    auto session = authenticate(req);
    if (!session) return std::unexpected(session.error());
    auto account = store.accountById(session->userId);
    if (!account) return std::unexpected(internal("look up account", account.error()));
    if (!*account) return refuse(401, kErrUnauthorized);
    return userJson((*account)->user);
  }

  // Changes only the members the body names and answers with the user as stored. A body without
  // known members passes the checks and reaches the Store as an empty change.
  Checked<Json> doPutProfile(const net::Request& req, int&) const {
    auto session = authenticate(req);
    if (!session) return std::unexpected(session.error());
    auto body = parseBody(req);
    if (!body) return std::unexpected(body.error());
    ProfileChange change;
    auto username = optionalText(*body, "username", "用户名");
    auto email = optionalText(*body, "email", "邮箱");
    auto phone = optionalText(*body, "phone", "手机号");
    auto avatar = optionalText(*body, "avatar", "头像");
    for (const auto* t : {&username, &email, &phone, &avatar})
      if (!*t) return std::unexpected(t->error());
    // The key is derived from the new name in the same change, so the two cannot drift apart. A
    // null or empty name is refused here, unlike the contact details, which may be emptied.
    if (*username) {
      if (auto p = usernameProblem(**username)) return refuse(400, *p);
      change.usernameKey = usernameKey(**username);
    }
    // Members that are absent are checked as empty texts, which contactProblem accepts.
    if (auto p = contactProblem(email->value_or(""), phone->value_or(""), avatar->value_or(""))) return refuse(400, *p);
    change.username = *username;
    change.email = *email;
    change.phone = *phone;
    change.avatar = *avatar;
    auto user = store.updateProfile(session->userId, change);
    if (!user) {
      if (user.error().isAlreadyExists()) return refuse(409, kErrNameTaken);
      return std::unexpected(internal("update profile", user.error()));
    }
    return userJson(*user);
  }

  // Needs both a valid session and the current password, so a stolen access token alone does not
  // change it. The new password's length is checked first, before a guess is counted or a hash is
  // made.
  Checked<Json> doPassword(const net::Request& req, int&) const {
    auto session = authenticate(req);
    if (!session) return std::unexpected(session.error());
    auto body = parseBody(req);
    if (!body) return std::unexpected(body.error());
    auto current = text(*body, "currentPassword", "当前密码");
    auto next = text(*body, "newPassword", "新密码");
    if (!current) return std::unexpected(current.error());
    if (!next) return std::unexpected(next.error());
    if (next->size() < kMinPassword || next->size() > kMaxPassword) return refuse(400, kErrNewPasswordLength);
    auto account = store.accountById(session->userId);
    if (!account) return std::unexpected(internal("look up account", account.error()));
    if (!*account) return refuse(401, kErrUnauthorized);

    // The current password is a guess like a login's, and counts against the same limits.
    const int64_t now = base::unixNow();
    // Built exactly as in doLogin, so guesses made here and at the login add up.
    const std::string accountK = accountKey(usernameKey((*account)->user.username)), address = addressKey(req);
    // One slot for the check and the new hash, made one after the other.
    auto hash = inHashSlot([&]() -> Checked<std::optional<base::Result<std::string>>> {
      if (auto refusal = beginGuess(accountK, address, now)) return std::unexpected(*refusal);
      // An empty optional means the current password was wrong. It is kept apart from a Refusal,
      // which means the guess was not allowed, and from a failed hash, which is a server error.
      if (!verifyPassword((*account)->passwordHash, *current)) return std::nullopt;
      rightGuess(accountK, address, now);
      return hashPassword(*next, options.passwordCost);
    });
    if (!hash) return std::unexpected(hash.error());
    if (!*hash) {
      log.f("password change of user %lld refused: wrong current password", static_cast<long long>(session->userId));
      // 403 and not 401, since the session is still valid and the client should ask for the
      // password again instead of logging out.
      return refuse(403, kErrCurrentPassword);
    }
    if (!**hash) return std::unexpected(internal("change password", (*hash)->error()));
    // The session's id goes along so that the one making the change can be kept while the others
    // end.
    if (auto r = store.changePassword(session->userId, ***hash, session->sessionId, now); !r)
      return std::unexpected(internal("change password", r.error()));
    log.f("user %lld changed the password; other sessions ended", static_cast<long long>(session->userId));
    return Json{{"message", "密码已修改"}};
  }

  // Adds one report to the user's totals and answers with the new state. Both numbers must be
  // present; a missing one is refused like a negative one.
  Checked<Json> doStats(const net::Request& req, int&) const {
    auto session = authenticate(req);
    if (!session) return std::unexpected(session.error());
    auto body = parseBody(req);
    if (!body) return std::unexpected(body.error());
    auto number = [&](const char* key, int64_t max) -> std::optional<int64_t> {
      auto it = body->find(key);
      // Refuses text and numbers with a fraction or exponent: 5 passes, 5.0 does not.
      if (it == body->end() || !it->is_number_integer()) return std::nullopt;
      // The parser keeps non-negative integers as unsigned. Comparing before the cast matters:
      // 2^63 would otherwise turn negative and slip under the maximum.
      if (it->is_number_unsigned()) {
        auto v = it->get<uint64_t>();
        if (v > static_cast<uint64_t>(max)) return std::nullopt;
        return static_cast<int64_t>(v);
      }
      auto v = it->get<int64_t>();
      if (v < 0 || v > max) return std::nullopt;
      return v;
    };
    auto count = number("count", kMaxStatsCount);
    auto bytes = number("bytes", kMaxStatsBytes);
    if (!count || !bytes) return refuse(400, kErrStats);
    auto user = store.addStats(session->userId, *count, *bytes, base::unixNow());
    if (!user) return std::unexpected(internal("add statistics", user.error()));
    return userJson(*user);
  }

  // Stores a message and answers 201 with its id. Content may hold line breaks and tabs and is not
  // tested for invisible characters, while category and contact go through the stricter plainText.
  Checked<Json> doFeedback(const net::Request& req, int& status) const {
    auto session = authenticate(req);
    if (!session) return std::unexpected(session.error());
    auto body = parseBody(req);
    if (!body) return std::unexpected(body.error());
    auto content = text(*body, "content", "反馈内容");
    if (!content) return std::unexpected(content.error());
    if (content->empty()) return refuse(400, kErrFeedbackEmpty);
    if (content->size() > kMaxFeedback) return refuse(400, tooLong("反馈内容", kMaxFeedback));
    if (hasControl(*content, true)) return refuse(400, "反馈内容含有无效字符");
    auto category = plainText(*body, "category", "反馈类别", kMaxCategory);
    auto contact = plainText(*body, "contact", "联系方式", kMaxContact);
    if (!category) return std::unexpected(category.error());
    if (!contact) return std::unexpected(contact.error());
    if (category->empty()) *category = "general";
    // A quota per account and day: one account must not fill the database.
    const int64_t now = base::unixNow();
    // The quota starts 86400 seconds before now, so it is a sliding day and not a calendar one. An
    // empty result without an error means the quota is used up.
    auto id = store.addFeedback(session->userId, FeedbackEntry{*content, *category, *contact}, now,
                                FeedbackQuota{now - 86400, options.feedbackPerDay, options.feedbackBytesPerDay});
    if (!id) return std::unexpected(internal("store feedback", id.error()));
    if (!*id) {
      log.f("feedback of user %lld refused: daily quota reached", static_cast<long long>(session->userId));
      // No Retry-After goes with this 429, since the Store does not say when there is room again.
      return refuse(429, kErrFeedbackQuota);
    }
    status = 201;
    return Json{{"id", **id}};
  }

  using Handler = Checked<Json> (Context::*)(const net::Request&, int&) const;
  // One row of the table in route. A path may stand in several rows, one for each method.
  struct Route {
    const char* method;
    const char* path;
    Handler handler;
  };

  // Picks the handler by exact path and method, and turns its result into the response. The paths
  // hold no parameters, so a trailing slash already makes a 404.
  void route(const net::Request& req, net::Response& res) const {
    static const Route kRoutes[] = {
        {"POST", "/api/v1/auth/register", &Context::doRegister},
        {"POST", "/api/v1/auth/login", &Context::doLogin},
        {"POST", "/api/v1/auth/refresh", &Context::doRefresh},
        {"GET", "/api/v1/user/profile", &Context::doGetProfile},
        {"PUT", "/api/v1/user/profile", &Context::doPutProfile},
        {"POST", "/api/v1/user/password", &Context::doPassword},
        {"POST", "/api/v1/user/stats", &Context::doStats},
        {"POST", "/api/v1/feedback", &Context::doFeedback},
    };
    // Answered without a login and outside the table. It asks the database too, so 200 means that
    // the service can do its work and not merely that the process runs.
    if (req.path == "/health") {
      if (req.method != "GET" && req.method != "HEAD") {
        res.set("Allow", "GET, HEAD");
        return answerError(res, 405, kErrMethod);
      }
      if (auto r = store.ping(); !r) {
        log.f("health: %s", r.error().text().c_str());
        return answerError(res, 503, kErrStoreDown);
      }
      return answer(res, 200, Json{{"status", "ok"}});
    }
    std::string allow;
    for (const Route& r : kRoutes) {
      if (req.path != r.path) continue;
      // HEAD is served by the GET handler, with the same checks and status.
      const bool head = req.method == "HEAD" && std::string_view(r.method) == "GET";
      if (req.method == r.method || head) {
        // Handlers that create something set 201 through this variable. It counts only on success;
        // a refusal brings its own status.
        int status = 200;
        auto result = (this->*r.handler)(req, status);
        if (!result) {
          if (result.error().retryAfter > 0) res.set("Retry-After", std::to_string(result.error().retryAfter));
          return answerError(res, result.error().status, result.error().text);
        }
        return answer(res, status, *result);
      }
      // Reached when the path fits but the method does not. A POST to the profile path collects
      // "GET, PUT" for the Allow header.
      allow += (allow.empty() ? "" : ", ") + std::string(r.method);
    }
    // Nothing was collected, so no row has this path: 404 instead of 405.
    if (allow.empty()) return answerError(res, 404, kErrNotFound);
    res.set("Allow", allow);
    answerError(res, 405, kErrMethod);
  }

  // Runs on the head, before the body is read: a body that is too large, or whose length is not
  // declared, is refused without reading it.
  net::Admission admit(const net::Request& req) const {
    if (!bodyMethod(req.method)) return net::Admission::accept(options.maxBodyBytes);
    auto refuseFraming = [&](int status, const char* text) {
      net::Response res;
      answerError(res, status, text);
      // The body is left unread, and on a connection kept open its bytes would be taken for the
      // next request.
      res.close = true;
      return net::Admission::refuse(std::move(res));
    };
    // A chunked body has no length to judge in advance, so it is refused like an undeclared one,
    // even when Content-Length is present as well.
    if (req.hasHeader("Transfer-Encoding") || !req.hasHeader("Content-Length"))
      return refuseFraming(411, kErrNeedLength);
    const std::string len = req.header("Content-Length");
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), n);
    // A number too big for 64 bits is still a length, only too large, so it gets 413. Text such as
    // "12x" or "-1" is no length and gets 400 below.
    if (ec == std::errc::result_out_of_range) return refuseFraming(413, kErrTooLarge);
    if (ec != std::errc() || end != len.data() + len.size()) return refuseFraming(400, kErrBadJson);
    if (n > options.maxBodyBytes) return refuseFraming(413, kErrTooLarge);
    return net::Admission::accept(options.maxBodyBytes);
  }
};

// Must run before requests are served, because doLogin checks unknown names against this hash. It
// uses the same cost as real passwords, or the time taken would differ between known and unknown
// names.
base::Status Api::init() {
  // Hash of a random password nobody knows.
  auto hash = hashPassword(newToken(), options_.passwordCost);
  if (!hash) return base::fail(hash.error());
  dummyHash_ = *hash;
  return {};
}

net::Handler Api::install(net::ServerOptions& server) {
  // The callbacks below that need the context share ownership of it, so it lives as long as the
  // server keeps one of them. They can be called from several threads because it is const and its
  // slot counter is atomic.
  auto ctx = std::make_shared<const Context>(Context{store_, options_, dummyHash_});
  // Includes methods that no route serves, so that these requests reach route and get its 404 or
  // its 405 with an Allow header.
  server.methods = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  server.maxBodyBytes = options_.maxBodyBytes;
  server.admit = [ctx](const net::Request& head) { return ctx->admit(head); };
  // The server's own refusals (a malformed head, a method it does not serve, a fault) in the
  // API's words, as JSON like every other answer.
  server.refusal = [](int status, std::string_view) {
    net::Response res;
    switch (status) {
      case 404: answerError(res, 404, kErrNotFound); break;
      case 405: answerError(res, 405, kErrMethod); break;
      case 413: answerError(res, 413, kErrTooLarge); break;
      case 411: answerError(res, 411, kErrNeedLength); break;
      default:
        if (status >= 500)
          answerError(res, status, kErrInternal);
        else
          answerError(res, status, base::strf("请求无效 (%d)", status));
    }
    return res;
  };
  // The client is worked out again as for the limits, so the log names the address that was
  // counted. "via" appears when its text differs from the peer's: behind a proxy, and also for a
  // peer written IPv4-mapped, which is normalised.
  server.logger = [ctx](const net::Request& req, int status) {
    const std::string client = ctx->client(req);
    if (client == req.remoteAddress)
      base::logf("%s %s %d %s", loggablePath(req.method).c_str(), loggablePath(req.path).c_str(), status,
                 client.c_str());
    else
      base::logf("%s %s %d %s via %s", loggablePath(req.method).c_str(), loggablePath(req.path).c_str(), status,
                 loggablePath(client).c_str(), req.remoteAddress.c_str());
  };
  // Each call fills a response of its own, so concurrent requests share only the context.
  return [ctx](net::Request& req) {
    net::Response res;
    ctx->route(req, res);
    return res;
  };
}

}  // namespace kelvaro::server
