#include "backend/storage/database.h"

#include <sqlite3.h>

#include <algorithm>
#include <tuple>

#include "backend/base/json.h"
#include "backend/base/log.h"
#include "backend/base/path.h"
#include "backend/base/strings.h"
#include "backend/base/timefmt.h"
#include "backend/platform/crypto.h"
#include "backend/platform/fs.h"

namespace kelvaro::storage {

namespace crypto = platform::crypto;
namespace fs = platform::fs;
using base::readKey;
using nlohmann::json;

namespace {

// The key text that histories have always been written with; a setting may replace it.
constexpr std::string_view kDefaultPathKeyText = "Brim+Tusk+8473+Vow+Fjord+Calm+Zephyr&&";

const std::vector<uint8_t>& pathKey() {
  static const std::vector<uint8_t> key = pathKeyFromText(pathKeyText());
  return key;
}

}  // namespace

void to_json(json& j, const CleanupTask& t) {
  j = json{{"id", t.ID},
           {"taskType", t.TaskType},
           {"startedAt", t.StartedAt},
           {"completedAt", t.CompletedAt},
           {"filesScanned", t.FilesScanned},
           {"filesCleaned", t.FilesCleaned},
           {"spaceFreedBytes", t.SpaceFreedBytes},
           {"durationSeconds", t.DurationSeconds},
           {"status", t.Status},
           {"errorMessage", t.ErrorMessage},
           {"source", t.Source}};
}

void from_json(const json& j, CleanupTask& t) {
  readKey(j, "id", t.ID);
  readKey(j, "taskType", t.TaskType);
  readKey(j, "startedAt", t.StartedAt);
  readKey(j, "completedAt", t.CompletedAt);
  readKey(j, "filesScanned", t.FilesScanned);
  readKey(j, "filesCleaned", t.FilesCleaned);
  readKey(j, "spaceFreedBytes", t.SpaceFreedBytes);
  readKey(j, "durationSeconds", t.DurationSeconds);
  readKey(j, "status", t.Status);
  readKey(j, "errorMessage", t.ErrorMessage);
  readKey(j, "source", t.Source);
}

void to_json(json& j, const CleanedFileRecord& r) {
  j = json{{"id", r.ID},     {"taskId", r.TaskID}, {"fileName", r.FileName},
           {"path", r.Path}, {"size", r.Size},     {"category", r.Category}};
}

void from_json(const json& j, CleanedFileRecord& r) {
  readKey(j, "id", r.ID);
  readKey(j, "taskId", r.TaskID);
  readKey(j, "fileName", r.FileName);
  readKey(j, "path", r.Path);
  readKey(j, "size", r.Size);
  readKey(j, "category", r.Category);
}

// ---- path key and cipher ----

const std::string& pathKeyText() {
  static const std::string text = [] {
    auto v = fs::getEnv("KELVARO_PATH_KEY");
    return v && !v->empty() ? *v : std::string(kDefaultPathKeyText);
  }();
  return text;
}

std::vector<uint8_t> pathKeyFromText(std::string_view text) {
  std::vector<uint8_t> key(crypto::kKeySize, 0);
  for (size_t i = 0; i < key.size() && i < text.size(); ++i) key[i] = static_cast<uint8_t>(text[i]);
  return key;
}

Result<std::string> encryptPathWithKey(const std::vector<uint8_t>& key, std::string_view path) {
  auto nonce = crypto::randomBytes(crypto::kNonceSize);
  if (!nonce) return std::unexpected(nonce.error());
  auto sealed = crypto::aesGcmSeal(key, *nonce, path);
  if (!sealed) return std::unexpected(sealed.error());
  crypto::Bytes all = std::move(*nonce);
  all.insert(all.end(), sealed->begin(), sealed->end());
  return crypto::base64Encode(all);
}

Result<std::string> decryptPathWithKey(const std::vector<uint8_t>& key, std::string_view stored) {
  auto raw = crypto::base64Decode(stored);
  if (!raw) return std::unexpected(raw.error());
  if (raw->size() < crypto::kNonceSize) return std::string();
  crypto::Bytes nonce(raw->begin(), raw->begin() + crypto::kNonceSize);
  crypto::Bytes sealed(raw->begin() + crypto::kNonceSize, raw->end());
  auto plain = crypto::aesGcmOpen(key, nonce, sealed);
  if (!plain) return std::unexpected(plain.error());
  return std::string(plain->begin(), plain->end());
}

Result<std::string> encryptPath(std::string_view path) { return encryptPathWithKey(pathKey(), path); }
Result<std::string> decryptPath(std::string_view stored) { return decryptPathWithKey(pathKey(), stored); }

// ---- location ----

std::string dataFolder() { return base::path::join(fs::userDataDir(), "Kelvaro"); }

std::string getDefaultDBPath() {
  const std::string dir = dataFolder();
  (void)fs::createDirs(dir);  // a folder that cannot be made shows as the open's error
  return base::path::join(dir, "history.db");
}

// ---- opening ----

namespace {

enum class Health { Ok, Damaged };

bool isDamageCode(sqlite3* db) {
  const int code = sqlite3_errcode(db) & 0xff;
  return code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
}

// PRAGMA quick_check: reads every page and its structure, not the index contents, so it stays
// fast on a large history. "ok" is the only healthy answer.
Result<Health> checkHealth(base::sql::Connection& c, std::string& reason) {
  auto st = c.prepare("PRAGMA quick_check");
  if (!st) {
    if (isDamageCode(c.raw())) {
      reason = st.error().text();
      return Health::Damaged;
    }
    return std::unexpected(st.error());
  }
  auto row = st->step();
  if (!row) {
    if (isDamageCode(c.raw())) {
      reason = row.error().text();
      return Health::Damaged;
    }
    return std::unexpected(row.error());
  }
  std::string first = *row ? st->columnText(0) : std::string("no answer");
  if (first == "ok") return Health::Ok;
  for (char& ch : first)
    if (ch == '\n' || ch == '\r') ch = ' ';  // one log line
  reason = first;
  return Health::Damaged;
}

// Renames the file and its -wal and -shm to "<path>.corrupt-<stamp>" (a free name), so that a
// fresh database can take its place and nothing is lost. If a companion cannot be moved, what
// was moved is put back: an old write-ahead log beside a fresh file would be replayed into it.
Result<std::string> moveAside(const std::string& path) {
  const int64_t now = base::unixNow();
  const auto c = base::civilFromUnix(now + base::localOffsetSeconds(now));
  const std::string stem =
      path + base::strf(".corrupt-%04d%02d%02d-%02d%02d%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
  std::string aside = stem;
  for (int n = 2; fs::exists(aside) || fs::exists(aside + "-wal") || fs::exists(aside + "-shm"); ++n)
    aside = stem + base::strf("-%d", n);

  std::vector<std::pair<std::string, std::string>> moved;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string from = path + suffix, to = aside + suffix;
    if (*suffix && !fs::exists(from)) continue;
    if (auto s = fs::renamePath(from, to); !s) {
      for (auto it = moved.rbegin(); it != moved.rend(); ++it) (void)fs::renamePath(it->second, it->first);
      return std::unexpected(base::wrap("move damaged database aside", s.error()));
    }
    moved.emplace_back(from, to);
  }
  return aside;
}

}  // namespace

Result<std::shared_ptr<Database>> Database::Initialize() { return InitializeAt(getDefaultDBPath()); }

Result<std::shared_ptr<Database>> Database::InitializeAt(const std::string& path) {
  (void)pathKey();  // the key is fixed before any history is read or written

  auto conn = base::sql::Connection::open(path);
  if (!conn) return std::unexpected(conn.error());
  // Closing the last connection checkpoints and then deletes the write-ahead log, even one it
  // could not use; a damaged history must be set aside as it is, so no checkpoint until it passed.
  sqlite3_db_config(conn->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  std::string reason;
  auto health = checkHealth(*conn, reason);
  if (!health) return std::unexpected(health.error());
  if (*health == Health::Ok) sqlite3_db_config(conn->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
  if (*health == Health::Damaged) {
    conn->close();
    auto aside = moveAside(path);
    if (!aside) return std::unexpected(aside.error());
    base::logf("history database %s is damaged (%s); moved it to %s and started a fresh one", path.c_str(),
               reason.c_str(), aside->c_str());
    conn = base::sql::Connection::open(path);
    if (!conn) return std::unexpected(conn.error());
  }
  if (auto s = conn->exec("PRAGMA journal_mode=WAL"); !s) return std::unexpected(s.error());
  // A committed batch of a cleanup's records must outlast a power cut, not only a crash: each
  // commit waits for the log to reach the disk (NORMAL would let the last commits roll back).
  // With the log that is one flush a commit, and the cleaner commits off its workers' path.
  if (auto s = conn->exec("PRAGMA synchronous=FULL"); !s) return std::unexpected(s.error());
  if (auto s = conn->exec("PRAGMA foreign_keys=ON"); !s) return std::unexpected(s.error());

  std::shared_ptr<Database> db(new Database(std::move(*conn), path));
  db->migrate();
  return db;
}

namespace {

bool hasColumn(base::sql::Connection& c, std::string_view table, std::string_view column) {
  auto st = c.prepare("SELECT 1 FROM pragma_table_info(?) WHERE name = ?");
  if (!st) return false;
  st->bindAll(table, column);
  auto row = st->step();
  return row && *row;
}

}  // namespace

void Database::migrate() {
  static constexpr const char* kSchema[] = {
      R"(CREATE TABLE IF NOT EXISTS cleanup_tasks (
    id TEXT PRIMARY KEY, -- 任务ID
    task_type TEXT NOT NULL, -- 任务类型
    started_at TEXT NOT NULL, -- 开始时间
    completed_at TEXT, -- 完成时间
    files_scanned INTEGER DEFAULT 0, -- 扫描文件数
    files_cleaned INTEGER DEFAULT 0, -- 清理文件数
    space_freed_bytes INTEGER DEFAULT 0, -- 释放空间(字节)
    duration_seconds INTEGER, -- 耗时(秒)
    status TEXT DEFAULT 'completed', -- 状态
    error_message TEXT -- 错误信息
))",
      R"(CREATE TABLE IF NOT EXISTS cleanup_task_files (
    id TEXT PRIMARY KEY, -- 记录ID
    task_id TEXT NOT NULL, -- 关联任务ID
    file_name TEXT NOT NULL, -- 文件名
    file_path_encrypted TEXT NOT NULL, -- 加密后的文件路径
    file_size_bytes INTEGER NOT NULL, -- 文件大小(字节)
    category TEXT NOT NULL, -- 文件分类
    cleaned_at TEXT NOT NULL, -- 清理时间
    FOREIGN KEY (task_id) REFERENCES cleanup_tasks(id) ON DELETE CASCADE
))",
      R"(CREATE TABLE IF NOT EXISTS user_settings (
    key TEXT PRIMARY KEY, -- 设置键
    value TEXT NOT NULL, -- 设置值
    updated_at TEXT NOT NULL -- 更新时间
))",
  };
  std::lock_guard lock(mu_);
  // A table that cannot be made shows later as the failing statement's own error.
  for (const char* sql : kSchema) (void)conn_.exec(sql);
  // Columns added since the first release, to tables of every age; rows written before keep
  // their values and read the column's default. Another process may add it at the same time:
  // its "duplicate column" is then the only failure, and harmless.
  if (!hasColumn(conn_, "cleanup_tasks", "source"))
    if (auto s = conn_.exec("ALTER TABLE cleanup_tasks ADD COLUMN source TEXT NOT NULL DEFAULT '' /* 来源 */"); !s)
      base::logf("history: cannot add the source column: %s", s.error().text().c_str());
}

