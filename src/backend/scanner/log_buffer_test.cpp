#include "backend/scanner/log_buffer.h"

#include <gtest/gtest.h>

#include <string>

#include "backend/base/sqlite.h"
#include "backend/base/strings.h"
#include "backend/scanner/cache.h"
#include "testutil/testutil.h"

namespace kelvaro::scanner::log_buffer {
namespace {

namespace sql = base::sql;

class LogBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ScanCache installs;  // SQLite's memory layer goes in before SQLite's first use
    ASSERT_NE(vfsName(), nullptr);
    path = dir.path() + "/log.db";
    auto c = sql::Connection::open(path, vfsName());
    ASSERT_TRUE(c) << c.error().text();
    db = std::move(*c);
    ASSERT_TRUE(
        db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF; PRAGMA wal_autocheckpoint=0;"
                "CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT NOT NULL)"));
  }

  // What a connection through the system's own file system sees: it reads the log from disk.
  static int64_t query(const std::string& path, const std::string& q) {
    auto c = sql::Connection::open(path);
    EXPECT_TRUE(c);
    auto st = c->prepare(q);
    EXPECT_TRUE(st) << (st ? "" : st.error().text());
    if (!st) return -1;
    auto row = st->step();
    return row && *row ? st->columnInt(0) : -1;
  }
  static std::string integrity(const std::string& path) {
    auto c = sql::Connection::open(path);
    auto st = c->prepare("PRAGMA integrity_check");
    auto row = st->step();
    return row && *row ? st->columnText(0) : "no answer";
  }

  // Inserts rows [from, to) in one transaction, each with a value of `width` bytes.
  void insert(int from, int to, int width = 200) {
    ASSERT_TRUE(db.exec("BEGIN"));
    auto st = db.prepare("INSERT INTO t(k, v) VALUES (?, ?)");
    ASSERT_TRUE(st);
    for (int k = from; k < to; ++k) {
      st->bindAll(static_cast<int64_t>(k), std::string(static_cast<size_t>(width), static_cast<char>('a' + k % 26)));
      ASSERT_TRUE(st->run());
      ASSERT_TRUE(st->reset());
    }
    auto committed = db.exec("COMMIT");
    ASSERT_TRUE(committed) << committed.error().text();
  }

  testutil::TempDir dir;
  std::string path;
  sql::Connection db;
};

TEST_F(LogBufferTest, EveryCommitIsInTheLogOnDiskInFewWrites) {
  const Stats before = stats();
  // Transactions of a few frames, of many, and of more than the buffer holds.
  struct Case {
    int rows;
    int width;
  } cases[] = {{1, 10}, {50, 200}, {3000, 300}, {10, 5000}, {1, 10}};
  int total = 0;
  for (const auto& c : cases) {
    insert(total, total + c.rows, c.width);
    total += c.rows;
    EXPECT_EQ(query(path, "SELECT COUNT(*) FROM t"), total) << "after a commit of " << c.rows << " rows";
    EXPECT_EQ(query(path, base::strf("SELECT length(v) FROM t WHERE k = %d", total - 1)), c.width);
  }
  EXPECT_EQ(integrity(path), "ok");
  const Stats after = stats();
  const uint64_t writes = after.writes - before.writes;
  const uint64_t systemWrites = after.systemWrites - before.systemWrites;
  EXPECT_GT(writes, 400u);  // two per frame
  EXPECT_LT(systemWrites * 20, writes) << systemWrites << " system writes for " << writes;
}

TEST_F(LogBufferTest, FramesWrittenAgainAndARestartedLogStayWhole) {
  insert(0, 2000);
  // A cache of a few pages spills inside the transaction: SQLite writes frames of this
  // transaction a second time where they lie, inside the gathered writes or behind them.
  ASSERT_TRUE(
      db.exec("PRAGMA cache_size=5; BEGIN; UPDATE t SET v = v || 'x'; UPDATE t SET v = v || 'y';"
              "UPDATE t SET v = '#' || v WHERE k % 3 = 0; COMMIT"));
  EXPECT_EQ(query(path, "SELECT COUNT(*) FROM t WHERE v LIKE '%xy'"), 2000);
  EXPECT_EQ(query(path, "SELECT COUNT(*) FROM t WHERE v LIKE '#%'"), 667);
  EXPECT_EQ(integrity(path), "ok");
  // Inside a transaction, pages spilled a moment ago are read back from the log.
  ASSERT_TRUE(db.exec("BEGIN; UPDATE t SET v = v || 'w' WHERE k < 150"));
  {
    auto st = db.prepare("SELECT SUM(length(v)) FROM t WHERE k < 150");
    ASSERT_TRUE(st && st->step());
    EXPECT_EQ(st->columnInt(0), 150 * 203 + 50);
  }
  ASSERT_TRUE(db.exec("COMMIT"));
  // The log starts again from its beginning after a full checkpoint.
  ASSERT_TRUE(db.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  insert(2000, 2500);
  EXPECT_EQ(query(path, "SELECT COUNT(*) FROM t"), 2500);
  EXPECT_EQ(integrity(path), "ok");
  // The writing connection reads its own log back, closes, and the file stays whole.
  auto st = db.prepare("SELECT SUM(length(v)) FROM t");
  ASSERT_TRUE(st && st->step());
  EXPECT_EQ(st->columnInt(0), 2000 * 202 + 667 + 150 + 500 * 200);
  st = sql::Statement();
  db.close();
  EXPECT_EQ(query(path, "SELECT COUNT(*) FROM t"), 2500);
  EXPECT_EQ(integrity(path), "ok");
}

}  // namespace
}  // namespace kelvaro::scanner::log_buffer
