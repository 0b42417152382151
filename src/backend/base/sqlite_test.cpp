/*
 * Runs the wrapper against database files, each test in its own temporary directory. The directory
 * is declared before the connection and statements, so it is destroyed after they have released
 * the file.
 */
#include "backend/base/sqlite.h"

#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace kelvaro::base::sql {
namespace {

TEST(Sqlite, BindsStepsAndKeepsSqliteErrorTexts) {
  testutil::TempDir dir;
  auto c = Connection::open(dir / "t.db");
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE(c->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, size INTEGER)"));
  auto ins = c->prepare("INSERT INTO t (name, size) VALUES (?, ?)");
  ASSERT_TRUE(ins);
  // Spliced into the SQL, this quote would end the literal; bound as a parameter it is stored as
  // plain data and must read back unchanged.
  const char* tricky = "x'); DROP TABLE t; --";
  ASSERT_TRUE(ins->bindAll(tricky, 5).run());
  EXPECT_EQ(c->lastInsertRowId(), 1);
  // The statement has run, so it must be reset before it can take new values.
  ASSERT_TRUE(ins->reset());
  auto dup = ins->bindAll(tricky, 6).run();
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "UNIQUE constraint failed: t.name");

  auto q = c->prepare("SELECT name, size FROM t WHERE size > ?");
  ASSERT_TRUE(q);
  q->bind(1, int64_t{1});
  auto row = q->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(q->columnText(0), tricky);
  EXPECT_EQ(q->columnInt(1), 5);
  EXPECT_FALSE(*q->step());

  auto badSql = c->prepare("SELEC 1");
  ASSERT_FALSE(badSql);
  EXPECT_EQ(badSql.error().text(), "near \"SELEC\": syntax error");
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
  testutil::TempDir dir;
  auto c = Connection::open(dir / "t.db");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->exec("CREATE TABLE t (v INTEGER)"));
  // Each call prepares a new statement and finalizes it on return, so it sees the current rows and
  // leaves no read open.
  auto count = [&] {
    auto q = c->prepare("SELECT count(*) FROM t");
    (void)q->step();
    return q->columnInt(0);
  };
  {
    auto tx = Transaction::begin(*c);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c->exec("INSERT INTO t VALUES (1)"));
  }  // abandoned
  EXPECT_EQ(count(), 0);
  {
    auto tx = Transaction::begin(*c);
    ASSERT_TRUE(c->exec("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(count(), 1);
}

TEST(Sqlite, OpenFailsWithReadableText) {
  testutil::TempDir dir;
  // Opening may create the file but not its missing parent directory.
  auto c = Connection::open(dir / "missing/x.db");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "unable to open database file");
}

}  // namespace
}  // namespace kelvaro::base::sql