// ---- tasks ----

namespace {

Status execBound(base::sql::Connection& c, std::string_view sql, auto&&... args) {
  auto st = c.prepare(sql);
  if (!st) return std::unexpected(st.error());
  st->bindAll(args...);
  return st->run();
}

}  // namespace

Status Database::InsertTask(const CleanupTask& t) {
  std::lock_guard lock(mu_);
  return execBound(conn_,
                   "INSERT INTO cleanup_tasks (id, task_type, started_at, files_scanned, status) "
                   "VALUES (?, ?, ?, ?, ?)",
                   t.ID, t.TaskType, t.StartedAt, t.FilesScanned, t.Status);
}

Status Database::UpdateTask(const std::string& id, const CleanupTask& t) {
  std::lock_guard lock(mu_);
  return execBound(conn_,
                   "UPDATE cleanup_tasks SET completed_at = ?, files_cleaned = ?, space_freed_bytes = ?, "
                   "duration_seconds = ?, status = ?, error_message = ? WHERE id = ?",
                   t.CompletedAt, t.FilesCleaned, t.SpaceFreedBytes, t.DurationSeconds, t.Status, t.ErrorMessage, id);
}

Result<std::vector<CleanupTask>> Database::GetTasks(int64_t limit, int64_t offset) {
  std::lock_guard lock(mu_);
  auto st = conn_.prepare(
      "SELECT id, task_type, started_at, completed_at, files_scanned, files_cleaned, space_freed_bytes, "
      "duration_seconds, status, error_message, source FROM cleanup_tasks ORDER BY started_at DESC LIMIT ? OFFSET ?");
  if (!st) return std::unexpected(st.error());
  st->bindAll(limit, offset);
  std::vector<CleanupTask> out;
  for (;;) {
    auto row = st->step();
    if (!row) {
      // Nothing read yet means the query itself failed; later, the rows so far stand.
      if (out.empty()) return std::unexpected(row.error());
      break;
    }
    if (!*row) break;
    CleanupTask t;
    t.ID = st->columnText(0);
    t.TaskType = st->columnText(1);
    t.StartedAt = st->columnText(2);
    t.CompletedAt = st->columnText(3);
    t.FilesScanned = st->columnInt(4);
    t.FilesCleaned = st->columnInt(5);
    t.SpaceFreedBytes = st->columnInt(6);
    t.DurationSeconds = st->columnInt(7);
    t.Status = st->columnText(8);
    t.ErrorMessage = st->columnText(9);
    t.Source = st->columnText(10);
    out.push_back(std::move(t));
  }
  return out;
}

