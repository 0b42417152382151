#include "backend/cli/schedule.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

#include "backend/base/json.h"
#include "backend/base/path.h"
#include "backend/base/strings.h"
#include "backend/base/utf.h"
#include "backend/cli/options.h"
#include "backend/platform/crypto.h"
#include "backend/platform/fs.h"
#include "backend/platform/process.h"
#include "backend/platform/system.h"
#include "backend/storage/database.h"

namespace kelvaro::cli {

namespace fs = platform::fs;
using nlohmann::json;

// The key names must match those in from_json, as this form is both stored in the database and
// handed out by GetWeeklyCleanup.
void to_json(json& j, const WeeklyCleanup& w) {
  j = json{{"enabled", w.Enabled},
           {"day", w.Day},
           {"hour", w.Hour},
           {"categories", w.Categories},
           {"useRecycleBin", w.UseRecycleBin}};
}

void from_json(const json& j, WeeklyCleanup& w) {
  base::readKey(j, "enabled", w.Enabled);
  base::readKey(j, "day", w.Day);
  base::readKey(j, "hour", w.Hour);
  base::readKey(j, "categories", w.Categories);
  base::readKey(j, "useRecycleBin", w.UseRecycleBin);
}

// Runs before anything is registered or stored, also when the cleanup is being switched off.
// Categories must match exactly, so "Temp" fails here although the command line would accept it.
// An empty list is refused because it would leave --category in the task without a value.
base::Status check(const WeeklyCleanup& w) {
  if (w.Day < 0 || w.Day > 6) return base::fail("星期须是 0（星期日）到 6（星期六）");
  if (w.Hour < 0 || w.Hour > 23) return base::fail("时间须是 0 到 23 点");
  if (w.Categories.empty()) return base::fail("请至少选择一个清理分类");
  for (const auto& c : w.Categories)
    if (std::find(kJunkCategories.begin(), kJunkCategories.end(), c) == kJunkCategories.end())
      return base::fail("未知的分类: " + c);
  return {};
}

// The result has to remain a line parseArgs accepts. With temp and log and the recycle bin off it
// is: clean --category temp,log --permanent --yes --scheduled. No drive is named, and --yes is
// there because nobody sits at a console to confirm.
std::vector<std::string> taskArguments(const WeeklyCleanup& w) {
  std::string cats;
  for (const auto& c : w.Categories) cats += (cats.empty() ? "" : ",") + c;
  return {"clean", "--category", cats, w.UseRecycleBin ? "--recycle" : "--permanent", "--yes", "--scheduled"};
}

namespace {

// Indexed by Day, so Sunday must stay first; the strings are element names of the task schema and
// not text for the user.
const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

}  // namespace

// Day 2 and Hour 3 give "<Tuesday />" and a boundary at T03:00:00. The template is a format
// string, so a literal percent sign in it would have to be doubled. The encoding named in its
// first line must match the bytes registerWeeklyTask writes.
std::string taskXml(const WeeklyCleanup& w, const std::string& exePath) {
  std::string args;
  // Joined with plain spaces and no quoting, which works as long as no argument contains a space;
  // check() ensures that by admitting only the known categories.
  for (const auto& a : taskArguments(w)) args += (args.empty() ? "" : " ") + a;
  // The start boundary only fixes the hour: the days come from DaysOfWeek.
  return base::strf(
      R"(<?xml version="1.0" encoding="UTF-16"?>
<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
  <RegistrationInfo>
    <Description>Kelvaro 每周自动清理</Description>
  </RegistrationInfo>
  <Triggers>
    <CalendarTrigger>
      <StartBoundary>2026-01-04T%02d:00:00</StartBoundary>
      <Enabled>true</Enabled>
      <ScheduleByWeek>
        <DaysOfWeek>
          <%s />
        </DaysOfWeek>
        <WeeksInterval>1</WeeksInterval>
      </ScheduleByWeek>
    </CalendarTrigger>
  </Triggers>
  <Principals>
    <Principal id="Author">
      <LogonType>InteractiveToken</LogonType>
      <RunLevel>HighestAvailable</RunLevel>
    </Principal>
  </Principals>
  <Settings>
    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>
    <DisallowStartIfOnBatteries>true</DisallowStartIfOnBatteries>
    <StopIfGoingOnBatteries>true</StopIfGoingOnBatteries>
    <AllowHardTerminate>true</AllowHardTerminate>
    <StartWhenAvailable>false</StartWhenAvailable>
    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>
    <IdleSettings>
      <Duration>PT10M</Duration>
      <WaitTimeout>PT1H</WaitTimeout>
      <StopOnIdleEnd>false</StopOnIdleEnd>
      <RestartOnIdle>false</RestartOnIdle>
    </IdleSettings>
    <AllowStartOnDemand>true</AllowStartOnDemand>
    <Enabled>true</Enabled>
    <Hidden>false</Hidden>
    <RunOnlyIfIdle>true</RunOnlyIfIdle>
    <WakeToRun>false</WakeToRun>
    <ExecutionTimeLimit>PT2H</ExecutionTimeLimit>
    <Priority>7</Priority>
  </Settings>
  <Actions Context="Author">
    <Exec>
      <Command>%s</Command>
      <Arguments>%s</Arguments>
    </Exec>
  </Actions>
</Task>
)",
      w.Hour, kDays[std::clamp(w.Day, 0, 6)], base::escapeMarkup(exePath).c_str(), base::escapeMarkup(args).c_str());
}

