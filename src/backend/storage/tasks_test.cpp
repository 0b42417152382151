#include "backend/storage/tasks.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <chrono>
#include <thread>

#include "backend/base/path.h"
#include "backend/base/strings.h"
#include "backend/base/timefmt.h"
#include "backend/platform/fs.h"
#include "backend/platform/process.h"
#include "backend/platform/system.h"
#include "testutil/testutil.h"

namespace kelvaro::storage {
namespace {

namespace fs = platform::fs;
using nlohmann::json;
using testutil::TempDir;

class ServiceTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so the tests can use db and svc
  // without checking them.
  void SetUp() override {
    auto opened = Database::InitializeAt(dir / "history.db");
    ASSERT_TRUE(opened) << opened.error().text();
    db = *opened;
    // The service shares this Database, so a test can add rows, or close it, behind the service's
    // back.
    svc = std::make_unique<Service>(db);
  }

  // A task as the cleaner leaves it: inserted, then updated with its end. An interrupted one is
  // left running with one recorded file of `freed` bytes, then found at the next start.
  void addTask(const std::string& id, const std::string& startedAt, const std::string& completedAt,
               const std::string& status, int64_t freed) {
    // A failed ASSERT returns from addTask only: the test is marked as failed, but its body goes
    // on.
    ASSERT_TRUE(db->InsertTask({.ID = id, .TaskType = "clean", .StartedAt = startedAt, .Status = "running"}));
    if (status == "running") return;
    if (status == "interrupted") {
      // For an interrupted task the bytes are given only as this file's size, and completedAt is
      // not used. The call that follows names no task, so a test that also wants a running one
      // must add that later, as "busy" is added after "cut".
      ASSERT_TRUE(db->AppendTaskFiles({{.ID = id + "-f", .TaskID = id, .Path = "C:\\x", .Size = freed}}));
      ASSERT_TRUE(db->InterruptRunningTasks());
      return;
    }
    // Reached for any other status, such as "completed" or "error". The file count and duration
    // are fixed at 1, and RecordsCarryTheirJsonKeys expects those values.
    ASSERT_TRUE(db->UpdateTask(id, {.CompletedAt = completedAt,
                                    .FilesCleaned = 1,
                                    .SpaceFreedBytes = freed,
                                    .DurationSeconds = 1,
                                    .Status = status}));
  }

