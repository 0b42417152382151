/*
 * Drives the storage layer against real SQLite files in temporary folders, from opening and
 * upgrading a history to its tasks, file rows, settings and path encryption. Results are read back
 * through the Database's own getters and, where those hide a detail such as NULL or the stored
 * cipher text, through raw SQL on the same connection. The fixture opens a fresh history before
 * each of its tests, while the open, upgrade and crash tests manage their own folder because they
 * reopen, damage or share the file. Two tests start a helper program, since a changed environment
 * and a sudden kill both need a separate process.
 */
#include "backend/storage/database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <regex>
#include <thread>

#include "backend/base/log.h"
#include "backend/base/path.h"
#include "backend/base/strings.h"
#include "backend/platform/crypto.h"
#include "backend/platform/fs.h"
#include "backend/platform/process.h"
#include "testutil/testutil.h"

namespace kelvaro::storage {
namespace {

namespace fs = platform::fs;
namespace crypto = platform::crypto;
using testutil::TempDir;

// The helper is looked up beside the test program, so both must be built into the same folder. It
// is started with a command word first: "encrypt" for the key test and "batch-loop" for the crash
// test.
std::string helperProgram() {
#ifdef _WIN32
  return base::path::join(testutil::programDir(), "kelvaro_storage_helper.exe");
#else
  return base::path::join(testutil::programDir(), "kelvaro_storage_helper");
#endif
}

// Every column of a one-row query, for checks below the Database's own interface.
std::vector<std::string> queryColumn(Database& db, const std::string& sql) {
  // Gathers the first column of each returned row as text, in row order, so a query for several
  // values has to join them into one column with ||. Failures are reported with EXPECT because
  // ASSERT returns without a value and does not compile in a function that returns one.
  return db.withConnection([&](base::sql::Connection& c) {
    std::vector<std::string> out;
    auto st = c.prepare(sql);
    EXPECT_TRUE(st) << sql << ": " << st.error().text();
    if (!st) return out;
    while (true) {
      auto row = st->step();
      EXPECT_TRUE(row) << row.error().text();
      // A failed step and the end of the rows both stop the loop. After a failure the rows read so
      // far are still returned, and the EXPECT above has already marked the test as failed.
      if (!row || !*row) break;
      out.push_back(st->columnText(0));
    }
    return out;
  });
}

// Returns null after a failed open, so a caller must assert on the pointer before using it.
std::shared_ptr<Database> openAt(const std::string& path) {
  auto db = Database::InitializeAt(path);
  EXPECT_TRUE(db) << db.error().text();
  return db ? *db : nullptr;
}

// A task as it stands at the start of a cleanup: the completion time, cleaned count, freed bytes,
// duration and error keep their defaults. The non-zero 42 lets a test notice if a later update
// overwrites the scanned count.
CleanupTask runningTask(const std::string& id, const std::string& startedAt) {
  return {.ID = id, .TaskType = "clean", .StartedAt = startedAt, .FilesScanned = 42, .Status = "running"};
}

// The file name is what follows the last backslash, so "C:\b.tmp" gives "b.tmp". With no
// backslash, find_last_of returns npos, adding 1 wraps to 0, and the whole path becomes the name.
CleanedFileRecord fileRecord(const std::string& id, const std::string& task, const std::string& path, int64_t size) {
  return {.ID = id,
          .TaskID = task,
          .FileName = path.substr(path.find_last_of('\\') + 1),
          .Path = path,
          .Size = size,
          .Category = "temp"};
}

// Opens a new history for each test, so no rows carry over. A failed assertion in SetUp keeps the
// test body from running, which is why the bodies use db without checking it.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = openAt(dir / "history.db");
    ASSERT_TRUE(db);
  }
  // Declared before db and therefore destroyed after it: the fixture lets go of the database while
  // its folder object still exists.
  TempDir dir;
  std::shared_ptr<Database> db;
};

