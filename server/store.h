// Where the service keeps accounts, sessions, tokens, statistics, feedback and failed logins.
// One interface, two databases: an SQLite file (one instance) and PostgreSQL (several instances
// behind a load balancer share it, so everything that must hold across instances, such as token
// rotation and the login limits, lives in the database, not in memory).
//
// Tokens are stored only as hashes (secrets.h). A session is one login: its access tokens and its
// chain of refresh tokens (the "family"). Times are Unix seconds.
//
// Threads: every method may be called from many threads at once. Each call blocks on the
// database; the SQLite store runs one call at a time, the PostgreSQL store one per pooled
// connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/base/error.h"

namespace kelvaro::server {

struct User {
  int64_t id = 0;
  std::string username;
  std::string email;
  std::string phone;
  std::string avatar;
  int64_t totalCleanups = 0;
  int64_t totalSpaceFreed = 0;
  int64_t registeredAt = 0;
  int64_t lastLoginAt = 0;  // 0: never logged in
};

struct Account {
  User user;
  std::string passwordHash;
};

struct NewAccount {
  std::string username;
  std::string usernameKey;  // the unique form of the name (usernameKey() in api.h)
  std::string email;
  std::string phone;
  std::string avatar;
  std::string passwordHash;
  std::string deviceId;
};

// Only the members that are set change.
struct ProfileChange {
  std::optional<std::string> username;
  std::string usernameKey;  // with username
  std::optional<std::string> email;
  std::optional<std::string> phone;
  std::optional<std::string> avatar;
};

struct IssuedTokens {
  std::string accessHash;
  int64_t accessExpires = 0;
  std::string refreshHash;
  int64_t refreshExpires = 0;
};

struct SessionRef {
  int64_t userId = 0;
  std::string sessionId;
};

enum class Rotation {
  Rotated,  // the token was live: it is spent and the new pair belongs to its session
  Unknown,  // no such token (never issued, or long expired and forgotten)
  Expired,
  Revoked,  // its session was ended before
  Reused,   // it had been spent already: its whole session is now revoked
};

struct RotationResult {
  Rotation outcome = Rotation::Unknown;
  int64_t userId = 0;
};

struct FeedbackEntry {
  std::string content;
  std::string category;
  std::string contact;
};

struct FeedbackQuota {
  int64_t since = 0;
  int64_t maxCount = 0;
  int64_t maxBytes = 0;
};

// The attempts of one key within a window.
struct AttemptCount {
  int64_t count = 0;
  int64_t oldest = 0;  // times of the oldest and the newest; 0 without any
  int64_t newest = 0;
};

// Given the counts of the keys, in their order: 0 lets the attempt go on, more refuses it with
// that wait in seconds. Runs inside the store's step: it must not call the store.
using AttemptPolicy = std::function<int64_t(const std::vector<AttemptCount>&)>;

// A name that another account already has: this text, code kAlreadyExists (isAlreadyExists).
inline constexpr std::string_view kNameTaken = "username already taken";
inline base::Error nameTakenError() { return base::Error(base::ErrorCode::kAlreadyExists, std::string(kNameTaken)); }

class Store {
 public:
  virtual ~Store() = default;

  // Whether the database answers.
  virtual base::Status ping() = 0;

  virtual base::Result<User> createAccount(const NewAccount& account, int64_t now) = 0;
  virtual base::Result<std::optional<Account>> accountByName(const std::string& usernameKey) = 0;
  virtual base::Result<std::optional<Account>> accountById(int64_t id) = 0;
  virtual base::Result<User> updateProfile(int64_t id, const ProfileChange& change) = 0;

  // A new session with its first pair of tokens. Stamps the login time and forgets the user's
  // expired tokens. Answers the user as it is now.
  virtual base::Result<User> openSession(int64_t userId, const std::string& sessionId, const std::string& deviceId,
                                         const IssuedTokens& tokens, int64_t now) = 0;
  // The live session of an access token that has not expired.
  virtual base::Result<std::optional<SessionRef>> sessionByAccess(const std::string& accessHash, int64_t now) = 0;
  // Spends a refresh token and issues the next pair in its session, as one step: of two
  // requests that present the same token, one rotates and the other finds it reused.
  virtual base::Result<RotationResult> rotate(const std::string& refreshHash, const IssuedTokens& next,
                                              int64_t now) = 0;
  // Replaces the password hash and ends every session of the user but keepSessionId.
  virtual base::Status changePassword(int64_t userId, const std::string& passwordHash, const std::string& keepSessionId,
                                      int64_t now) = 0;

  virtual base::Result<User> addStats(int64_t userId, int64_t count, int64_t bytes, int64_t now) = 0;
  // Stores the entry unless the account's feedback received after quota.since would then pass
  // the quota (entries, or bytes of content, category and contact); nullopt then. One step, so
  // racing requests, on other instances too, cannot pass it together.
  virtual base::Result<std::optional<int64_t>> addFeedback(int64_t userId, const FeedbackEntry& entry, int64_t now,
                                                           const FeedbackQuota& quota) = 0;

  // Failed attempts (logins, password checks, registrations), counted by key (an account, an
  // address). Counts each key's attempts after since, asks policy whether this one may go on and,
  // when it may, records it under every key at now, forgetting the keys' attempts at or before
  // since. All one step, across instances too: racing attempts are counted one after the other,
  // so none passes a limit together with another. The answer: 0 when it was recorded, else the
  // wait in seconds policy gave, with nothing recorded.
  virtual base::Result<int64_t> beginAttempt(const std::vector<std::string>& keys, int64_t since, int64_t now,
                                             const AttemptPolicy& policy) = 0;
  // Takes back one attempt recorded at `at` under each key (it turned out not to be a failure).
  virtual base::Status forgetAttempt(const std::vector<std::string>& keys, int64_t at) = 0;
  virtual base::Status clearFailures(const std::string& key) = 0;
};

// Opens (creating when absent) the database file; the file is readable by its owner only.
base::Result<std::unique_ptr<Store>> openSqliteStore(const std::string& path);
// Connects with the libpq connection string and creates the tables when absent. poolSize bounds
// the connections held at once.
base::Result<std::unique_ptr<Store>> openPostgresStore(const std::string& conninfo, int poolSize);

}  // namespace kelvaro::server