  // Declared first, so destroyed last: the service and this reference to the database are gone
  // before the folder object ends.
  TempDir dir;
  std::shared_ptr<Database> db;
  std::unique_ptr<Service> svc;
};

// Turns a result into the JSON the page gets. A failed call is reported and gives a string
// instead, so that later comparisons and is_null checks fail too, rather than reading a value that
// is not there.
template <typename T>
json jsonOf(const Result<T>& r) {
  EXPECT_TRUE(r) << r.error().text();
  return r ? json(*r) : json("call failed");
}

// SUM over no rows is NULL in SQL, so the totals reach 0 only through COALESCE; the empty lists
// become null through JsonList.
TEST_F(ServiceTest, EmptyHistoryGivesNullListsAndZeroFigures) {
  EXPECT_TRUE(jsonOf(svc->GetTasks(20, 0)).is_null());
  EXPECT_TRUE(jsonOf(svc->GetMonthlyStats()).is_null());
  EXPECT_TRUE(jsonOf(svc->GetTaskFiles("none")).is_null());
  EXPECT_EQ(jsonOf(svc->GetTaskCount()), 0);
  EXPECT_EQ(jsonOf(svc->GetTotalFreedBytes()), 0);
  EXPECT_EQ(jsonOf(svc->GetDailyCleanedBytes()), 0);
}

TEST_F(ServiceTest, RecordsCarryTheirJsonKeys) {
  // Five billion does not fit in 32 bits, so a narrowing anywhere between the table and the JSON
  // would show.
  addTask("t1", "2026-12-14T10:00:00+08:00", "2026-12-14T10:00:09+08:00", "completed", 5'000'000'000);
  // The file's 7 bytes are not added to the task: the expected spaceFreedBytes below is still the
  // figure given by UpdateTask.
  ASSERT_TRUE(db->InsertCleanedFilesBatch(
      {{.ID = "f1", .TaskID = "t1", .FileName = "a.log", .Path = "C:\\日志\\a.log", .Size = 7, .Category = "log"}}));

  const json tasks = jsonOf(svc->GetTasks(20, 0));
  EXPECT_EQ(tasks, json::parse(R"([{"id":"t1","taskType":"clean","startedAt":"2026-12-14T10:00:00+08:00",
      "completedAt":"2026-12-14T10:00:09+08:00","filesScanned":0,"filesCleaned":1,"spaceFreedBytes":5000000000,
      "durationSeconds":1,"status":"completed","errorMessage":"","source":""}])"));
  EXPECT_EQ(tasks[0].get<CleanupTask>().SpaceFreedBytes, 5'000'000'000);

  const json files = jsonOf(svc->GetTaskFiles("t1"));
  EXPECT_EQ(files, json::parse(R"([{"id":"f1","taskId":"t1","fileName":"a.log","path":"C:\\日志\\a.log","size":7,
      "category":"log"}])"));
  // In the raw JSON text above, two backslashes stand for one, so this is the very path that was
  // inserted.
  EXPECT_EQ(files.get<JsonList<CleanedFileRecord>>()[0].Path, "C:\\日志\\a.log");

  EXPECT_EQ(jsonOf(svc->GetMonthlyStats()), json::parse(R"([{"month":"2026-12","count":1,"totalFreed":5000000000}])"));
  EXPECT_TRUE(json(nullptr).get<JsonList<MonthStat>>().empty());
}

// A running task's figures are not final; an interrupted one's are what it really removed.
TEST_F(ServiceTest, RunningTasksAddNoBytesInterruptedOnesAddWhatTheyRemoved) {
  addTask("done", "2026-12-14T10:00:00+08:00", "2026-12-14T10:01:00+08:00", "completed", 100);
  addTask("cut", "2026-10-14T10:00:00+08:00", "", "interrupted", 30);
  addTask("busy", "2026-11-14T10:00:00+08:00", "", "running", 0);
  // The running task gets a figure of its own, so the status filter is what must keep the 999 out
  // of the totals.
  ASSERT_TRUE(db->UpdateTask("busy", {.SpaceFreedBytes = 999, .Status = "running"}));
  EXPECT_EQ(svc->GetTaskCount().value_or(-1), 3);
  EXPECT_EQ(svc->GetTotalFreedBytes().value_or(-1), 130);
  EXPECT_EQ(jsonOf(svc->GetMonthlyStats()), json::parse(R"([{"month":"2026-12","count":1,"totalFreed":100},
      {"month":"2026-10","count":1,"totalFreed":30}])"));
  const json tasks = jsonOf(svc->GetTasks(20, 0));
  ASSERT_EQ(tasks.size(), 3u);
  // "cut" was inserted second but has the oldest start, so the last place shows that the list goes
  // by start time, newest first.
  EXPECT_EQ(tasks[2]["status"], "interrupted");
  EXPECT_EQ(tasks[2]["completedAt"], "");
}

TEST_F(ServiceTest, GetTasksLimitZeroIsNullAndNegativeIsEverything) {
  // The starts fall on 10, 11 and 12 December, so t2 is the newest and comes first.
  for (int i = 0; i < 3; ++i)
    addTask(base::strf("t%d", i), base::strf("2026-12-1%dT10:00:00+08:00", i), "", "running", 0);
  EXPECT_TRUE(jsonOf(svc->GetTasks(0, 0)).is_null());
  // An offset of 3 skips all three rows, and a page past the end is null like an empty history.
  EXPECT_TRUE(jsonOf(svc->GetTasks(5, 3)).is_null());
  // SQLite takes a negative LIMIT as no limit.
  const json all = jsonOf(svc->GetTasks(-1, 0));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["id"], "t2");
  // Skipping one row passes over t2, so the single row left is t1.
  EXPECT_EQ(jsonOf(svc->GetTasks(1, 1))[0]["id"], "t1");
}

TEST_F(ServiceTest, DeleteAndClearReachTheDatabase) {
  addTask("a", "2026-12-14T10:00:00+08:00", "2026-12-14T10:01:00+08:00", "completed", 1);
  addTask("b", "2026-12-14T11:00:00+08:00", "2026-12-14T11:01:00+08:00", "completed", 2);
  ASSERT_TRUE(db->InsertCleanedFilesBatch({{.ID = "f", .TaskID = "a", .Path = "C:\\x", .Size = 1}}));
  ASSERT_TRUE(svc->DeleteTask("a"));
  // Deleting the task must take its file record along, while "b" stays and keeps the count at 1.
  EXPECT_TRUE(jsonOf(svc->GetTaskFiles("a")).is_null());
  EXPECT_EQ(svc->GetTaskCount().value_or(-1), 1);
  ASSERT_TRUE(svc->ClearAllTasks());
  EXPECT_EQ(svc->GetTaskCount().value_or(-1), 0);
}

