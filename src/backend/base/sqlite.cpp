/*
 * Owns SQLite handles and turns result codes into Status and Result values. A Connection prepares
 * Statements, each of which owns its compiled statement and borrows the database pointer to read
 * error texts. Bind failures are held back until step(), so binds can be chained. A Transaction
 * keeps the address of its Connection, which must therefore stay in place until the transaction
 * ends.
 */
#include "backend/base/sqlite.h"

#include <sqlite3.h>

namespace kelvaro::base::sql {

Connection::~Connection() { close(); }

Connection& Connection::operator=(Connection&& o) noexcept {
  // Without this test a self-move would close the handle it is about to keep.
  if (this != &o) {
    close();
    db_ = o.db_;
    o.db_ = nullptr;
  }
  return *this;
}

Result<Connection> Connection::open(const std::string& path, const char* vfs) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, vfs);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails. Its message must be copied
    // before the close frees it; with no handle, the text comes from the code alone.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return fail(msg);
  }
  sqlite3_extended_result_codes(db, 1);
  // A locked database is retried for up to 5000 ms before a call fails as busy.
  sqlite3_busy_timeout(db, 5000);
  return Connection(db);
}

void Connection::close() {
  if (db_) {
    // The v2 close defers the real close until the last statement is finalized, so a Statement may
    // be destroyed after its Connection.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

std::string Connection::errorText() const { return db_ ? sqlite3_errmsg(db_) : "database is closed"; }

Status Connection::exec(std::string_view sql) {
  if (!db_) return fail("sql: database is closed");
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
  std::string s(sql);
  char* err = nullptr;
  if (sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : errorText();
    sqlite3_free(err);
    return fail(msg);
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (!db_) return fail("sql: database is closed");
  sqlite3_stmt* st = nullptr;
  // The null tail pointer means only the first statement in the text is compiled. Blank or
  // comment-only SQL succeeds with a null statement, which step() then reports as not prepared.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK)
    return fail(errorText());
  return Statement(st, db_);
}

int64_t Connection::lastInsertRowId() const { return sqlite3_last_insert_rowid(db_); }
int Connection::changes() const { return sqlite3_changes(db_); }

Statement::~Statement() { sqlite3_finalize(st_); }

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    sqlite3_finalize(st_);
    st_ = o.st_;
    db_ = o.db_;
    bindError_ = o.bindError_;
    o.st_ = nullptr;
  }
  return *this;
}

// Keeps the first failure, so a later bind that succeeds cannot hide it.
#define KELVARO_BIND(call)                                 \
  do {                                                     \
    int rc_ = (call);                                      \
    if (rc_ != SQLITE_OK && !bindError_) bindError_ = rc_; \
  } while (0)

Statement& Statement::bind(int i, int64_t v) {
  KELVARO_BIND(sqlite3_bind_int64(st_, i, v));
  return *this;
}
Statement& Statement::bind(int i, double v) {
  KELVARO_BIND(sqlite3_bind_double(st_, i, v));
  return *this;
}
Statement& Statement::bind(int i, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
  // away before step().
  KELVARO_BIND(sqlite3_bind_text64(st_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}
Statement& Statement::bindNull(int i) {
  KELVARO_BIND(sqlite3_bind_null(st_, i));
  return *this;
}
Statement& Statement::bindBlob(int i, const void* d, size_t n) {
  KELVARO_BIND(sqlite3_bind_blob64(st_, i, d, n, SQLITE_TRANSIENT));
  return *this;
}
#undef KELVARO_BIND

Result<bool> Statement::step() {
  if (!st_) return fail("sql: statement is not prepared");
  if (bindError_) return fail(sqlite3_errstr(bindError_));
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqlite3_errmsg(db_));
}

Status Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

Status Statement::reset() {
  // The code returned here repeats the failure of the last step, already reported by step(), so it
  // is ignored. The reset must precede new binds, which SQLite refuses on a statement still in
  // progress.
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
  bindError_ = 0;
  return {};
}

int64_t Statement::columnInt(int i) const { return sqlite3_column_int64(st_, i); }
double Statement::columnDouble(int i) const { return sqlite3_column_double(st_, i); }
std::string Statement::columnText(int i) const {
  // Fetch the text before its byte count, so that the count is for the UTF-8 form. Using the count
  // keeps embedded NULs; SQL NULL becomes an empty string, which only columnIsNull tells apart.
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, i))) : std::string();
}
std::vector<uint8_t> Statement::columnBlob(int i) const {
  auto p = static_cast<const uint8_t*>(sqlite3_column_blob(st_, i));
  int n = sqlite3_column_bytes(st_, i);
  return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
}
bool Statement::columnIsNull(int i) const { return sqlite3_column_type(st_, i) == SQLITE_NULL; }
int Statement::columnCount() const { return sqlite3_column_count(st_); }

Result<Transaction> Transaction::begin(Connection& c) {
  // IMMEDIATE asks for the write lock now, so a competing writer shows up here and not at the
  // first write.
  if (auto s = c.exec("BEGIN IMMEDIATE"); !s) return std::unexpected(s.error());
  return Transaction(&c);
}

Transaction::~Transaction() {
  // The pointer is null after a commit or a move, so a finished or moved-from object does not roll
  // back.
  if (c_) (void)c_->exec("ROLLBACK");
}

Status Transaction::commit() {
  if (!c_) return fail("sql: transaction already finished");
  if (auto s = c_->exec("COMMIT"); !s) return s;  // still open: the destructor rolls back
  c_ = nullptr;
  return {};
}

}  // namespace kelvaro::base::sql