Result<std::vector<CleanedFileRecord>> Database::GetTaskFiles(const std::string& taskId) {
  std::vector<CleanedFileRecord> out;
  {
    std::lock_guard lock(mu_);
    auto st = conn_.prepare(
        "SELECT id, task_id, file_name, file_path_encrypted, file_size_bytes, category "
        "FROM cleanup_task_files WHERE task_id = ? ORDER BY file_size_bytes DESC");
    if (!st) return std::unexpected(st.error());
    st->bind(1, taskId);
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      CleanedFileRecord r;
      r.ID = st->columnText(0);
      r.TaskID = st->columnText(1);
      r.FileName = st->columnText(2);
      r.Path = st->columnText(3);  // still enciphered; opened below, outside the lock
      r.Size = st->columnInt(4);
      r.Category = st->columnText(5);
      out.push_back(std::move(r));
    }
  }
  for (auto& r : out) r.Path = decryptPath(r.Path).value_or(std::string());
  return out;
}

Status Database::DeleteTask(const std::string& id) {
  std::lock_guard lock(mu_);
  return execBound(conn_, "DELETE FROM cleanup_tasks WHERE id = ?", id);
}

Status Database::ClearAllTasks() {
  std::lock_guard lock(mu_);
  if (auto s = conn_.exec("DELETE FROM cleanup_task_files"); !s) return s;
  return conn_.exec("DELETE FROM cleanup_tasks");
}

