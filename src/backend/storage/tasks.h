// The storage service the page calls: past cleanups and their removed files, the dashboard totals
// (all time, today in UTC+8, by month), the settings, and opening the data folder in the file
// manager. It holds only the shared Database; its public methods are exactly the bound ones.
//
// Threads: the window shell may call every method from several threads at once; all statements
// serialise on the Database's one connection, so a call waits while a cleanup's batch insert
// runs. Every method blocks on disk; OpenDataFolder also on starting the file manager.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/base/json.h"
#include "backend/storage/database.h"

namespace kelvaro::storage {

// A list result: the page receives JSON null, not [], when it has no entries.
template <typename T>
struct JsonList : std::vector<T> {
  JsonList() = default;
  JsonList(std::vector<T> v) : std::vector<T>(std::move(v)) {}  // NOLINT: a list is a list
};

template <typename T>
void to_json(nlohmann::json& j, const JsonList<T>& l) {
  j = base::listOrNull(static_cast<const std::vector<T>&>(l));
}

template <typename T>
void from_json(const nlohmann::json& j, JsonList<T>& l) {
  l.clear();
  if (j.is_null()) return;
  for (const auto& x : j) l.push_back(x.template get<T>());
}

// One month of completed cleanups.
struct MonthStat {
  std::string Month{};  // YYYY-MM, the UTC month of the start
  int64_t Count = 0;
  int64_t TotalFreed = 0;

  bool operator==(const MonthStat&) const = default;
};
void to_json(nlohmann::json& j, const MonthStat& m);
void from_json(const nlohmann::json& j, MonthStat& m);

class Service {
 public:
  explicit Service(std::shared_ptr<Database> db) : db_(std::move(db)) {}

  Result<JsonList<CleanupTask>> GetTasks(int64_t limit, int64_t offset);
  Result<int64_t> GetTaskCount();
  Result<JsonList<CleanedFileRecord>> GetTaskFiles(const std::string& taskId);
  Status DeleteTask(const std::string& taskId);
  Status ClearAllTasks();
  Result<int64_t> GetTotalFreedBytes();
  // Bytes freed by the tasks completed on today's date in UTC+8, whatever the local zone.
  Result<int64_t> GetDailyCleanedBytes();
  // At most the 12 latest months with a completed task, newest first.
  Result<JsonList<MonthStat>> GetMonthlyStats();
  Result<std::string> GetSetting(const std::string& key);
  // Upsert; updated_at is the local time in RFC 3339 form.
  Status SetSetting(const std::string& key, const std::string& value);
  // Starts the file manager on the data folder (made first) without waiting for it.
  Status OpenDataFolder();

 private:
  std::shared_ptr<Database> db_;
};

// The statements behind the date-dependent figures, with the time text that stands for now
// (SQLite's "now" in service; tests pass fixed RFC 3339 texts).
Result<int64_t> dailyCleanedBytesAt(Database& db, const std::string& now);

// The full path of the file manager started on a folder: explorer.exe in the Windows folder;
// xdg-open stands in on Linux.
Result<std::string> fileManagerProgram();

}  // namespace kelvaro::storage
