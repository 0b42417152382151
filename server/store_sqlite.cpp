// The SQLite store: one connection, one call at a time (SQLite writes one transaction at a time
// anyway), WAL journal so readers of other tools never block it.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "backend/base/sqlite.h"
#include "backend/base/strings.h"
#include "server/store.h"

namespace kelvaro::server {
namespace {

namespace sql = base::sql;
using base::Result;
using base::Status;

// The same tables as in the PostgreSQL store, with SQLite's types. INTEGER PRIMARY KEY makes id
// the rowid, which lets createAccount() and addFeedback() learn a new id from lastInsertRowId().
// The REFERENCES clauses take effect only because openSqliteStore() turns foreign_keys on for the
// connection. Sessions are marked by revoked_at and spent refresh tokens by used_at instead of
// being deleted, which rotate() needs to recognise a reused token. Tables that exist already are
// left as they are, so a column changed here does not reach an existing file.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY,
  username TEXT NOT NULL,
  username_key TEXT NOT NULL UNIQUE,
  email TEXT NOT NULL DEFAULT '',
  phone TEXT NOT NULL DEFAULT '',
  avatar TEXT NOT NULL DEFAULT '',
  password_hash TEXT NOT NULL,
  total_cleanups INTEGER NOT NULL DEFAULT 0,
  total_space_freed INTEGER NOT NULL DEFAULT 0,
  registered_at INTEGER NOT NULL,
  last_login_at INTEGER NOT NULL DEFAULT 0,
  register_device TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id),
  device_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  revoked_at INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS sessions_user ON sessions(user_id);
CREATE TABLE IF NOT EXISTS access_tokens (
  token_hash TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id),
  user_id INTEGER NOT NULL REFERENCES users(id),
  expires_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS access_tokens_session ON access_tokens(session_id);
CREATE INDEX IF NOT EXISTS access_tokens_user ON access_tokens(user_id);
CREATE TABLE IF NOT EXISTS refresh_tokens (
  token_hash TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id),
  user_id INTEGER NOT NULL REFERENCES users(id),
  expires_at INTEGER NOT NULL,
  used_at INTEGER
);
CREATE INDEX IF NOT EXISTS refresh_tokens_user ON refresh_tokens(user_id);
CREATE TABLE IF NOT EXISTS cleanup_stats (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id),
  files_count INTEGER NOT NULL,
  bytes_freed INTEGER NOT NULL,
  received_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS feedback (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id),
  content TEXT NOT NULL,
  category TEXT NOT NULL,
  contact TEXT NOT NULL,
  received_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS feedback_user ON feedback(user_id, received_at);
CREATE TABLE IF NOT EXISTS login_failures (
  key TEXT NOT NULL,
  at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS login_failures_key ON login_failures(key, at);
)sql";

// Their order is fixed by the column numbers in readAccount().
constexpr const char* kAccountColumns =
    "id, username, email, phone, avatar, total_cleanups, total_space_freed, registered_at, last_login_at, "
    "password_hash";

// The statement must stand on a row selected with kAccountColumns; one() checks that before it
// calls this.
Account readAccount(const sql::Statement& st) {
  Account a;
  a.user.id = st.columnInt(0);
  a.user.username = st.columnText(1);
  a.user.email = st.columnText(2);
  a.user.phone = st.columnText(3);
  a.user.avatar = st.columnText(4);
  a.user.totalCleanups = st.columnInt(5);
  a.user.totalSpaceFreed = st.columnInt(6);
  a.user.registeredAt = st.columnInt(7);
  a.user.lastLoginAt = st.columnInt(8);
  a.passwordHash = st.columnText(9);
  return a;
}

// Every public method locks mu_ first and then works on the single connection. The private helpers
// do not lock and expect the caller to hold mu_. std::mutex cannot be locked twice by one thread,
// so a public method must not call another public one; shared work belongs in a helper such as
// byIdLocked().
class SqliteStore final : public Store {
 public:
  explicit SqliteStore(sql::Connection db) : db_(std::move(db)) {}

