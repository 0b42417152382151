// ScanCache: the found files of the latest scan in a disposable SQLite file
// (kelvaro_scan_cache.db in the user's temporary folder), filled in batches by the walkers and
// read page by page, largest first. One mutex serialises every operation, each whole, so callers
// on any thread never see half a batch; every call blocks on SQLite.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

class ScanCache {
 public:
  // folder: where the database file lives; empty means the user's temporary folder.
  explicit ScanCache(std::string folder = {});
  ScanCache(const ScanCache&) = delete;
  ScanCache& operator=(const ScanCache&) = delete;

  // Starts a new, empty database file (the previous one is closed and deleted). The indexes
  // are left for CreateIndexes: rows go in several times faster without them.
  base::Status Init();
  // Builds the size and category indexes; a scan calls it once its walk has ended.
  void CreateIndexes();
  // Stores the whole batch in one transaction, or none of it.
  base::Status InsertBatch(const std::vector<ScannedFile>& files);
  // Rows of at least minSize bytes whose size at least one other such row shares.
  std::vector<ScannedFile> DuplicateCandidates(int64_t minSize);
  // Every listed path gets category "duplicate" (all its rows, or a new row when absent).
  base::Status MarkDuplicates(const std::vector<ScannedFile>& files);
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
  base::Status closedError() const;

  const std::string folder_;
  mutable std::mutex mu_;  // guards conn_, state_, path_ and counts_, held for the whole of every operation
  base::sql::Connection conn_;
  State state_ = State::NotOpened;
  std::string path_;
  // Rows per category while known: counting a million rows takes longer than reading a page,
  // and rows change only through this object. Unknown after a relabelling until GetCategories.
  std::optional<std::map<std::string, int64_t>> counts_;
};

}  // namespace kelvaro::scanner
