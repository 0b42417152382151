#include "backend/storage/tasks.h"

#include "backend/base/json.h"
#include "backend/base/timefmt.h"
#include "backend/platform/fs.h"
#include "backend/platform/process.h"
#include "backend/platform/system.h"

namespace kelvaro::storage {

using nlohmann::json;

void to_json(json& j, const MonthStat& m) {
  j = json{{"month", m.Month}, {"count", m.Count}, {"totalFreed", m.TotalFreed}};
}

void from_json(const json& j, MonthStat& m) {
  base::readKey(j, "month", m.Month);
  base::readKey(j, "count", m.Count);
  base::readKey(j, "totalFreed", m.TotalFreed);
}

namespace {

// One integer from a one-row query, with its parameters bound.
Result<int64_t> scalar(Database& db, std::string_view sql, const std::vector<std::string>& params = {}) {
  return db.withConnection([&](base::sql::Connection& c) -> Result<int64_t> {
    auto st = c.prepare(sql);
    if (!st) return std::unexpected(st.error());
    for (size_t i = 0; i < params.size(); ++i) st->bind(static_cast<int>(i + 1), params[i]);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return base::fail(noRowsError());
    return st->columnInt(0);
  });
}

}  // namespace

Result<int64_t> dailyCleanedBytesAt(Database& db, const std::string& now) {
  // date() reads each stored offset (turning the text into UTC) before the 8 hours are added,
  // so tasks written in any local zone are counted on their UTC+8 day.
  return scalar(db,
                "SELECT COALESCE(SUM(space_freed_bytes), 0) FROM cleanup_tasks "
                "WHERE status = 'completed' AND date(completed_at, '+8 hours') = date(?, '+8 hours')",
                {now});
}

// By its full path: a program of this name elsewhere on the search path is not ours.
Result<std::string> fileManagerProgram() {
#ifdef _WIN32
  return platform::system::programPath("explorer.exe", platform::system::ProgramFolder::Windows);
#else
  return platform::system::programPath("xdg-open");
#endif
}

Result<JsonList<CleanupTask>> Service::GetTasks(int64_t limit, int64_t offset) {
  auto r = db_->GetTasks(limit, offset);
  if (!r) return std::unexpected(r.error());
  return JsonList<CleanupTask>(std::move(*r));
}

Result<int64_t> Service::GetTaskCount() { return scalar(*db_, "SELECT COUNT(*) FROM cleanup_tasks"); }

Result<JsonList<CleanedFileRecord>> Service::GetTaskFiles(const std::string& taskId) {
  auto r = db_->GetTaskFiles(taskId);
  if (!r) return std::unexpected(r.error());
  return JsonList<CleanedFileRecord>(std::move(*r));
}

Status Service::DeleteTask(const std::string& taskId) { return db_->DeleteTask(taskId); }

Status Service::ClearAllTasks() { return db_->ClearAllTasks(); }

Result<int64_t> Service::GetTotalFreedBytes() {
  return scalar(*db_, "SELECT COALESCE(SUM(space_freed_bytes), 0) FROM cleanup_tasks WHERE status = 'completed'");
}

Result<int64_t> Service::GetDailyCleanedBytes() { return dailyCleanedBytesAt(*db_, "now"); }

Result<JsonList<MonthStat>> Service::GetMonthlyStats() {
  return db_->withConnection([](base::sql::Connection& c) -> Result<JsonList<MonthStat>> {
    // strftime turns the start text into UTC first: the month is the UTC month of the start.
    auto st = c.prepare(
        "SELECT strftime('%Y-%m', started_at) AS month, COUNT(*), SUM(space_freed_bytes) "
        "FROM cleanup_tasks WHERE status = 'completed' GROUP BY month ORDER BY month DESC LIMIT 12");
    if (!st) return std::unexpected(st.error());
    JsonList<MonthStat> out;
    for (bool first = true;; first = false) {
      auto row = st->step();
      if (!row) {
        if (first) return std::unexpected(row.error());
        break;  // the months read so far stand
      }
      if (!*row) break;
      if (st->columnIsNull(0)) continue;  // start texts SQLite cannot read belong to no month
      out.push_back(MonthStat{st->columnText(0), st->columnInt(1), st->columnInt(2)});
    }
    return out;
  });
}

Result<std::string> Service::GetSetting(const std::string& key) { return db_->GetSetting(key); }

Status Service::SetSetting(const std::string& key, const std::string& value) {
  const std::string now = base::nowRFC3339();
  return db_->withConnection([&](base::sql::Connection& c) -> Status {
    auto st = c.prepare(
        "INSERT INTO user_settings (key, value, updated_at) VALUES (?, ?, ?) "
        "ON CONFLICT(key) DO UPDATE SET value = ?, updated_at = ?");
    if (!st) return std::unexpected(st.error());
    st->bindAll(key, value, now, value, now);
    return st->run();
  });
}

Status Service::OpenDataFolder() {
  const std::string folder = dataFolder();
  (void)platform::fs::createDirs(folder);  // the file manager is started with the path regardless
  auto program = fileManagerProgram();
  if (!program) return std::unexpected(program.error());
  auto pid = platform::process::start(*program, {folder});
  if (!pid) return std::unexpected(pid.error());
  return {};
}

}  // namespace kelvaro::storage