  Status ping() override {
    std::lock_guard lock(mu_);
    auto st = db_.prepare("SELECT 1");
    if (!st) return base::fail(st.error());
    // Preparing only compiles the statement; the step actually runs it.
    auto row = st->step();
    if (!row) return base::fail(row.error());
    return {};
  }

  Result<User> createAccount(const NewAccount& a, int64_t now) override {
    std::lock_guard lock(mu_);
    auto st = db_.prepare(
        "INSERT INTO users (username, username_key, email, phone, avatar, password_hash, registered_at, "
        "register_device) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    if (!st) return base::fail(st.error());
    // The values follow the order of the columns named in the INSERT.
    st->bindAll(a.username, a.usernameKey, a.email, a.phone, a.avatar, a.passwordHash, now, a.deviceId);
    // uniqueOr() asks the connection for its latest error, so it has to come before any other
    // statement.
    if (auto r = st->run(); !r) return base::fail(uniqueOr(r.error()));
    // The row id belongs to the insert above because mu_ is still held; after unlocking, another
    // call could have inserted its own row. Reading the row back fills in the id and the column
    // defaults.
    auto found = byIdLocked(db_.lastInsertRowId());
    if (!found) return base::fail(found.error());
    if (!*found) return base::fail("the new account vanished");
    return (*found)->user;
  }

  Result<std::optional<Account>> accountByName(const std::string& key) override {
    std::lock_guard lock(mu_);
    auto st = db_.prepare(std::string("SELECT ") + kAccountColumns + " FROM users WHERE username_key = ?");
    if (!st) return base::fail(st.error());
    st->bind(1, key);
    return one(*st);
  }

  Result<std::optional<Account>> accountById(int64_t id) override {
    std::lock_guard lock(mu_);
    return byIdLocked(id);
  }

  Result<User> updateProfile(int64_t id, const ProfileChange& c) override {
    std::lock_guard lock(mu_);
    auto tx = sql::Transaction::begin(db_);
    if (!tx) return base::fail(tx.error());
    // Pairs a column name with a reference to the member of c, so nothing is copied; c outlives
    // the loop.
    struct Column {
      const char* set;
      const std::optional<std::string>& value;
    };
    for (const Column& col : {Column{"email", c.email}, Column{"phone", c.phone}, Column{"avatar", c.avatar}}) {
      // A member that is not set is skipped, while an empty string counts as set and empties the
      // column.
      if (!col.value) continue;
      // A column name cannot be bound as a parameter, so it is put into the text. That is
      // acceptable only because the names come from the fixed list above; the value itself is
      // bound.
      auto st = db_.prepare(base::strf("UPDATE users SET %s = ? WHERE id = ?", col.set));
      if (!st) return base::fail(st.error());
      st->bindAll(*col.value, id);
      if (auto r = st->run(); !r) return base::fail(r.error());
    }
    // Handled apart from the loop because name and key must change together, and because this is
    // the one update that can hit the unique key.
    if (c.username) {
      auto st = db_.prepare("UPDATE users SET username = ?, username_key = ? WHERE id = ?");
      if (!st) return base::fail(st.error());
      st->bindAll(*c.username, c.usernameKey, id);
      if (auto r = st->run(); !r) return base::fail(uniqueOr(r.error()));
    }
    // Read inside the transaction, so it shows the values just written. It also catches an unknown
    // id, for which the updates above match no row and still succeed.
    auto found = byIdLocked(id);
    if (!found) return base::fail(found.error());
    if (!*found) return base::fail("no such account");
    if (auto r = tx->commit(); !r) return base::fail(r.error());
    return (*found)->user;
  }

  Result<User> openSession(int64_t userId, const std::string& sessionId, const std::string& deviceId,
                           const IssuedTokens& t, int64_t now) override {
    std::lock_guard lock(mu_);
    auto tx = sql::Transaction::begin(db_);
    if (!tx) return base::fail(tx.error());
    // Tokens whose expiry equals now are removed as well, matching the "expires_at > now" test in
    // sessionByAccess(). Spent refresh tokens stay until they expire, so reuse can be noticed
    // until then.
    if (auto r = run("DELETE FROM access_tokens WHERE user_id = ? AND expires_at <= ?", userId, now); !r)
      return base::fail(r.error());
    if (auto r = run("DELETE FROM refresh_tokens WHERE user_id = ? AND expires_at <= ?", userId, now); !r)
      return base::fail(r.error());
    if (auto r = run("INSERT INTO sessions (id, user_id, device_id, created_at) VALUES (?, ?, ?, ?)", sessionId, userId,
                     deviceId, now);
        !r)
      return base::fail(r.error());
    // The session row must exist by now, since both tokens refer to it.
    if (auto r = insertTokens(sessionId, userId, t); !r) return base::fail(r.error());
    if (auto r = run("UPDATE users SET last_login_at = ? WHERE id = ?", now, userId); !r) return base::fail(r.error());
    // Read after the update, so the user returned carries the new login time.
    auto found = byIdLocked(userId);
    if (!found) return base::fail(found.error());
    if (!*found) return base::fail("no such account");
    if (auto r = tx->commit(); !r) return base::fail(r.error());
    return (*found)->user;
  }

  Result<std::optional<SessionRef>> sessionByAccess(const std::string& hash, int64_t now) override {
    std::lock_guard lock(mu_);
    auto st = db_.prepare(
        "SELECT a.user_id, a.session_id FROM access_tokens a JOIN sessions s ON s.id = a.session_id "
        "WHERE a.token_hash = ? AND a.expires_at > ? AND s.revoked_at = 0");
    if (!st) return base::fail(st.error());
    st->bindAll(hash, now);
    auto row = st->step();
    if (!row) return base::fail(row.error());
    // No row covers three cases at once: the token is unknown, it has expired, or its session was
    // revoked.
    if (!*row) return std::optional<SessionRef>();
    return std::optional<SessionRef>(SessionRef{st->columnInt(0), st->columnText(1)});
  }

  Result<RotationResult> rotate(const std::string& hash, const IssuedTokens& next, int64_t now) override {
    // Held from the read to the commit, so of two calls with the same token the second starts only
    // after the first has marked it spent.
    std::lock_guard lock(mu_);
    auto tx = sql::Transaction::begin(db_);
    if (!tx) return base::fail(tx.error());
    auto st = db_.prepare(
        "SELECT r.session_id, r.user_id, r.expires_at, r.used_at IS NOT NULL, s.revoked_at "
        "FROM refresh_tokens r JOIN sessions s ON s.id = r.session_id WHERE r.token_hash = ?");
    if (!st) return base::fail(st.error());
    st->bind(1, hash);
    auto row = st->step();
    if (!row) return base::fail(row.error());
    if (!*row) return RotationResult{Rotation::Unknown, 0};
    // Copied out of the row because the statement is dropped before anything is written.
    const std::string session = st->columnText(0);
    const int64_t userId = st->columnInt(1);
    const int64_t expires = st->columnInt(2);
    const bool used = st->columnInt(3) != 0;
    const bool revoked = st->columnInt(4) != 0;
    *st = sql::Statement();  // done reading; the transaction goes on
    // Revoked is tested first, then used, then expiry. Say token A was exchanged for B and A shows
    // up again: used is set, the session ends and the answer is Reused. When B comes next, its
    // session is revoked and the answer is Revoked, although B was never spent.
    if (revoked) return RotationResult{Rotation::Revoked, userId};
    if (used) {
      if (auto r = revokeSession(session, now); !r) return base::fail(r.error());
      // The revocation must be committed even though the caller is refused; the other refusals
      // have written nothing and need no commit.
      if (auto r = tx->commit(); !r) return base::fail(r.error());
      return RotationResult{Rotation::Reused, userId};
    }
    if (expires <= now) return RotationResult{Rotation::Expired, userId};
    // The row stays with its time of use. Deleting it would make a second use look like Unknown,
    // and the session would not be ended.
    if (auto r = run("UPDATE refresh_tokens SET used_at = ? WHERE token_hash = ?", now, hash); !r)
      return base::fail(r.error());
    // One live access token per session: the previous one ends with the rotation.
    if (auto r = run("DELETE FROM access_tokens WHERE session_id = ?", session); !r) return base::fail(r.error());
    if (auto r = insertTokens(session, userId, next); !r) return base::fail(r.error());
    if (auto r = tx->commit(); !r) return base::fail(r.error());
    return RotationResult{Rotation::Rotated, userId};
  }

  Status changePassword(int64_t userId, const std::string& passwordHash, const std::string& keepSessionId,
                        int64_t now) override {
    std::lock_guard lock(mu_);
    auto tx = sql::Transaction::begin(db_);
    if (!tx) return base::fail(tx.error());
    if (auto r = run("UPDATE users SET password_hash = ? WHERE id = ?", passwordHash, userId); !r) return r;
    // Leaves the time of sessions that were revoked before. If keepSessionId matches none of the
    // user's sessions, all of them end.
    if (auto r = run("UPDATE sessions SET revoked_at = ? WHERE user_id = ? AND id <> ? AND revoked_at = 0", now, userId,
                     keepSessionId);
        !r)
      return r;
    // The kept session's access token survives, so the caller stays logged in. Refresh tokens of
    // the ended sessions need no change, because rotate() looks at the session first.
    if (auto r = run("DELETE FROM access_tokens WHERE user_id = ? AND session_id <> ?", userId, keepSessionId); !r)
      return r;
    return tx->commit();
  }

  Result<User> addStats(int64_t userId, int64_t count, int64_t bytes, int64_t now) override {
    std::lock_guard lock(mu_);
    auto tx = sql::Transaction::begin(db_);
    if (!tx) return base::fail(tx.error());
    // Keeps the single report beside the totals on the user's row; both are part of one
    // transaction.
    if (auto r = run("INSERT INTO cleanup_stats (user_id, files_count, bytes_freed, received_at) VALUES (?, ?, ?, ?)",
                     userId, count, bytes, now);
        !r)
      return base::fail(r.error());
    // Totals stop at the largest 64-bit value instead of wrapping.
    if (auto r = run("UPDATE users SET "
                     "total_cleanups = CASE WHEN total_cleanups > 9223372036854775807 - ?1 "
                     "THEN 9223372036854775807 ELSE total_cleanups + ?1 END, "
                     "total_space_freed = CASE WHEN total_space_freed > 9223372036854775807 - ?2 "
                     "THEN 9223372036854775807 ELSE total_space_freed + ?2 END WHERE id = ?3",
                     count, bytes, userId);
        !r)
      return base::fail(r.error());
    // Fetches the new totals before the commit.
    auto found = byIdLocked(userId);
    if (!found) return base::fail(found.error());
    if (!*found) return base::fail("no such account");
    if (auto r = tx->commit(); !r) return base::fail(r.error());
    return (*found)->user;
  }

  Result<std::optional<int64_t>> addFeedback(int64_t userId, const FeedbackEntry& e, int64_t now,
                                             const FeedbackQuota& quota) override {
    std::lock_guard lock(mu_);  // the count and the insert as one step
    // Bytes, not characters: length() of a text counts characters.
    auto st = db_.prepare(
        "SELECT count(*), coalesce(sum(length(CAST(content AS BLOB)) + length(CAST(category AS BLOB)) + "
        "length(CAST(contact AS BLOB))), 0) FROM feedback WHERE user_id = ? AND received_at > ?");
    if (!st) return base::fail(st.error());
    st->bindAll(userId, quota.since);
    auto row = st->step();
    if (!row) return base::fail(row.error());
    // count(*) and sum() without GROUP BY give one row even when the user has no feedback, and
    // coalesce turns the NULL sum into 0.
    const int64_t count = st->columnInt(0), bytes = st->columnInt(1);
    *st = sql::Statement();
    // size() counts bytes, the same measure as the lengths of the blobs above.
    const auto size = static_cast<int64_t>(e.content.size() + e.category.size() + e.contact.size());
    // An entry may fill the quota exactly. With maxBytes 1000 and 950 used, 50 more bytes are
    // stored and 51 are refused; with maxCount 3, the third entry is stored and the fourth is not.
    if (count + 1 > quota.maxCount || bytes + size > quota.maxBytes) return std::optional<int64_t>();
    // The only write of this method, so it needs no explicit transaction. An unknown user is
    // refused here by the foreign key.
    if (auto r = run("INSERT INTO feedback (user_id, content, category, contact, received_at) VALUES (?, ?, ?, ?, ?)",
                     userId, e.content, e.category, e.contact, now);
        !r)
      return base::fail(r.error());
    return std::optional<int64_t>(db_.lastInsertRowId());
  }

  Result<int64_t> beginAttempt(const std::vector<std::string>& keys, int64_t since, int64_t now,
                               const AttemptPolicy& policy) override {
    std::lock_guard lock(mu_);  // with the write transaction: the count, the decision and the record as one step
    auto tx = sql::Transaction::begin(db_);
    if (!tx) return base::fail(tx.error());
    // One entry per key in the caller's order, since policy tells the keys apart by position.
    std::vector<AttemptCount> counts;
    for (const std::string& key : keys) {
      auto st = db_.prepare(
          "SELECT count(*), coalesce(min(at), 0), coalesce(max(at), 0) FROM login_failures "
          "WHERE key = ? AND at > ?");
      if (!st) return base::fail(st.error());
      // The bound is exclusive. With since 500 and attempts at 500, 620 and 700, the count is 2,
      // the oldest 620 and the newest 700.
      st->bindAll(key, since);
      auto row = st->step();
      if (!row) return base::fail(row.error());
      if (!*row) return base::fail("counting attempts gave no row");
      counts.push_back(AttemptCount{st->columnInt(0), st->columnInt(1), st->columnInt(2)});
    }
    // policy is called with mu_ held, so a call back into this store would block on its own lock.
    // Any wait of 0 or less lets the attempt go on; a refusal leaves before anything is written.
    if (const int64_t wait = policy(counts); wait > 0) return wait;
    for (const std::string& key : keys) {
      // Drops only what the count above already ignored, which keeps the table from growing for
      // keys that are tried again and again.
      if (auto r = run("DELETE FROM login_failures WHERE key = ? AND at <= ?", key, since); !r)
        return base::fail(r.error());
      if (auto r = run("INSERT INTO login_failures (key, at) VALUES (?, ?)", key, now); !r)
        return base::fail(r.error());
    }
    if (auto r = tx->commit(); !r) return base::fail(r.error());
    return int64_t{0};
  }

  Status forgetAttempt(const std::vector<std::string>& keys, int64_t at) override {
    std::lock_guard lock(mu_);
    auto tx = sql::Transaction::begin(db_);
    if (!tx) return base::fail(tx.error());
    // Attempts of one key in the same second are equal rows, so the subquery limits the delete to
    // one rowid. With two attempts at 700, one remains. A key without a match is passed over and
    // is not an error.
    for (const std::string& key : keys)
      if (auto r = run("DELETE FROM login_failures WHERE rowid IN "
                       "(SELECT rowid FROM login_failures WHERE key = ? AND at = ? LIMIT 1)",
                       key, at);
          !r)
        return r;
    return tx->commit();
  }

  Status clearFailures(const std::string& key) override {
    std::lock_guard lock(mu_);
    return run("DELETE FROM login_failures WHERE key = ?", key);
  }

 private:
  // Prepares, binds and runs one statement that returns no rows. The arguments must match the
  // placeholders in number and order. The caller holds mu_ and, where several statements belong
  // together, has begun the transaction.
  template <typename... A>
  Status run(const char* text, const A&... args) {
    auto st = db_.prepare(text);
    if (!st) return base::fail(st.error());
    st->bindAll(args...);
    return st->run();
  }

  // The failed statement's error, or nameTakenError() when it broke the unique user name.
  base::Error uniqueOr(base::Error e) {
    // The extended code separates a UNIQUE clash from other broken constraints such as NOT NULL or
    // a foreign key. It describes the connection's most recent failure, so nothing may run on db_
    // between the failed statement and this call.
    if (sqlite3_extended_errcode(db_.raw()) == SQLITE_CONSTRAINT_UNIQUE) return nameTakenError();
    return e;
  }

  // Expects a statement with its values bound and not yet stepped. Both callers look up a unique
  // column, so a single step is enough.
  Result<std::optional<Account>> one(sql::Statement& st) {
    auto row = st.step();
    if (!row) return base::fail(row.error());
    if (!*row) return std::optional<Account>();
    return std::optional<Account>(readAccount(st));
  }

  // For callers that already hold mu_, where accountById() would block. Inside a transaction it
  // sees that transaction's own changes.
  Result<std::optional<Account>> byIdLocked(int64_t id) {
    auto st = db_.prepare(std::string("SELECT ") + kAccountColumns + " FROM users WHERE id = ?");
    if (!st) return base::fail(st.error());
    st->bind(1, id);
    return one(*st);
  }

  // Called within the caller's transaction, so a session never ends up with only half of the pair.
  // The refresh token starts with used_at NULL, meaning unspent.
  Status insertTokens(const std::string& session, int64_t userId, const IssuedTokens& t) {
    if (auto r = run("INSERT INTO access_tokens (token_hash, session_id, user_id, expires_at) VALUES (?, ?, ?, ?)",
                     t.accessHash, session, userId, t.accessExpires);
        !r)
      return r;
    return run("INSERT INTO refresh_tokens (token_hash, session_id, user_id, expires_at) VALUES (?, ?, ?, ?)",
               t.refreshHash, session, userId, t.refreshExpires);
  }

  // Setting revoked_at is what stops the session's refresh tokens, since rotate() checks it first;
  // its access tokens are deleted outright.
  Status revokeSession(const std::string& session, int64_t now) {
    if (auto r = run("UPDATE sessions SET revoked_at = ? WHERE id = ? AND revoked_at = 0", now, session); !r) return r;
    return run("DELETE FROM access_tokens WHERE session_id = ?", session);
  }

  std::mutex mu_;  // guards db_: one call at a time, so transactions never interleave
  sql::Connection db_;
};

}  // namespace

