/*
 * Checks the page's account requests, passes them to the cloud client and turns the answers into
 * records for the page. Register and Login ping the service first, while the other account calls
 * need a token in the client instead. Login hands its tokens to StoreToken, which sets the
 * client's token and seals both tokens into settings rows. At the next start LoadToken reads those
 * rows back through readToken, refreshes the login and stores the new pair the same way. The JSON
 * conversions fix the key names used on both sides.
 */
#include "backend/user/service.h"

#include "backend/base/log.h"
#include "backend/base/path.h"
#include "backend/platform/crypto.h"
#include "backend/platform/protect.h"
#include "backend/storage/database.h"

namespace kelvaro::user {
namespace {

using nlohmann::json;

// A missing or null member reads as empty; one of another type is the caller's mistake.
std::string text(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  return it->get<std::string>();
}

// Counts UTF-8 bytes, not characters, with both ends included: six Chinese characters of three
// bytes each make 18 and pass, a seventh makes 21 and fails.
bool lengthOk(const std::string& password) { return password.size() >= 6 && password.size() <= 18; }

User userFrom(const api::AuthResponse& a) {
  User u;
  u.ID = a.UserID;
  u.Username = a.Username;
  u.Email = a.Email;
  u.Phone = a.Phone;
  u.AvatarURL = a.AvatarURL;
  return u;
}

}  // namespace

void to_json(json& j, const User& u) {
  j = json{{"id", u.ID},
           {"username", u.Username},
           {"email", u.Email},
           {"phone", u.Phone},
           {"avatar", u.AvatarURL},
           {"totalCleanups", u.TotalCleanups},
           {"totalSpaceFreed", u.TotalSpaceFreed},
           {"registeredAt", u.RegisteredAt},
           {"lastLoginAt", u.LastActiveAt}};
}

// The keys must match those in to_json, including "lastLoginAt" for LastActiveAt. A missing count
// reads as 0, but a null one throws, because value() falls back only when the key is absent.
void from_json(const json& j, User& u) {
  u = User{};
  u.ID = text(j, "id");
  u.Username = text(j, "username");
  u.Email = text(j, "email");
  u.Phone = text(j, "phone");
  u.AvatarURL = text(j, "avatar");
  u.TotalCleanups = j.value("totalCleanups", int64_t{0});
  u.TotalSpaceFreed = j.value("totalSpaceFreed", int64_t{0});
  u.RegisteredAt = text(j, "registeredAt");
  u.LastActiveAt = text(j, "lastLoginAt");
}

void from_json(const json& j, LoginRequest& r) {
  // Filled by position, here and in the conversions below. The fields are all strings, so a
  // changed order in the struct would still compile and silently swap values.
  r = LoginRequest{text(j, "username"), text(j, "password"), text(j, "deviceId")};
}

void to_json(json& j, const LoginResponse& r) {
  j = json{{"user", r.User}, {"token", r.Token}, {"refreshToken", r.RefreshToken}, {"expiresAt", r.ExpiresAt}};
}

void from_json(const json& j, RegisterRequest& r) {
  r = RegisterRequest{text(j, "username"), text(j, "email"),    text(j, "password"),
                      text(j, "phone"),    text(j, "deviceId"), text(j, "avatar")};
}

void from_json(const json& j, UpdateProfileRequest& r) {
  r = UpdateProfileRequest{text(j, "userId"), text(j, "username"), text(j, "email"), text(j, "phone"),
                           text(j, "avatar")};
}

void from_json(const json& j, ChangePasswordRequest& r) {
  r = ChangePasswordRequest{text(j, "userId"), text(j, "currentPassword"), text(j, "newPassword")};
}

Service::Service(std::shared_ptr<storage::Database> db, std::shared_ptr<api::Client> api)
    : db_(std::move(db)), api_(std::move(api)) {}

// Tests only that a token is present; whether the service still accepts it shows when a request is
// made.
bool Service::loggedIn() const { return api_ && !api_->Token().empty(); }

// Sealing and opening must name the same folder, so both take it from here.
std::string Service::keyFolder() const { return db_ ? base::path::dirName(db_->path()) : std::string(); }

// The local checks come before the ping, so a bad name or password costs no network wait. The
// answer yields only a user: no token is set or stored.
Result<User> Service::Register(const RegisterRequest& req) {
  if (req.Username.empty() || req.Password.empty()) return base::fail(std::string(kEmptyCredentials));
  if (!lengthOk(req.Password)) return base::fail(std::string(kBadPasswordLength));
  if (!api_ || !api_->Ping()) return base::fail(std::string(kNoConnection));
  auto r = api_->Register(req.Username, req.Email, req.Password, req.Phone, req.DeviceID, req.Avatar);
  if (!r) return std::unexpected(r.error());
  return userFrom(*r);
}

// Has no length rule, so a password outside the limits for new ones still reaches the service,
// which decides.
Result<LoginResponse> Service::Login(const LoginRequest& req) {
  if (req.Username.empty() || req.Password.empty()) return base::fail(std::string(kEmptyCredentials));
  if (!api_ || !api_->Ping()) return base::fail(std::string(kNoConnection));
  auto r = api_->Login(req.Username, req.Password, req.DeviceID);
  if (!r) return std::unexpected(r.error());
  StoreToken(r->AccessToken, r->RefreshToken);
  return LoginResponse{userFrom(*r), r->AccessToken, r->RefreshToken, r->ExpiresAt};
}

Result<User> Service::GetProfile(const std::string&) {
  if (!loggedIn()) return base::fail(std::string(kNoConnection));
  auto r = api_->GetProfile();
  if (!r) return std::unexpected(r.error());
  return userFrom(*r);
}

// Empty fields are left out of the request, so an empty string means "unchanged" and cannot clear
// a value. With every field empty, an empty object is still sent.
Result<User> Service::UpdateProfile(const UpdateProfileRequest& req) {
  if (!loggedIn()) return base::fail(std::string(kNoConnection));
  api::ProfileFields fields;
  for (const auto& [key, value] : {std::pair{"username", &req.Username}, std::pair{"email", &req.Email},
                                   std::pair{"phone", &req.Phone}, std::pair{"avatar", &req.Avatar}})
    if (!value->empty()) fields[key] = *value;
  auto r = api_->UpdateProfile(fields);
  if (!r) return std::unexpected(r.error());
  return userFrom(*r);
}

Status Service::ChangePassword(const ChangePasswordRequest& req) {
  if (!loggedIn()) return base::fail(std::string(kNoConnection));
  // Only the new password is measured; the current one goes to the service as typed.
  if (!lengthOk(req.NewPwd)) return base::fail(std::string(kBadNewPasswordLength));
  return api_->request("POST", "/api/v1/user/password",
                       json{{"currentPassword", req.CurrentPwd}, {"newPassword", req.NewPwd}});
}

Status Service::UpdateStats(const std::string&, int64_t count, int64_t bytes) {
  // Being logged out counts as success here, unlike in the calls above, so a cleanup can report
  // its numbers without checking for a login.
  if (!loggedIn()) return {};
  return api_->request("POST", "/api/v1/user/stats", json{{"count", count}, {"bytes", bytes}});
}

void Service::StoreToken(const std::string& access, const std::string& refresh) {
  // A token that could break a header or the stored row is never kept (the page can call this).
  if (!access.empty() && !api::validToken(access)) {
    base::logLine("account: refused to keep an access token that is not visible ASCII of a bounded length");
    return;
  }
  // An empty token gets this far on purpose and clears the client's one; the loop below then skips
  // its row, which keeps the stored value.
  if (api_) api_->SetToken(access);
  if (!db_) return;
  for (const auto& [key, token] : {std::pair{kTokenKey, &access}, std::pair{kRefreshTokenKey, &refresh}}) {
    // Each row stands alone: an empty or invalid refresh token leaves the earlier refresh row in
    // place while the access row is still replaced.
    if (token->empty() || !api::validToken(*token)) continue;
    auto sealed = platform::protect::forUser(*token, keyFolder());
    if (!sealed) continue;
    (void)db_->UpdateSetting(std::string(key), platform::crypto::base64Encode(*sealed));
  }
}

std::string Service::readToken(std::string_view key) const {
  if (!db_) return {};
  auto stored = db_->GetSetting(std::string(key));
  if (!stored || stored->empty()) return {};
  // Both steps must succeed for the opened text to be used. Plain text that happens to be valid
  // Base64 fails at the second step and falls through to the line below.
  if (auto bytes = platform::crypto::base64Decode(*stored); bytes)
    if (auto plain = platform::protect::openForUser(*bytes, keyFolder()); plain) return *plain;
  // Written in the clear by an earlier version.
  return *stored;
}

void Service::LoadToken() {
  const std::string access = readToken(kTokenKey);
  const std::string refresh = readToken(kRefreshTokenKey);
  // A refresh token without an access token does not count as a login.
  if (!api_ || access.empty()) return;
  // Both tokens are checked before either is used, so a malformed refresh token also rejects a
  // good access token.
  if (!api::validToken(access) || (!refresh.empty() && !api::validToken(refresh))) {
    base::logLine("account: the stored login cannot be read; starting logged out");
    return;
  }
  // Set before the refresh because that request carries it in its Authorization header, and
  // because it must remain in use if the refresh is refused.
  api_->SetToken(access);
  if (refresh.empty()) return;
  api::Fault fault = api::Fault::kNone;
  auto r = api_->RefreshToken(refresh, &fault);
  if (r) {
    StoreToken(r->AccessToken, r->RefreshToken);
    return;
  }
  // An outage or a refusal keeps the stored login; an answer that cannot be read says the
  // service (or what answers in its place) is not to be trusted with it.
  if (fault == api::Fault::kUnreadable) {
    // Clears only the client's token. The stored rows stay, so the next start tries them again.
    api_->SetToken("");
    base::logf("account: the refresh answer cannot be read; starting logged out: %s", r.error().text().c_str());
  }
}

}  // namespace kelvaro::user
