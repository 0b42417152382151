#include "backend/scanner/cache.h"

#include <algorithm>

#include <sqlite3.h>

#include "backend/base/json.h"
#include "backend/base/path.h"
#include "backend/base/strings.h"
#include "backend/platform/fs.h"
#include "backend/scanner/log_buffer.h"
#include "backend/scanner/page_arena.h"

namespace kelvaro::scanner {

namespace fs = platform::fs;
namespace sql = base::sql;
using base::Result;
using base::Status;

void to_json(nlohmann::json& j, const PageResult& p) {
  j = nlohmann::json{{"files", p.Files ? nlohmann::json(*p.Files) : nlohmann::json(nullptr)},
                     {"total", p.Total},
                     {"offset", p.Offset}};
}

void from_json(const nlohmann::json& j, PageResult& p) {
  p = PageResult{};
  base::readKey(j, "files", p.Files);
  base::readKey(j, "total", p.Total);
  base::readKey(j, "offset", p.Offset);
}

void RowBatch::add(std::string_view prefix, std::string_view name, int64_t size, std::string_view category,
                   std::string_view modTime, uint64_t volume, uint64_t fileId) {
  Row r{};
  r.path = static_cast<uint32_t>(text_.size());
  text_.append(prefix);
  r.name = static_cast<uint32_t>(text_.size());
  text_.append(name);
  r.pathLen = static_cast<uint32_t>(prefix.size() + name.size());
  r.nameLen = static_cast<uint32_t>(name.size());
  r.mod = static_cast<uint32_t>(text_.size());
  text_.append(modTime);
  r.modLen = static_cast<uint32_t>(modTime.size());
  r.size = size;
  r.volume = volume;
  r.fileId = fileId;
  r.category = category;
  rows_.push_back(r);
}

void RowBatch::addPath(std::string_view path, std::string_view name, int64_t size, std::string_view category,
                       std::string_view modTime, uint64_t volume, uint64_t fileId) {
  add(path, {}, size, category, modTime, volume, fileId);
  Row& r = rows_.back();
  r.name = static_cast<uint32_t>(text_.size());
  text_.append(name);
  r.nameLen = static_cast<uint32_t>(name.size());
}

void RowBatch::clear() {
  text_.clear();
  rows_.clear();
}

RowBatch::View RowBatch::view(size_t i) const {
  const Row& r = rows_[i];
  const std::string_view t = text_;
  return View{t.substr(r.name, r.nameLen),
              t.substr(r.path, r.pathLen),
              r.size,
              r.category,
              t.substr(r.mod, r.modLen),
              r.volume,
              r.fileId};
}

ScannedFile RowBatch::file(size_t i) const {
  const View v = view(i);
  ScannedFile f{std::string(v.name), std::string(v.path), v.size, std::string(v.category), std::string(v.modTime)};
  f.Volume = v.volume;
  f.FileID = v.fileId;
  return f;
}

namespace {

// The page cache of the connection, in pages.
constexpr const char* kCacheSize = "PRAGMA cache_size=16000";

constexpr std::string_view kInsert =
    "INSERT INTO scan_files (name, path, size, cat, mod, vol, fid) VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr int kInsertColumns = 7;
// The columns rowToFile reads, in its order.
#define KELVARO_FILE_COLUMNS "name, path, size, cat, mod, vol, fid, grp"

ScannedFile rowToFile(const sql::Statement& st) {
  ScannedFile f{st.columnText(0), st.columnText(1), st.columnInt(2), st.columnText(3), st.columnText(4)};
  // Identities are unsigned 64-bit numbers, kept in SQLite's signed integers bit for bit.
  f.Volume = static_cast<uint64_t>(st.columnInt(5));
  f.FileID = static_cast<uint64_t>(st.columnInt(6));
  f.Group = st.columnInt(7);
  return f;
}

// Every row of a query that selects KELVARO_FILE_COLUMNS.
std::vector<ScannedFile> readFiles(sql::Statement& st, size_t reserve = 0) {
  std::vector<ScannedFile> out;
  out.reserve(reserve);
  for (;;) {
    auto r = st.step();
    if (!r || !*r) break;
    out.push_back(rowToFile(st));
  }
  return out;
}

}  // namespace

ScanCache::ScanCache(std::string folder) : folder_(std::move(folder)) { (void)page_arena::install(); }

ScanCache::~ScanCache() {
  if (remover_.joinable()) remover_.join();
}

std::string ScanCache::path() const {
  std::lock_guard lock(mu_);
  return path_;
}

Status ScanCache::closedError() const { return base::fail("sql: database is closed"); }

Status ScanCache::Init() {
  std::lock_guard lock(mu_);
  page_arena::Scope arena;
  if (conn_.isOpen()) {
    insert_.reset();
    insertMany_.reset();
    conn_.close();
    state_ = State::Closed;
  }
  std::string folder = folder_;
  if (folder.empty()) {
    auto t = fs::tempDir();
    if (!t) return std::unexpected(t.error());
    folder = *t;
  }
  path_ = base::path::join(folder, kScanCacheFileName);
  // A missing or locked file is no obstacle: the table is emptied below in any case. The
  // write-ahead log of an old file must go with it, or its pages could reach the new one.
  // The old files are renamed out of the way and deleted on a thread of their own: freeing a
  // large scan's log takes the file system tens of milliseconds, which the new scan need not
  // wait for. What is no file, or cannot be renamed, is deleted here (a folder stays and fails
  // the open).
  if (remover_.joinable()) remover_.join();
  const std::string old = path_ + ".old";
  std::vector<std::string> doomed;
  const auto found = fs::lstat(path_);
  if (found && found->isRegular() && fs::renamePath(path_, old)) {
    doomed.push_back(old);
    for (const char* suffix : {"-wal", "-shm"}) {
      if (fs::renamePath(path_ + suffix, old + suffix))
        doomed.push_back(old + suffix);
      else
        (void)fs::removeFile(path_ + suffix);
    }
  } else if (fs::removeFile(path_)) {
    (void)fs::removeFile(path_ + "-wal");
    (void)fs::removeFile(path_ + "-shm");
  }
  if (!doomed.empty())
    remover_ = std::thread([doomed = std::move(doomed)] {
      for (const auto& p : doomed) (void)fs::removeFile(p);
    });
  auto c = sql::Connection::open(path_, log_buffer::vfsName());
  if (!c) return std::unexpected(c.error());
  if (auto s = c->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;"); !s) return std::unexpected(s.error());
  if (auto s = c->exec(kCacheSize); !s) return std::unexpected(s.error());
  // No checkpoints while a scan fills the file, nor when the connection closes (the next Init
  // closes it only to delete the file): each would copy the log's pages into the database a
  // second time. The log holds the rows until Clear or the next Init.
  (void)c->exec("PRAGMA wal_autocheckpoint=0");
  (void)sqlite3_db_config(c->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  // A file that could not be deleted above may hold an older layout of the table: it is
  // dropped, not emptied, so the rows of this scan always have every column.
  if (auto s = c->exec("DROP TABLE IF EXISTS scan_files"); !s) return std::unexpected(s.error());
  if (auto s =
          c->exec("CREATE TABLE scan_files ("
                  "id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, path TEXT NOT NULL, "
                  "size INTEGER NOT NULL, cat TEXT NOT NULL, mod TEXT NOT NULL, "
                  "vol INTEGER NOT NULL DEFAULT 0, fid INTEGER NOT NULL DEFAULT 0, grp INTEGER NOT NULL DEFAULT 0)");
      !s)
    return std::unexpected(s.error());
  conn_ = std::move(*c);
  state_ = State::Open;
  counts_.emplace();
  bytes_.clear();
  return {};
}

void ScanCache::CreateIndexes() {
  std::lock_guard lock(mu_);
  page_arena::Scope arena;
  if (state_ != State::Open) return;
  // Without IF NOT EXISTS on purpose: when an old file survived Init they exist already, and
  // that failure means nothing. The path index, the costliest by far (long text keys), serves
  // only MarkDuplicates and is built there, when a duplicate pass has copies to relabel.
  //
  // The sorter behind CREATE INDEX may use as much memory as the page cache holds; with all of
  // it, a scan's keys end up in one list, sorted far from the processor's caches. A budget of
  // 1 MiB sorts them in pieces that fit there and merges the pieces: the scan's serial tail gets
  // shorter. The small size is the sorter's only: the cached table stays for both builds to read,
  // and the cache's own size returns once both indexes exist.
  {
    page_arena::KeepPages keep;
    (void)conn_.exec("PRAGMA cache_size=-1024");
  }
  // The sorter stays on this thread: its helper threads would allocate and free through the
  // page arena, which serves the thread that opened it.
  (void)conn_.exec("CREATE INDEX idx_scan_files_size ON scan_files(size)");
  // Size within category: the same index serves the category filter, the page order inside
  // a category and the grouping by category.
  (void)conn_.exec("CREATE INDEX idx_scan_files_cat ON scan_files(cat, size)");
  (void)conn_.exec(kCacheSize);
}

void ScanCache::Finalizer::operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }

template <typename RowAt>
Status ScanCache::insertRows(size_t n, RowAt row) {
  // Rows go in several to a statement run: the table's AUTOINCREMENT counter is read and saved
  // once per run, which costs as much as a row. A failing row fails its run, and the caller
  // rolls back the whole batch either way.
  auto prepare = [this](std::unique_ptr<sqlite3_stmt, Finalizer>& slot, size_t rows) -> Status {
    if (slot) return {};
    std::string sql(kInsert);
    for (size_t i = 1; i < rows; ++i) sql += ", (?, ?, ?, ?, ?, ?, ?)";
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn_.raw(), sql.c_str(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK)
      return base::fail(conn_.errorText());
    slot.reset(st);
    return {};
  };
  Status result;
  for (size_t at = 0; at < n && result;) {
    const size_t rows = n - at >= kRowsPerInsert ? kRowsPerInsert : 1;
    auto& slot = rows == 1 ? insert_ : insertMany_;
    if (auto s = prepare(slot, rows); !s) return s;
    sqlite3_stmt* st = slot.get();
    // The texts are bound without copies: the rows outlive the run, and every run binds all.
    auto text = [st](int i, std::string_view v) {
      return sqlite3_bind_text64(st, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
    };
    int rc = SQLITE_OK;
    for (size_t r = 0; r < rows && rc == SQLITE_OK; ++r) {
      const RowBatch::View f = row(at + r);
      const int i = static_cast<int>(r * kInsertColumns);
      rc = text(i + 1, f.name);
      if (rc == SQLITE_OK) rc = text(i + 2, f.path);
      if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st, i + 3, f.size);
      if (rc == SQLITE_OK) rc = text(i + 4, f.category);
      if (rc == SQLITE_OK) rc = text(i + 5, f.modTime);
      if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st, i + 6, static_cast<sqlite3_int64>(f.volume));
      if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st, i + 7, static_cast<sqlite3_int64>(f.fileId));
    }
    if (rc != SQLITE_OK)
      result = base::fail(sqlite3_errstr(rc));
    else if (sqlite3_step(st) != SQLITE_DONE)
      result = base::fail(conn_.errorText());
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);  // no pointer into the rows outlives this call
    at += rows;
  }
  return result;
}

