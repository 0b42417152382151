// The history database: one SQLite file (history.db in the data folder) with the cleanup tasks,
// the files each task removed (full paths enciphered with AES-256-GCM under the path key) and a
// key/value settings table. One Database is opened at start and shared by the cleaner, the
// history service and the account service until Close.
//
// Threads: any thread may call any method. The handle is a pool of one connection: a mutex
// serialises every operation, so a caller waits (without a time-out) while another runs, for a
// batch insert's whole transaction or a query's whole row reading. Every call blocks on disk.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/base/error.h"
#include "backend/base/sqlite.h"

namespace kelvaro::storage {

using base::Result;
using base::Status;

// What every lookup of a missing row fails with: this text, known by isNoRows().
inline constexpr std::string_view kNoRows = "sql: no rows in result set";
inline base::Error noRowsError() { return base::Error(base::ErrorCode::kNoRows, std::string(kNoRows)); }

// A task's status texts. A cleanup is "running" from its first file to its end, then
// "completed"; one still running when its process ended is "interrupted" from the next start on.
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusInterrupted = "interrupted";

// Where a cleanup was started: the page (empty, as every history written before sources were
// kept), the command line, or the scheduled task.
inline constexpr std::string_view kSourcePage = "";
inline constexpr std::string_view kSourceCommandLine = "cli";
inline constexpr std::string_view kSourceScheduled = "scheduled";

struct CleanupTask {
  std::string ID{};
  std::string TaskType{};
  std::string StartedAt{};
  std::string CompletedAt{};  // empty until the task is finished
  int64_t FilesScanned = 0;
  int64_t FilesCleaned = 0;
  int64_t SpaceFreedBytes = 0;
  int64_t DurationSeconds = 0;  // 0 until the task is finished
  std::string Status{};
  std::string ErrorMessage{};
  std::string Source{};  // kSourcePage, kSourceCommandLine or kSourceScheduled

  bool operator==(const CleanupTask&) const = default;
};
void to_json(nlohmann::json& j, const CleanupTask& t);
void from_json(const nlohmann::json& j, CleanupTask& t);

struct CleanedFileRecord {
  std::string ID{};
  std::string TaskID{};
  std::string FileName{};
  std::string Path{};  // the plain full path; stored enciphered
  int64_t Size = 0;
  std::string Category{};

  bool operator==(const CleanedFileRecord&) const = default;
};
void to_json(nlohmann::json& j, const CleanedFileRecord& r);
void from_json(const nlohmann::json& j, CleanedFileRecord& r);

// The path key text: KELVARO_PATH_KEY when set and not empty, else the built-in default that
// existing histories were written with. Read once, on first use; never changes afterwards.
const std::string& pathKeyText();
// The AES key: the first 32 bytes of the key text, zero-filled when the text is shorter.
std::vector<uint8_t> pathKeyFromText(std::string_view text);

// Base64 of nonce, ciphertext and tag; a fresh random nonce every call.
Result<std::string> encryptPath(std::string_view path);
// A text that decodes to fewer than 12 bytes gives an empty path; a text that is not Base64 or
// fails authentication is an error.
Result<std::string> decryptPath(std::string_view stored);
// The same under an explicit 32-byte key.
Result<std::string> encryptPathWithKey(const std::vector<uint8_t>& key, std::string_view path);
Result<std::string> decryptPathWithKey(const std::vector<uint8_t>& key, std::string_view stored);

// Kelvaro in the per-user data folder (platform::fs::userDataDir: %LOCALAPPDATA%\Kelvaro).
// Not created.
std::string dataFolder();
// history.db in the data folder, which is created first (a failure is left to the open).
std::string getDefaultDBPath();

class Database {
 public:
  // Opens history.db in the data folder.
  static Result<std::shared_ptr<Database>> Initialize();
  // Opens (creating when absent) the file at path with WAL and foreign keys on, creates the
  // tables, and sets aside a file that is not a database or fails the quick check (renamed to
  // "<name>.corrupt-<local time>" with its -wal and -shm; logged) for a fresh one. A file that
  // cannot be opened at all is an error.
  static Result<std::shared_ptr<Database>> InitializeAt(const std::string& path);

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  Status InsertTask(const CleanupTask& t);
  // Sets the finishing columns of the row with this id from t (t.ID is not used). No row is no
  // error.
  Status UpdateTask(const std::string& id, const CleanupTask& t);
  // Newest start first; a negative limit means no limit. A read error midway returns the rows
  // read so far.
  Result<std::vector<CleanupTask>> GetTasks(int64_t limit, int64_t offset);
  // Largest first; a path that cannot be deciphered is left empty.
  Result<std::vector<CleanedFileRecord>> GetTaskFiles(const std::string& taskId);
  Status DeleteTask(const std::string& id);
  Status ClearAllTasks();
  // cleaned_at is the local time in RFC 3339 form.
  Status InsertCleanedFile(const CleanedFileRecord& r);
  // All rows in one transaction, or none of them; cleaned_at is SQLite's datetime('now').
  Status InsertCleanedFilesBatch(const std::vector<CleanedFileRecord>& records);
  // The rows of a running cleanup's batch, as InsertCleanedFilesBatch writes them, and in the
  // same transaction each record's task gains the record's file and bytes in files_cleaned and
  // space_freed_bytes: a task's totals never differ from its rows, whenever the process ends.
  Status AppendTaskFiles(const std::vector<CleanedFileRecord>& records);
  // Marks every task still "running" as "interrupted", with files_cleaned and space_freed_bytes
  // recounted from its rows; answers how many. Only for a start with no other instance on this
  // history: a running task then belongs to a process that has ended.
  Result<int64_t> InterruptRunningTasks();
  // Records where the task was started.
  Status SetTaskSource(const std::string& id, std::string_view source);
  // Gives every running task that has no source yet this one; answers how many. For a process
  // that holds the single-instance guard while its one cleanup runs, before that cleanup's first
  // file goes, since the cleaner makes the task's id itself.
  Result<int64_t> SetRunningTasksSource(std::string_view source);
  Result<std::string> GetSetting(const std::string& key);
  // Upsert with updated_at as SQLite's datetime('now').
  Status UpdateSetting(const std::string& key, const std::string& value);
  Status DeleteSetting(const std::string& key);
  Status Close();

  const std::string& path() const { return path_; }

  // Runs fn with the connection held, for the history service's own statements.
  template <typename F>
  auto withConnection(F&& fn) {
    std::lock_guard lock(mu_);
    return fn(conn_);
  }

 private:
  Database(base::sql::Connection conn, std::string path) : conn_(std::move(conn)), path_(std::move(path)) {}
  void migrate();
  Status insertFiles(const std::vector<CleanedFileRecord>& records, bool addToTotals);

  std::mutex mu_;               // guards conn_: the one connection every statement runs on
  base::sql::Connection conn_;  // closed by Close
  const std::string path_;
};

}  // namespace kelvaro::storage