// Today's figure is the UTC+8 day of each task's completion, whatever zone it was written in.
TEST_F(ServiceTest, DailyFigureCountsTheUtcPlus8DayOfCompletion) {
  // Each case has one 4096-byte task and the moment taken as now; counted says whether both fall
  // on the same UTC+8 day. In the first, 15:00Z and 15:30Z are 23:00 and 23:30 on the 14th. In the
  // second, 16:30Z is already 00:30 on the 15th. A completion text that date() cannot read gives
  // NULL, which equals no day.
  struct {
    const char* name;
    const char* completedAt;
    const char* status;
    const char* now;
    bool counted;
  } cases[] = {
      // A machine at UTC+0: the UTC+8 day turns at 16:00 local time.
      {"utc+0 before the turn", "2026-12-14T15:00:00Z", "completed", "2026-12-14T15:30:00Z", true},
      {"utc+0 after the turn", "2026-12-14T15:00:00Z", "completed", "2026-12-14T16:30:00Z", false},
      {"utc+0 numeric offset", "2026-12-14T15:00:00+00:00", "completed", "2026-12-14T15:59:59+00:00", true},
      // A machine at UTC+8: just after midnight is the same day.
      {"utc+8 just after midnight", "2026-12-15T00:30:00+08:00", "completed", "2026-12-15T09:00:00+08:00", true},
      {"utc+8 the day before", "2026-12-15T00:30:00+08:00", "completed", "2026-12-14T23:59:59+08:00", false},
      {"utc+8 the next day", "2026-12-15T00:30:00+08:00", "completed", "2026-12-16T00:00:00+08:00", false},
      {"utc-5 maps onto the next utc+8 day", "2026-12-14T11:30:00-05:00", "completed", "2026-12-15T01:00:00+08:00",
       true},
      {"month boundary", "2026-11-30T16:00:00Z", "completed", "2026-12-01T10:00:00+08:00", true},
      {"unreadable completion", "yesterday", "completed", "2026-12-14T15:30:00Z", false},
      {"no completion", "", "completed", "2026-12-14T15:30:00Z", false},
      {"not completed", "2026-12-14T15:00:00Z", "error", "2026-12-14T15:30:00Z", false},
      // Interrupted: no end time, so the UTC+8 day of its start (2026-12-14) counts.
      {"interrupted the day it started", "", "interrupted", "2026-12-14T15:30:00Z", true},
      {"interrupted the day after", "", "interrupted", "2026-12-14T16:30:00Z", false},
  };
  for (const auto& c : cases) {
    // The cases reuse the same two ids, so the rows of the previous case have to go first.
    ASSERT_TRUE(db->ClearAllTasks());
    addTask("t", "2026-12-14T10:00:00+08:00", c.completedAt, c.status, 4096);
    // A completed task from another day: if the date were ignored, its 1 byte would turn 4096 into
    // 4097, or 0 into 1.
    addTask("other", "2026-12-14T10:00:00+08:00", "2025-01-01T00:00:00Z", "completed", 1);
    auto got = dailyCleanedBytesAt(*db, c.now);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.counted ? 4096 : 0) << c.name;
  }
  // The service itself reads SQLite's clock: a task completed just now counts.
  ASSERT_TRUE(db->ClearAllTasks());
  // The completion carries the machine's own offset here, so the conversion to the UTC+8 day is
  // also tried in the zone the test runs in.
  addTask("now", base::nowRFC3339(), base::nowRFC3339(), "completed", 77);
  EXPECT_EQ(svc->GetDailyCleanedBytes().value_or(-1), 77);
}

