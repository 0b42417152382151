// The account service the page calls: register, log in, read and edit the profile, change the
// password and upload cleanup statistics, all through the shared cloud Client; the login lasts
// across restarts through the two token rows of the history database's settings, each kept
// protected for the user (platform/protect.h), never as the plain token. There is no log-out
// operation.
//
// Threads: the window shell may call every method from several threads at once. The service
// keeps no state of its own: the token lives in the Client, which replaces it whole. Methods
// that reach the cloud service block for up to its 15-second time-out; LoadToken runs once
// before serving starts and may wait that long for its refresh.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "backend/api/client.h"
#include "backend/base/error.h"

namespace kelvaro::storage {
class Database;
}

namespace kelvaro::user {

using base::Result;
using base::Status;

inline constexpr std::string_view kEmptyCredentials = "用户名和密码不能为空";
inline constexpr std::string_view kBadPasswordLength = "密码长度需为6-18位";
inline constexpr std::string_view kBadNewPasswordLength = "新密码长度需为6-18位";
inline constexpr std::string_view kNoConnection = "服务器连接失败，无法验证账号\n请检查网络连接后重试";
// Settings keys of the protected tokens.
inline constexpr std::string_view kTokenKey = "cloud_token";
inline constexpr std::string_view kRefreshTokenKey = "cloud_refresh_token";

struct User {
  std::string ID{};
  std::string Username{};
  std::string Email{};
  std::string Phone{};
  std::string AvatarURL{};
  int64_t TotalCleanups = 0;    // not filled here: always 0
  int64_t TotalSpaceFreed = 0;  // not filled here: always 0
  std::string RegisteredAt{};   // not filled here: always ""
  std::string LastActiveAt{};   // not filled here: always ""

  bool operator==(const User&) const = default;
};
void to_json(nlohmann::json& j, const User& u);
void from_json(const nlohmann::json& j, User& u);

struct LoginRequest {
  std::string Username{};
  std::string Password{};
  std::string DeviceID{};
};
void from_json(const nlohmann::json& j, LoginRequest& r);

struct LoginResponse {
  user::User User{};  // qualified: the field shares the type's name
  std::string Token{};
  std::string RefreshToken{};
  int64_t ExpiresAt = 0;
};
void to_json(nlohmann::json& j, const LoginResponse& r);

struct RegisterRequest {
  std::string Username{};
  std::string Email{};
  std::string Password{};
  std::string Phone{};
  std::string DeviceID{};
  std::string Avatar{};
};
void from_json(const nlohmann::json& j, RegisterRequest& r);

struct UpdateProfileRequest {
  std::string UserID{};  // never sent: the service knows the user by the token
  std::string Username{};
  std::string Email{};
  std::string Phone{};
  std::string Avatar{};
};
void from_json(const nlohmann::json& j, UpdateProfileRequest& r);

struct ChangePasswordRequest {
  std::string UserID{};  // never sent
  std::string CurrentPwd{};
  std::string NewPwd{};
};
void from_json(const nlohmann::json& j, ChangePasswordRequest& r);

class Service {
 public:
  // Either may be null: without a client every call that needs the service reports no
  // connection; without a database tokens are neither stored nor restored. The protected
  // tokens' key (on POSIX) lives in the database's folder.
  Service(std::shared_ptr<storage::Database> db, std::shared_ptr<api::Client> api);

  Result<User> Register(const RegisterRequest& req);
  Result<LoginResponse> Login(const LoginRequest& req);
  Result<User> GetProfile(const std::string& unused);
  Result<User> UpdateProfile(const UpdateProfileRequest& req);
  Status ChangePassword(const ChangePasswordRequest& req);
  // Does nothing while nobody is logged in.
  Status UpdateStats(const std::string& unused, int64_t count, int64_t bytes);
  // Sets the client's token (an empty one logs out until the next start) and stores the
  // non-empty tokens protected. A token api::validToken refuses is neither set nor stored (an
  // access token refused changes nothing). Storage failures are not reported: the login then
  // simply does not outlast this run.
  void StoreToken(const std::string& access, const std::string& refresh);
  // Restores the stored login and refreshes it once (no ping first). A row that cannot be
  // unprotected was written in the clear by an earlier version and is used as it is; a refused
  // or unanswered refresh keeps the stored access token. A stored token that is not a valid one,
  // or a refresh answer that cannot be read (api::Fault::kUnreadable), leaves the program
  // logged out, with a log line. Never fails.
  void LoadToken();

 private:
  bool loggedIn() const;
  std::string keyFolder() const;
  std::string readToken(std::string_view key) const;

  std::shared_ptr<storage::Database> db_;
  std::shared_ptr<api::Client> api_;
};

}  // namespace kelvaro::user
