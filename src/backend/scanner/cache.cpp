#include "backend/scanner/cache.h"

#include <algorithm>

#include "backend/base/path.h"
#include "backend/platform/fs.h"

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
  if (!j.is_object()) return;
  if (auto it = j.find("files"); it != j.end() && it->is_array()) p.Files = it->get<std::vector<ScannedFile>>();
  p.Total = j.value("total", int64_t{0});
  p.Offset = j.value("offset", int64_t{0});
}

namespace {

constexpr std::string_view kInsert = "INSERT INTO scan_files (name, path, size, cat, mod) VALUES (?, ?, ?, ?, ?)";

ScannedFile rowToFile(const sql::Statement& st) {
  return ScannedFile{st.columnText(0), st.columnText(1), st.columnInt(2), st.columnText(3), st.columnText(4)};
}

// Every row of a query that selects name, path, size, cat, mod.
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

ScanCache::ScanCache(std::string folder) : folder_(std::move(folder)) {}

std::string ScanCache::path() const {
  std::lock_guard lock(mu_);
  return path_;
}

Status ScanCache::closedError() const { return base::fail("sql: database is closed"); }

Status ScanCache::Init() {
  std::lock_guard lock(mu_);
  if (conn_.isOpen()) {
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
  if (fs::removeFile(path_)) {
    (void)fs::removeFile(path_ + "-wal");
    (void)fs::removeFile(path_ + "-shm");
  }
  auto c = sql::Connection::open(path_);
  if (!c) return std::unexpected(c.error());
  if (auto s = c->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF; PRAGMA cache_size=16000;"); !s)
    return std::unexpected(s.error());
  if (auto s = c->exec("CREATE TABLE IF NOT EXISTS scan_files ("
                       "id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, path TEXT NOT NULL, "
                       "size INTEGER NOT NULL, cat TEXT NOT NULL, mod TEXT NOT NULL)");
      !s)
    return std::unexpected(s.error());
  if (auto s = c->exec("DELETE FROM scan_files"); !s) return std::unexpected(s.error());
  conn_ = std::move(*c);
  state_ = State::Open;
  counts_.emplace();
  return {};
}

void ScanCache::CreateIndexes() {
  std::lock_guard lock(mu_);
  if (state_ != State::Open) return;
  // Without IF NOT EXISTS on purpose: when an old file survived Init they exist already, and
  // that failure means nothing. The path index, the costliest by far (long text keys), serves
  // only MarkDuplicates and is built there, when a duplicate pass has copies to relabel.
  (void)conn_.exec("CREATE INDEX idx_scan_files_size ON scan_files(size)");
  // Size within category: the same index serves the category filter, the page order inside
  // a category and the grouping by category.
  (void)conn_.exec("CREATE INDEX idx_scan_files_cat ON scan_files(cat, size)");
}

Status ScanCache::InsertBatch(const std::vector<ScannedFile>& files) {
  std::lock_guard lock(mu_);
  if (state_ == State::NotOpened) return {};
  if (state_ == State::Closed) return closedError();
  auto tx = sql::Transaction::begin(conn_);
  if (!tx) return std::unexpected(tx.error());
  auto st = conn_.prepare(kInsert);
  if (!st) return std::unexpected(st.error());  // the transaction rolls back as it goes
  for (const auto& f : files) {
    st->bindAll(f.Name, f.Path, f.Size, f.Category, f.ModTime);
    if (auto s = st->run(); !s) return s;
    (void)st->reset();
  }
  *st = sql::Statement();
  auto s = tx->commit();
  if (s && counts_)
    for (const auto& f : files) ++(*counts_)[f.Category];
  return s;
}

std::vector<ScannedFile> ScanCache::DuplicateCandidates(int64_t minSize) {
  std::lock_guard lock(mu_);
  if (state_ != State::Open) return {};
  auto st = conn_.prepare(
      "SELECT name, path, size, cat, mod FROM scan_files WHERE size >= ? AND size IN "
      "(SELECT size FROM scan_files WHERE size >= ? GROUP BY size HAVING COUNT(*) >= 2)");
  if (!st) return {};
  st->bindAll(minSize, minSize);
  return readFiles(*st);
}

Status ScanCache::MarkDuplicates(const std::vector<ScannedFile>& files) {
  std::lock_guard lock(mu_);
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
    ins->bindAll(f.Name, f.Path, f.Size, std::string_view("duplicate"), f.ModTime);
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
  if (state_ != State::Open) return {};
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
  if (!counts_ && complete) {
    counts_.emplace();
    for (const auto& s : out) (*counts_)[s.Cat] = s.Count;
  }
  return out;
}

int64_t ScanCache::TotalSize() {
  std::lock_guard lock(mu_);
  if (state_ != State::Open) return 0;
  auto st = conn_.prepare("SELECT COALESCE(SUM(size), 0) FROM scan_files");
  if (!st) return 0;
  auto r = st->step();
  if (!r || !*r) return 0;
  return st->columnInt(0);
}

Result<PageResult> ScanCache::GetPage(int64_t offset, int64_t limit, std::string_view category) {
  std::lock_guard lock(mu_);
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
  auto st = conn_.prepare("SELECT name, path, size, cat, mod FROM scan_files" + filter +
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
  if (state_ != State::Open) return;
  if (conn_.exec("DELETE FROM scan_files"))
    counts_.emplace();
  else
    counts_.reset();
  (void)conn_.exec("VACUUM");
}

}  // namespace kelvaro::scanner