void ScanCache::count(std::string_view category, int64_t size) {
  auto c = counts_->find(category);
  if (c == counts_->end()) c = counts_->emplace(std::string(category), 0).first;
  ++c->second;
  auto b = bytes_.find(category);
  if (b == bytes_.end()) b = bytes_.emplace(std::string(category), 0).first;
  b->second += size;
}

namespace {

RowBatch::View viewOf(const ScannedFile& f) {
  return RowBatch::View{f.Name, f.Path, f.Size, f.Category, f.ModTime, f.Volume, f.FileID};
}

// Rows of either kind of batch, as views.
size_t rowCount(const std::vector<ScannedFile>& b) { return b.size(); }
size_t rowCount(const RowBatch& b) { return b.size(); }
RowBatch::View rowAt(const std::vector<ScannedFile>& b, size_t i) { return viewOf(b[i]); }
RowBatch::View rowAt(const RowBatch& b, size_t i) { return b.view(i); }

}  // namespace

Status ScanCache::InsertBatch(const std::vector<ScannedFile>& files) {
  std::lock_guard lock(mu_);
  page_arena::Scope arena;
  if (state_ == State::NotOpened) return {};
  if (state_ == State::Closed) return closedError();
  auto tx = sql::Transaction::begin(conn_);
  if (!tx) return std::unexpected(tx.error());
  // The transaction rolls back as it goes on a failure.
  if (auto s = insertRows(files.size(), [&](size_t i) { return viewOf(files[i]); }); !s) return s;
  auto s = tx->commit();
  if (s && counts_)
    for (const auto& f : files) count(f.Category, f.Size);
  return s;
}

