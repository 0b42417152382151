/*
 * Checks the parts of the command line that can be judged without running a job: formatting,
 * argument parsing, reading a saved selection, and the weekly cleanup with its task definition and
 * stored settings. The weekly test feeds the generated task arguments back into the parser that
 * the argument tests exercise, so the two cannot drift apart unnoticed. Faulty input sits in
 * tables whose rows name a fragment of the expected error, so a row also fails when its input is
 * refused for the wrong reason. The settings test uses a database in a temporary directory, and
 * the scheduler tests differ between Windows and other systems.
 */
#include <gtest/gtest.h>

#include "backend/cli/format.h"
#include "backend/cli/options.h"
#include "backend/cli/schedule.h"
#include "backend/cli/selection.h"
#include "backend/storage/database.h"
#include "testutil/testutil.h"

namespace kelvaro::cli {
namespace {

// The rows sit on the rounding edges. 1280 bytes are exactly 1.25 KB, a tie, and give 1.3; 1048535
// bytes are 1023.96 KB, which would round to 1024.0 KB and so give 1.0 MB. INT64_MAX has no larger
// unit to move to and stays in TB with seven digits before the point.
TEST(CliFormat, SizesReadAsOnThePage) {
  // The page's formatBytes (toFixed(1) rounds a tie up; 1023.96 KB carries into MB).
  const struct {
    int64_t bytes;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1280, "1.3 KB"},
      {1126, "1.1 KB"},
      {1048535, "1.0 MB"},
      {1048575, "1.0 MB"},
      {1572864, "1.5 MB"},
      {3221225472LL, "3.0 GB"},
      {-2048, "-2.0 KB"},
      {INT64_MAX, "8388608.0 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatBytes(c.bytes), c.want) << c.bytes;
  EXPECT_EQ(formatCount(1234567), "1,234,567");
  EXPECT_EQ(formatCount(-1000), "-1,000");
  EXPECT_EQ(formatCount(999), "999");
  // The clock digits stay as written: the +08:00 offset is cut off, not converted to another zone.
  EXPECT_EQ(formatTime("2026-12-14T22:51:22+08:00"), "2026-12-14 22:51:22");
  EXPECT_EQ(formatTime(""), "—");
  // Chinese takes two columns a character.
  EXPECT_EQ(padRight("分类", 6), "分类  ");
  EXPECT_EQ(padLeft("1.0 KB", 8), "  1.0 KB");
}

// Each result is asserted before it is read, because a refused command line holds an error instead
// of options.
TEST(CliArgs, CommandsAndTheirOptions) {
  auto o = parseArgs({"clean", "C:", "D:\\下载", "--category", "temp,LOG", "--permanent", "--dry-run", "--json"});
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->command, Command::Clean);
  EXPECT_EQ(o->targets, (std::vector<std::string>{"C:", "D:\\下载"}));
  // The list is split at commas and stored in lower case, in the order given.
  EXPECT_EQ(o->categories, (std::vector<std::string>{"temp", "log"}));
  EXPECT_FALSE(o->recycle);
  // A dry run with JSON output does not imply --yes.
  EXPECT_TRUE(o->dryRun && o->json && !o->yes);

  o = parseArgs({"scan"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->categories, kJunkCategories);  // every junk category unless told
  o = parseArgs({"scan", "--full", "E:"});
  ASSERT_TRUE(o);
  // With --full the category list stays empty instead of being filled with the default junk
  // categories.
  EXPECT_TRUE(o->full && o->categories.empty());

  o = parseArgs({"duplicates", "a", "b", "--min-size=1.5M"});
  ASSERT_TRUE(o);
  // The size suffix is binary: 1.5 * 1048576 = 1572864. The value may follow an equals sign, as
  // here, or be the next argument, as with --top below.
  EXPECT_EQ(o->minSizeBytes, 1572864);
  o = parseArgs({"analyze", "C:\\", "--top", "5"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->top, 5);
  o = parseArgs({"registry", "clean", "--yes"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->command, Command::RegistryClean);
  o = parseArgs({"history", "--limit", "3"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->limit, 3);
  // "--" ends the options: a folder may begin with a dash.
  o = parseArgs({"duplicates", "--", "-odd"});
  ASSERT_TRUE(o);
  // The "--" itself is dropped and does not count as a folder.
  EXPECT_EQ(o->targets, std::vector<std::string>{"-odd"});
  for (auto help : {"--help", "-h", "/?"}) {
    o = parseArgs({help});
    ASSERT_TRUE(o);
    EXPECT_EQ(o->command, Command::Help);
  }
}

// Some rows fix finer rules. A value that begins with a dash is still taken as the value, so
// "--min-size -1" is a bad size and not an unknown option. A category list holding just a comma
// counts as a missing value. "--from" with nothing after it and "--from=" with an empty value give
// different messages. Next to --from, even "--min-size 0" is refused, since giving the option is
// what counts, not its value.
TEST(CliArgs, UsageErrorsSayWhatIsWrong) {
  const struct {
    // The arguments without the program's own name, unlike the argv that run() takes.
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"frobnicate"}, "未知的命令: frobnicate"},
      {{"--frob"}, "未知的选项: --frob"},
      {{"scan", "--frob"}, "未知的选项: --frob"},
      {{"scan", "--category"}, "选项 --category 缺少值"},
      {{"scan", "--category", "junk"}, "未知的分类: junk"},
      {{"scan", "--category", ","}, "选项 --category 缺少值"},
      {{"scan", "--full", "--category", "temp"}, "--full 与 --category 只能选一个"},
      {{"scan", "--permanent"}, "scan 不接受选项 --permanent"},
      {{"scan", "--json=yes"}, "选项 --json 不接受值"},
      {{"scan", "--min-size", "12Q"}, "无效的大小: \"12Q\""},
      {{"scan", "--min-size", "-1"}, "无效的大小"},
      {{"scan", "--min-size", "99999999999G"}, "大小超出范围"},
      {{"clean", "--recycle", "--permanent"}, "--recycle 与 --permanent 只能选一个"},
      {{"duplicates"}, "duplicates 需要至少一个文件夹"},
      {{"analyze"}, "analyze 需要且只需要一个文件夹或驱动器"},
      {{"analyze", "a", "b"}, "analyze 需要且只需要一个文件夹或驱动器"},
      {{"analyze", "a", "--top", "0"}, "选项 --top 须是 1 到 100000 之间的整数"},
      {{"analyze", "a", "--top", "x"}, "选项 --top 须是 1 到 100000 之间的整数"},
      {{"history", "extra"}, "history 不接受参数: extra"},
      {{"registry"}, "registry 后面须是 scan 或 clean"},
      {{"registry", "scan", "--yes"}, "registry scan 不接受选项 --yes"},
      {{"--help", "scan"}, "--help 后面不接参数"},
      {{"clean", "--from"}, "选项 --from 缺少值"},
      {{"clean", "--from="}, "选项 --from 须是一个文件"},
      {{"clean", "C:", "--from", "sel.json"}, "--from 清理保存的选择，不再扫描"},
      {{"clean", "--from", "sel.json", "--category", "temp"}, "--from 清理保存的选择，不再扫描"},
      {{"clean", "--from", "sel.json", "--min-size", "0"}, "--from 清理保存的选择，不再扫描"},
      {{"scan", "--from", "sel.json"}, "scan 不接受选项 --from"},
  };
  for (const auto& c : cases) {
    auto o = parseArgs(c.args);
    ASSERT_FALSE(o) << c.args[0];
    // A fragment is searched for, so the message may carry more text around it.
    EXPECT_NE(o.error().text().find(c.says), std::string::npos) << o.error().text();
  }
}

// The selection already names its files, so neither targets nor default categories may be filled
// in; a bare scan, by contrast, gets the whole junk list.
TEST(CliArgs, ASavedSelectionReplacesTheScan) {
  auto o = parseArgs({"clean", "--from", "sel.json", "--permanent", "--yes"});
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->from, "sel.json");
  EXPECT_TRUE(o->categories.empty() && o->targets.empty());
}

// An absolute path of this system inside a JSON text.
#ifdef _WIN32
#define ABS(p) "C:\\\\" p
#else
// Both forms rely on the joining of adjacent string literals, so the argument must itself be a
// literal. The Windows form leaves two backslashes in the text, which JSON reads as one.
#define ABS(p) "/" p
#endif

// The selection names a.tmp twice and b.log once, and carries records for a.tmp and for a path it
// does not name. The second record lacks a name and a category and has "x" as its time, yet it
// does not make the selection fail.
TEST(CliSelection, ReadsWhatADryRunSaved) {
  auto s = parseSelection(R"({"taskType":"junk_delete","useRecycleBin":false,
      "fileIds":[")" ABS("a.tmp") R"(",")" ABS("下载/b.log") R"(",")" ABS("a.tmp") R"("],
      "files":[{"name":"a.tmp","path":")" ABS(
      "a.tmp") R"(","size":12,"category":"temp","modTime":"2026-12-14T22:51:22+08:00"},
               {"path":")" ABS("elsewhere") R"(","size":1,"modTime":"x"}]})");
  ASSERT_TRUE(s) << s.error().text();
  // Kept as written, a repeat too: the cleaner knows one file by any of its spellings.
  EXPECT_EQ(s->paths.size(), 3u);
  ASSERT_EQ(s->seen.size(), 1u);  // a record of a path the selection does not name is left out
  // The one entry is taken through begin(), so the test does not fix how the key is spelled.
  const auto& seen = s->seen.begin()->second;
  EXPECT_EQ(seen.size, 12);
  EXPECT_EQ(seen.modTime, "2026-12-14T22:51:22+08:00");

  // A missing, null or empty list reads as an empty selection, not as an error.
  for (const char* none : {"{}", R"({"fileIds":null,"files":null})", R"({"fileIds":[]})"}) {
    s = parseSelection(none);
    ASSERT_TRUE(s) << none;
    EXPECT_TRUE(s->paths.empty() && s->seen.empty());
  }
}

// One bad item refuses the whole selection, so a job never starts on the readable part of a
// damaged file. Item numbers in the messages count from 1.
TEST(CliSelection, AMalformedSelectionIsRefusedWhole) {
  const std::string deep = std::string(50, '[') + std::string(50, ']');
  // The filler alone is as long as the limit, so the text around it takes the total over.
  const std::string huge = R"({"fileIds":[")" ABS("") + std::string(kMaxSelectionBytes, 'x') + R"("]})";
  std::string many = R"({"fileIds":[)";
  // The loop runs through the limit itself and so writes one item too many. The items are numbers,
  // which would also be refused as non-text; expecting the "too many" message shows that the count
  // is checked first.
  for (size_t i = 0; i <= kMaxSelectionFiles; ++i) many += i ? ",1" : "1";
  many += "]}";
  // A valid path list left open after "files":, so that each row using it can fail only through
  // the value it appends. In those rows 1.5 is not accepted as a size at all, while -1 and
  // 18446744073709551615, which is 2^64 - 1 and does not fit int64_t, are integers outside the
  // range.
  const std::string one = R"({"fileIds":[")" ABS("a") R"("],"files":)";
  const struct {
    std::string text;
    const char* says;
  } cases[] = {
      {"", "invalid JSON"},
      {R"({"fileIds":[")" ABS("a") R"(")", "invalid JSON"},
      {"[]", "不是 JSON 对象"},
      {R"(")" ABS("a") R"(")", "不是 JSON 对象"},
      {deep, "nested deeper"},
      {huge, "JSON too large"},
      {many, "文件过多"},
      {R"({"fileIds":")" ABS("a") R"("})", "fileIds 不是列表"},
      {R"({"fileIds":[1]})", "fileIds 第 1 项不是文本"},
      {R"({"fileIds":[")" ABS("a") R"(",["b"]]})", "fileIds 第 2 项不是文本"},
      {R"({"fileIds":[""]})", "fileIds 第 1 项路径为空或过长"},
      {R"({"fileIds":["a.tmp"]})", "fileIds 第 1 项不是绝对路径"},
      {R"({"fileIds":["..\\a.tmp"]})", "fileIds 第 1 项不是绝对路径"},
      {R"({"fileIds":[")" ABS("a\\u0000b") R"("]})", "fileIds 第 1 项路径含有控制字符"},
      {R"({"fileIds":[")" ABS("a\\nb") R"("]})", "fileIds 第 1 项路径含有控制字符"},
      {one + "{}}", "files 不是列表"},
      {one + R"([{"path":")" ABS("a") R"(","size":"12","modTime":""}]})", "files 第 1 项不是文件记录"},
      {one + R"([{"path":")" ABS("a") R"(","size":1.5,"modTime":""}]})", "files 第 1 项不是文件记录"},
      {one + R"([{"path":")" ABS("a") R"(","size":-1,"modTime":""}]})", "files 第 1 项的大小无效"},
      {one + R"([{"path":")" ABS("a") R"(","size":18446744073709551615,"modTime":""}]})", "files 第 1 项的大小无效"},
      {one + R"([{"path":")" ABS("a") R"(","size":1}]})", "files 第 1 项不是文件记录"},
      {one + R"([null]})", "files 第 1 项不是文件记录"},
  };
  for (const auto& c : cases) {
    auto s = parseSelection(c.text);
    // The cut keeps the oversized rows from flooding the test log.
    ASSERT_FALSE(s) << c.text.substr(0, 80);
    EXPECT_NE(s.error().text().find(c.says), std::string::npos) << s.error().text();
  }
}

TEST(CliArgs, HelpStatesTheExitCodes) {
  const std::string h = helpText();
  for (const char* line :
       {"0  完成", "1  失败", "2  用法错误", "3  完成，但有项目被跳过或未能删除", "--dry-run", "--json"})
    EXPECT_NE(h.find(line), std::string::npos) << line;
}

TEST(WeeklyCleanup, TheTaskRunsTheCleanupOnItsDayAndHourOnlyIdleAndOnMains) {
  // Days count from Sunday as 0, so 3 must give Wednesday in the XML. The start date there,
  // 2026-01-04, is a Sunday: it supplies the hour, and the weekday stands in its own element.
  WeeklyCleanup w{.Enabled = true, .Day = 3, .Hour = 4, .Categories = {"temp", "log"}, .UseRecycleBin = false};
  EXPECT_EQ(taskArguments(w),
            (std::vector<std::string>{"clean", "--category", "temp,log", "--permanent", "--yes", "--scheduled"}));
  // The arguments read back as the cleanup they stand for.
  auto o = parseArgs(taskArguments(w));
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_TRUE(o->scheduled && o->yes && !o->recycle);
  // The path holds &, < and >, which must be escaped or the definition would not be well-formed
  // XML.
  const std::string xml = taskXml(w, "C:\\Program Files\\K&R <x>\\Kelvaro.exe");
  for (const char* part :
       {"<StartBoundary>2026-01-04T04:00:00</StartBoundary>", "<Wednesday />", "<WeeksInterval>1</WeeksInterval>",
        "<RunOnlyIfIdle>true</RunOnlyIfIdle>", "<DisallowStartIfOnBatteries>true</DisallowStartIfOnBatteries>",
        "<StopIfGoingOnBatteries>true</StopIfGoingOnBatteries>", "<RunLevel>HighestAvailable</RunLevel>",
        "<Command>C:\\Program Files\\K&amp;R &lt;x&gt;\\Kelvaro.exe</Command>",
        "<Arguments>clean --category temp,log --permanent --yes --scheduled</Arguments>"})
    EXPECT_NE(xml.find(part), std::string::npos) << part;

  // Each row changes one field and leaves the others at their defaults. The defaults pass the
  // check, as asserted below, so the changed field must be what is refused. Valid days are 0 to 6,
  // and 24 is already past the last hour.
  const struct {
    WeeklyCleanup w;
    const char* says;
  } bad[] = {
      {{.Day = 7}, "星期"},
      {{.Day = -1}, "星期"},
      {{.Hour = 24}, "时间"},
      {{.Categories = {}}, "至少选择一个"},
      {{.Categories = {"temp", "duplicate"}}, "未知的分类: duplicate"},
  };
  for (const auto& b : bad) {
    auto s = check(b.w);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().text().find(b.says), std::string::npos) << s.error().text();
  }
  EXPECT_TRUE(check(WeeklyCleanup{}));
  // The settings must survive the trip through JSON unchanged, since that is the form in which
  // they are stored and handed to the page.
  nlohmann::json j = w;
  EXPECT_EQ(j.get<WeeklyCleanup>(), w);
}

TEST(WeeklyCleanup, TheScreenReadsItsChoicesAndTheLatestScheduledRun) {
  testutil::TempDir dir;
  auto opened = storage::Database::InitializeAt(dir / "history.db");
  ASSERT_TRUE(opened) << opened.error().text();
  // A reference into what opened holds, so opened must stay in place until the test ends.
  storage::Database& db = **opened;
  auto st = GetWeeklyCleanup(db);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ((*st)["settings"].get<WeeklyCleanup>(), WeeklyCleanup{});
  EXPECT_TRUE((*st)["lastRun"].is_null());

  // The latest cleanup of the scheduled task, not a later one of the page or the command line.
  const struct {
    const char *id, *started;
    std::string_view source;
  } tasks[] = {{"s1", "2026-12-01T03:00:00+08:00", storage::kSourceScheduled},
               {"s2", "2026-12-08T03:00:00+08:00", storage::kSourceScheduled},
               {"p", "2026-12-09T10:00:00+08:00", storage::kSourcePage},
               {"c", "2026-12-10T10:00:00+08:00", storage::kSourceCommandLine}};
  // The source is set by task id in a second call, after the row exists. Tasks p and c start later
  // than s2, so a lookup that ignored the source would answer c, and one that took the first
  // scheduled run would answer s1.
  for (const auto& t : tasks) {
    ASSERT_TRUE(db.InsertTask({.ID = t.id, .TaskType = "junk_recycle", .StartedAt = t.started, .Status = "completed"}));
    ASSERT_TRUE(db.SetTaskSource(t.id, t.source));
  }
  st = GetWeeklyCleanup(db);
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["lastRun"]["id"], "s2");

