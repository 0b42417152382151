// The scanner service: finds the junk roots of the chosen drives, walks them with parallel
// walkers, filters and classifies every file, stores the found ones in the scan cache in
// batches, publishes progress every 200 ms and builds the summary per category. One scan runs
// at a time on its own background thread; the page's calls arrive on any thread, answer at once
// and never wait for the scan (Scan itself may wait up to 3 s for a running scan to cancel).
// The walkers go through folders that a FolderLister prepares ahead of them, listed from the
// file system or, in a full scan of a local NTFS volume, from its file table read in one pass
// (table_tree.h); the scan's records are in records.h and its log in debug_log.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/base/error.h"
#include "backend/scanner/cache.h"
#include "backend/scanner/debug_log.h"
#include "backend/scanner/folder_lister.h"
#include "backend/scanner/records.h"
#include "backend/scanner/table_tree.h"

namespace kelvaro::scanner {

// ---- Junk locations ---------------------------------------------------------------------------

// True only when the path (links followed) can be examined and is a folder.
bool dirExists(const std::string& path);
// Roots cleaned, without duplicates (compared lower-cased) and without roots inside another.
std::vector<std::string> dedupeRoots(const std::vector<std::string>& roots);
// Appends the Chrome and Edge cache folders of one user profile folder that exist.
std::vector<std::string> appendBrowserCacheLocations(std::vector<std::string> roots, const std::string& profile);
// The estimate of a full scan's file count from the bytes in use on its volume.
int64_t estimateFilesFromUsedBytes(uint64_t usedBytes);

// ---- The duplicate pass seam ----------------------------------------------------------------

// What the duplicate pass of a category scan gets from the engine, after an uncancelled walk.
struct DuplicatePassContext {
  std::stop_token token;  // the scan's cancellation
  const ScanOptions& options;
  ScanCache& cache;       // indexed, holding every stored file
  int64_t filesRecorded;  // counters of the walk, when the pass begins
  int64_t bytesRecorded;
  // Publishes progress; safe from several threads at once.
  std::function<void(std::string_view phase, int64_t files, int64_t bytes, int percent)> setProgress;
};
// Returns the duplicate groups of the scan result (none when it finds none or is cut short).
using DuplicatePass = std::function<std::vector<DupGroup>(const DuplicatePassContext&)>;
// A pass that announces the phase and finds nothing (for tests that leave duplicates out).
std::vector<DupGroup> noDuplicatePass(const DuplicatePassContext& ctx);
// The real pass (duplicates.cpp): candidates from the cache, FindDuplicates within 30 seconds,
// every copy after a group's first marked "duplicate".
std::vector<DupGroup> duplicatePass(const DuplicatePassContext& ctx);

// ---- Community rules ----------------------------------------------------------------------------

// A folder that a community rule names, scanned as a category of its own: files whose names
// match are recorded under `category`, sub-folders entered only when `recurse`. Links are never
// followed and protected places never recorded, as in every scan; `excluded` keeps what the
// rule's exclusions name. The functions are called from many walkers at once.
struct RuleRoot {
  std::string category;  // the category id of the rule's entry
  std::string name;      // the entry's name, shown for the category
  std::string folder;
  bool recurse = false;
  std::function<bool(std::string_view name)> matches;
  std::function<bool(std::string_view path)> excluded;
};

// ---- The service ------------------------------------------------------------------------------

inline constexpr int64_t kStoredFileCap = 2000000;
inline constexpr size_t kBatchSize = 256;

class Service {
 public:
  struct Config {
    std::string cacheFolder;  // empty: the user's temporary folder
    int64_t storedFileCap = kStoredFileCap;
    DuplicatePass duplicatePass = scanner::duplicatePass;
    // Called with each path the walkers meet, before any test; tests use it to inject faults.
    std::function<void(const std::string& path)> onVisit;
    ListerConfig lister;  // how folders are listed ahead of the walkers
    // A full scan walks each root through the tree this gives for it (its volume's file table,
    // read in one pass) rather than listing its folders; where it fails, the folder walk serves
    // and the debug log says why. Empty function: always the folder walk.
    std::function<base::Result<std::shared_ptr<const TreeSource>>(const std::string& root, std::stop_token)>
        treeSource = volumeTree;
    // The folders of the chosen community rule entries (ScanOptions::Rules); unknown ids give none.
    // Empty function: the option is ignored.
    std::function<std::vector<RuleRoot>(const std::vector<std::string>& ids)> ruleRoots;
    // Tests only: called by ClearScanCache once it has decided to empty the cache, before it does.
    std::function<void()> beforeClear;
  };

  Service();
  explicit Service(Config config);
  ~Service();  // cancels a running scan and waits for it
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Methods the page calls.
  base::Result<std::string> Scan(const ScanOptions& options);
  ScanProgress GetProgress();
  base::Result<ScanResult> GetScanResult();
  base::Result<PageResult> GetResultPage(int64_t offset, int64_t limit, const std::string& category);
  void CancelScan();
  // Empties the cache unless a scan runs; holds the scan slot meanwhile, so a scan asked for
  // now waits for it (as for a running scan) and never loses its rows to it.
  void ClearScanCache();

  // The ordered, de-duplicated junk roots of the given drives. Reads no service state.
  static std::vector<std::string> collectJunkLocations(const std::vector<std::string>& drives);
  // Files expected on the volume of a root, for the percent of a full scan.
  static int64_t estimateDriveFiles(const std::string& root);

  bool scanRunning() const { return scanRunning_.load(); }
  // The latest scan's record of each path (size, modification time, identity and duplicate
  // group as the scan saw them); a path it did not list is absent. For the cleaner, which keeps
  // files changed since.
  std::map<std::string, ScannedFile> scannedAs(const std::vector<std::string>& paths) {
    return scanCache_.Lookup(paths);
  }
  // Every member of each of the latest scan's duplicate groups named, as recorded.
  std::map<int64_t, std::vector<ScannedFile>> groupMembers(const std::vector<int64_t>& groups) {
    return scanCache_.GroupMembers(groups);
  }

 private:
  struct Counters;
  class Walker;

  bool acquireScanSlot();
  void setProgress(std::string_view phase, int64_t files, int64_t bytes, int percent);
  void scanTask(std::stop_token token, ScanOptions options);
  base::Result<ScanResult> runScan(std::stop_token token, const ScanOptions& options);
  std::shared_ptr<const TreeSource> treeFor(const std::string& root, std::stop_token token);

  const Config config_;
  ScanCache scanCache_;

  std::mutex progressMu_;              // serialises progress publication (readers take no lock)
  std::atomic<int> progressPhase_{0};  // index into the phase texts
  std::atomic<int64_t> progressPercent_{0};
  std::atomic<int64_t> progressScanned_{0};
  std::atomic<int64_t> progressSize_{0};

  std::atomic<std::shared_ptr<const ScanResult>> lastResult_;
  std::atomic<std::shared_ptr<const base::Error>> lastErr_;  // the last scan's; null or empty text: none
  std::atomic<std::shared_ptr<std::stop_source>> cancelFunc_;
  std::atomic<bool> scanRunning_{false};

  std::mutex taskMu_;  // guards task_: replaced by the caller that holds the scan slot
  std::thread task_;
};

}  // namespace kelvaro::scanner
