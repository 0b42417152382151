// A thin RAII layer over SQLite: a connection, prepared statements with bound parameters, and a
// transaction that rolls back unless committed. Errors keep SQLite's own texts. A connection is
// opened in SQLite's serialized mode, so one connection may be shared between threads; a
// Statement belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kelvaro::base::sql {

class Statement;

class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(Connection&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens read-write, creating the file when absent. Path is UTF-8; vfs names a registered SQLite
  // file system, null for the default.
  static Result<Connection> open(const std::string& path, const char* vfs = nullptr);

  bool isOpen() const { return db_ != nullptr; }
  void close();

  // Runs one or more statements without parameters (schema, pragmas).
  Status exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  int64_t lastInsertRowId() const;
  int changes() const;
  std::string errorText() const;
  sqlite3* raw() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& o) noexcept : st_(o.st_), db_(o.db_) { o.st_ = nullptr; }
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are 1-based, as in SQLite.
  Statement& bind(int i, int64_t v);
  Statement& bind(int i, int v) { return bind(i, static_cast<int64_t>(v)); }
  Statement& bind(int i, double v);
  Statement& bind(int i, std::string_view v);
  Statement& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  Statement& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Statement& bindNull(int i);
  Statement& bindBlob(int i, const void* data, size_t n);
  // Binds all in order: stmt.bindAll(a, b, c) binds ?1, ?2, ?3.
  template <typename... A>
  Statement& bindAll(const A&... a) {
    int i = 0;
    (bind(++i, a), ...);
    return *this;
  }

  // true: a row is ready; false: done. A bind error surfaces here.
  Result<bool> step();
  // Steps to completion, discarding rows.
  Status run();
  Status reset();  // reset and clear bindings, for reuse

  int64_t columnInt(int i) const;
  double columnDouble(int i) const;
  std::string columnText(int i) const;
  std::vector<uint8_t> columnBlob(int i) const;
  bool columnIsNull(int i) const;
  int columnCount() const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* st, sqlite3* db) : st_(st), db_(db) {}
  sqlite3_stmt* st_ = nullptr;
  sqlite3* db_ = nullptr;
  int bindError_ = 0;  // first failed bind's SQLite code, reported by step()
};

// BEGIN IMMEDIATE on construction; ROLLBACK on destruction unless commit() succeeded.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& c);
  Transaction(Transaction&& o) noexcept : c_(o.c_) { o.c_ = nullptr; }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Status commit();

 private:
  explicit Transaction(Connection* c) : c_(c) {}
  Connection* c_;
};

}  // namespace kelvaro::base::sql