  // Turned off: kept. A choice out of range: refused, nothing kept.
  WeeklyCleanup off{.Enabled = false, .Day = 2, .Hour = 5, .Categories = {"log"}, .UseRecycleBin = false};
  st = SetWeeklyCleanup(db, off);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ((*st)["settings"].get<WeeklyCleanup>(), off);
  WeeklyCleanup bad = off;
  // The cleanup is still turned off here, so the range check applies to disabled settings too.
  bad.Hour = 24;
  EXPECT_FALSE(SetWeeklyCleanup(db, bad));
  // Read afresh from the database, to show that the refused choice did not overwrite the stored
  // one.
  EXPECT_EQ((*GetWeeklyCleanup(db))["settings"].get<WeeklyCleanup>(), off);
#ifndef _WIN32
  // Without a task scheduler, turning it on is refused with the reason, and nothing is kept.
  EXPECT_FALSE((*st)["offered"].get<bool>());
  WeeklyCleanup on = off;
  // The other choices were accepted just before, so the refusal can come only from turning it on.
  on.Enabled = true;
  auto refused = SetWeeklyCleanup(db, on);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kNotOffered);
  EXPECT_EQ((*GetWeeklyCleanup(db))["settings"].get<WeeklyCleanup>(), off);
#endif
  // A setting that is not JSON reads as the defaults.
  ASSERT_TRUE(db.UpdateSetting(kWeeklyCleanupKey, "{broken"));
  EXPECT_EQ((*GetWeeklyCleanup(db))["settings"].get<WeeklyCleanup>(), WeeklyCleanup{});
  ASSERT_TRUE(db.Close());
}