template <typename Batch>
std::vector<Status> ScanCache::insertBatches(std::span<const Batch> batches) {
  std::lock_guard lock(mu_);
  page_arena::Scope arena;
  if (state_ == State::NotOpened) return std::vector<Status>(batches.size());
  if (state_ == State::Closed) return std::vector<Status>(batches.size(), closedError());
  auto tx = sql::Transaction::begin(conn_);
  if (!tx) return std::vector<Status>(batches.size(), std::unexpected(tx.error()));
  std::vector<Status> out;
  out.reserve(batches.size());
  for (const auto& batch : batches) {
    if (auto s = conn_.exec("SAVEPOINT batch"); !s) {
      out.push_back(s);
      continue;
    }
    auto s = insertRows(rowCount(batch), [&](size_t i) { return rowAt(batch, i); });
    if (!s) (void)conn_.exec("ROLLBACK TO batch");
    (void)conn_.exec("RELEASE batch");
    out.push_back(s);
  }
  if (auto s = tx->commit(); !s) return std::vector<Status>(batches.size(), s);
  if (counts_)
    for (size_t b = 0; b < batches.size(); ++b)
      if (out[b])
        for (size_t i = 0; i < rowCount(batches[b]); ++i) {
          const RowBatch::View v = rowAt(batches[b], i);
          count(v.category, v.size);
        }
  return out;
}

