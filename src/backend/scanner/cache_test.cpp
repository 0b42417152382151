/*
 * Exercises ScanCache and RowBatch through their public calls against real SQLite files in
 * temporary folders. A test usually calls Init, stores rows, then compares what pages, summaries
 * and lookups return with values worked out by hand or by a second connection that queries the
 * same file directly. That second view matters because the cache keeps counters beside its rows,
 * and the two could drift apart unnoticed. Failures are provoked with a trigger that refuses one
 * file name, or with a folder standing where the database file belongs. The last tests cover reads
 * during concurrent writes and the JSON form of the records.
 */
#include "backend/scanner/cache.h"

#include <gtest/gtest.h>

#include <set>
#include <span>

#include <algorithm>
#include <thread>

#include "backend/base/path.h"
#include "backend/base/strings.h"
#include "backend/platform/fs.h"
#include "testutil/testutil.h"

namespace kelvaro::scanner {
namespace {

using testutil::TempDir;

// The name is taken before path is moved into the record; after the move there would be nothing
// reliable to derive it from. The fixed time lets two records built from the same arguments
// compare equal.
ScannedFile file(std::string path, int64_t size, std::string cat = "temp") {
  std::string name = base::path::baseName(path);
  return ScannedFile{name, std::move(path), size, std::move(cat), "2026-12-14T22:51:22+08:00"};
}

// Keeps the order of the files, so a comparison with a literal list checks a page's sorting as
// well as its content.
std::vector<int64_t> sizes(const std::vector<ScannedFile>& files) {
  std::vector<int64_t> out;
  for (const auto& f : files) out.push_back(f.Size);
  return out;
}

// A second connection to the same file, to look at what the cache wrote.
std::vector<std::string> column(const std::string& db, const std::string& query) {
  // Being a separate connection, it sees committed data only, not what the cache holds in memory
  // or in an open transaction.
  auto c = base::sql::Connection::open(db);
  EXPECT_TRUE(c);
  std::vector<std::string> out;
  auto st = c->prepare(query);
  EXPECT_TRUE(st) << (st ? "" : st.error().text());
  while (st) {
    auto r = st->step();
    // A failed step and the end of the rows both stop the loop, so an error partway shows up as a
    // list shorter than the expected one.
    if (!r || !*r) break;
    out.push_back(st->columnText(0));
  }
  return out;
}

// Members are destroyed in reverse order, so dir has to be declared before cache: the database is
// then closed before the folder's owner goes away.
class CacheTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScanCache cache{dir.path()};
};

// Before the first Init the cache answers as if there were nothing to do: writes report success
// and drop their rows, and reads come back empty. The page alone tells this state apart, with
// Files unset rather than an empty list.
TEST_F(CacheTest, BeforeInitReadsAreEmptyAndWritesStoreNothing) {
  auto page = cache.GetPage(0, 10, "");
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->Files.has_value());
  // The keys come out in alphabetical order because nlohmann::json keeps objects sorted, so
  // comparing the whole string is stable.
  EXPECT_EQ(nlohmann::json(*page).dump(), R"({"files":null,"offset":0,"total":0})");
  EXPECT_TRUE(cache.InsertBatch({file("/a", 1)}));
  EXPECT_TRUE(cache.MarkDuplicates({file("/a", 1)}));
  EXPECT_TRUE(cache.GetCategories().empty());
  EXPECT_EQ(cache.TotalSize(), 0);
  EXPECT_TRUE(cache.DuplicateCandidates(0).empty());
}