#ifdef _WIN32
// The task registered through schtasks.exe, read back and removed; under Wine the scheduler keeps
// it as a file in C:\windows\system32\tasks. Wine runs no task on its trigger, so the run itself
// is the command line's own test.
TEST(WeeklyCleanup, RegisteredReadBackAndRemoved) {
  (void)removeWeeklyTask();
  WeeklyCleanup w{.Enabled = true, .Day = 5, .Hour = 22, .Categories = {"cache"}, .UseRecycleBin = true};
  auto s = registerWeeklyTask(w);
  ASSERT_TRUE(s) << s.error().text();
  auto xml = queryWeeklyTask();
  ASSERT_TRUE(xml) << xml.error().text();
  // What the scheduler keeps of the definition. Wine keeps the settings but writes neither the
  // trigger, the principal nor the action's command line back, so those are checked in the
  // definition itself (above) and on Windows.
  for (const char* part : {"Kelvaro 每周自动清理", "<RunOnlyIfIdle>true</RunOnlyIfIdle>",
                           "<DisallowStartIfOnBatteries>true</DisallowStartIfOnBatteries>",
                           "<StopIfGoingOnBatteries>true</StopIfGoingOnBatteries>"})
    EXPECT_NE(xml->find(part), std::string::npos) << part << "\n" << *xml;
  // An empty Exec element means the scheduler did not write the action back, as under Wine; the
  // trigger and the arguments are then not looked for. Day 5 is Friday, and UseRecycleBin gives
  // --recycle.
  if (xml->find("<Exec/>") == std::string::npos) {
    EXPECT_NE(xml->find("<Friday"), std::string::npos) << *xml;
    EXPECT_NE(xml->find("clean --category cache --recycle --yes --scheduled"), std::string::npos) << *xml;
  }
  // Registered again with other settings: replaced, not refused.
  w.Day = 1;
  ASSERT_TRUE(registerWeeklyTask(w));
  ASSERT_TRUE(queryWeeklyTask());
  ASSERT_TRUE(removeWeeklyTask());
  auto gone = queryWeeklyTask();
  ASSERT_FALSE(gone);
  // A removed task must be reported as not found, distinct from a failed query.
  EXPECT_TRUE(gone.error().isNotFound()) << gone.error().text();
  EXPECT_TRUE(removeWeeklyTask());  // nothing to remove is no error
}
#else
TEST(WeeklyCleanup, NotOfferedWithoutATaskScheduler) {
  // The remaining fields are valid defaults, so the error must be about the platform. Removing
  // still succeeds there, since no task can exist.
  auto s = registerWeeklyTask(WeeklyCleanup{.Enabled = true});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), kNotOffered);
  EXPECT_TRUE(removeWeeklyTask());
}
#endif

}  // namespace
}  // namespace kelvaro::cli