std::vector<Status> ScanCache::InsertBatches(std::span<const std::vector<ScannedFile>> batches) {
  return insertBatches(batches);
}

std::vector<Status> ScanCache::InsertBatches(std::span<const RowBatch> batches) { return insertBatches(batches); }

std::vector<ScannedFile> ScanCache::DuplicateCandidates(int64_t minSize) {
  std::lock_guard lock(mu_);
  page_arena::Scope arena;
  if (state_ != State::Open) return {};
  auto st = conn_.prepare("SELECT " KELVARO_FILE_COLUMNS
                          " FROM scan_files WHERE size >= ? AND size IN "
                          "(SELECT size FROM scan_files WHERE size >= ? GROUP BY size HAVING COUNT(*) >= 2)");
  if (!st) return {};
  st->bindAll(minSize, minSize);
  return readFiles(*st);
}

std::map<std::string, ScannedFile> ScanCache::Lookup(const std::vector<std::string>& paths) {
  std::lock_guard lock(mu_);
  page_arena::Scope arena;
  std::map<std::string, ScannedFile> out;
  if (state_ != State::Open || paths.empty()) return out;
  (void)conn_.exec("CREATE INDEX IF NOT EXISTS idx_scan_files_path ON scan_files(path)");
  auto st = conn_.prepare("SELECT " KELVARO_FILE_COLUMNS " FROM scan_files WHERE path = ? LIMIT 1");
  if (!st) return out;
  for (const auto& p : paths) {
    st->bind(1, p);
    if (auto r = st->step(); r && *r) out.emplace(p, rowToFile(*st));
    (void)st->reset();
  }
  return out;
}