TEST_F(CacheTest, EachInitStartsANewEmptyFileWithItsSettings) {
  ASSERT_TRUE(cache.Init());
  EXPECT_EQ(cache.path(), base::path::join(dir.path(), "kelvaro_scan_cache.db"));
  ASSERT_TRUE(cache.InsertBatch({file("/first", 5)}));
  EXPECT_EQ(cache.TotalSize(), 5);
  // The second Init has to forget both the stored row and the running totals; a total kept in
  // memory would still say 5 here.
  ASSERT_TRUE(cache.Init());
  EXPECT_EQ(cache.TotalSize(), 0);
  EXPECT_EQ(cache.GetPage(0, 10, "")->Total, 0);
  // WAL mode is recorded in the database file itself, which is why a fresh connection can report
  // what the cache set.
  EXPECT_EQ(column(cache.path(), "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  cache.CreateIndexes();
  EXPECT_EQ(column(cache.path(), "SELECT name FROM sqlite_master WHERE type = 'index' ORDER BY name"),
            (std::vector<std::string>{"idx_scan_files_cat", "idx_scan_files_size"}));
  // The path index comes with the first relabelling, which is what it serves.
  ASSERT_TRUE(cache.MarkDuplicates({file("/x", 1)}));
  EXPECT_EQ(column(cache.path(), "SELECT name FROM sqlite_master WHERE type = 'index' ORDER BY name"),
            (std::vector<std::string>{"idx_scan_files_cat", "idx_scan_files_path", "idx_scan_files_size"}));
}

// Init moves the previous scan's files out of the way and deletes them meanwhile: none of them
// is left once the cache is gone, whether the cache or an earlier program wrote them.
TEST(CacheFiles, InitDeletesThePreviousScansFiles) {
  TempDir dir;
  {
    ScanCache earlier(dir.path());
    ASSERT_TRUE(earlier.Init());
    ASSERT_TRUE(earlier.InsertBatch({file("/first", 5)}));
  }
  const std::string path = base::path::join(dir.path(), "kelvaro_scan_cache.db");
  // Makes sure there is a leftover write-ahead file for the next cache to meet; without it the
  // final listing would prove less.
  ASSERT_TRUE(platform::fs::lstat(path + "-wal"));
  {
    ScanCache cache(dir.path());
    // The first round meets files written by another ScanCache object, the second round those this
    // cache wrote and still has open.
    for (int scan = 0; scan < 2; ++scan) {
      ASSERT_TRUE(cache.Init());
      EXPECT_EQ(cache.TotalSize(), 0);
      ASSERT_TRUE(cache.InsertBatch({file("/again", 7)}));
      EXPECT_EQ(cache.TotalSize(), 7);
    }
  }
  // Listed after the inner block on purpose: the destructor waits for the background deletion, so
  // before that point old files could still be there.
  auto names = platform::fs::listDir(dir.path());
  ASSERT_TRUE(names);
  std::set<std::string> left;
  for (const auto& e : *names) left.insert(e.name);
  left.erase("kelvaro_scan_cache.db-shm");  // there or not, as SQLite leaves it
  // Comparing the whole set also catches files of an earlier scan that were renamed but not
  // deleted, whatever name they were given.
  EXPECT_EQ(left, (std::set<std::string>{"kelvaro_scan_cache.db", "kelvaro_scan_cache.db-wal"}));
}

// Enough rows that the index sorter works in pieces and merges them: the
// indexes must exist afterwards and serve pages in the right order, and the cache keeps its size.
TEST_F(CacheTest, IndexesOverManyRowsServePagesInOrder) {
  ASSERT_TRUE(cache.Init());
  constexpr int kRows = 160000;
  const char* cats[] = {"other", "temp", "log"};
  std::vector<int64_t> all, logs;
  std::vector<std::vector<ScannedFile>> batches;
  // A xorshift generator with a fixed non-zero seed gives the same sizes on each run; from zero it
  // would produce nothing but zeros.
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < kRows; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    const auto size = static_cast<int64_t>(x % 1000000007);
    // The log test comes first: a row is log when x is divisible by 3 and i by 7, otherwise temp
    // when i is divisible by 5, otherwise other. Row 35 is thus log or temp depending on x. The
    // small log share gives the category filter something sparse to find.
    const char* cat = cats[x % 3 == 0 && i % 7 == 0 ? 2 : (i % 5 == 0 ? 1 : 0)];
    // 160000 rows in batches of 256 make exactly 625 full batches.
    if (batches.empty() || batches.back().size() == 256) batches.emplace_back();
    batches.back().push_back(ScannedFile{"f", "/t/" + std::to_string(i), size, cat, "2026-01-01T00:00:00Z"});
    all.push_back(size);
    if (std::string_view(cat) == "log") logs.push_back(size);
  }
  for (const auto& s : cache.InsertBatches(batches)) ASSERT_TRUE(s);
  cache.CreateIndexes();
  EXPECT_EQ(column(cache.path(), "SELECT name FROM sqlite_master WHERE type = 'index' ORDER BY name"),
            (std::vector<std::string>{"idx_scan_files_cat", "idx_scan_files_size"}));
  // SQLite's integrity check also compares index entries with the table rows, and answers with the
  // single row "ok" when it finds no problem.
  EXPECT_EQ(column(cache.path(), "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  // Sorting through reverse iterators leaves the vectors in descending order, the order in which
  // pages are served.
  std::sort(all.rbegin(), all.rend());
  std::sort(logs.rbegin(), logs.rend());
  // want is a reference to avoid copying 160000 sizes per case, so all and logs must stay
  // unchanged while the cases are used.
  struct Case {
    std::string cat;
    int64_t offset;
    const std::vector<int64_t>& want;
  } cases[] = {{"", 0, all}, {"", kRows - 30, all}, {"log", 0, logs}, {"log", 100, logs}};
  for (const auto& c : cases) {
    auto page = cache.GetPage(c.offset, 50, c.cat);
    ASSERT_TRUE(page) << c.cat;
    EXPECT_EQ(page->Total, static_cast<int64_t>(c.want.size())) << c.cat;
    // Clamps the expected slice at the end of the data: at offset 159970 a page of 50 would reach
    // 160020, so 30 rows are expected. Only sizes are compared, which leaves rows of equal size
    // free to come in either order.
    const auto end = std::min<size_t>(c.want.size(), static_cast<size_t>(c.offset) + 50);
    EXPECT_EQ(sizes(*page->Files), std::vector<int64_t>(c.want.begin() + c.offset, c.want.begin() + end))
        << c.cat << " at " << c.offset;
  }
}

// Five files with distinct sizes make the order of each page unambiguous. The totals count all
// rows that match the filter, not the rows on the page.
TEST_F(CacheTest, PagesAreLargestFirstPerCategoryWithTotals) {
  ASSERT_TRUE(cache.Init());
  ASSERT_TRUE(cache.InsertBatch({file("/a", 10, "temp"), file("/b", 30, "log"), file("/c", 20, "temp"),
                                 file("/d", 40, "cache"), file("/e", 5, "temp")}));
  auto all = cache.GetPage(0, 3, "");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Total, 5);
  EXPECT_EQ(sizes(*all->Files), (std::vector<int64_t>{40, 30, 20}));
  auto rest = cache.GetPage(3, 3, "");
  EXPECT_EQ(sizes(*rest->Files), (std::vector<int64_t>{10, 5}));
  EXPECT_EQ(rest->Offset, 3);
  auto temp = cache.GetPage(0, 10, "temp");
  EXPECT_EQ(temp->Total, 3);
  EXPECT_EQ(sizes(*temp->Files), (std::vector<int64_t>{20, 10, 5}));
  // Compares a whole record, so name, path, category and time must survive storage too, not just
  // the size used for sorting.
  EXPECT_EQ((*temp->Files)[0], file("/c", 20, "temp"));

  auto beyond = cache.GetPage(7, 10, "temp");
  ASSERT_TRUE(beyond);
  // Past the last row the list is empty but present, unlike the null of a cache that has had no
  // scan, and the total still counts the three temp files.
  EXPECT_EQ(nlohmann::json(*beyond).dump(), R"({"files":[],"offset":7,"total":3})");
  // Negative values are not an error: the page is empty, the total is still right and the offset
  // is echoed unchanged. SQLite itself reads a negative LIMIT as no limit, so passing -5 straight
  // through would return rows.
  for (auto [offset, limit] : {std::pair<int64_t, int64_t>{-1, 10}, {0, -5}, {-3, -3}}) {
    auto neg = cache.GetPage(offset, limit, "");
    ASSERT_TRUE(neg);
    EXPECT_TRUE(neg->Files && neg->Files->empty());
    EXPECT_EQ(neg->Total, 5);
    EXPECT_EQ(neg->Offset, offset);
  }

  auto cats = cache.GetCategories();
  ASSERT_EQ(cats.size(), 3u);
  // The order follows bytes, not file counts: cache has 40 in one file, temp 10 + 20 + 5 = 35 in
  // three, log 30 in one.
  EXPECT_EQ(cats[0].Cat, "cache");
  EXPECT_EQ(cats[1].Cat, "temp");
  EXPECT_EQ(cats[1].Count, 3);
  EXPECT_EQ(cats[1].TotalSize, 35);
  EXPECT_EQ(cats[2].Cat, "log");
  EXPECT_EQ(cache.TotalSize(), 105);

  cache.Clear();
  EXPECT_EQ(cache.GetPage(0, 10, "")->Total, 0);
  EXPECT_TRUE(cache.GetCategories().empty());
  EXPECT_TRUE(platform::fs::exists(cache.path()));
}

TEST_F(CacheTest, AFailingRowLosesItsWholeBatchOnly) {
  ASSERT_TRUE(cache.Init());
  ASSERT_TRUE(cache.InsertBatch({file("/kept", 1)}));
  {
    // The connection lives in its own block so it is closed before the cache writes again. The
    // trigger stays in the file and refuses any row named 'bad', which stands in for a failure in
    // the middle of a batch.
    auto c = base::sql::Connection::open(cache.path());
    ASSERT_TRUE(c);
    ASSERT_TRUE(
        c->exec("CREATE TRIGGER refuse BEFORE INSERT ON scan_files WHEN NEW.name = 'bad' "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }
  std::vector<ScannedFile> batch;
  for (int i = 0; i < 256; ++i) batch.push_back(file("/f" + std::to_string(i), i));
  // Row 200 has many good rows before it, so the batch fails after part of it has been inserted
  // and the rollback has real work to do.
  batch[200] = file("/bad", 7);
  auto s = cache.InsertBatch(batch);
  ASSERT_FALSE(s);
  // The text given to RAISE must reach the caller, not just the fact that something failed.
  EXPECT_NE(s.error().text().find("refused"), std::string::npos);
  EXPECT_EQ(cache.GetPage(0, 1000, "")->Total, 1);
  batch[200] = file("/good", 7);
  // The same batch with the bad row replaced must go in, so the failure may leave neither a
  // transaction open nor the prepared insert unusable: 1 + 256 = 257.
  ASSERT_TRUE(cache.InsertBatch(batch));
  EXPECT_EQ(cache.GetPage(0, 1000, "")->Total, 257);
}

// Batches stored together (as the scan's writer does when they queue up) keep the rule of one
// batch: each whole or not at all. The summary kept beside the rows agrees with the rows.
// The same files packed the way the walkers send them.
RowBatch packed(const std::vector<ScannedFile>& files) {
  // Volume and file id are not handed over and stay 0, so this suits comparisons that do not look
  // at a file's identity.
  RowBatch b;
  for (const auto& f : files) b.addPath(f.Path, f.Name, f.Size, f.Category, f.ModTime);
  return b;
}

// The two ways of adding must give the same kind of record: add joins prefix and name into the
// path, while addPath takes both as they are.
TEST(RowBatch, KeepsEveryFieldOfEveryFileAcrossReuse) {
  RowBatch b;
  b.add("/a/b/", "c.txt", 5, "temp", "2026-01-02T03:04:05Z");
  b.addPath("C:\\x.log", "x.log", 7, "log", "2026-01-02T03:04:05+08:00");
  ASSERT_EQ(b.size(), 2u);
  const ScannedFile want0{"c.txt", "/a/b/c.txt", 5, "temp", "2026-01-02T03:04:05Z"};
  const ScannedFile want1{"x.log", "C:\\x.log", 7, "log", "2026-01-02T03:04:05+08:00"};
  EXPECT_EQ(nlohmann::json(b.file(0)), nlohmann::json(want0));
  EXPECT_EQ(nlohmann::json(b.file(1)), nlohmann::json(want1));
  b.clear();
  EXPECT_TRUE(b.empty());
  // The new texts are shorter than the old ones in the reused buffer, so leftover characters or
  // stale positions would show in the path or name.
  b.add("/z/", "y", 1, "other", "t");
  EXPECT_EQ(b.file(0).Path, "/z/y");
  EXPECT_EQ(b.file(0).Name, "y");
}

// Each batch of a call is stored whole or not at all, whichever form the batches take.
TEST_F(CacheTest, BatchesStoredTogetherStayWholeEach) {
  std::vector<std::vector<ScannedFile>> batches(4);
  // Sizes 0 to 39 add up to 780. The 14 multiples of 3 are log with 273 bytes, the other 26 are
  // temp with 507.
  for (int i = 0; i < 40; ++i) batches[0].push_back(file(base::strf("/a%d", i), i, i % 3 ? "temp" : "log"));
  batches[1] = batches[0];
  batches[1][35] = file("/bad", 7);  // among the rows that do not fill a whole statement
  batches[2] = batches[0];
  batches[2][5] = file("/bad", 7);  // inside a statement of many rows
  batches[3] = {file("/c", 1000, "cache")};
  for (bool asRows : {false, true}) {
    // A new file for each form of batch, so the second round starts without the first one's rows.
    // It also starts without the trigger, which is why that is created inside the loop.
    ASSERT_TRUE(cache.Init());
    {
      auto c = base::sql::Connection::open(cache.path());
      ASSERT_TRUE(c);
      ASSERT_TRUE(
          c->exec("CREATE TRIGGER refuse BEFORE INSERT ON scan_files WHEN NEW.name = 'bad' "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    }
    std::vector<RowBatch> rows;
    for (const auto& b : batches) rows.push_back(packed(b));
    auto statuses = asRows ? cache.InsertBatches(std::span<const RowBatch>(rows)) : cache.InsertBatches(batches);
    ASSERT_EQ(statuses.size(), 4u);
    EXPECT_TRUE(statuses[0]);
    ASSERT_FALSE(statuses[1]);
    EXPECT_NE(statuses[1].error().text().find("refused"), std::string::npos);
    EXPECT_FALSE(statuses[2]);
    EXPECT_TRUE(statuses[3]);
    // The 40 rows of the first batch and the one of the last: the two failures between them must
    // not disturb what was stored before or prevent what comes after.
    EXPECT_EQ(cache.GetPage(0, 1000, "")->Total, 41);
    // Counts the rows in the file itself, since the page total may come from the cache's counters.
    EXPECT_EQ(column(cache.path(), "SELECT COUNT(*) FROM scan_files"), std::vector<std::string>{"41"});

    std::vector<std::string> summary;
    for (const auto& c : cache.GetCategories())
      summary.push_back(base::strf("%s %lld %lld", c.Cat.c_str(), static_cast<long long>(c.Count),
                                   static_cast<long long>(c.TotalSize)));
    // The expected summary is computed from the stored rows, so a refused batch that still raised
    // the counters would show here. The sums 1000, 507 and 273 differ, which fixes the order.
    EXPECT_EQ(summary, column(cache.path(),
                              "SELECT cat || ' ' || COUNT(*) || ' ' || SUM(size) FROM scan_files "
                              "GROUP BY cat ORDER BY SUM(size) DESC"));
    EXPECT_EQ(cache.TotalSize(), 1000 + 780);
    auto top = cache.GetPage(0, 1, "");
    ASSERT_EQ(top->Files->size(), 1u);
    EXPECT_EQ(nlohmann::json((*top->Files)[0]), nlohmann::json(file("/c", 1000, "cache")));
  }
}

// One path stored twice under two categories must be relabelled in both rows, and an unknown path
// must gain a row: 2 + 1 = 3 duplicates, with /other left as the one temp file.
TEST_F(CacheTest, MarkDuplicatesRelabelsEveryRowOfAPathOrAddsOne) {
  ASSERT_TRUE(cache.Init());
  ASSERT_TRUE(cache.InsertBatch({file("/twice", 10, "temp"), file("/twice", 10, "log"), file("/other", 10, "temp")}));
  ASSERT_TRUE(cache.MarkDuplicates({file("/twice", 10, "temp"), file("/absent", 3, "cache")}));
  auto dup = cache.GetPage(0, 10, "duplicate");
  EXPECT_EQ(dup->Total, 3);
  std::vector<std::string> paths;
  for (const auto& f : *dup->Files) paths.push_back(f.Path);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/absent", "/twice", "/twice"}));
  EXPECT_EQ(cache.GetPage(0, 10, "temp")->Total, 1);
  // The summary and the page totals agree after relabelling, also once the summary was read.
  auto cats = cache.GetCategories();
  ASSERT_EQ(cats.size(), 2u);
  EXPECT_EQ(cats[0].Cat, "duplicate");
  EXPECT_EQ(cats[0].Count, 3);
  EXPECT_EQ(cache.GetPage(0, 10, "duplicate")->Total, 3);
  EXPECT_EQ(cache.GetPage(0, 10, "")->Total, 4);
  // Reading the summary made the counts known again, so this insert has to be added to them:
  // /other and /late make two temp files.
  ASSERT_TRUE(cache.InsertBatch({file("/late", 1, "temp")}));
  EXPECT_EQ(cache.GetPage(0, 10, "temp")->Total, 2);
  EXPECT_TRUE(cache.MarkDuplicates({}));
}

// Which file each row is (all 64 bits of volume and file id) and its duplicate group come back
// from every read the cleaner and the duplicate pass use, and never reach the page's JSON.
TEST_F(CacheTest, IdentityAndGroupsComeBackAsStored) {
  ASSERT_TRUE(cache.Init());
  ScannedFile a = file("/a", 10, "temp"), b = file("/b", 10, "temp"), c = file("/c", 7, "log");
  // Both values have the top bit set, which SQLite's signed 64-bit integers can hold only as
  // negative numbers (this one as -16). They must come back as the same unsigned values.
  a.Volume = 0xFFFFFFFFFFFFFFF0ULL;
  a.FileID = 0x8000000000000001ULL;
  b.Volume = 3;
  b.FileID = 4;
  // One file goes in as a ScannedFile and the others packed, so both routes have to carry the
  // identity into the row.
  ASSERT_TRUE(cache.InsertBatch({a}));
  RowBatch packed;
  packed.add("/", "b", 10, "temp", b.ModTime, b.Volume, b.FileID);
  packed.add("/", "c", 7, "log", c.ModTime);
  ASSERT_TRUE(cache.InsertBatches(std::span<const RowBatch>(&packed, 1))[0]);
  DupGroup g;
  g.Files = {a, b};
  ASSERT_TRUE(cache.RecordGroups({g}));
  auto seen = cache.Lookup({"/a", "/b", "/c", "/absent"});
  // Must be checked before the lookups below, because operator[] on the map adds an empty record
  // for a path that is missing.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen["/a"].Volume, a.Volume);
  EXPECT_EQ(seen["/a"].FileID, a.FileID);
  EXPECT_EQ(seen["/b"].FileID, 4u);
  EXPECT_EQ(seen["/a"].Group, 1);
  EXPECT_EQ(seen["/b"].Group, 1);
  EXPECT_EQ(seen["/c"].Group, 0);
  EXPECT_EQ(seen["/c"].FileID, 0u);
  auto members = cache.GroupMembers({1, 2});
  ASSERT_EQ(members.count(1), 1u);
  std::set<std::string> paths;
  for (const auto& m : members[1]) paths.insert(m.Path);
  EXPECT_EQ(paths, (std::set<std::string>{"/a", "/b"}));
  // Group 2 was not recorded. The subscript creates an empty list if the key is absent, so leaving
  // the group out and returning it empty both pass.
  EXPECT_TRUE(members[2].empty());
  auto cands = cache.DuplicateCandidates(0);
  // /a and /b share size 10, while /c is alone with 7 and so is no candidate even at a minimum of
  // 0.
  ASSERT_EQ(cands.size(), 2u);
  for (const auto& f : cands) EXPECT_EQ(f.FileID, f.Path == "/a" ? a.FileID : b.FileID);
  auto page = cache.GetPage(0, 10, "");
  ASSERT_TRUE(page && page->Files);
  for (const auto& f : *page->Files) {
    const nlohmann::json j = f;
    // Five keys are category, modTime, name, path and size; a sixth would mean that the identity
    // or the group had leaked into the JSON.
    EXPECT_EQ(j.size(), 5u) << j.dump();
  }
}

TEST_F(CacheTest, DuplicateCandidatesShareASizeAboveTheMinimum) {
  ASSERT_TRUE(cache.Init());
  ASSERT_TRUE(cache.InsertBatch(
      {file("/a", 10), file("/b", 10), file("/c", 2000), file("/d", 2000), file("/e", 2000), file("/f", 3000)}));
  // With a minimum of 1024 the pair of 10 bytes drops out, and the file of 3000 does too because
  // no other shares its size. The results are sorted here so that the test does not depend on
  // their order.
  auto big = sizes(cache.DuplicateCandidates(1024));
  std::sort(big.begin(), big.end());
  EXPECT_EQ(big, (std::vector<int64_t>{2000, 2000, 2000}));
  auto all = sizes(cache.DuplicateCandidates(0));
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<int64_t>{10, 10, 2000, 2000, 2000}));
}

#ifndef _WIN32
// (On Windows the open database keeps its folder from being removed, which this test needs.)
TEST_F(CacheTest, ClosedAfterAFailedInit) {
  TempDir d;
  // The folder does not exist yet at this point; it has to be there by the time Init runs, not
  // when the cache is constructed.
  ScanCache c(d / "sub");
  ASSERT_TRUE(platform::fs::createDirs(d / "sub"));
  ASSERT_TRUE(c.Init());
  ASSERT_TRUE(c.InsertBatch({file("/a", 1)}));
  // The next Init cannot open its file: a folder stands where the file goes.
  ASSERT_TRUE(platform::fs::removeTree(d / "sub"));
  ASSERT_TRUE(platform::fs::createDirs(d / "sub/kelvaro_scan_cache.db/x"));
  auto s = c.Init();
  ASSERT_FALSE(s);
  // Unlike before the first Init, writes now report an error instead of quietly succeeding, so a
  // scan cannot take lost rows for stored ones. Calls without a status can only return empty
  // results.
  EXPECT_FALSE(c.InsertBatch({file("/b", 1)}));
  EXPECT_FALSE(c.GetPage(0, 10, ""));
  EXPECT_FALSE(c.MarkDuplicates({file("/b", 1)}));
  EXPECT_TRUE(c.GetCategories().empty());
  EXPECT_EQ(c.TotalSize(), 0);
  ASSERT_TRUE(platform::fs::removeTree(d / "sub"));
  ASSERT_TRUE(platform::fs::createDirs(d / "sub"));
  // The failure is not final: once the folder is usable, another Init makes the same object work
  // again.
  ASSERT_TRUE(c.Init());
  EXPECT_TRUE(c.InsertBatch({file("/b", 1)}));
}
#endif

// Walkers insert from several threads while the page reads: every page sees whole batches.
TEST_F(CacheTest, ConcurrentBatchesAreNeverSeenHalfWritten) {
  ASSERT_TRUE(cache.Init());
  constexpr int kThreads = 4, kBatches = 10, kBatch = 50;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      auto p = cache.GetPage(0, 5, "");
      ASSERT_TRUE(p);
      // Each batch has 50 rows, so a total such as 120 could only come from a batch seen half
      // stored.
      EXPECT_EQ(p->Total % kBatch, 0);
    }
  });
  {
    // Leaving this block joins the writers, since a jthread joins in its destructor. The reader is
    // told to stop only after that, so it keeps reading for as long as rows are being added.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t)
      writers.emplace_back([&, t] {
        for (int b = 0; b < kBatches; ++b) {
          std::vector<ScannedFile> batch;
          for (int i = 0; i < kBatch; ++i) batch.push_back(file(base::strf("/t%d/b%d/f%d", t, b, i), i));
          EXPECT_TRUE(cache.InsertBatch(batch));
        }
      });
  }
  done = true;
  reader.join();
  // 4 threads with 10 batches of 50 rows make 2000; a smaller total would mean that a batch was
  // lost between threads.
  EXPECT_EQ(cache.GetPage(0, 1, "")->Total, kThreads * kBatches * kBatch);
}

TEST(CacheJson, RecordsUseThePageKeys) {
  PageResult p{std::vector<ScannedFile>{file("/x/a.tmp", 3)}, 1, 0};
  EXPECT_EQ(
      nlohmann::json(p).dump(),
      R"({"files":[{"category":"temp","modTime":"2026-12-14T22:51:22+08:00","name":"a.tmp","path":"/x/a.tmp","size":3}],"offset":0,"total":1})");
  auto back = nlohmann::json(p).get<PageResult>();
  // Compares the records themselves after a round trip, so reading must undo exactly what writing
  // did.
  EXPECT_EQ(back.Files, p.Files);
  // Keys left out or null keep their defaults.
  auto sparse = nlohmann::json::parse(R"({"files":null,"total":null,"offset":4})").get<PageResult>();
  EXPECT_FALSE(sparse.Files);
  EXPECT_EQ(sparse.Total, 0);
  EXPECT_EQ(sparse.Offset, 4);
  // A null path becomes an empty string and the absent category and time stay empty, so incomplete
  // input is read without throwing.
  auto f = nlohmann::json::parse(R"({"name":"a.tmp","path":null,"size":3})").get<ScannedFile>();
  EXPECT_EQ(f, (ScannedFile{"a.tmp", "", 3, "", ""}));
  DupGroup g{"0123456789abcdef0123456789abcdef", 3, {file("/a", 3), file("/b", 3)}, 3};
  auto j = nlohmann::json(g);
  EXPECT_EQ(j["hash"], g.Hash);
  EXPECT_EQ(j["waste"], 3);
  EXPECT_EQ(j["files"].size(), 2u);
}

}  // namespace
}  // namespace kelvaro::scanner
