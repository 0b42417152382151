// The disk-space analyzer service the page calls. StartAnalyze measures a drive or folder in the
// background: it lists the root, hands the top folders to a tree source (folder_walk.h, or a
// faster one given in Config), rolls the sizes up, writes the tree cache and keeps the result;
// the page polls GetProgress (refreshed every 200 ms) and then reads GetResult, and browses the
// tree level by level with GetTree and AnalyzePath, which measure live what the tree does not
// hold. OpenLocation shows a folder, or an item in its folder, in the file manager.
//
// One run at a time: a start cancels the run under way and waits for it (up to 3 s) before it
// begins, and from that moment the older run publishes nothing, so progress, result and cache
// always belong to one run.
//
// Threads: the page's calls arrive on any thread. The progress fields, result, error and cancel
// action are atomics read without a lock; StartAnalyze may wait for an earlier run; GetTree and
// AnalyzePath block on the cache file and on live walks; everything else answers at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "backend/analyzer/cache.h"
#include "backend/analyzer/records.h"
#include "backend/analyzer/tree_source.h"
#include "backend/base/error.h"
#include "backend/scanner/folder_lister.h"

namespace kelvaro::analyzer {

inline constexpr int64_t kDefaultTopCount = 50;
inline constexpr int64_t kDefaultBrowseLimit = 100;
inline constexpr int64_t kFullDriveFiles = 2000000;  // files of a full drive, for the percent

class Service {
 public:
  struct Config {
    std::string cacheFolder;       // empty: LOCALAPPDATA (else the temporary folder) joined with "Kelvaro"
    scanner::ListerConfig lister;  // how the folder walk lists ahead
    // Sources tried before the folder walk, in order; the first that succeeds serves the run.
    std::vector<std::shared_ptr<TreeSource>> sources;
    std::chrono::milliseconds startWait{3000};  // how long a start waits for the run under way
  };

  Service();
  explicit Service(Config config);
  ~Service();  // cancels a run under way and waits for it
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Methods the page calls.
  std::string StartAnalyze(const std::string& rootPath, int64_t unused, int64_t topCount, int64_t minSizeMiB);
  AnalyzeProgress GetProgress();
  base::Result<DirAnalysis> GetResult();
  void CancelAnalyze();
  base::Result<DirEntry> GetTree(const std::string& path, int64_t limit);
  base::Result<std::vector<DirEntry>> AnalyzePath(const std::string& path, int64_t limit);
  base::Status OpenLocation(const std::string& path, bool openAsFolder);
  void ClearCache();

  const std::string& cachePath() const { return cache_.path(); }
  TreeCache& cache() { return cache_; }

  // A run's product: the result and the tree list.
  struct RunOutput {
    DirAnalysis analysis;
    TreeList tree;
  };
  // The run itself, on the calling thread; publish receives the progress every 200 ms while
  // the top folders are measured.
  base::Result<RunOutput> runAnalyze(std::stop_token token, const std::string& root, size_t topCount, int64_t minBytes,
                                     const std::function<void(const AnalyzeProgress&)>& publish);

 private:
  struct Task;
  void backgroundTask(uint64_t run, std::stop_token token, std::string root, size_t topCount, int64_t minBytes);
  // Stores the progress if `run` is still the latest; caller holds publishMu_.
  void setProgressLocked(const AnalyzeProgress& p);
  void waitForTasks(std::chrono::milliseconds limit);

  const Config config_;
  TreeCache cache_;

  std::atomic<int> progressPhase_{0};  // index into the phase texts
  std::atomic<int64_t> progressPercent_{0};
  std::atomic<int64_t> progressScanned_{0};
  std::atomic<int64_t> progressDirs_{0};
  std::atomic<int64_t> progressSize_{0};
  std::atomic<std::shared_ptr<const DirAnalysis>> lastResult_;
  std::atomic<std::shared_ptr<const base::Error>> lastErr_;
  std::atomic<std::shared_ptr<std::stop_source>> cancelFunc_;

  // Guards latestRun_, and makes "is this run still the latest" and what it then publishes
  // (progress, cache, result) one step, so an older run cannot publish over a newer one.
  std::mutex publishMu_;
  uint64_t latestRun_ = 0;

  std::mutex startMu_;  // serialises starts and guards tasks_
  std::vector<std::unique_ptr<Task>> tasks_;
};

}  // namespace kelvaro::analyzer