#ifdef _WIN32

namespace {

// Applies to each run of the tool, not to the whole call: five attempts with four pauses can take
// up to 5 * 60 + 4 * 2 = 308 seconds.
constexpr auto kToolTime = std::chrono::seconds(60);

base::Result<platform::process::RunResult> schtasks(const std::vector<std::string>& args) {
  auto tool = platform::system::programPath("schtasks.exe");
  if (!tool) return base::fail(tool.error());
  platform::process::RunOptions o;
  o.timeout = kToolTime;
  // The scheduler's service may still be starting (after boot, or in a fresh Wine prefix): its
  // "not running" and "service database locked" answers are waited out a few times.
  base::Result<platform::process::RunResult> run;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::seconds(2));
    run = platform::process::run(*tool, args, o);
    // Success and a tool that could not be run both return at once; only a nonzero exit code is
    // looked at further.
    if (!run || run->exitCode == 0) return run;
    // These codes have the top bit set and arrive as negative ints, so they are compared as
    // unsigned. The output is searched as well, in lower case, for a tool that prints the code but
    // exits with another number.
    const auto code = static_cast<uint32_t>(run->exitCode);
    const std::string out = base::asciiLower(run->out);
    const bool starting = code == 0x80041315u || code == 0x8007041Fu || out.find("80041315") != std::string::npos ||
                          out.find("8007041f") != std::string::npos;
    if (!starting) return run;
  }
  // After the fifth attempt the last answer goes back as it is, so callers still have to check
  // exitCode.
  return run;
}

}  // namespace

base::Status registerWeeklyTask(const WeeklyCleanup& w) {
  if (auto s = check(w); !s) return s;
  auto exe = platform::system::executablePath();
  if (!exe) return base::fail(base::wrap("program path", exe.error()));
  auto temp = fs::tempDir();
  if (!temp) return base::fail(base::wrap("temporary folder", temp.error()));
  uint8_t r[8] = {};
  (void)platform::crypto::randomBytes(r, sizeof r);
  // The random part, 8 bytes as 16 hex digits, gives each registration a file of its own, so two
  // at the same time do not overwrite each other's definition.
  const std::string file = base::path::join(*temp, "kelvaro-task-" + platform::crypto::hexEncode(r, sizeof r) + ".xml");
  // The scheduler reads the definition as UTF-16 with its byte-order mark.
  const std::u16string text = base::utf8ToUtf16(taskXml(w, *exe));
  std::string bytes = "\xFF\xFE";
  // Writes each UTF-16 unit low byte first, as the mark FF FE announces: U+6BCF becomes CF 6B.
  // Surrogate pairs need no special case, being two units in a row.
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  if (auto s = fs::writePrivateFile(file, bytes); !s) return base::fail(base::wrap("task definition", s.error()));
  // /F replaces an existing task without asking, so changing the day or hour needs no delete
  // first. The temporary file is removed before the result is examined, which covers the failing
  // paths too.
  auto run = schtasks({"/Create", "/TN", kWeeklyTaskName, "/XML", file, "/F"});
  (void)fs::removeFile(file);
  if (!run) return base::fail(base::wrap("schtasks", run.error()));
  if (run->exitCode != 0)
    return base::fail(base::strf("计划任务注册失败（schtasks 退出码 %d）: %s", run->exitCode,
                                 std::string(base::trim(run->out)).c_str()));
  return {};
}

base::Status removeWeeklyTask() {
  // Only kNotFound counts as already removed. If the query fails in another way, the delete is
  // still tried and its own result decides.
  if (auto q = queryWeeklyTask(); !q && q.error().code() == base::ErrorCode::kNotFound) return {};
  auto run = schtasks({"/Delete", "/TN", kWeeklyTaskName, "/F"});
  if (!run) return base::fail(base::wrap("schtasks", run.error()));
  if (run->exitCode != 0)
    return base::fail(base::strf("计划任务删除失败（schtasks 退出码 %d）: %s", run->exitCode,
                                 std::string(base::trim(run->out)).c_str()));
  return {};
}