Status ScanCache::RecordGroups(const std::vector<DupGroup>& groups) {
  std::lock_guard lock(mu_);
  page_arena::Scope arena;
  if (state_ == State::NotOpened || groups.empty()) return {};
  if (state_ == State::Closed) return closedError();
  (void)conn_.exec("CREATE INDEX IF NOT EXISTS idx_scan_files_path ON scan_files(path)");
  auto tx = sql::Transaction::begin(conn_);
  if (!tx) return std::unexpected(tx.error());
  auto upd = conn_.prepare("UPDATE scan_files SET grp = ? WHERE path = ?");
  if (!upd) return std::unexpected(upd.error());
  for (size_t g = 0; g < groups.size(); ++g)
    for (const auto& f : groups[g].Files) {
      upd->bindAll(static_cast<int64_t>(g + 1), f.Path);
      if (auto s = upd->run(); !s) return s;
      (void)upd->reset();
    }
  *upd = sql::Statement();
  return tx->commit();
}

std::map<int64_t, std::vector<ScannedFile>> ScanCache::GroupMembers(const std::vector<int64_t>& groups) {
  std::lock_guard lock(mu_);
  page_arena::Scope arena;
  std::map<int64_t, std::vector<ScannedFile>> out;
  if (state_ != State::Open || groups.empty()) return out;
  auto st = conn_.prepare("SELECT " KELVARO_FILE_COLUMNS " FROM scan_files WHERE grp = ?");
  if (!st) return out;
  for (int64_t g : groups) {
    if (g <= 0 || out.contains(g)) continue;
    st->bind(1, g);
    out[g] = readFiles(*st);
    (void)st->reset();
  }
  return out;
}

Status ScanCache::MarkDuplicates(const std::vector<ScannedFile>& files) {
  std::lock_guard lock(mu_);
  page_arena::Scope arena;
  if (state_ == State::NotOpened || files.empty()) return {};
  if (state_ == State::Closed) return closedError();
  (void)conn_.exec("CREATE INDEX IF NOT EXISTS idx_scan_files_path ON scan_files(path)");
  auto tx = sql::Transaction::begin(conn_);
  if (!tx) return std::unexpected(tx.error());
  auto upd = conn_.prepare("UPDATE scan_files SET cat = 'duplicate' WHERE path = ?");
  if (!upd) return std::unexpected(upd.error());
  auto ins = conn_.prepare(kInsert);
  if (!ins) return std::unexpected(ins.error());
  for (const auto& f : files) {
    upd->bind(1, f.Path);
    auto s = upd->run();
    const bool changed = s && conn_.changes() > 0;
    (void)upd->reset();
    if (changed) continue;
    ins->bindAll(f.Name, f.Path, f.Size, std::string_view("duplicate"), f.ModTime, static_cast<int64_t>(f.Volume),
                 static_cast<int64_t>(f.FileID));
    (void)ins->run();  // a row that cannot be added keeps its place out of the cache
    (void)ins->reset();
  }
  *upd = sql::Statement();
  *ins = sql::Statement();
  counts_.reset();
  return tx->commit();
}

