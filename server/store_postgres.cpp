// The PostgreSQL store: a small pool of libpq connections, every statement with bound
// parameters. Several service instances may share the database; token rotation locks the
// refresh token's row, so two instances cannot both spend it.
#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "backend/base/log.h"
#include "backend/base/strings.h"
#include "server/store.h"

namespace kelvaro::server {
namespace {

using base::Result;
using base::Status;

// Accounts, sessions, tokens, statistics, feedback and attempts as tables that each call reaches
// over one pooled connection. A token row points at its session and the session at its user, so
// rows must be inserted in that order or REFERENCES refuses them. Ending a session sets
// sessions.revoked_at rather than deleting the row, and spending a refresh token sets used_at; 0
// and NULL mean still live. rotate() depends on those leftovers to tell a reused token from an
// unknown one. IF NOT EXISTS leaves an existing table as it is, so editing a column here does not
// change a database that already has the table.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users (
  id BIGSERIAL PRIMARY KEY,
  username TEXT NOT NULL,
  username_key TEXT NOT NULL UNIQUE,
  email TEXT NOT NULL DEFAULT '',
  phone TEXT NOT NULL DEFAULT '',
  avatar TEXT NOT NULL DEFAULT '',
  password_hash TEXT NOT NULL,
  total_cleanups BIGINT NOT NULL DEFAULT 0,
  total_space_freed BIGINT NOT NULL DEFAULT 0,
  registered_at BIGINT NOT NULL,
  last_login_at BIGINT NOT NULL DEFAULT 0,
  register_device TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  user_id BIGINT NOT NULL REFERENCES users(id),
  device_id TEXT NOT NULL,
  created_at BIGINT NOT NULL,
  revoked_at BIGINT NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS sessions_user ON sessions(user_id);
CREATE TABLE IF NOT EXISTS access_tokens (
  token_hash TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id),
  user_id BIGINT NOT NULL REFERENCES users(id),
  expires_at BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS access_tokens_session ON access_tokens(session_id);
CREATE INDEX IF NOT EXISTS access_tokens_user ON access_tokens(user_id);
CREATE TABLE IF NOT EXISTS refresh_tokens (
  token_hash TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id),
  user_id BIGINT NOT NULL REFERENCES users(id),
  expires_at BIGINT NOT NULL,
  used_at BIGINT
);
CREATE INDEX IF NOT EXISTS refresh_tokens_user ON refresh_tokens(user_id);
CREATE TABLE IF NOT EXISTS cleanup_stats (
  id BIGSERIAL PRIMARY KEY,
  user_id BIGINT NOT NULL REFERENCES users(id),
  files_count BIGINT NOT NULL,
  bytes_freed BIGINT NOT NULL,
  received_at BIGINT NOT NULL
);
CREATE TABLE IF NOT EXISTS feedback (
  id BIGSERIAL PRIMARY KEY,
  user_id BIGINT NOT NULL REFERENCES users(id),
  content TEXT NOT NULL,
  category TEXT NOT NULL,
  contact TEXT NOT NULL,
  received_at BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS feedback_user ON feedback(user_id, received_at);
CREATE TABLE IF NOT EXISTS login_failures (
  key TEXT NOT NULL,
  at BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS login_failures_key ON login_failures(key, at);
)sql";

// Any fixed number: instances that start together create the tables one after the other.
constexpr const char* kSchemaLock = "7305472101";
// Seeds the hash of an attempt key into a lock number, apart from other users of advisory locks.
constexpr const char* kAttemptLockSeed = "7305472102";

// readAccount() reads these columns by position, so a change of order or a new column must be made
// in both places.
constexpr const char* kAccountColumns =
    "id, username, email, phone, avatar, total_cleanups, total_space_freed, registered_at, last_login_at, "
    "password_hash";

// libpq ends its connection messages with a newline, which would break up the log line or error
// text it is put into.
std::string trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The primary message only: the detail lines may quote a row's values (a password hash).
std::string errorText(const PGresult* r, PGconn* c) {
  // A result without a server message, or no result at all (null), falls through to the
  // connection's own text, which covers a lost connection.
  const char* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (primary) return primary;
  return trimmed(PQerrorMessage(c));
}

// Owns one PGresult and clears it once. Moving leaves the source null, and PQclear accepts null,
// so a moved-from object can be destroyed. The accessors check neither row nor column: callers
// look at rows() first unless the statement must give a row, as count(*) or a successful INSERT
// with RETURNING does.
class PgResult {
 public:
  explicit PgResult(PGresult* r) : r_(r) {}
  ~PgResult() { PQclear(r_); }
  PgResult(PgResult&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
  PgResult(const PgResult&) = delete;
  PgResult& operator=(const PgResult&) = delete;
  PgResult& operator=(PgResult&&) = delete;

  int rows() const { return PQntuples(r_); }
  // libpq gives an SQL NULL as an empty string, so NULL and '' read the same here. A query that
  // has to tell them apart must do so in SQL, as rotate() does with IS NOT NULL.
  std::string text(int row, int col) const { return PQgetvalue(r_, row, col); }
  // Results arrive as text, so "42" is parsed into 42. A NULL arrives as "" and leaves n at 0.
  int64_t integer(int row, int col) const {
    const char* v = PQgetvalue(r_, row, col);
    int64_t n = 0;
    std::from_chars(v, v + std::char_traits<char>::length(v), n);
    return n;
  }
  // PostgreSQL writes a boolean as "t" or "f" in text form.
  bool boolean(int row, int col) const { return PQgetvalue(r_, row, col)[0] == 't'; }
  PGresult* get() const { return r_; }

 private:
  PGresult* r_;
};

// A parameter in text form, as libpq sends it.
struct Param {
  // The constructors are implicit on purpose of use: a braced list such as {userId, hash, now}
  // becomes a list of Param, with numbers turned into decimal text. Param cannot express NULL,
  // which is why updateProfile() builds its own array.
  Param(const std::string& s) : text(s) {}
  Param(const char* s) : text(s) {}
  Param(int64_t v) : text(std::to_string(v)) {}
  std::string text;
};

// The row must come from a statement that selects or returns kAccountColumns, since the indexes 0
// to 9 follow that list.
Account readAccount(const PgResult& r, int row) {
  Account a;
  a.user.id = r.integer(row, 0);
  a.user.username = r.text(row, 1);
  a.user.email = r.text(row, 2);
  a.user.phone = r.text(row, 3);
  a.user.avatar = r.text(row, 4);
  a.user.totalCleanups = r.integer(row, 5);
  a.user.totalSpaceFreed = r.integer(row, 6);
  a.user.registeredAt = r.integer(row, 7);
  a.user.lastLoginAt = r.integer(row, 8);
  a.passwordHash = r.text(row, 9);
  return a;
}

void ignoreNotice(void*, const char*) {}  // "relation already exists, skipping" and the like

class Pool;

// One borrowed connection; goes back to the pool when destroyed, or is closed when broken.
class Conn {
 public:
  Conn(Pool* pool, PGconn* c) : pool_(pool), c_(c) {}
  ~Conn();
  // The source gives up its connection, so just one of the two objects returns it to the pool.
  Conn(Conn&& o) noexcept : pool_(o.pool_), c_(o.c_) { o.c_ = nullptr; }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  Conn& operator=(Conn&&) = delete;

  // Runs one statement; a failure carries the server's message. uniqueName: a unique violation
  // reads as nameTakenError().
  Result<PgResult> exec(const char* sql, std::initializer_list<Param> params = {}, bool uniqueName = false) {
    // The pointers refer to the strings inside params, which live until the call ends, so nothing
    // is copied. With no parameter types given, the server infers them from the statement; that is
    // why arithmetic on a parameter carries a ::bigint cast. PQexecParams takes a single
    // statement, not a script.
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const Param& p : params) values.push_back(p.text.c_str());
    PgResult r(PQexecParams(c_, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0));
    PGresult* raw = r.get();
    // libpq returns null when it could not even build a result, and that counts as a failure.
    const ExecStatusType status = raw ? PQresultStatus(raw) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return r;
    const char* state = raw ? PQresultErrorField(raw, PG_DIAG_SQLSTATE) : nullptr;
    // 23505 is the SQLSTATE for a unique violation. Callers set uniqueName only where the user
    // name is the unique value that can clash.
    if (uniqueName && state && std::string_view(state) == "23505") return base::fail(nameTakenError());
    return base::fail(errorText(raw, c_));
  }
  Status run(const char* sql, std::initializer_list<Param> params = {}) {
    auto r = exec(sql, params);
    if (!r) return base::fail(r.error());
    return {};
  }
  PGconn* raw() const { return c_; }

 private:
  Pool* pool_;
  PGconn* c_;
};

// Lends connections and opens them on demand up to max_. acquire() hands out a Conn, whose
// destructor calls release(). A Conn keeps a plain pointer to its pool, so the pool must outlive
// it.
class Pool {
 public:
  // A size of 0 or less becomes 1; otherwise acquire() would wait forever with nothing to wait
  // for.
  Pool(std::string conninfo, int max) : conninfo_(std::move(conninfo)), max_(max < 1 ? 1 : max) {}
  ~Pool() {
    // Only idle connections are closed here, so the lent ones must have come back before.
    for (PGconn* c : idle_) PQfinish(c);
  }

  Result<Conn> acquire() {
    std::unique_lock lock(mu_);
    // Waits without a time limit until a connection is idle or another may be opened. A thread
    // that already holds a Conn must not ask for a second one: with max_ at 1 it would wait for
    // itself. The helpers one() and insertTokens() take the caller's Conn for this reason.
    cv_.wait(lock, [&] { return !idle_.empty() || open_ < max_; });
    if (!idle_.empty()) {
      PGconn* c = idle_.back();
      idle_.pop_back();
      return Conn(this, c);
    }
    // Takes the place before unlocking, so the slow connect runs outside the lock and max_ still
    // holds. With max_ 2 and open_ 1, the first thread raises it to 2 and connects while a second
    // one waits.
    ++open_;
    lock.unlock();
    PGconn* c = PQconnectdb(conninfo_.c_str());
    if (!c || PQstatus(c) != CONNECTION_OK) {
      // The message belongs to the connection, so it is copied before PQfinish frees it.
      std::string why = c ? trimmed(PQerrorMessage(c)) : "out of memory";
      PQfinish(c);
      lock.lock();
      // Gives the reserved place back and wakes a waiter, which may now try to connect itself.
      --open_;
      cv_.notify_one();
      return base::fail("connect to PostgreSQL: " + why);
    }
    // Without this libpq prints notices to stderr, and every start on an existing database
    // produces some for the tables and indexes already there.
    PQsetNoticeProcessor(c, ignoreNotice, nullptr);
    return Conn(this, c);
  }

  void release(PGconn* c) {
    std::lock_guard lock(mu_);
    // A connection that broke, or was left inside a transaction by a failure, is not reused.
    if (PQstatus(c) == CONNECTION_OK && PQtransactionStatus(c) == PQTRANS_IDLE) {
      // open_ stays as it is, because an idle connection still counts.
      idle_.push_back(c);
    } else {
      PQfinish(c);
      --open_;
    }
    // One connection came back or one place became free, so one waiter can go on either way.
    cv_.notify_one();
  }

 private:
  const std::string conninfo_;
  const int max_;
  std::mutex mu_;  // guards idle_ and open_
  std::condition_variable cv_;
  std::vector<PGconn*> idle_;
  int open_ = 0;  // connections made and not closed, idle or lent out
};

// Defined after Pool because it needs the whole class. A moved-from Conn holds null and returns
// nothing.
Conn::~Conn() {
  if (c_) pool_->release(c_);
}

// BEGIN on construction; ROLLBACK on destruction unless committed.
class Tx {
 public:
  static Result<Tx> begin(Conn& c) {
    // Tx keeps the address of the Conn, so the Conn must neither move nor end before it. Declaring
    // the Conn first, as the methods below do, makes the ROLLBACK run before the connection goes
    // back to the pool, which would otherwise close it for its open transaction.
    if (auto r = c.run("BEGIN"); !r) return base::fail(r.error());
    return Tx(&c);
  }
  Tx(Tx&& o) noexcept : c_(o.c_) { o.c_ = nullptr; }
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  Tx& operator=(Tx&&) = delete;
  ~Tx() {
    // The result is dropped: if the rollback fails, release() sees that the connection is broken
    // or not idle and closes it.
    if (c_) PQclear(PQexec(c_->raw(), "ROLLBACK"));
  }
  Status commit() {
    Conn* c = c_;
    // Cleared first, so the destructor sends no ROLLBACK after the COMMIT, even a failed one. Call
    // commit() once, and only when every statement succeeded: PostgreSQL answers COMMIT in a
    // failed transaction by rolling back without reporting an error.
    c_ = nullptr;
    return c->run("COMMIT");
  }

 private:
  explicit Tx(Conn* c) : c_(c) {}
  Conn* c_;
};

// Each method borrows one connection for its whole length and holds no other state, so calls run
// side by side up to the pool's size. Steps that must stay together share a Tx, and returning
// early without commit() undoes them and frees their row and advisory locks.
class PostgresStore final : public Store {
 public:
  PostgresStore(std::string conninfo, int poolSize) : pool_(std::move(conninfo), poolSize) {}

  // Must succeed before the other methods are used. The advisory lock belongs to the connection
  // and not to a transaction, so lock, schema and unlock all run on the same Conn.
  Status init() {
    auto c = pool_.acquire();
    if (!c) return base::fail(c.error());
    if (auto r = c->run((std::string("SELECT pg_advisory_lock(") + kSchemaLock + ")").c_str()); !r)
      return base::fail(base::wrap("create tables", r.error()));
    // PQexec accepts several statements in one string and runs them as one implicit transaction,
    // so a failure leaves none of the new tables behind.
    PgResult made(PQexec(c->raw(), kSchema));
    const bool ok = PQresultStatus(made.get()) == PGRES_COMMAND_OK;
    // Read before the unlock below, which would replace the connection's error message.
    std::string why = ok ? "" : errorText(made.get(), c->raw());
    // Needed after a failure too: the connection returns to the pool still open and would keep the
    // lock, leaving other instances waiting.
    c->run((std::string("SELECT pg_advisory_unlock(") + kSchemaLock + ")").c_str());
    if (!ok) return base::fail("create tables: " + why);
    return {};
  }

  Status ping() override {
    auto c = pool_.acquire();
    if (!c) return base::fail(c.error());
    return c->run("SELECT 1");
  }

  Result<User> createAccount(const NewAccount& a, int64_t now) override {
    auto c = pool_.acquire();
    if (!c) return base::fail(c.error());
    // RETURNING gives back the stored row with its generated id and the defaults, without a second
    // query. The id comes from a sequence, so a unique violation here means username_key.
    auto r =
        c->exec((std::string("INSERT INTO users (username, username_key, email, phone, avatar, password_hash, "
                             "registered_at, register_device) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) RETURNING ") +
                 kAccountColumns)
                    .c_str(),
                {a.username, a.usernameKey, a.email, a.phone, a.avatar, a.passwordHash, now, a.deviceId}, true);
    if (!r) return base::fail(r.error());
    return readAccount(*r, 0).user;
  }

  Result<std::optional<Account>> accountByName(const std::string& key) override {
    auto c = pool_.acquire();
    if (!c) return base::fail(c.error());
    return one(*c, "username_key = $1", {key});
  }

  Result<std::optional<Account>> accountById(int64_t id) override {
    auto c = pool_.acquire();
    if (!c) return base::fail(c.error());
    return one(*c, "id = $1", {id});
  }

  Result<User> updateProfile(int64_t id, const ProfileChange& ch) override {
    auto c = pool_.acquire();
    if (!c) return base::fail(c.error());
    // COALESCE keeps the columns whose new value is not given (a NULL parameter).
    std::vector<std::optional<std::string>> values = {
        ch.username,       ch.username ? std::optional(ch.usernameKey) : std::nullopt, ch.email, ch.phone, ch.avatar,
        std::to_string(id)};
    // Points into values, which must stay unchanged until the statement has run. A member that was
    // not given is a null pointer, sent as NULL; an empty string is a value and empties the
    // column. With only phone set, $1, $2, $3 and $5 are NULL and those columns keep their
    // content.
    std::vector<const char*> raw;
    for (const auto& v : values) raw.push_back(v ? v->c_str() : nullptr);
    const std::string sql = std::string(
                                "UPDATE users SET username = COALESCE($1, username), username_key = COALESCE($2, "
                                "username_key), email = COALESCE($3, email), phone = COALESCE($4, phone), "
                                "avatar = COALESCE($5, avatar) WHERE id = $6::bigint RETURNING ") +
                            kAccountColumns;
    PgResult r(
        PQexecParams(c->raw(), sql.c_str(), static_cast<int>(raw.size()), nullptr, raw.data(), nullptr, nullptr, 0));
    PGresult* p = r.get();
    // Also true for a null result, whose status libpq reports as a fatal error; the state is then
    // null and errorText() uses the connection's message.
    if (PQresultStatus(p) != PGRES_TUPLES_OK) {
      const char* state = PQresultErrorField(p, PG_DIAG_SQLSTATE);
      if (state && std::string_view(state) == "23505") return base::fail(nameTakenError());
      return base::fail(errorText(p, c->raw()));
    }
    // The UPDATE succeeds without matching a row when the id is unknown.
    if (r.rows() == 0) return base::fail("no such account");
    return readAccount(r, 0).user;
  }

  Result<User> openSession(int64_t userId, const std::string& sessionId, const std::string& deviceId,
                           const IssuedTokens& t, int64_t now) override {
    auto c = pool_.acquire();
    if (!c) return base::fail(c.error());
    auto tx = Tx::begin(*c);
    if (!tx) return base::fail(tx.error());
    // A token expiring exactly at now is already dead, as in sessionByAccess(): with now 1000, an
    // expiry of 1000 is deleted and 1001 stays. Spent refresh tokens that have not expired are
    // kept so that rotate() can recognise them.
    if (auto r = c->run("DELETE FROM access_tokens WHERE user_id = $1 AND expires_at <= $2", {userId, now}); !r)
      return base::fail(r.error());
    if (auto r = c->run("DELETE FROM refresh_tokens WHERE user_id = $1 AND expires_at <= $2", {userId, now}); !r)
      return base::fail(r.error());
    if (auto r = c->run("INSERT INTO sessions (id, user_id, device_id, created_at) VALUES ($1, $2, $3, $4)",
                        {sessionId, userId, deviceId, now});
        !r)
      return base::fail(r.error());
    // Comes after the session insert because both token rows refer to that session.
    if (auto r = insertTokens(*c, sessionId, userId, t); !r) return base::fail(r.error());
    auto u =
        c->exec((std::string("UPDATE users SET last_login_at = $1 WHERE id = $2 RETURNING ") + kAccountColumns).c_str(),
                {now, userId});
    if (!u) return base::fail(u.error());
    if (u->rows() == 0) return base::fail("no such account");
    // The user is returned only once the commit succeeded, so a caller never hands out tokens that
    // were not stored.
    if (auto r = tx->commit(); !r) return base::fail(r.error());
    return readAccount(*u, 0).user;
  }

  Result<std::optional<SessionRef>> sessionByAccess(const std::string& hash, int64_t now) override {
    auto c = pool_.acquire();
    if (!c) return base::fail(c.error());
    auto r = c->exec(
        "SELECT a.user_id, a.session_id FROM access_tokens a JOIN sessions s ON s.id = a.session_id "
        "WHERE a.token_hash = $1 AND a.expires_at > $2 AND s.revoked_at = 0",
        {hash, now});
    if (!r) return base::fail(r.error());
    // An unknown, an expired and a revoked token look the same to the caller.
    if (r->rows() == 0) return std::optional<SessionRef>();
    return std::optional<SessionRef>(SessionRef{r->integer(0, 0), r->text(0, 1)});
  }

  Result<RotationResult> rotate(const std::string& hash, const IssuedTokens& next, int64_t now) override {
    auto c = pool_.acquire();
    if (!c) return base::fail(c.error());
    auto tx = Tx::begin(*c);
    if (!tx) return base::fail(tx.error());
    // The row lock makes a second request with the same token wait, then see it spent.
    auto r = c->exec(
        "SELECT r.session_id, r.user_id, r.expires_at, r.used_at IS NOT NULL, s.revoked_at "
        "FROM refresh_tokens r JOIN sessions s ON s.id = r.session_id WHERE r.token_hash = $1 FOR UPDATE OF r",
        {hash});
    if (!r) return base::fail(r.error());
    // The refusals that change nothing return without a commit; the rollback releases the row
    // lock.
    if (r->rows() == 0) return RotationResult{Rotation::Unknown, 0};
    const std::string session = r->text(0, 0);
    const int64_t userId = r->integer(0, 1);
    const int64_t expires = r->integer(0, 2);
    const bool used = r->boolean(0, 3);
    const bool revoked = r->integer(0, 4) != 0;
    // The order of the checks decides the answer. Say a token with expiry 1000 was spent at 900
    // and comes back at 1100: used is tested before expiry, so the answer is Reused and the
    // session ends, not Expired. If it comes back once more, the session is already revoked and
    // the answer is Revoked.
    if (revoked) return RotationResult{Rotation::Revoked, userId};
    if (used) {
      if (auto x = c->run("UPDATE sessions SET revoked_at = $1 WHERE id = $2 AND revoked_at = 0", {now, session}); !x)
        return base::fail(x.error());
      if (auto x = c->run("DELETE FROM access_tokens WHERE session_id = $1", {session}); !x)
        return base::fail(x.error());
      // This refusal has to be committed: a rollback would bring the session back to life.
      if (auto x = tx->commit(); !x) return base::fail(x.error());
      return RotationResult{Rotation::Reused, userId};
    }
    if (expires <= now) return RotationResult{Rotation::Expired, userId};
    // Marked, not deleted, so that a later use of the same token is seen as reuse and not as
    // Unknown.
    if (auto x = c->run("UPDATE refresh_tokens SET used_at = $1 WHERE token_hash = $2", {now, hash}); !x)
      return base::fail(x.error());
    // One live access token per session: the previous one ends with the rotation.
    if (auto x = c->run("DELETE FROM access_tokens WHERE session_id = $1", {session}); !x) return base::fail(x.error());
    if (auto x = insertTokens(*c, session, userId, next); !x) return base::fail(x.error());
    if (auto x = tx->commit(); !x) return base::fail(x.error());
    return RotationResult{Rotation::Rotated, userId};
  }

  Status changePassword(int64_t userId, const std::string& passwordHash, const std::string& keepSessionId,
                        int64_t now) override {
    auto c = pool_.acquire();
    if (!c) return base::fail(c.error());
    auto tx = Tx::begin(*c);
    if (!tx) return base::fail(tx.error());
    if (auto r = c->run("UPDATE users SET password_hash = $1 WHERE id = $2", {passwordHash, userId}); !r) return r;
    // Sessions that ended earlier keep their first revocation time. The refresh tokens of the
    // ended sessions stay in place, and rotate() answers Revoked for them.
    if (auto r = c->run("UPDATE sessions SET revoked_at = $1 WHERE user_id = $2 AND id <> $3 AND revoked_at = 0",
                        {now, userId, keepSessionId});
        !r)
      return r;
    if (auto r = c->run("DELETE FROM access_tokens WHERE user_id = $1 AND session_id <> $2", {userId, keepSessionId});
        !r)
      return r;
    return tx->commit();
  }

  Result<User> addStats(int64_t userId, int64_t count, int64_t bytes, int64_t now) override {
    auto c = pool_.acquire();
    if (!c) return base::fail(c.error());
    auto tx = Tx::begin(*c);
    if (!tx) return base::fail(tx.error());
    // The single report and the running totals change in one transaction, so an unknown user or a
    // failed update leaves neither.
    if (auto r =
            c->run("INSERT INTO cleanup_stats (user_id, files_count, bytes_freed, received_at) VALUES ($1, $2, $3, $4)",
                   {userId, count, bytes, now});
        !r)
      return base::fail(r.error());
    // Totals stop at the largest 64-bit value instead of overflowing.
    auto u = c->exec((std::string("UPDATE users SET "
                                  "total_cleanups = CASE WHEN total_cleanups > 9223372036854775807 - $1::bigint "
                                  "THEN 9223372036854775807 ELSE total_cleanups + $1::bigint END, "
                                  "total_space_freed = CASE WHEN total_space_freed > 9223372036854775807 - $2::bigint "
                                  "THEN 9223372036854775807 ELSE total_space_freed + $2::bigint END "
                                  "WHERE id = $3 RETURNING ") +
                      kAccountColumns)
                         .c_str(),
                     {count, bytes, userId});
    if (!u) return base::fail(u.error());
    if (u->rows() == 0) return base::fail("no such account");
    if (auto r = tx->commit(); !r) return base::fail(r.error());
    return readAccount(*u, 0).user;
  }

  Result<std::optional<int64_t>> addFeedback(int64_t userId, const FeedbackEntry& e, int64_t now,
                                             const FeedbackQuota& quota) override {
    auto c = pool_.acquire();
    if (!c) return base::fail(c.error());
    auto tx = Tx::begin(*c);
    if (!tx) return base::fail(tx.error());
    // The account's row lock makes the count and the insert one step across instances.
    auto u = c->exec("SELECT id FROM users WHERE id = $1 FOR UPDATE", {userId});
    if (!u) return base::fail(u.error());
    if (u->rows() == 0) return base::fail("no such account");
    // octet_length counts bytes, like size() below, so stored and new entries are measured alike.
    // sum() over no rows is NULL, which coalesce turns into 0.
    auto used = c->exec(
        "SELECT count(*), coalesce(sum(octet_length(content) + octet_length(category) + octet_length(contact)), 0) "
        "FROM feedback WHERE user_id = $1 AND received_at > $2",
        {userId, quota.since});
    if (!used) return base::fail(used.error());
    const auto size = static_cast<int64_t>(e.content.size() + e.category.size() + e.contact.size());
    // Reaching a limit is allowed, passing it is not. With maxCount 5, the entry after 4 stored
    // ones gives 5 > 5 and is kept, while the next gives 6 > 5 and is refused. The same holds for
    // bytes: 900 used plus 100 fits a limit of 1000.
    if (used->integer(0, 0) + 1 > quota.maxCount || used->integer(0, 1) + size > quota.maxBytes)
      return std::optional<int64_t>();
    auto r = c->exec(
        "INSERT INTO feedback (user_id, content, category, contact, received_at) VALUES ($1, $2, $3, $4, $5) "
        "RETURNING id",
        {userId, e.content, e.category, e.contact, now});
    if (!r) return base::fail(r.error());
    if (auto x = tx->commit(); !x) return base::fail(x.error());
    return std::optional<int64_t>(r->integer(0, 0));
  }

  Result<int64_t> beginAttempt(const std::vector<std::string>& keys, int64_t since, int64_t now,
                               const AttemptPolicy& policy) override {
    auto c = pool_.acquire();
    if (!c) return base::fail(c.error());
    auto tx = Tx::begin(*c);
    if (!tx) return base::fail(tx.error());
    // A lock per key, held to the end of the transaction, makes the count, the decision and the
    // record one step for every instance; taken in one order, so two attempts cannot deadlock.
    std::vector<std::string> ordered(keys);
    // Only this copy is sorted and stripped of duplicates; keys keeps its order for the counts
    // handed to policy.
    std::sort(ordered.begin(), ordered.end());
    ordered.erase(std::unique(ordered.begin(), ordered.end()), ordered.end());
    for (const std::string& key : ordered)
      if (auto r = c->run(
              (std::string("SELECT pg_advisory_xact_lock(hashtextextended($1, ") + kAttemptLockSeed + "))").c_str(),
              {key});
          !r)
        return base::fail(r.error());
    // Counted after all locks are held. Each statement sees what was committed before it began
    // under read committed, PostgreSQL's default, so the attempts of the previous lock holder are
    // included.
    std::vector<AttemptCount> counts;
    for (const std::string& key : keys) {
      // With since 1000 and attempts at 1000, 1100 and 1200, this gives count 2, oldest 1100 and
      // newest 1200. A key without attempts gives 0, 0, 0.
      auto r = c->exec(
          "SELECT count(*), coalesce(min(at), 0), coalesce(max(at), 0) FROM login_failures WHERE key = $1 AND at > $2",
          {key, since});
      if (!r) return base::fail(r.error());
      counts.push_back(AttemptCount{r->integer(0, 0), r->integer(0, 1), r->integer(0, 2)});
    }
    // policy runs while the locks and the connection are held, so it should be quick. A refusal
    // returns here, and the rollback releases the locks with nothing written.
    if (const int64_t wait = policy(counts); wait > 0) return wait;
    for (const std::string& key : keys) {
      if (auto r = c->run("DELETE FROM login_failures WHERE key = $1 AND at <= $2", {key, since}); !r)
        return base::fail(r.error());
      if (auto r = c->run("INSERT INTO login_failures (key, at) VALUES ($1, $2)", {key, now}); !r)
        return base::fail(r.error());
    }
    if (auto r = tx->commit(); !r) return base::fail(r.error());
    return int64_t{0};
  }

  Status forgetAttempt(const std::vector<std::string>& keys, int64_t at) override {
    auto c = pool_.acquire();
    if (!c) return base::fail(c.error());
    auto tx = Tx::begin(*c);
    if (!tx) return base::fail(tx.error());
    // Two attempts in the same second are identical rows, and DELETE has no LIMIT in PostgreSQL,
    // so the subquery picks one by its physical address (ctid). Other attempts of that second stay
    // counted; when none matches, nothing is deleted and the call still succeeds.
    for (const std::string& key : keys)
      if (auto r = c->run("DELETE FROM login_failures WHERE ctid IN "
                          "(SELECT ctid FROM login_failures WHERE key = $1 AND at = $2 LIMIT 1)",
                          {key, at});
          !r)
        return r;
    return tx->commit();
  }

  Status clearFailures(const std::string& key) override {
    auto c = pool_.acquire();
    if (!c) return base::fail(c.error());
    return c->run("DELETE FROM login_failures WHERE key = $1", {key});
  }

 private:
  // where is pasted into the statement and must be fixed text; values go through params. Both
  // callers test a unique column, so at most one row comes back.
  Result<std::optional<Account>> one(Conn& c, const char* where, std::initializer_list<Param> params) {
    auto r = c.exec((std::string("SELECT ") + kAccountColumns + " FROM users WHERE " + where).c_str(), params);
    if (!r) return base::fail(r.error());
    if (r->rows() == 0) return std::optional<Account>();
    return std::optional<Account>(readAccount(*r, 0));
  }

  // Runs inside the caller's transaction, so a failure of the second insert also undoes the first.
  // used_at is left NULL, which marks the refresh token as unspent.
  Status insertTokens(Conn& c, const std::string& session, int64_t userId, const IssuedTokens& t) {
    if (auto r =
            c.run("INSERT INTO access_tokens (token_hash, session_id, user_id, expires_at) VALUES ($1, $2, $3, $4)",
                  {t.accessHash, session, userId, t.accessExpires});
        !r)
      return r;
    return c.run("INSERT INTO refresh_tokens (token_hash, session_id, user_id, expires_at) VALUES ($1, $2, $3, $4)",
                 {t.refreshHash, session, userId, t.refreshExpires});
  }

  Pool pool_;
};

}  // namespace

Result<std::unique_ptr<Store>> openPostgresStore(const std::string& conninfo, int poolSize) {
  // The pool connects only when asked, so init() is also what finds a wrong connection string or
  // an unreachable server at start. Its connection then waits idle for the first call.
  auto store = std::make_unique<PostgresStore>(conninfo, poolSize);
  if (auto r = store->init(); !r) return base::fail(r.error());
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace kelvaro::server