TEST_F(ServiceTest, MonthlyFiguresUseTheUtcMonthOfTheStart) {
  addTask("a", "2026-12-01T05:00:00+08:00", "2026-12-01T05:01:00+08:00", "completed", 10);  // 2026-11-30 21:00 UTC
  addTask("b", "2026-12-01T08:00:00+08:00", "2026-12-01T08:01:00+08:00", "completed", 20);  // 2026-12-01 00:00 UTC
  // Starts one second before the UTC month ends and completes in December, yet belongs to November
  // because only the start counts.
  addTask("c", "2026-11-30T23:59:59Z", "2026-12-01T00:00:30Z", "completed", 40);
  addTask("d", "2026-10-31T20:00:00-05:00", "2026-10-31T20:01:00-05:00", "completed", 80);  // 2026-11-01 UTC
  addTask("e", "2026-09-15T10:00:00+08:00", "", "running", 0);
  // November holds a, c and d: 10 + 40 + 80 = 130. The running task "e" is filtered out, so
  // September has no entry at all.
  EXPECT_EQ(jsonOf(svc->GetMonthlyStats()), json::parse(R"([
      {"month":"2026-12","count":1,"totalFreed":20},
      {"month":"2026-11","count":3,"totalFreed":130}])"));
}

TEST_F(ServiceTest, ThirteenMonthsGiveTheTwelveLatest) {
  // Runs from January 2026 (m = 0) to January 2027 (m = 12). Starting at noon on the 15th keeps
  // each task far from a month's edge in UTC.
  for (int m = 0; m < 13; ++m) {
    const int year = 2026 + m / 12, month = m % 12 + 1;
    const std::string start = base::strf("%04d-%02d-15T12:00:00+08:00", year, month);
    addTask(base::strf("m%d", m), start, start, "completed", 1000 + m);
    // A second task in June 2026 shows that the limit of 12 counts months, not tasks.
    if (m == 5) addTask("m5b", start, start, "completed", 1);
  }
  const json months = jsonOf(svc->GetMonthlyStats());
  ASSERT_EQ(months.size(), 12u);
  EXPECT_EQ(months.front(), json::parse(R"({"month":"2027-01","count":1,"totalFreed":1012})"));
  // January 2026, with 1000 bytes, is the thirteenth month back and is cut off.
  EXPECT_EQ(months.back(), json::parse(R"({"month":"2026-02","count":1,"totalFreed":1001})"));
  // Counting back seven months from January 2027 gives June 2026: 1005 + 1 = 1006 bytes in two
  // tasks.
  EXPECT_EQ(months[7], json::parse(R"({"month":"2026-06","count":2,"totalFreed":1006})"));
  // YYYY-MM texts sort in date order, so comparing them as strings is enough.
  for (size_t i = 1; i < months.size(); ++i) EXPECT_GT(months[i - 1]["month"], months[i]["month"]);
}

TEST_F(ServiceTest, SetSettingUpsertsWithLocalRfc3339Time) {
  auto missing = svc->GetSetting("theme");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "sql: no rows in result set");
  EXPECT_TRUE(missing.error().isNoRows());

  ASSERT_TRUE(svc->SetSetting("theme", "dark"));
  // Writes the same key again, which takes the ON CONFLICT branch. The quote, semicolon and dashes
  // would break the statement if the value were pasted into the SQL instead of bound.
  ASSERT_TRUE(svc->SetSetting("theme", "浅色 'light'; --"));
  EXPECT_EQ(svc->GetSetting("theme").value_or("?"), "浅色 'light'; --");
  auto rows = db->withConnection([](base::sql::Connection& c) {
    std::vector<std::string> out;
    // No service method returns updated_at, so the table is read directly. Without a WHERE the
    // query also shows that the two writes left a single row.
    auto st = c.prepare("SELECT updated_at FROM user_settings");
    while (st && st->step().value_or(false)) out.push_back(st->columnText(0));
    return out;
  });
  ASSERT_EQ(rows.size(), 1u);
  auto t = base::parseRFC3339(rows[0]);
  ASSERT_TRUE(t) << rows[0];
  // SQLite's own timestamps put a space between date and time; RFC 3339 text from nowRFC3339 has a
  // T there.
  EXPECT_EQ(rows[0].find(' '), std::string::npos) << rows[0];
  // The offset is compared with the local one at that same instant, so a change to or from summer
  // time does not matter.
  EXPECT_EQ(t->offsetSeconds, base::localOffsetSeconds(t->unix));
  EXPECT_LE(std::llabs(t->unix - base::unixNow()), 60);
}

TEST_F(ServiceTest, ErrorsOfTheDatabaseReachThePageUnchanged) {
  // The service holds the same Database, so closing it here makes the service's next calls fail.
  ASSERT_TRUE(db->Close());
  auto r = svc->GetTaskCount();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "sql: database is closed");
  EXPECT_FALSE(svc->GetMonthlyStats());
  EXPECT_FALSE(svc->SetSetting("k", "v"));
}

