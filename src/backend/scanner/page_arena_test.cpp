#include "backend/scanner/page_arena.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "backend/scanner/cache.h"
#include "testutil/testutil.h"

namespace kelvaro::scanner::page_arena {
namespace {

// Every test of this suite that touches SQLite builds a ScanCache first, which installs the
// arena before SQLite's first use in the process.
class PageArenaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ScanCache installs;
    ASSERT_TRUE(stats().installed);
  }
};

TEST_F(PageArenaTest, SqliteAllocationsTakeSlotsOnlyInsideAScope) {
  const std::size_t slot = stats().slotBytes;
  ASSERT_GT(slot, 4096u);
  struct Case {
    int bytes;
    bool scoped;
    bool fromRegion;
  } cases[] = {{4097, true, true}, {static_cast<int>(slot), true, true},      {4096, true, false},
               {100, true, false}, {static_cast<int>(slot) + 1, true, false}, {4097, false, false}};
  for (const auto& c : cases) {
    const std::size_t before = stats().liveSlots;
    void* p = nullptr;
    {
      std::optional<Scope> scope;
      if (c.scoped) scope.emplace();
      p = sqlite3_malloc(c.bytes);
    }
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(owns(p), c.fromRegion) << c.bytes << (c.scoped ? " in a scope" : "");
    EXPECT_EQ(stats().liveSlots, before + (c.fromRegion ? 1 : 0)) << c.bytes;
    EXPECT_GE(sqlite3_msize(p), static_cast<sqlite3_uint64>(c.bytes));
    std::memset(p, 0x5A, static_cast<std::size_t>(c.bytes));
    sqlite3_free(p);  // freed outside any scope: the block finds its way back all the same
    EXPECT_EQ(stats().liveSlots, before) << c.bytes;
  }
}

TEST_F(PageArenaTest, GrowingASlotMovesItsContentOut) {
  Scope scope;
  const int slot = static_cast<int>(stats().slotBytes);
  const std::size_t before = stats().liveSlots;
  auto* p = static_cast<unsigned char*>(sqlite3_malloc(4097));
  ASSERT_TRUE(owns(p));
  for (int i = 0; i < 4097; ++i) p[i] = static_cast<unsigned char>(i * 7);
  // Within the slot nothing moves; past it the content goes to a larger block.
  EXPECT_EQ(sqlite3_realloc(p, slot), p);
  auto* q = static_cast<unsigned char*>(sqlite3_realloc(p, 20000));
  ASSERT_NE(q, nullptr);
  EXPECT_FALSE(owns(q));
  bool same = true;
  for (int i = 0; i < 4097; ++i) same = same && q[i] == static_cast<unsigned char>(i * 7);
  EXPECT_TRUE(same);
  EXPECT_EQ(stats().liveSlots, before);
  sqlite3_free(q);
}

TEST_F(PageArenaTest, ScanCachePagesComeFromTheRegionAndGoBackWhenItCloses) {
  testutil::TempDir dir;
  ScanCache cache(dir.path());
  ASSERT_TRUE(cache.Init());
  const std::size_t releases = stats().releases;
  std::vector<ScannedFile> batch;
  for (int i = 0; i < 60000; ++i) {
    batch.push_back(ScannedFile{"f" + std::to_string(i),
                                "/a/long/enough/folder/" + std::string(180, 'x') + std::to_string(i), i, "other",
                                "2026-01-01T00:00:00Z"});
    if (batch.size() == 256) {
      ASSERT_TRUE(cache.InsertBatch(batch));
      batch.clear();
    }
  }
  ASSERT_TRUE(cache.InsertBatch(batch));
  // About 15 MB of rows: thousands of cached pages, all in the region.
  const std::size_t rowsCached = stats().liveSlots;
  EXPECT_GT(rowsCached, 2000u);
  cache.CreateIndexes();
  EXPECT_GE(stats().liveSlots, rowsCached);  // the builds read the rows from the cache, and kept them
  auto page = cache.GetPage(0, 3, "");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Total, 60000);
  ASSERT_EQ(page->Files->size(), 3u);
  EXPECT_EQ((*page->Files)[0].Size, 59999);
  EXPECT_EQ((*page->Files)[0].Name, "f59999");
  // The next scan closes this connection: every slot comes back and the memory goes with them.
  ASSERT_TRUE(cache.Init());
  EXPECT_EQ(stats().releases, releases + 1);
  EXPECT_LT(stats().usedSlots, 100u);
  EXPECT_EQ(cache.GetPage(0, 3, "")->Total, 0);
}

TEST_F(PageArenaTest, ASmallerCacheSizeKeepsThePagesOnlyInsideKeepPages) {
  testutil::TempDir dir;
  Scope scope;  // the connection's pages come from slots, so they can be counted
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path() + "/k.db").c_str(), &db), SQLITE_OK);
  auto exec = [&](const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); };
  ASSERT_EQ(exec("PRAGMA cache_size=16000; CREATE TABLE t(v TEXT);"), SQLITE_OK);
  ASSERT_EQ(exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
                 "INSERT INTO t SELECT printf('%0300d', i) FROM n"),
            SQLITE_OK);
  const std::size_t cached = stats().liveSlots;
  ASSERT_GT(cached, 1000u);
  {
    KeepPages keep;
    ASSERT_EQ(exec("PRAGMA cache_size=-1024"), SQLITE_OK);
    EXPECT_GE(stats().liveSlots, cached);
  }
  int count = 0;
  ASSERT_EQ(
      sqlite3_exec(
          db, "SELECT COUNT(*) FROM t",
          [](void* c, int, char** v, char**) { return *static_cast<int*>(c) = std::atoi(v[0]), 0; }, &count, nullptr),
      SQLITE_OK);
  EXPECT_EQ(count, 20000);
  ASSERT_EQ(exec("PRAGMA cache_size=-1024"), SQLITE_OK);  // outside: the cache gives its pages up
  EXPECT_LT(stats().liveSlots, cached / 2);
  sqlite3_close(db);
}

}  // namespace
}  // namespace kelvaro::scanner::page_arena