Status Database::InsertCleanedFile(const CleanedFileRecord& r) {
  auto enc = encryptPath(r.Path);
  if (!enc) return std::unexpected(enc.error());
  const std::string now = base::nowRFC3339();
  std::lock_guard lock(mu_);
  return execBound(conn_,
                   "INSERT INTO cleanup_task_files (id, task_id, file_name, file_path_encrypted, "
                   "file_size_bytes, category, cleaned_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                   r.ID, r.TaskID, r.FileName, *enc, r.Size, r.Category, now);
}

Status Database::InsertCleanedFilesBatch(const std::vector<CleanedFileRecord>& records) {
  return insertFiles(records, /*addToTotals=*/false);
}

Status Database::AppendTaskFiles(const std::vector<CleanedFileRecord>& records) {
  return insertFiles(records, /*addToTotals=*/true);
}

Status Database::insertFiles(const std::vector<CleanedFileRecord>& records, bool addToTotals) {
  // Enciphered before the connection is taken, so page calls wait only for the inserts. A
  // failure here writes nothing, as a failure inside the transaction would.
  std::vector<std::string> enc;
  enc.reserve(records.size());
  for (const auto& r : records) {
    auto e = encryptPath(r.Path);
    if (!e) return std::unexpected(e.error());
    enc.push_back(std::move(*e));
  }
  // Files and bytes per task; a batch is nearly always one task's.
  std::vector<std::tuple<std::string, int64_t, int64_t>> totals;
  if (addToTotals) {
    for (const auto& r : records) {
      auto it = std::find_if(totals.begin(), totals.end(), [&](const auto& t) { return std::get<0>(t) == r.TaskID; });
      if (it == totals.end()) it = totals.insert(totals.end(), {r.TaskID, 0, 0});
      std::get<1>(*it) += 1;
      std::get<2>(*it) += r.Size;
    }
  }

  std::lock_guard lock(mu_);
  auto tx = base::sql::Transaction::begin(conn_);
  if (!tx) return std::unexpected(tx.error());
  {
    auto st = conn_.prepare(
        "INSERT INTO cleanup_task_files (id, task_id, file_name, file_path_encrypted, file_size_bytes, "
        "category, cleaned_at) VALUES (?, ?, ?, ?, ?, ?, datetime('now'))");
    if (!st) return std::unexpected(st.error());  // the transaction rolls back as it goes
    for (size_t i = 0; i < records.size(); ++i) {
      const auto& r = records[i];
      st->bindAll(r.ID, r.TaskID, r.FileName, enc[i], r.Size, r.Category);
      if (auto s = st->run(); !s) return s;
      (void)st->reset();
    }
  }
  if (!totals.empty()) {
    auto st = conn_.prepare(
        "UPDATE cleanup_tasks SET files_cleaned = COALESCE(files_cleaned, 0) + ?, "
        "space_freed_bytes = COALESCE(space_freed_bytes, 0) + ? WHERE id = ?");
    if (!st) return std::unexpected(st.error());
    for (const auto& [task, files, bytes] : totals) {
      st->bindAll(files, bytes, task);
      if (auto s = st->run(); !s) return s;
      (void)st->reset();
    }
  }
  return tx->commit();  // the statements are finalised by now
}

Result<int64_t> Database::InterruptRunningTasks() {
  std::lock_guard lock(mu_);
  // One statement, so the status and the recount change together. The totals are recounted
  // from the rows: a history written by a build that stored its rows apart from its totals
  // may hold rows of a running task whose totals still read 0.
  auto st = conn_.prepare(
      "UPDATE cleanup_tasks SET status = ?, "
      "files_cleaned = (SELECT COUNT(*) FROM cleanup_task_files f WHERE f.task_id = cleanup_tasks.id), "
      "space_freed_bytes = (SELECT COALESCE(SUM(f.file_size_bytes), 0) FROM cleanup_task_files f "
      "WHERE f.task_id = cleanup_tasks.id) "
      "WHERE status = ?");
  if (!st) return std::unexpected(st.error());
  st->bindAll(kStatusInterrupted, kStatusRunning);
  if (auto s = st->run(); !s) return std::unexpected(s.error());
  return static_cast<int64_t>(conn_.changes());
}

Status Database::SetTaskSource(const std::string& id, std::string_view source) {
  std::lock_guard lock(mu_);
  return execBound(conn_, "UPDATE cleanup_tasks SET source = ? WHERE id = ?", source, id);
}

Result<int64_t> Database::SetRunningTasksSource(std::string_view source) {
  std::lock_guard lock(mu_);
  auto st = conn_.prepare("UPDATE cleanup_tasks SET source = ? WHERE status = ? AND source = ''");
  if (!st) return std::unexpected(st.error());
  st->bindAll(source, kStatusRunning);
  if (auto s = st->run(); !s) return std::unexpected(s.error());
  return static_cast<int64_t>(conn_.changes());
}

// ---- settings ----

Result<std::string> Database::GetSetting(const std::string& key) {
  std::lock_guard lock(mu_);
  auto st = conn_.prepare("SELECT value FROM user_settings WHERE key = ?");
  if (!st) return std::unexpected(st.error());
  st->bind(1, key);
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return base::fail(noRowsError());
  return st->columnText(0);
}

Status Database::UpdateSetting(const std::string& key, const std::string& value) {
  std::lock_guard lock(mu_);
  return execBound(conn_,
                   "INSERT INTO user_settings (key, value, updated_at) VALUES (?, ?, datetime('now')) "
                   "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
                   key, value);
}

Status Database::DeleteSetting(const std::string& key) {
  std::lock_guard lock(mu_);
  return execBound(conn_, "DELETE FROM user_settings WHERE key = ?", key);
}

Status Database::Close() {
  std::lock_guard lock(mu_);
  conn_.close();
  return {};
}

}  // namespace kelvaro::storage