// Starts twice on the same folder and compares the full schema text, so a second start that
// created, altered or dropped anything would show. The row written in between proves the data
// survives as well.
TEST(DatabaseOpen, FreshFolderGetsTablesWithCommentsAndASecondStartChangesNothing) {
  TempDir dir;
  // A space and non-ASCII characters in the folder name check that the path reaches the file
  // system and SQLite undamaged.
  const std::string base = dir / "本地 AppData";
  testutil::EnvScope env("LOCALAPPDATA", base);
  const std::string want = base::path::join(base::path::join(base, "Kelvaro"), "history.db");
  // Asking for the default path also creates the Kelvaro folder: the next line finds it before any
  // database has been opened.
  ASSERT_EQ(getDefaultDBPath(), want);
  EXPECT_TRUE(fs::exists(base::path::join(base, "Kelvaro")));

  auto first = Database::Initialize();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ((*first)->path(), want);
  EXPECT_TRUE(fs::exists(want));
  // SQLite keeps the text of each CREATE statement in sqlite_master, comments inside it included,
  // so the column comments can be searched for here and the whole text compared after the second
  // start.
  const auto schema = queryColumn(**first, "SELECT name || ':' || sql FROM sqlite_master ORDER BY rowid");
  EXPECT_EQ(queryColumn(**first, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid"),
            (std::vector<std::string>{"cleanup_tasks", "cleanup_task_files", "user_settings"}));
  for (const char* comment : {"-- 任务ID", "-- 错误信息", "-- 关联任务ID", "-- 加密后的文件路径", "-- 清理时间",
                              "-- 设置键", "-- 更新时间", "ON DELETE CASCADE"}) {
    bool found = std::any_of(schema.begin(), schema.end(),
                             [&](const std::string& s) { return s.find(comment) != std::string::npos; });
    EXPECT_TRUE(found) << comment;
  }
  EXPECT_EQ(queryColumn(**first, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // SQLite holds this setting per connection and not in the file, so it has to be read through the
  // Database's own connection. With it off, ON DELETE CASCADE would do nothing and deleted tasks
  // would leave their file rows behind.
  EXPECT_EQ(queryColumn(**first, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
  EXPECT_EQ(queryColumn(**first, "PRAGMA synchronous"), std::vector<std::string>{"2"});  // FULL
  ASSERT_TRUE((*first)->InsertTask(runningTask("t1", "2026-12-14T10:00:00+08:00")));
  ASSERT_TRUE((*first)->Close());

  auto second = Database::Initialize();
  ASSERT_TRUE(second) << second.error().text();
  // Row order and SQL text must both match the first start, so even a table dropped and created
  // again in another order would fail.
  EXPECT_EQ(queryColumn(**second, "SELECT name || ':' || sql FROM sqlite_master ORDER BY rowid"), schema);
  auto tasks = (*second)->GetTasks(-1, 0);
  ASSERT_TRUE(tasks);
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_EQ((*tasks)[0].ID, "t1");
}

// An empty variable has to count as unset. Taken literally, it would put the data folder at a
// relative path.
TEST(DatabaseOpen, DataFolderFallsBackWhenLocalAppDataIsEmpty) {
  TempDir dir;
  testutil::EnvScope local("LOCALAPPDATA", "");
#ifdef _WIN32
  auto home = fs::homeDir();
  ASSERT_TRUE(home);
  EXPECT_EQ(dataFolder(), base::path::join(base::path::join(base::path::join(*home, ".local"), "share"), "Kelvaro"));
#else
  testutil::EnvScope home("HOME", dir / "home");
  {
    // The inner scope ends before XDG_DATA_HOME is set to empty below, so the two settings do not
    // overlap. The first case shows it winning over HOME, the second shows HOME taking over.
    testutil::EnvScope xdg("XDG_DATA_HOME", dir / "xdg");
    EXPECT_EQ(dataFolder(), dir / "xdg/Kelvaro");
  }
  testutil::EnvScope xdg("XDG_DATA_HOME", "");
  EXPECT_EQ(dataFolder(), dir / "home/.local/share/Kelvaro");
#endif
}

TEST(DatabaseOpen, AFileThatCannotBeOpenedIsAnError) {
  TempDir dir;
  // A path below a plain file cannot be created on any platform, which makes the open fail without
  // relying on permissions.
  testutil::writeFile(dir / "plain.txt", "a file, not a folder");
  auto db = Database::InitializeAt(dir / "plain.txt/history.db");
  ASSERT_FALSE(db);
  // The exact text is compared because it is SQLite's own message for this failure. The
  // default-path case below must give the same text although there it is the folder that cannot be
  // made.
  EXPECT_EQ(db.error().text(), "unable to open database file");

  testutil::EnvScope env("LOCALAPPDATA", dir / "plain.txt");  // the data folder cannot be made below a file
  auto viaDefault = Database::Initialize();
  ASSERT_FALSE(viaDefault);
  EXPECT_EQ(viaDefault.error().text(), "unable to open database file");
}

// A history that cannot be read is set aside whole, never deleted, and a fresh one takes over.
TEST(DatabaseOpen, DamagedFileIsMovedAsideWithItsCompanionsAndAFreshOneOpens) {
  // The two cases are noticed differently: the garbage lacks SQLite's file header, while the
  // damaged page sits behind a valid header and shows up only when the content is read.
  struct Case {
    const char* name;
    bool pageDamage;  // false: a file that is no database at all
  } cases[] = {{"garbage", false}, {"damaged page", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "history.db";
    std::string original;
    if (c.pageDamage) {
      auto db = openAt(path);
      ASSERT_TRUE(db);
      for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(db->InsertTask({.ID = base::strf("task-%03d", i),
                                    .TaskType = std::string(200, 'x'),
                                    .StartedAt = "2026",
                                    .Status = "completed"}));
      // Closing the last connection moves the write-ahead log into the main file, so the bytes
      // read next hold all 300 tasks.
      ASSERT_TRUE(db->Close());
      auto bytes = fs::readFile(path);
      ASSERT_TRUE(bytes);
      // More than 24576 bytes ensures that the overwritten range, 12288 to 16383, lies well inside
      // the file and its start stays intact.
      ASSERT_GT(bytes->size(), 4096u * 6);
      for (size_t i = 4096 * 3; i < 4096 * 4; ++i) (*bytes)[i] = static_cast<char>(0xA5 ^ (i & 0xff));
      original = *bytes;
    } else {
      for (int i = 0; i < 200; ++i) original += "this is not a database, just some text\n";
    }
    testutil::writeFile(path, original);
    // The leftover log has to move together with its database. If it stayed, SQLite could find it
    // beside the fresh file of the same name, and the set-aside copy would be incomplete.
    testutil::writeFile(path + "-wal", "stale log");

    std::vector<std::string> logged;
    base::setLogSink([&](std::string_view line) { logged.emplace_back(line); });
    auto db = Database::InitializeAt(path);
    // The sink refers to the local vector, so it is removed before the assertion below can leave
    // the function. Otherwise a later log line would write to a destroyed object.
    base::setLogSink({});
    ASSERT_TRUE(db) << db.error().text();

    auto names = fs::listDir(dir.path());
    ASSERT_TRUE(names);
    std::string aside;
    // The companions carry the same .corrupt- name with a suffix, so they are filtered out to
    // leave the main file's new name. If nothing was moved, aside stays empty and the pattern
    // below fails.
    for (const auto& e : *names)
      if (e.name.find(".corrupt-") != std::string::npos && !base::endsWith(e.name, "-wal") &&
          !base::endsWith(e.name, "-shm"))
        aside = e.name;
    ASSERT_TRUE(std::regex_match(aside, std::regex(R"(history\.db\.corrupt-\d{8}-\d{6})"))) << aside;
    // Compared byte for byte: setting a history aside must not repair, shorten or rewrite it,
    // since it may be the user's last copy.
    EXPECT_EQ(fs::readFile(dir / aside).value_or(""), original);
    EXPECT_EQ(fs::readFile(dir / (aside + "-wal")).value_or(""), "stale log");
    // Exactly one line is logged, and it names the new file, so a user can find where the old
    // history went.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("damaged"), std::string::npos) << logged[0];
    EXPECT_NE(logged[0].find(aside), std::string::npos) << logged[0];

    auto tasks = (*db)->GetTasks(-1, 0);
    ASSERT_TRUE(tasks) << tasks.error().text();
    EXPECT_TRUE(tasks->empty());
    EXPECT_TRUE((*db)->InsertTask(runningTask("fresh", "2026-12-14T10:00:00+08:00")));
    ASSERT_TRUE((*db)->Close());

    // Damaged again in the same second: the earlier copy is kept and a second name is used.
    testutil::writeFile(path, original);
    base::setLogSink([&](std::string_view line) { logged.emplace_back(line); });
    auto again = Database::InitializeAt(path);
    base::setLogSink({});
    ASSERT_TRUE(again) << again.error().text();
    ASSERT_TRUE((*again)->Close());
    // Copies are counted by content and not by name, so this holds whatever the second name looks
    // like. The moved log does not count, as its content differs. A total of 1 would mean the
    // second move replaced the first copy.
    int copies = 0;
    for (const auto& e : fs::listDir(dir.path()).value_or(std::vector<fs::FileInfo>{}))
      if (e.name.find(".corrupt-") != std::string::npos && fs::readFile(dir / e.name).value_or("") == original)
        ++copies;
    EXPECT_EQ(copies, 2);
  }
}

// Lists a task between its insert and its update, when the columns for its outcome have no values
// yet. These must come back as the struct's defaults and not as a read error.
TEST_F(DatabaseTest, TaskInsertedButNotUpdatedIsListedWholeThenUpdated) {
  ASSERT_TRUE(db->InsertTask(runningTask("t1", "2026-12-14T10:00:00+08:00")));
  auto tasks = db->GetTasks(10, 0);
  ASSERT_TRUE(tasks) << tasks.error().text();
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_EQ((*tasks)[0], (CleanupTask{.ID = "t1",
                                      .TaskType = "clean",
                                      .StartedAt = "2026-12-14T10:00:00+08:00",
                                      .FilesScanned = 42,
                                      .Status = "running"}));

  // The ID in the struct differs from the one passed to UpdateTask, which alone chooses the row.
  // Type, start time and scanned count are left at their defaults here, and the listing below
  // shows that the update does not write them.
  CleanupTask done{.ID = "ignored",
                   .CompletedAt = "2026-12-14T10:01:05+08:00",
                   .FilesCleaned = 40,
                   .SpaceFreedBytes = 1 << 20,
                   .DurationSeconds = 65,
                   .Status = "completed",
                   .ErrorMessage = ""};
  ASSERT_TRUE(db->UpdateTask("t1", done));
  ASSERT_TRUE(db->UpdateTask("no-such-task", done));  // no row is no error
  tasks = db->GetTasks(10, 0);
  ASSERT_TRUE(tasks);
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_EQ((*tasks)[0], (CleanupTask{.ID = "t1",
                                      .TaskType = "clean",
                                      .StartedAt = "2026-12-14T10:00:00+08:00",
                                      .CompletedAt = "2026-12-14T10:01:05+08:00",
                                      .FilesScanned = 42,
                                      .FilesCleaned = 40,
                                      .SpaceFreedBytes = 1 << 20,
                                      .DurationSeconds = 65,
                                      .Status = "completed",
                                      .ErrorMessage = ""}));
  // An empty summary is stored as empty text, not NULL.
  EXPECT_EQ(queryColumn(*db, "SELECT typeof(error_message) FROM cleanup_tasks"), std::vector<std::string>{"text"});
}

// Starts are inserted out of order (12, 14, 13), so neither insertion order nor its reverse could
// pass for sorting by start time.
TEST_F(DatabaseTest, GetTasksPagesNewestStartFirst) {
  for (const char* start : {"2026-12-12T08:00:00+08:00", "2026-12-14T08:00:00+08:00", "2026-12-13T08:00:00+08:00"})
    ASSERT_TRUE(db->InsertTask(runningTask(std::string("t") + start, start)));
  auto ids = [&](int64_t limit, int64_t offset) {
    std::vector<std::string> out;
    auto r = db->GetTasks(limit, offset);
    EXPECT_TRUE(r) << r.error().text();
    // Characters 8 and 9 of the start time are the day, so "2026-12-14T08:00:00+08:00" becomes
    // "14".
    for (const auto& t : r.value_or(std::vector<CleanupTask>{})) out.push_back(t.StartedAt.substr(8, 2));
    return out;
  };
  // A negative limit means no limit, as in SQLite, and can be combined with an offset: {-1, 1}
  // skips day 14 and returns 13 and 12. An offset at or past the end, as in {5, 3} with three
  // rows, gives an empty list and no error.
  struct {
    int64_t limit, offset;
    std::vector<std::string> want;
  } cases[] = {
      {10, 0, {"14", "13", "12"}}, {2, 0, {"14", "13"}},  {2, 2, {"12"}}, {5, 3, {}}, {0, 0, {}},
      {-1, 0, {"14", "13", "12"}}, {-1, 1, {"13", "12"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(c.limit, c.offset), c.want) << c.limit << "/" << c.offset;
}

// File rows are never deleted directly here: removing task "a" must take a1 and a2 along through
// the foreign key and leave b1 and b2. Deleting an unknown id succeeds, so callers need not check
// first.
TEST_F(DatabaseTest, DeletingATaskTakesItsFilesAndClearingEmptiesBothTables) {
  for (const char* t : {"a", "b"}) {
    ASSERT_TRUE(db->InsertTask(runningTask(t, "2026-12-14T10:00:00+08:00")));
    ASSERT_TRUE(db->InsertCleanedFilesBatch({fileRecord(std::string(t) + "1", t, "C:\\x\\1.tmp", 1),
                                             fileRecord(std::string(t) + "2", t, "C:\\x\\2.tmp", 2)}));
  }
  ASSERT_TRUE(db->DeleteTask("a"));
  ASSERT_TRUE(db->DeleteTask("never-existed"));
  EXPECT_EQ(queryColumn(*db, "SELECT task_id FROM cleanup_task_files ORDER BY id"),
            (std::vector<std::string>{"b", "b"}));
  EXPECT_EQ(queryColumn(*db, "SELECT id FROM cleanup_tasks"), std::vector<std::string>{"b"});

  ASSERT_TRUE(db->ClearAllTasks());
  EXPECT_EQ(queryColumn(*db, "SELECT COUNT(*) FROM cleanup_task_files"), std::vector<std::string>{"0"});
  EXPECT_EQ(queryColumn(*db, "SELECT COUNT(*) FROM cleanup_tasks"), std::vector<std::string>{"0"});
}

// Sizes are 10, 3000, 200 and 50, so the expected order is r2, r3, r4, r1, which differs from the
// order of insertion. The paths mix several scripts and an emoji to catch any conversion that
// loses bytes.
TEST_F(DatabaseTest, FilesComeBackLargestFirstWithTheirPathsByteForByte) {
  ASSERT_TRUE(db->InsertTask(runningTask("t", "2026-12-14T10:00:00+08:00")));
  const std::vector<CleanedFileRecord> batch = {
      fileRecord("r1", "t", "C:\\Users\\张伟\\AppData\\Local\\Temp\\报告 (1).tmp", 10),
      fileRecord("r2", "t", "D:\\Ünïcödé\\naïve\\🗑️ emoji.log", 3000),
      fileRecord("r3", "t", "C:\\plain\\a.txt", 200),
  };
  ASSERT_TRUE(db->InsertCleanedFilesBatch(batch));
  ASSERT_TRUE(db->InsertCleanedFile(fileRecord("r4", "t", "E:\\Пример\\файл.dmp", 50)));

  auto files = db->GetTaskFiles("t");
  ASSERT_TRUE(files) << files.error().text();
  ASSERT_EQ(files->size(), 4u);
  EXPECT_EQ((*files)[0], batch[1]);
  EXPECT_EQ((*files)[1], batch[2]);
  EXPECT_EQ((*files)[2].Path, "E:\\Пример\\файл.dmp");
  EXPECT_EQ((*files)[2].FileName, "файл.dmp");
  EXPECT_EQ((*files)[3], batch[0]);

  // Nothing of the path is stored in the clear; the batch writes SQLite's UTC time, the single
  // insert RFC 3339 local time.
  for (const auto& stored : queryColumn(*db, "SELECT file_path_encrypted FROM cleanup_task_files"))
    EXPECT_EQ(stored.find("Users"), std::string::npos);
  for (const auto& t : queryColumn(*db, "SELECT cleaned_at FROM cleanup_task_files WHERE id != 'r4'"))
    EXPECT_TRUE(std::regex_match(t, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << t;
  const auto single = queryColumn(*db, "SELECT cleaned_at FROM cleanup_task_files WHERE id = 'r4'");
  ASSERT_EQ(single.size(), 1u);
  EXPECT_TRUE(std::regex_match(single[0], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << single[0];

  auto none = db->GetTaskFiles("other");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// In each case the bad record comes last, after good ones have been inserted, so the test fails
// unless the whole batch is rolled back. With a repeated id, for example, x1 and x2 are already in
// when the second x1 is refused.
TEST_F(DatabaseTest, ABatchWithOneBadRecordLeavesNoneOfItsRows) {
  ASSERT_TRUE(db->InsertTask(runningTask("t", "2026-12-14T10:00:00+08:00")));
  ASSERT_TRUE(db->InsertCleanedFilesBatch({fileRecord("before", "t", "C:\\b.tmp", 1)}));
  struct {
    const char* name;
    std::vector<CleanedFileRecord> batch;
  } cases[] = {
      {"repeated id in the batch",
       {fileRecord("x1", "t", "C:\\1", 1), fileRecord("x2", "t", "C:\\2", 2), fileRecord("x1", "t", "C:\\3", 3)}},
      {"id already stored", {fileRecord("x1", "t", "C:\\1", 1), fileRecord("before", "t", "C:\\2", 2)}},
      {"task that does not exist", {fileRecord("x1", "t", "C:\\1", 1), fileRecord("x2", "ghost", "C:\\2", 2)}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(db->InsertCleanedFilesBatch(c.batch)) << c.name;
    // The earlier row "before" must remain as well: the rollback covers the failed batch and
    // nothing committed ahead of it.
    EXPECT_EQ(queryColumn(*db, "SELECT id FROM cleanup_task_files"), std::vector<std::string>{"before"}) << c.name;
  }
  // The connection is usable afterwards: no transaction was left open.
  EXPECT_TRUE(db->InsertCleanedFilesBatch({fileRecord("after", "t", "C:\\a", 1)}));
  // An empty batch succeeds and adds nothing, so the count of 2 below is just "before" and
  // "after".
  EXPECT_TRUE(db->InsertCleanedFilesBatch({}));
  EXPECT_EQ(queryColumn(*db, "SELECT COUNT(*) FROM cleanup_task_files"), std::vector<std::string>{"2"});
}

// Unlike InsertCleanedFilesBatch, AppendTaskFiles also raises the totals on the task row. Rows and
// totals must change in one transaction, or a process stopped between them would leave a task
// whose numbers disagree with its files.
TEST_F(DatabaseTest, AppendedBatchesAddTheirFilesAndBytesToTheirTasksTotals) {
  ASSERT_TRUE(db->InsertTask(runningTask("t", "2026-12-14T10:00:00+08:00")));
  ASSERT_TRUE(db->InsertTask(runningTask("u", "2026-12-14T11:00:00+08:00")));
  ASSERT_TRUE(db->AppendTaskFiles({fileRecord("a1", "t", "C:\\a1", 10), fileRecord("a2", "t", "C:\\a2", 20)}));
  // A batch may hold more than one task's files; each task gains its own.
  ASSERT_TRUE(
      db->AppendTaskFiles({fileRecord("b1", "t", "C:\\b1", 5'000'000'000), fileRecord("b2", "u", "C:\\b2", 7)}));
  ASSERT_TRUE(db->AppendTaskFiles({}));
  // Task t adds up to 10 + 20 + 5000000000 = 5000000030 bytes, more than 32 bits can hold, so the
  // sum has to stay 64-bit all the way. The status remains "running", because appending does not
  // finish a task.
  EXPECT_EQ(queryColumn(*db,
                        "SELECT id || ':' || files_cleaned || ':' || space_freed_bytes || ':' || status "
                        "FROM cleanup_tasks ORDER BY id"),
            (std::vector<std::string>{"t:3:5000000030:running", "u:1:7:running"}));
  auto files = db->GetTaskFiles("t");
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ((*files)[0].Path, "C:\\b1");

  // A batch that fails leaves neither its rows nor its totals.
  EXPECT_FALSE(db->AppendTaskFiles({fileRecord("c1", "t", "C:\\c1", 1), fileRecord("a1", "t", "C:\\dup", 1)}));
  EXPECT_FALSE(db->AppendTaskFiles({fileRecord("c1", "t", "C:\\c1", 1), fileRecord("c2", "ghost", "C:\\c2", 1)}));
  EXPECT_EQ(queryColumn(*db, "SELECT files_cleaned || ':' || space_freed_bytes FROM cleanup_tasks WHERE id = 't'"),
            std::vector<std::string>{"3:5000000030"});
  // The four rows are a1, a2, b1 and b2. The record c1 was valid in both failed batches and must
  // be gone again.
  EXPECT_EQ(queryColumn(*db, "SELECT COUNT(*) FROM cleanup_task_files"), std::vector<std::string>{"4"});
}

TEST_F(DatabaseTest, RunningTasksBecomeInterruptedWithTotalsOfTheirRows) {
  // "left": batches written as it ran; "old": rows without totals, as a build that wrote its rows
  // apart from its totals left them; "empty": cut short before its first batch; "done": finished.
  ASSERT_TRUE(db->InsertTask(runningTask("left", "2026-12-14T10:00:00+08:00")));
  ASSERT_TRUE(db->AppendTaskFiles({fileRecord("l1", "left", "C:\\l1", 100), fileRecord("l2", "left", "C:\\l2", 23)}));
  ASSERT_TRUE(db->InsertTask(runningTask("old", "2026-12-13T10:00:00+08:00")));
  ASSERT_TRUE(db->InsertCleanedFilesBatch({fileRecord("o1", "old", "C:\\o1", 9)}));
  ASSERT_TRUE(db->InsertTask(runningTask("empty", "2026-12-12T10:00:00+08:00")));
  ASSERT_TRUE(db->InsertTask(runningTask("done", "2026-12-11T10:00:00+08:00")));
  ASSERT_TRUE(db->AppendTaskFiles({fileRecord("d1", "done", "C:\\d1", 50)}));
  ASSERT_TRUE(db->UpdateTask("done", {.CompletedAt = "2026-12-11T10:00:05+08:00",
                                      .FilesCleaned = 1,
                                      .SpaceFreedBytes = 50,
                                      .DurationSeconds = 5,
                                      .Status = "completed"}));

  // Totals are taken from the file rows, not from what the task row held: "old" goes from 0 files
  // to 1 file of 9 bytes, and "left" comes to 100 + 23 = 123. The returned number counts the
  // changed tasks, so "done" is not in it.
  auto n = db->InterruptRunningTasks();
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 3);
  // The interrupted tasks end with an empty last field: their completion time stays NULL, which
  // COALESCE turns into empty text. "done" keeps its own status, totals and time.
  const std::vector<std::string> want = {"done:completed:1:50:2026-12-11T10:00:05+08:00",
                                         "empty:interrupted:0:0:", "left:interrupted:2:123:", "old:interrupted:1:9:"};
  const std::string sql =
      "SELECT id || ':' || status || ':' || files_cleaned || ':' || space_freed_bytes || ':' || "
      "COALESCE(completed_at, '') FROM cleanup_tasks ORDER BY id";
  EXPECT_EQ(queryColumn(*db, sql), want);
  EXPECT_EQ(db->GetTaskFiles("left").value_or(std::vector<CleanedFileRecord>{}).size(), 2u);
  // A second start finds nothing left running.
  n = db->InterruptRunningTasks();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(queryColumn(*db, sql), want);
}

// Builds the older tables by hand, opens them through the Database twice and checks that the added
// column neither loses rows nor breaks the second open.
TEST(DatabaseOpen, AHistoryWrittenBeforeSourcesGainsTheColumnAndKeepsEveryRow) {
  TempDir dir;
  const std::string path = dir / "history.db";
  {
    // The tables as the first release made them, with a finished task and its file.
    auto conn = base::sql::Connection::open(path);
    ASSERT_TRUE(conn) << conn.error().text();
    for (const char* sql :
         {"CREATE TABLE cleanup_tasks (id TEXT PRIMARY KEY, task_type TEXT NOT NULL, started_at TEXT NOT NULL, "
          "completed_at TEXT, files_scanned INTEGER DEFAULT 0, files_cleaned INTEGER DEFAULT 0, "
          "space_freed_bytes INTEGER DEFAULT 0, duration_seconds INTEGER, status TEXT DEFAULT 'completed', "
          "error_message TEXT)",
          "CREATE TABLE cleanup_task_files (id TEXT PRIMARY KEY, task_id TEXT NOT NULL, file_name TEXT NOT NULL, "
          "file_path_encrypted TEXT NOT NULL, file_size_bytes INTEGER NOT NULL, category TEXT NOT NULL, "
          "cleaned_at TEXT NOT NULL, FOREIGN KEY (task_id) REFERENCES cleanup_tasks(id) ON DELETE CASCADE)",
          "CREATE TABLE user_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at TEXT NOT NULL)",
          "INSERT INTO cleanup_tasks VALUES ('old', 'junk_delete', '2026-12-01T10:00:00+08:00', "
          "'2026-12-01T10:00:03+08:00', 0, 1, 77, 3, 'completed', '')"})
      ASSERT_TRUE(conn->exec(sql)) << sql;
  }
  {
    // The raw connection has gone out of scope by now, so the upgrade does not compete with
    // another open handle on the file.
    auto db = openAt(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->InsertCleanedFilesBatch({fileRecord("f1", "old", "C:\\旧\\a.tmp", 77)}));
    auto tasks = db->GetTasks(-1, 0);
    ASSERT_TRUE(tasks) << tasks.error().text();
    ASSERT_EQ(tasks->size(), 1u);
    EXPECT_EQ((*tasks)[0].Source, "");
    EXPECT_EQ((*tasks)[0].SpaceFreedBytes, 77);
    // A cleanup of the command line is told apart; the page's keeps no source.
    ASSERT_TRUE(db->InsertTask(runningTask("cli", "2026-12-02T10:00:00+08:00")));
    ASSERT_TRUE(db->InsertTask(runningTask("page", "2026-12-03T10:00:00+08:00")));
    // Setting the page's source leaves the task's source empty, which is why the call below still
    // counts it as having none.
    ASSERT_TRUE(db->SetTaskSource("page", kSourcePage));
    ASSERT_TRUE(db->SetTaskSource("cli", kSourceCommandLine));
    // "cli" is running too but already has a source, and "old" has none but is completed. That
    // leaves "page", so the result is 1.
    auto n = db->SetRunningTasksSource(kSourceScheduled);  // only "page" is running without one
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, 1);
    ASSERT_TRUE(db->Close());
  }
  // Opened again: the column is not added twice, and every row reads back.
  auto db = openAt(path);
  ASSERT_TRUE(db);
  auto tasks = db->GetTasks(-1, 0);
  ASSERT_TRUE(tasks);
  std::vector<std::string> got;
  for (const auto& t : *tasks) got.push_back(t.ID + ":" + t.Source);
  // Newest start first: page on the 3rd, cli on the 2nd, old on the 1st. The JSON check below
  // relies on this order when it takes element 1.
  EXPECT_EQ(got, (std::vector<std::string>{"page:scheduled", "cli:cli", "old:"}));
  EXPECT_EQ(db->GetTaskFiles("old").value_or(std::vector<CleanedFileRecord>{}).size(), 1u);
  EXPECT_EQ(nlohmann::json((*tasks)[1])["source"], "cli");
}

// Encrypting the same path twice must give different texts, so stored texts cannot be compared to
// find equal paths; they have to be deciphered first.
TEST(PathCipher, SamePathTwiceGivesTwoTextsThatBothDecipher) {
  for (const std::string& path :
       {std::string(), std::string("C:\\a.txt"), std::string("C:\\用户\\文档\\年报.xlsx"), std::string(300, 'p')}) {
    auto a = encryptPath(path), b = encryptPath(path);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    const size_t n = path.size();
    // The cipher adds 28 bytes and padded base64 turns every 3 bytes, rounded up, into 4
    // characters. An 8-byte path makes 36 bytes and 48 characters; the empty path makes 28 bytes
    // and 40 characters.
    EXPECT_EQ(a->size(), 4 * ((n + 28 + 2) / 3));
    // The fallback "?" keeps a failed deciphering apart from the empty path, which is one of the
    // inputs.
    EXPECT_EQ(decryptPath(*a).value_or("?"), path);
    EXPECT_EQ(decryptPath(*b).value_or("?"), path);
  }
}

// A short text is filled up with zero bytes and a long one is cut, so two texts that share their
// first 32 bytes give the same key. The second text has 38 bytes, and its last 6 have no effect.
TEST(PathCipher, KeyIsTheFirst32BytesOfTheTextZeroFilled) {
  auto k = pathKeyFromText("short");
  ASSERT_EQ(k.size(), 32u);
  EXPECT_EQ(std::string(k.begin(), k.begin() + 5), "short");
  EXPECT_TRUE(std::all_of(k.begin() + 5, k.end(), [](uint8_t b) { return b == 0; }));
  auto d = pathKeyFromText("Brim+Tusk+8473+Vow+Fjord+Calm+Zephyr&&");
  EXPECT_EQ(std::string(d.begin(), d.end()), "Brim+Tusk+8473+Vow+Fjord+Calm+Ze");
}

// A path that cannot be read must not hide the rest of its row: name, size and category still come
// back. This holds both when decryptPath returns an error and when it returns an empty path, as it
// does for the 11-byte text.
TEST_F(DatabaseTest, StoredTextsThatCannotBeDecipheredGiveAnEmptyPathAndKeepTheRecord) {
  ASSERT_TRUE(db->InsertTask(runningTask("t", "2026-12-14T10:00:00+08:00")));
  auto otherKey = encryptPathWithKey(pathKeyFromText("some other key"), "C:\\secret.txt");
  ASSERT_TRUE(otherKey);
  struct {
    const char* id;
    std::string stored;
    bool decryptFails;  // decryptPath's own answer: an error, or an empty path
  } cases[] = {
      {"not-base64", "%%% not base64 %%%", true},
      {"short", crypto::base64Encode(std::string_view("elevenbytes")), false},
      {"other-key", *otherKey, true},
  };
  int64_t size = 100;
  for (const auto& c : cases) {
    EXPECT_EQ(!decryptPath(c.stored).has_value(), c.decryptFails) << c.id;
    if (!c.decryptFails) {
      EXPECT_EQ(decryptPath(c.stored).value_or("?"), "") << c.id;
    }
    // Writes the row with raw SQL because the Database's own inserts would encrypt the path and
    // never store such a text. An ASSERT that fails in here leaves only the lambda, not the test.
    db->withConnection([&](base::sql::Connection& conn) {
      auto st = conn.prepare(
          "INSERT INTO cleanup_task_files (id, task_id, file_name, file_path_encrypted, file_size_bytes, category, "
          "cleaned_at) VALUES (?, 't', 'name.tmp', ?, ?, 'log', '2026-12-14 02:00:00')");
      ASSERT_TRUE(st);
      // Sizes run 100, 99, 98, so the largest-first listing returns the rows in the order of the
      // cases and they can be compared by index.
      st->bindAll(c.id, c.stored, size--);
      ASSERT_TRUE(st->run());
    });
  }
  auto files = db->GetTaskFiles("t");
  ASSERT_TRUE(files) << files.error().text();
  ASSERT_EQ(files->size(), 3u);
  for (size_t i = 0; i < files->size(); ++i) {
    EXPECT_EQ((*files)[i], (CleanedFileRecord{.ID = cases[i].id,
                                              .TaskID = "t",
                                              .FileName = "name.tmp",
                                              .Path = "",
                                              .Size = 100 - static_cast<int64_t>(i),
                                              .Category = "log"}));
  }
}

// The key text is a setting: a process started with KELVARO_PATH_KEY writes texts that only that
// key opens, and one started without it writes what the built-in key reads.
TEST(PathCipher, KeyTextComesFromTheEnvironment) {
  // With the variable already set, the first helper run would not show what happens without it, so
  // the test is skipped.
  if (fs::getEnv("KELVARO_PATH_KEY").value_or("") != "") GTEST_SKIP() << "KELVARO_PATH_KEY is set here";
  const std::string path = "C:\\Users\\王芳\\下载\\setup.exe";
  auto plain = platform::process::run(helperProgram(), {"encrypt", path});
  ASSERT_TRUE(plain) << plain.error().text();
  ASSERT_EQ(plain->exitCode, 0);
  EXPECT_EQ(decryptPath(base::trim(plain->out)).value_or("?"), path);

  std::string keyed;
  {
    // The variable is set only around this run. Once the scope ends, decryptPath in this process
    // is back on its usual key and must refuse the text, while the explicit key opens it.
    testutil::EnvScope env("KELVARO_PATH_KEY", "a key text set for this machine only");
    auto r = platform::process::run(helperProgram(), {"encrypt", path});
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->exitCode, 0);
    keyed = std::string(base::trim(r->out));
  }
  EXPECT_FALSE(decryptPath(keyed));
  EXPECT_EQ(decryptPathWithKey(pathKeyFromText("a key text set for this machine only"), keyed).value_or("?"), path);
}

// Writing a key twice must replace its one row, and a key that is not there is reported through
// isNoRows, so a caller can tell "not set" from a real failure.
TEST_F(DatabaseTest, SettingsUpsertAndMissingKeys) {
  auto missing = db->GetSetting("cloud_token");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "sql: no rows in result set");
  EXPECT_TRUE(missing.error().isNoRows());
  ASSERT_TRUE(db->DeleteSetting("cloud_token"));  // a missing key is no error

  ASSERT_TRUE(db->UpdateSetting("cloud_token", "first"));
  // Stored times have a resolution of one second, so two quick updates could carry the same one.
  // Moving the first back to 2000 makes the change visible without waiting.
  db->withConnection([](base::sql::Connection& c) {
    ASSERT_TRUE(c.exec("UPDATE user_settings SET updated_at = '2000-01-01 00:00:00'"));
  });
  // The quote and the SQL behind it must be stored as plain data. If the value were pasted into
  // the statement, it would end the string early.
  const std::string tricky = "x'); DROP TABLE user_settings; --";
  ASSERT_TRUE(db->UpdateSetting("cloud_token", tricky));
  EXPECT_EQ(db->GetSetting("cloud_token").value_or("?"), tricky);
  const auto updated = queryColumn(*db, "SELECT updated_at FROM user_settings");
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_NE(updated[0], "2000-01-01 00:00:00");
  EXPECT_TRUE(std::regex_match(updated[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << updated[0];

  ASSERT_TRUE(db->DeleteSetting("cloud_token"));
  EXPECT_FALSE(db->GetSetting("cloud_token"));
}

// Even batches with nothing to write must fail here, so a closed database is noticed before the
// shortcut for empty input could report success.
TEST_F(DatabaseTest, CallsAfterCloseFail) {
  ASSERT_TRUE(db->Close());
  EXPECT_FALSE(db->GetTasks(10, 0));
  EXPECT_FALSE(db->InsertTask(runningTask("t", "2026")));
  EXPECT_FALSE(db->InsertCleanedFilesBatch({}));
  EXPECT_FALSE(db->AppendTaskFiles({}));
  EXPECT_FALSE(db->InterruptRunningTasks());
  EXPECT_FALSE(db->GetSetting("k"));
}

// Callers on many threads share the one connection: a batch's transaction must never take in
// another caller's statements.
TEST_F(DatabaseTest, ConcurrentCallersEachGetWholeTransactions) {
  constexpr int kThreads = 4, kRounds = 10, kBatch = 20;
  // Each thread writes only to its own vector, so no lock is needed. The vectors are declared
  // outside the block below, whose end joins the jthreads, and are read after that.
  std::vector<std::string> errors[kThreads];
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int r = 0; r < kRounds; ++r) {
          const std::string task = base::strf("t%d-%d", t, r);
          if (auto s = db->InsertTask(runningTask(task, "2026-12-14T10:00:00+08:00")); !s)
            errors[t].push_back(s.error().text());
          std::vector<CleanedFileRecord> batch;
          for (int i = 0; i < kBatch; ++i)
            batch.push_back(fileRecord(base::strf("%s-%d", task.c_str(), i), task, "C:\\f.tmp", i));
          // Every other batch fails on its last record and must leave nothing behind.
          if (r % 2) batch.push_back(fileRecord(batch[0].ID, task, "C:\\dup.tmp", 1));
          // Odd rounds end with a second record under the first one's id and must fail; even
          // rounds must succeed.
          auto s = db->InsertCleanedFilesBatch(batch);
          // Success in an odd round or failure in an even one makes the two sides equal, and that
          // is the error case.
          if (static_cast<bool>(s) == static_cast<bool>(r % 2)) errors[t].push_back("batch " + task);
          if (auto f = db->GetTaskFiles(task); !f || f->size() != (r % 2 ? 0u : size_t{kBatch}))
            errors[t].push_back("files of " + task);
        }
      });
  }
  // The message is evaluated only when the check fails, so front() is never called on an empty
  // vector.
  for (const auto& e : errors) EXPECT_TRUE(e.empty()) << e.front();
  // Half of the 4 * 10 batches succeed with 20 rows each, which makes 400. Any other number means
  // a rollback took another thread's rows or a failed batch left some of its own.
  EXPECT_EQ(queryColumn(*db, "SELECT COUNT(*) FROM cleanup_task_files"),
            std::vector<std::string>{std::to_string(kThreads * kRounds / 2 * kBatch)});
}

// A child process inserts batches in a loop and is killed at a random moment, several times. The
// file must pass the integrity check and hold every batch whole or not at all.
TEST(DatabaseCrash, KilledDuringBatchInsertsKeepsEachBatchWholeOrAbsent) {
  // One file serves all rounds, so each child starts on what the previously killed one left
  // behind. The random delay, up to 120 ms, moves the kill to a different point in the loop, and
  // the trace below records it for a failing round.
  TempDir dir;
  const std::string path = dir / "history.db";
  constexpr int kBatch = 400, kRounds = 5;
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delayMs(0, 120);
  for (int round = 0; round < kRounds; ++round) {
    // The prefix separates the rounds: it names the task whose rows are counted and the ".ready"
    // file that shows the child has got started.
    const std::string prefix = base::strf("r%d", round);
    auto pid = platform::process::start(helperProgram(), {"batch-loop", path, prefix, std::to_string(kBatch)});
    ASSERT_TRUE(pid) << pid.error().text();
    // Wait until the child has committed a batch, so the kill falls inside its insert loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool looping = false;
    while (!looping && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (!fs::exists(path + "." + prefix + ".ready")) continue;
      // A separate connection sees only committed rows, so a count above zero proves that a whole
      // transaction went through. Errors from prepare or step are not fatal here and lead to
      // another try until the deadline.
      auto c = base::sql::Connection::open(path);
      ASSERT_TRUE(c);
      auto st = c->prepare("SELECT COUNT(*) FROM cleanup_task_files WHERE task_id = ?");
      if (!st) continue;
      st->bind(1, prefix + "-task");
      auto row = st->step();
      looping = row && *row && st->columnInt(0) > 0;
    }
    ASSERT_TRUE(looping) << "the child never committed a batch";
    const int delay = delayMs(rng);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    auto k = platform::process::kill(*pid);
    ASSERT_TRUE(k) << k.error().text();

    SCOPED_TRACE(base::strf("round %d, killed %d ms after its first batch", round, delay));
    // Opened with plain SQLite and not through the Database, which would set a damaged file aside
    // and so hide the very thing being checked. SQLite first recovers from whatever journal the
    // killed child left.
    auto c = base::sql::Connection::open(path);
    ASSERT_TRUE(c) << c.error().text();
    auto check = c->prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check) << check.error().text();
    auto row = check->step();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(check->columnText(0), "ok");
    // Each batch is expected under a category of its own, so a group of fewer than 400 rows is a
    // batch that was only partly kept.
    auto groups = c->prepare("SELECT category, COUNT(*) FROM cleanup_task_files WHERE task_id = ? GROUP BY category");
    ASSERT_TRUE(groups);
    groups->bind(1, prefix + "-task");
    int batches = 0;
    while (true) {
      auto g = groups->step();
      ASSERT_TRUE(g) << g.error().text();
      if (!*g) break;
      ++batches;
      EXPECT_EQ(groups->columnInt(1), kBatch) << groups->columnText(0);
    }
    // The wait above saw a committed batch before the kill, so finding none now would mean that
    // committed data was lost.
    EXPECT_GT(batches, 0);
  }
  // The program's own open finds nothing to set aside and reads every path.
  auto db = openAt(path);
  ASSERT_TRUE(db);
  auto files = db->GetTaskFiles("r0-task");
  ASSERT_TRUE(files);
  ASSERT_FALSE(files->empty());
  // Whole batches of 400 are the only possible sizes. The list is sorted largest first, so its
  // front is f399, the last index of a batch.
  EXPECT_EQ(files->size() % kBatch, 0u);
  EXPECT_EQ(files->front().Path, "C:\\Users\\测试\\AppData\\Local\\Temp\\r0\\f399.tmp");
  // Leftovers of a killed process must not be mistaken for damage: if the open had set the history
  // aside, a ".corrupt-" name would appear in the folder.
  for (const auto& e : fs::listDir(dir.path()).value_or(std::vector<fs::FileInfo>{}))
    EXPECT_EQ(e.name.find("corrupt"), std::string::npos) << e.name;
}

}  // namespace
}  // namespace kelvaro::storage