// Stand-ins for the system's programs are looked for in one folder while this lives.
struct ProgramFolderScope {
  // The destructor also runs when a failed ASSERT leaves the test early, so the folder set here
  // does not carry over into the next test.
  explicit ProgramFolderScope(const std::string& dir) { platform::system::setProgramFolderForTesting(dir); }
  ~ProgramFolderScope() { platform::system::setProgramFolderForTesting(""); }
};

#ifdef _WIN32
// Must match the name fileManagerProgram asks for on this platform. The helper also checks its own
// name, less any .exe, to decide whether to play the file manager.
constexpr const char* kFileManager = "explorer.exe";
constexpr const char* kHelper = "kelvaro_storage_helper.exe";
#else
constexpr const char* kFileManager = "xdg-open";
constexpr const char* kHelper = "kelvaro_storage_helper";
#endif

// The file manager is started by its full path in the system's folder; a stand-in there records
// what it was started with.
TEST(OpenDataFolder, StartsTheFileManagerOnTheCreatedDataFolder) {
  TempDir dir;
  const std::string record = dir / "started.txt";
  // The space and the non-ASCII letters check that the path reaches the program whole, as one
  // argument.
  const std::string local = dir / "数据 folder";
  testutil::EnvScope localAppData("LOCALAPPDATA", local);
  // Has to be set before the start, since the helper reads it from its environment to learn where
  // to write.
  testutil::EnvScope recordEnv("KELVARO_TEST_RECORD", record);
  testutil::makeDirs(dir / "bin");
  const std::string standIn = base::path::join(dir / "bin", kFileManager);
  auto bytes = fs::readFile(base::path::join(testutil::programDir(), kHelper));
  ASSERT_TRUE(bytes) << bytes.error().text();
  ASSERT_TRUE(fs::writeFile(standIn, *bytes));
#ifndef _WIN32
  // Without the execute permission the copy could not be started.
  ASSERT_EQ(::chmod(standIn.c_str(), 0755), 0);
#endif
  ProgramFolderScope programs(dir / "bin");
  // OpenDataFolder does not touch the database, so a null one will do.
  auto s = Service(nullptr).OpenDataFolder();
  ASSERT_TRUE(s) << s.error().text();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The call returns without waiting for the program, so the record is polled. The helper ends
  // each argument with a newline, so a final newline means the line is complete and not half
  // written.
  while (!base::endsWith(fs::readFile(record).value_or(""), "\n") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(fs::readFile(record).value_or("nothing started"), base::path::join(local, "Kelvaro") + "\n");
  // The test itself creates only the bin folder, so this one must come from OpenDataFolder.
  EXPECT_TRUE(fs::lstat(base::path::join(local, "Kelvaro")).value_or(fs::FileInfo{}).isDir());
#ifdef _WIN32
  // The stand-in may still be ending; its file can go once it has.
  for (int i = 0; i < 100 && !fs::removeFile(standIn); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Windows does not delete the file of a running program, hence the retries above: up to 100,
  // with 50 ms between them, or about 5 seconds.
  EXPECT_FALSE(fs::exists(standIn));
#endif
}

// A program of that name on the search path is never the one started.
TEST(OpenDataFolder, AMissingFileManagerIsAClearErrorWhateverTheSearchPathHolds) {
  TempDir dir;
  testutil::EnvScope localAppData("LOCALAPPDATA", dir / "data");
  testutil::makeDirs(dir / "path");
  // Only the file's presence matters: it is not a real program, and PATH is about to point at its
  // folder alone.
  ASSERT_TRUE(fs::writeFile(base::path::join(dir / "path", kFileManager), "planted"));
  testutil::EnvScope path("PATH", dir / "path");
  // This folder is never created, so the lookup has nothing to find in it.
  ProgramFolderScope programs(dir / "empty");
  auto s = Service(nullptr).OpenDataFolder();
  ASSERT_FALSE(s);
  // The error has to name the full path that was tried, which shows the lookup stayed in the
  // program folder.
  EXPECT_NE(s.error().text().find(base::path::join(dir / "empty", kFileManager)), std::string::npos)
      << s.error().text();
}

}  // namespace
}  // namespace kelvaro::storage
