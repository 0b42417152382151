// ScanCache: the found files of the latest scan in a disposable SQLite file
// (kelvaro_scan_cache.db in the user's temporary folder), filled in batches by the walkers and
// read page by page, largest first. One mutex serialises every operation, each whole, so callers
// on any thread never see half a batch; every call blocks on SQLite. SQLite's page memory for
// these operations comes from page_arena.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/base/error.h"
#include "backend/base/sqlite.h"
#include "backend/scanner/records.h"

namespace kelvaro::scanner {

inline constexpr std::string_view kScanCacheFileName = "kelvaro_scan_cache.db";

// One page of files for the page.
struct PageResult {
  std::optional<std::vector<ScannedFile>> Files;  // nullopt: no scan yet (JSON null)
  int64_t Total = 0;                              // rows matching the category filter
  int64_t Offset = 0;                             // the requested offset, echoed
};
void to_json(nlohmann::json& j, const PageResult& p);
void from_json(const nlohmann::json& j, PageResult& p);

struct CatSummary {
  std::string Cat;
  int64_t Count = 0;
  int64_t TotalSize = 0;
};

// Files as a walk hands them to the cache: their texts packed into one buffer that is reused
// from batch to batch, so storing a file allocates nothing; categories are the classifier's
// static ids. Filled by one thread, then handed over whole.
class RowBatch {
 public:
  // A file whose path is prefix followed by name.
  void add(std::string_view prefix, std::string_view name, int64_t size, std::string_view category,
           std::string_view modTime, uint64_t volume = 0, uint64_t fileId = 0);
  // A file whose name is not the end of its path as given (a root that is a file).
  void addPath(std::string_view path, std::string_view name, int64_t size, std::string_view category,
               std::string_view modTime, uint64_t volume = 0, uint64_t fileId = 0);
  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  void clear();  // keeps the room it has
  ScannedFile file(size_t i) const;

  struct View {
    std::string_view name, path;
    int64_t size;
    std::string_view category, modTime;
    uint64_t volume = 0, fileId = 0;
  };
  View view(size_t i) const;

 private:
  struct Row {
    uint32_t path, pathLen, name, nameLen, mod, modLen;
    int64_t size;
    uint64_t volume, fileId;
    std::string_view category;
  };
  std::string text_;
  std::vector<Row> rows_;
};

class ScanCache {
 public:
  // folder: where the database file lives; empty means the user's temporary folder.
  explicit ScanCache(std::string folder = {});
  ~ScanCache();  // waits until the files of an earlier scan are deleted
  ScanCache(const ScanCache&) = delete;
  ScanCache& operator=(const ScanCache&) = delete;

  // Starts a new, empty database file (the previous one is closed and deleted). The indexes
  // are left for CreateIndexes: rows go in several times faster without them.
  base::Status Init();
  // Builds the size and category indexes; a scan calls it once its walk has ended.
  void CreateIndexes();
  // Stores the whole batch in one transaction, or none of it.
  base::Status InsertBatch(const std::vector<ScannedFile>& files);
  // The same as one InsertBatch per batch (each batch whole or not at all, one status each),
  // in one transaction with a savepoint per batch: far fewer commits when batches queue up.
  std::vector<base::Status> InsertBatches(std::span<const std::vector<ScannedFile>> batches);
  // The same for packed batches, as the scan's walkers send them.
  std::vector<base::Status> InsertBatches(std::span<const RowBatch> batches);
  // Rows of at least minSize bytes whose size at least one other such row shares.
  std::vector<ScannedFile> DuplicateCandidates(int64_t minSize);
  // Every listed path gets category "duplicate" (all its rows, or a new row when absent).
  base::Status MarkDuplicates(const std::vector<ScannedFile>& files);
  // Numbers the groups (1, 2, ... in the order given) and stores each member's number with its
  // row, found by path, so a cleanup can tell which copies belong together.
  base::Status RecordGroups(const std::vector<DupGroup>& groups);
  // The stored row of each path, as the walk spelt it; a path the scan never met is absent.
  std::map<std::string, ScannedFile> Lookup(const std::vector<std::string>& paths);
  // Every stored member of each of the duplicate groups named.
  std::map<int64_t, std::vector<ScannedFile>> GroupMembers(const std::vector<int64_t>& groups);
  // Count and bytes per category, largest total first.
  std::vector<CatSummary> GetCategories();
  int64_t TotalSize();
  // limit rows from offset, largest first, of one category ("" for all).
  base::Result<PageResult> GetPage(int64_t offset, int64_t limit, std::string_view category);
  // Empties the table and gives the space back; the file stays open.
  void Clear();

  // Full path of the database file once Init has run.
  std::string path() const;

 private:
  enum class State { NotOpened, Open, Closed };
  struct Finalizer {
    void operator()(sqlite3_stmt* st) const;
  };
  base::Status closedError() const;
  // Inserts rows [0, n) (row(i) gives a RowBatch::View) inside the caller's transaction; stops
  // at the first failing row.
  template <typename RowAt>
  base::Status insertRows(size_t n, RowAt row);
  template <typename Batch>
  std::vector<base::Status> insertBatches(std::span<const Batch> batches);
  // Adds a stored row to counts_ and bytes_ (counts_ known).
  void count(std::string_view category, int64_t size);

  const std::string folder_;
  // Deletes the files of the previous scan, which Init moved out of the way; joined by the next
  // Init and the destructor.
  std::thread remover_;
  mutable std::mutex mu_;  // guards conn_, state_, path_, counts_ and bytes_, held for the whole of every operation
  base::sql::Connection conn_;
  // The insert of InsertBatch, prepared once per connection: a scan stores thousands of batches.
  // Declared after conn_ so it is finalized first.
  std::unique_ptr<sqlite3_stmt, Finalizer> insert_;
  std::unique_ptr<sqlite3_stmt, Finalizer> insertMany_;  // kRowsPerInsert rows a run
  static constexpr size_t kRowsPerInsert = 32;
  State state_ = State::NotOpened;
  std::string path_;
  // Rows per category while known: counting a million rows takes longer than reading a page,
  // and rows change only through this object. Unknown after a relabelling until GetCategories.
  std::optional<std::map<std::string, int64_t, std::less<>>> counts_;
  // Bytes per category, in step with counts_ and meaningful exactly while counts_ is known: the
  // scan's summary then needs no pass over the rows.
  std::map<std::string, int64_t, std::less<>> bytes_;
};

}  // namespace kelvaro::scanner