std::vector<CatSummary> ScanCache::GetCategories() {
  std::lock_guard lock(mu_);
  page_arena::Scope arena;
  if (state_ != State::Open) return {};
  if (counts_) {
    std::vector<CatSummary> out;
    for (const auto& [cat, n] : *counts_) out.push_back(CatSummary{cat, n, bytes_[cat]});
    std::stable_sort(out.begin(), out.end(),
                     [](const CatSummary& a, const CatSummary& b) { return a.TotalSize > b.TotalSize; });
    return out;
  }
  auto st = conn_.prepare("SELECT cat, COUNT(*), SUM(size) FROM scan_files GROUP BY cat ORDER BY SUM(size) DESC");
  if (!st) return {};
  std::vector<CatSummary> out;
  bool complete = true;
  for (;;) {
    auto r = st->step();
    if (!r) complete = false;
    if (!r || !*r) break;
    out.push_back(CatSummary{st->columnText(0), st->columnInt(1), st->columnInt(2)});
  }
  if (complete) {
    counts_.emplace();
    bytes_.clear();
    for (const auto& s : out) {
      (*counts_)[s.Cat] = s.Count;
      bytes_[s.Cat] = s.TotalSize;
    }
  }
  return out;
}

int64_t ScanCache::TotalSize() {
  std::lock_guard lock(mu_);
  page_arena::Scope arena;
  if (state_ != State::Open) return 0;
  if (counts_) {
    int64_t total = 0;
    for (const auto& [cat, n] : bytes_) total += n;
    return total;
  }
  auto st = conn_.prepare("SELECT COALESCE(SUM(size), 0) FROM scan_files");
  if (!st) return 0;
  auto r = st->step();
  if (!r || !*r) return 0;
  return st->columnInt(0);
}

Result<PageResult> ScanCache::GetPage(int64_t offset, int64_t limit, std::string_view category) {
  std::lock_guard lock(mu_);
  page_arena::Scope arena;
  if (state_ == State::NotOpened) return PageResult{};
  if (state_ == State::Closed) return std::unexpected(closedError().error());
  const std::string filter = category.empty() ? "" : " WHERE cat = ?";
  PageResult page;
  page.Offset = offset;
  if (counts_) {
    if (category.empty()) {
      for (const auto& [cat, n] : *counts_) page.Total += n;
    } else if (auto it = counts_->find(std::string(category)); it != counts_->end()) {
      page.Total = it->second;
    }
  } else if (auto st = conn_.prepare("SELECT COUNT(*) FROM scan_files" + filter)) {
    if (!category.empty()) st->bind(1, category);
    if (auto r = st->step(); r && *r) page.Total = st->columnInt(0);
  }
  // A negative offset or limit asks for nothing: an empty page, never a reservation sized by
  // the caller's number.
  if (offset < 0 || limit < 0) {
    page.Files.emplace();
    return page;
  }
  auto st = conn_.prepare("SELECT " KELVARO_FILE_COLUMNS " FROM scan_files" + filter +
                          " ORDER BY size DESC LIMIT ? OFFSET ?");
  if (!st) return std::unexpected(st.error());
  int i = 0;
  if (!category.empty()) st->bind(++i, category);
  st->bind(++i, limit);
  st->bind(++i, offset);
  std::vector<ScannedFile> files;
  files.reserve(static_cast<size_t>(std::min<int64_t>(limit, 10000)));
  for (;;) {
    auto r = st->step();
    if (!r) return std::unexpected(r.error());
    if (!*r) break;
    files.push_back(rowToFile(*st));
  }
  page.Files = std::move(files);
  return page;
}

void ScanCache::Clear() {
  std::lock_guard lock(mu_);
  page_arena::Scope arena;
  if (state_ != State::Open) return;
  if (conn_.exec("DELETE FROM scan_files")) {
    counts_.emplace();
    bytes_.clear();
  } else {
    counts_.reset();
  }
  (void)conn_.exec("VACUUM");
  // The rows live in the write-ahead log until a checkpoint: move what is left into the
  // database and cut the log, so the emptied cache really gives its space back.
  (void)conn_.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

}  // namespace kelvaro::scanner