Result<std::unique_ptr<Store>> openSqliteStore(const std::string& path) {
  // Create the file for its owner only before SQLite does (SQLite would follow the umask), and
  // take that mode back from a file that was made or changed otherwise: it holds password
  // hashes. Its journal files take the same permissions.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // O_NOFOLLOW makes this fail as well when the path's last component is a symbolic link.
  if (fd < 0) return base::fail(base::strf("open %s: %s", path.c_str(), std::strerror(errno)));
  // The mode given to open() counts only when the file is created; this sets it on a file that
  // existed before.
  if (::fchmod(fd, 0600) != 0) {
    // Saved because close() may change errno before the message is built.
    const int e = errno;
    ::close(fd);
    return base::fail(base::strf("make %s readable by its owner only: %s", path.c_str(), std::strerror(e)));
  }
  ::close(fd);
  // Files left by an earlier run may carry a wider mode. One that does not exist cannot be opened
  // and is skipped, as O_CREAT is not given.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const std::string side = path + suffix;
    if (int sfd = ::open(side.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW); sfd >= 0) {
      (void)::fchmod(sfd, 0600);
      ::close(sfd);
    }
  }
  // Opened only after the descriptors above are closed: SQLite relies on POSIX file locks, and a
  // process loses those on a file when it closes any descriptor of it.
  auto db = sql::Connection::open(path);
  if (!db) return base::fail(base::wrap("open " + path, db.error()));
  // SQLite leaves foreign keys off unless each connection asks for them, and ignores the request
  // inside a transaction, so it is made here at once. In WAL mode, NORMAL syncs less often: a
  // power cut may lose the latest commits but does not corrupt the file.
  if (auto r = db->exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;"); !r)
    return base::fail(base::wrap("set up " + path, r.error()));
  if (auto r = db->exec(kSchema); !r) return base::fail(base::wrap("create tables in " + path, r.error()));
  // The connection moves into the store, which from here on is its only user.
  return std::unique_ptr<Store>(std::make_unique<SqliteStore>(std::move(*db)));
}

}  // namespace kelvaro::server
