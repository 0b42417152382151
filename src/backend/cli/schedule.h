// The weekly cleanup: a task of the system's scheduler that runs
// `Kelvaro.exe clean <categories> --recycle|--permanent --yes --scheduled` on one day of the week
// at one hour, only while the machine is idle and on mains power, with the rights the program's
// manifest asks for. Windows: registered with schtasks.exe (by full path from the system folder)
// from a task definition in the scheduler's XML form, read back and removed the same way; Wine
// keeps such a task as a file under C:\windows\system32\tasks. Elsewhere there is no scheduler
// to hand it to, and every call says so.
// Every call blocks on schtasks.exe (bounded); safe from any thread.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/base/error.h"

namespace kelvaro::storage {
class Database;
}

namespace kelvaro::cli {

// The task's name in the scheduler's library: a folder of the program's own.
inline constexpr const char* kWeeklyTaskName = "\\Kelvaro\\WeeklyCleanup";
inline constexpr const char* kNotOffered = "此系统不提供计划任务，每周自动清理只在 Windows 上可用";

struct WeeklyCleanup {
  bool Enabled = false;
  int Day = 0;   // 0 Sunday … 6 Saturday
  int Hour = 3;  // 0 … 23, local time
  std::vector<std::string> Categories{"temp", "cache", "log"};
  bool UseRecycleBin = true;

  bool operator==(const WeeklyCleanup&) const = default;
};
// {"enabled", "day", "hour", "categories", "useRecycleBin"}; from_json checks nothing, see check().
void to_json(nlohmann::json& j, const WeeklyCleanup& w);
void from_json(const nlohmann::json& j, WeeklyCleanup& w);
// Fails with a text for the user when a field is out of range or a category is unknown.
base::Status check(const WeeklyCleanup& w);

// The arguments the task starts the program with.
std::vector<std::string> taskArguments(const WeeklyCleanup& w);
// The task definition (Task Scheduler schema 1.2) for the program at exePath.
std::string taskXml(const WeeklyCleanup& w, const std::string& exePath);

// Registers (or replaces) the task for this program. Fails with kNotOffered off Windows.
base::Status registerWeeklyTask(const WeeklyCleanup& w);
// Removes the task; one that does not exist is no error.
base::Status removeWeeklyTask();
// The registered task's definition as the scheduler gives it back; kNotFound when none is.
base::Result<std::string> queryWeeklyTask();

// The settings key that keeps the weekly cleanup's choices (JSON of WeeklyCleanup).
inline constexpr const char* kWeeklyCleanupKey = "weekly_cleanup";

// What the settings screen shows: {"settings": WeeklyCleanup, "offered": bool, "note": text
// (why it is not offered, else empty), "lastRun": the latest cleanup of the scheduled task as a
// CleanupTask, or null}.
base::Result<nlohmann::json> GetWeeklyCleanup(storage::Database& db);
// Registers the task (enabled) or removes it (disabled), then keeps the choices; answers as
// GetWeeklyCleanup. A choice out of range, or a task the scheduler refuses, is an error and
// nothing is kept.
base::Result<nlohmann::json> SetWeeklyCleanup(storage::Database& db, const WeeklyCleanup& w);

}  // namespace kelvaro::cli