base::Result<std::string> queryWeeklyTask() {
  auto run = schtasks({"/Query", "/TN", kWeeklyTaskName, "/XML"});
  // Exit code 0 is not enough; the output must also hold a task element, otherwise the scheduler's
  // file is read instead.
  if (run && run->exitCode == 0 && run->out.find("<Task") != std::string::npos) return run->out;
  // Where the tool cannot show a definition (Wine's), the scheduler's own file holds it.
  auto sys = platform::system::programPath("Tasks", platform::system::ProgramFolder::System);
  if (!sys) return base::fail(sys.error());
  std::string file = *sys;
  // These two parts repeat the folder and name in kWeeklyTaskName and must change along with it.
  for (std::string_view part : {"Kelvaro", "WeeklyCleanup"}) file = base::path::join(file, part);
  auto info = fs::stat(file);
  // Whatever keeps stat from answering is reported as no task, which removeWeeklyTask in turn
  // treats as success.
  if (!info) return base::fail(base::Error(base::ErrorCode::kNotFound, "没有注册每周自动清理"));
  if (info->size > (1 << 20)) return base::fail("task definition too large");
  auto data = fs::readFile(file);
  if (!data) return base::fail(data.error());
  // The casts matter where char is signed: the byte FF would be -1 there and never equal 0xFF.
  if (data->size() >= 2 && static_cast<unsigned char>((*data)[0]) == 0xFF &&
      static_cast<unsigned char>((*data)[1]) == 0xFE) {
    std::u16string u;
    // Starts behind the two mark bytes and joins low and high byte; an odd byte at the end is
    // dropped.
    for (size_t i = 2; i + 1 < data->size(); i += 2)
      u.push_back(static_cast<char16_t>(static_cast<unsigned char>((*data)[i]) |
                                        (static_cast<unsigned char>((*data)[i + 1]) << 8)));
    return base::utf16ToUtf8(u);
  }
  if (base::startsWith(*data, "\xEF\xBB\xBF")) return data->substr(3);
  return *data;
}

#else

base::Status registerWeeklyTask(const WeeklyCleanup& w) {
  // Checked first, so a bad day or hour gets the same message here as on Windows.
  if (auto s = check(w); !s) return s;
  return base::fail(kNotOffered);
}
// Succeeds because there is nothing to remove, which lets SetWeeklyCleanup store a disabled choice
// on these systems.
base::Status removeWeeklyTask() { return {}; }
base::Result<std::string> queryWeeklyTask() { return base::fail(base::Error(base::ErrorCode::kNotFound, kNotOffered)); }

#endif

namespace {

bool offered() {
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}

}  // namespace

base::Result<json> GetWeeklyCleanup(storage::Database& db) {
  WeeklyCleanup w;
  if (auto v = db.GetSetting(kWeeklyCleanupKey)) {
    // A setting that does not parse reads as the defaults: the screen then shows what holds.
    auto j = json::parse(*v, nullptr, false);
    if (!j.is_discarded()) {
      // JSON that parses but does not convert throws here; it ends in the defaults as well, so a
      // damaged setting cannot keep the screen from loading.
      try {
        w = j.get<WeeklyCleanup>();
      } catch (const std::exception&) {
        w = WeeklyCleanup{};
      }
    }
  }
  json out{{"settings", w}, {"offered", offered()}, {"note", offered() ? "" : kNotOffered}, {"lastRun", nullptr}};
  // The latest of the scheduled task's cleanups among the recent ones.
  auto tasks = db.GetTasks(500, 0);
  if (!tasks) return base::fail(tasks.error());
  // The first match is taken as the latest, which relies on GetTasks listing the newest first.
  // When none of the 500 tasks was scheduled, lastRun stays null.
  for (const auto& t : *tasks)
    if (t.Source == storage::kSourceScheduled) {
      out["lastRun"] = t;
      break;
    }
  return out;
}

base::Result<json> SetWeeklyCleanup(storage::Database& db, const WeeklyCleanup& w) {
  if (auto s = check(w); !s) return base::fail(s.error());
  // The scheduler comes before the database, so a refused task leaves the stored choices as they
  // were.
  if (w.Enabled) {
    if (auto s = registerWeeklyTask(w); !s) return base::fail(s.error());
  } else if (auto s = removeWeeklyTask(); !s) {
    return base::fail(s.error());
  }
  if (auto s = db.UpdateSetting(kWeeklyCleanupKey, json(w).dump()); !s) return base::fail(s.error());
  // Answers from the stored state rather than from w, so the caller sees what a later load would
  // show.
  return GetWeeklyCleanup(db);
}

}  // namespace kelvaro::cli
