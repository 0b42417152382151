/*
 * Runs each measurement on its own thread and keeps what the page may read in atomics. A start
 * takes a new run number, and a run compares its number with the latest under publishMu_ before it
 * publishes, which is how a late run is silenced. Inside a run the data goes from the root's
 * listing through a tree source into a shared accumulator, then through the roll-up into the tree
 * list and the top folders. Browsing reads the saved tree and turns to a live scan where the tree
 * has no answer.
 */
#include "backend/analyzer/service.h"

#include <algorithm>
#include <condition_variable>

#include "backend/analyzer/folder_walk.h"
#include "backend/analyzer/tree.h"
#include "backend/base/path.h"
#include "backend/platform/fs.h"
#include "backend/platform/process.h"
#include "backend/platform/system.h"
#include "backend/scanner/debug_log.h"

namespace kelvaro::analyzer {

namespace fs = platform::fs;
using base::Result;
using base::Status;
using scanner::debugLogf;
using namespace std::chrono_literals;

namespace {

// The order must match the enum below, since progressPhase_ holds an index into this table and its
// initial 0 has to mean "idle".
const char* const kPhases[] = {"idle", "scanning", "done", "cancelled", "error"};
enum : int { kIdle, kScanning, kDone, kCancelled, kError };

// Turns a phase text back into its index; a text not in the table counts as "error". The bound 5
// has to follow the table's length.
int phaseIndex(std::string_view phase) {
  for (int i = 0; i < 5; ++i)
    if (phase == kPhases[i]) return i;
  return kError;
}

// With the phase alone all figures are zero, which is what a cancelled or failed run shows.
AnalyzeProgress progress(int phase, int64_t files = 0, int64_t dirs = 0, int64_t bytes = 0, int percent = 0) {
  return AnalyzeProgress{kPhases[phase], files, dirs, bytes, percent};
}

// A variable that is set but empty is treated like a missing one.
std::string defaultCacheFolder() {
  std::string base = fs::getEnv("LOCALAPPDATA").value_or("");
  if (base.empty()) base = fs::tempDir().value_or("");
  return base::path::join(base, "Kelvaro");
}

std::string cacheFile(const std::string& configured) {
  const std::string folder = configured.empty() ? defaultCacheFolder() : configured;
  (void)fs::createDirs(folder);  // a folder that cannot be made only means no cache
  return base::path::join(folder, "analyzer_cache.json");
}

// Calls tick every 200 ms until stopped; stopping waits for a running tick, so nothing is
// published after stop() returns.
class ProgressReporter {
 public:
  // The first tick comes after a full interval, so a shorter run publishes no figures between its
  // start and its end.
  explicit ProgressReporter(std::function<void()> tick)
      : thread_([this, tick = std::move(tick)] {
          std::unique_lock lock(mu_);
          while (!stopping_) {
            // The predicate ends the wait at once when stop() is called and ignores spurious
            // wake-ups.
            cv_.wait_for(lock, 200ms, [&] { return stopping_; });
            if (stopping_) break;
            // tick runs without mu_: it takes publishMu_ in its turn, and the two locks are never
            // nested.
            lock.unlock();
            tick();
            lock.lock();
          }
        }) {}
  ~ProgressReporter() { stop(); }
  // May be called again, as the destructor does: joinable() is false after the first join. Joining
  // in the destructor also covers a run that leaves by an exception.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mu_;  // guards stopping_
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the fields above exist
};

}  // namespace

// Lives on the heap because its thread keeps a plain pointer to it while tasks_ grows and shrinks.
struct Service::Task {
  std::thread thread;
  std::atomic<bool> ended{false};
};

Service::Service() : Service(Config{}) {}

// cache_ is built from config_, so config_ must stay declared before it.
Service::Service(Config config) : config_(std::move(config)), cache_(cacheFile(config_.cacheFolder)) {
  scanner::openDebugLog();
}

// Joins without a time limit, since the threads use this object: a source that ignores its stop
// token delays destruction until it returns.
Service::~Service() {
  CancelAnalyze();
  std::lock_guard lock(startMu_);
  for (auto& t : tasks_)
    if (t->thread.joinable()) t->thread.join();
}

// Stores without looking at the run number; comparing it with latestRun_ is left to the caller.
void Service::setProgressLocked(const AnalyzeProgress& p) {
  progressPhase_.store(phaseIndex(p.Phase));
  progressPercent_.store(p.Percent);
  progressScanned_.store(p.FilesScanned);
  progressDirs_.store(p.DirsScanned);
  progressSize_.store(p.TotalSize);
}

// The caller holds startMu_. The limit covers all tasks together, not each one.
void Service::waitForTasks(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto allEnded = [&] {
    return std::all_of(tasks_.begin(), tasks_.end(), [](const auto& t) { return t->ended.load(); });
  };
  while (!allEnded() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // Ended tasks are joined; one still running past the wait is kept until it ends.
  std::erase_if(tasks_, [](const auto& t) {
    // The thread sets ended as its last step, so the join below hardly waits; joining a task that
    // has not ended would defeat the limit.
    if (!t->ended.load()) return false;
    t->thread.join();
    return true;
  });
}

// Returns "ok" whatever the root is: a root that cannot be listed shows later as phase "error" and
// through GetResult. The previous result stays readable while the new run works.
std::string Service::StartAnalyze(const std::string& rootPath, int64_t, int64_t topCount, int64_t minSizeMiB) {
  std::string root = rootPath;
  if (!root.empty() && root.back() == ':') root.push_back('\\');  // "C:" means the drive's root
  const size_t top = static_cast<size_t>(topCount > 0 ? topCount : kDefaultTopCount);
  // 1 becomes 1,048,576 bytes; zero or less turns the filter off.
  const int64_t minBytes = minSizeMiB > 0 ? minSizeMiB << 20 : 0;
  debugLogf("StartAnalyze() called — root=%s top=%zu minBytes=%lld", root.c_str(), top,
            static_cast<long long>(minBytes));

  std::lock_guard start(startMu_);
  uint64_t run;
  {
    std::lock_guard lock(publishMu_);
    run = ++latestRun_;  // from here on an older run publishes nothing
  }
  // Comes after the new number is taken, so the older run's "cancelled" is not published over this
  // start.
  CancelAnalyze();
  waitForTasks(config_.startWait);
  // An older run saves its tree under publishMu_ after checking its number, so by now it has
  // either finished saving or will not save: no older tree appears after this deletion.
  ClearCache();
  auto source = std::make_shared<std::stop_source>();
  cancelFunc_.store(source);
  {
    // "scanning" is set before the thread exists, so a page that polls right after the call does
    // not take the previous run's "done" for this one's.
    std::lock_guard lock(publishMu_);
    setProgressLocked(progress(kScanning));
  }
  auto task = std::make_unique<Task>();
  Task* t = task.get();
  task->thread = std::thread([this, t, run, token = source->get_token(), root, top, minBytes] {
    backgroundTask(run, token, root, top, minBytes);
    t->ended.store(true);
  });
  tasks_.push_back(std::move(task));
  return "ok";
}

void Service::backgroundTask(uint64_t run, std::stop_token token, std::string root, size_t topCount, int64_t minBytes) {
  auto publish = [&](const AnalyzeProgress& p) {
    std::lock_guard lock(publishMu_);
    if (run == latestRun_) setProgressLocked(p);
  };
  // Starts as a failure, so an exception of unknown type, which the last handler swallows, still
  // ends in "error". Nothing may escape here: an exception leaving a thread's function ends the
  // process.
  Result<RunOutput> r = base::fail("analysis fault");
  try {
    r = runAnalyze(token, root, topCount, minBytes, publish);
  } catch (const std::exception& e) {
    r = base::fail(std::string("analysis fault: ") + e.what());
  } catch (...) {
  }
  // Held to the end, cache save included, so a new start cannot take its number between the check
  // and the last store.
  std::lock_guard lock(publishMu_);
  if (run != latestRun_) {
    debugLogf("analyze: run on %s superseded; its outcome is dropped", root.c_str());
    return;
  }
  if (!r && r.error().isCanceled()) {
    debugLogf("analyze: run on %s cancelled", root.c_str());
    setProgressLocked(progress(kCancelled));
    return;
  }
  if (!r) {
    debugLogf("analyze: run on %s failed: %s", root.c_str(), r.error().text().c_str());
    // GetResult looks at the error first, so this hides an earlier result until a run succeeds. A
    // cancelled run leaves both untouched.
    lastErr_.store(std::make_shared<const base::Error>(r.error()));
    setProgressLocked(progress(kError));
    return;
  }
  // Cache and result first: a page that sees "done" finds both in place.
  cache_.save(std::move(r->tree));
  auto result = std::make_shared<const DirAnalysis>(std::move(r->analysis));
  // Stored before the error is cleared, so a reader in between gets the old error or a result, not
  // "no analysis result available".
  lastResult_.store(result);
  lastErr_.store(nullptr);
  // The figures are those of the top folders kept, not of all that was scanned: with 60 folders of
  // one file each and a top count of 50, "done" reports 50 files.
  setProgressLocked(progress(kDone, result->TotalFiles, 0, result->TotalSize, 100));
}

Result<Service::RunOutput> Service::runAnalyze(std::stop_token token, const std::string& root, size_t topCount,
                                               int64_t minBytes,
                                               const std::function<void(const AnalyzeProgress&)>& publish) {
  auto listing = fs::listDir(root, true, fs::ListDetail::FilesOnly);
  if (!listing) return std::unexpected(listing.error());
  std::vector<std::string> tops;
  // Avoids a doubled separator: "C:\" and "Users" give "C:\Users", "/data" and "a" give "/data/a".
  const bool rootEndsWithSeparator = !root.empty() && base::path::isSeparator(root.back());
  for (const auto& e : *listing)
    if (e.isDir() && !shouldSkipAnalyzeDir(e.name))
      tops.push_back(rootEndsWithSeparator ? root + e.name : root + base::path::kSeparator + e.name);
  RunOutput out;
  out.analysis.RootPath = root;
  // A root without folders to enter is a success with an empty tree; files lying directly in the
  // root are not counted.
  if (tops.empty()) return out;

  // The reporter and the sources hold references to these two, so both must outlive the block
  // below.
  RunCounters counters;
  SharedAccumulator acc;
  const auto topCountAll = static_cast<int64_t>(tops.size());
  std::vector<std::shared_ptr<TreeSource>> sources = config_.sources;
  sources.push_back(std::make_shared<FolderWalkSource>(config_.lister));
  {
    ProgressReporter reporter([&] {
      const int64_t files = counters.files.load();
      // The larger of two estimates is shown: 500,000 files give 25, three of four top folders
      // done give 75, so the page sees 75. The clamp keeps 100 for "done".
      const int64_t byFiles = files * 100 / kFullDriveFiles;
      const int64_t byTops = counters.topsDone.load() * 100 / std::max<int64_t>(topCountAll, 1);
      const int percent = static_cast<int>(std::clamp<int64_t>(std::max(byFiles, byTops), 0, 99));
      publish(progress(kScanning, files, counters.dirs.load(), counters.bytes.load(), percent));
    });
    // tops is moved from here on, which is why its count was taken earlier.
    SourceRun sr{token, root, std::move(tops), minBytes, counters, acc};
    for (size_t i = 0; i < sources.size(); ++i) {
      TreeSource& source = *sources[i];
      auto st = source.measure(sr);
      if (st) {
        debugLogf("analyze: %s served %s", std::string(source.name()).c_str(), root.c_str());
        break;
      }
      debugLogf("analyze: %s failed on %s: %s; falling back", std::string(source.name()).c_str(), root.c_str(),
                st.error().text().c_str());
      // The next source starts afresh: nothing of a failed one counts.
      (void)acc.take();
      counters.files = 0;
      counters.bytes = 0;
      counters.dirs = 0;
      counters.topsDone = 0;
    }
  }  // the reporter has stopped: it publishes nothing more
  // The folder walk also answers success when it was stopped half-way; without this check partial
  // sizes would be published as a finished run.
  if (token.stop_requested()) return base::fail(base::canceledError());

  if (auto tree = acc.takeTree()) {
    rollupDirSizes(*tree);
    out.tree = buildTreeCache(root, *tree);
    out.analysis.TopDirs = topDirsOf(*tree, root, topCount);
  } else {
    DirAccMap map = acc.take();
    // The folder walk adds only a folder's own files under its path, so sizes must be rolled up
    // before anything is built from the map: docs with 100 bytes and docs/deep with 300 make docs
    // 400.
    rollupDirSizes(map, root);
    out.tree = buildTreeCache(root, map);
    out.analysis.TopDirs = topDirsOf(map, root, topCount);
  }
  // Sums only the folders kept: of 60 sized 10 to 69 bytes the 50 largest give 2225, while the
  // tree's root holds 2370.
  for (const auto& d : out.analysis.TopDirs) {
    out.analysis.TotalSize = addSaturating(out.analysis.TotalSize, d.Size);
    out.analysis.TotalFiles = addSaturating(out.analysis.TotalFiles, d.FileCount);
  }
  debugLogf("analyze: %s measured — %lld files, %lld bytes, %zu folders in the tree", root.c_str(),
            static_cast<long long>(counters.files.load()), static_cast<long long>(counters.bytes.load()),
            out.tree.size());
  return out;
}

AnalyzeProgress Service::GetProgress() {
  AnalyzeProgress p;
  // The index is in range because phaseIndex, its only source after the initial 0, returns 0 to 4.
  p.Phase = kPhases[progressPhase_.load()];
  p.Percent = static_cast<int>(progressPercent_.load());
  p.FilesScanned = progressScanned_.load();
  p.DirsScanned = progressDirs_.load();
  p.TotalSize = progressSize_.load();
  return p;
}

Result<DirAnalysis> Service::GetResult() {
  if (auto err = lastErr_.load()) return base::fail(*err);
  if (auto result = lastResult_.load()) return *result;
  return base::fail("no analysis result available");
}

// Taking the source out makes a second call do nothing. After a run has ended the stop request
// reaches no one.
void Service::CancelAnalyze() {
  if (auto source = cancelFunc_.exchange(nullptr)) source->request_stop();
}

void Service::ClearCache() { cache_.clear(); }

// A cache that cannot be loaded is returned as an error, unlike in AnalyzePath; only a path absent
// from a loaded tree is measured live.
Result<DirEntry> Service::GetTree(const std::string& path, int64_t limit) {
  const size_t n = static_cast<size_t>(limit > 0 ? limit : kDefaultBrowseLimit);
  auto tree = cache_.load();
  if (!tree) return std::unexpected(tree.error());
  const TreeIndex& t = **tree;
  const uint32_t i = t.find(path);
  if (i == TreeIndex::kNone) return scanPathLive(path, n);
  DirEntry node = t.list().entry(i, path);
  node.Children = getChildren(t, path, n);
  node.HasChild = !node.Children.empty();
  return node;
}

// An empty answer from the tree also leads to the live scan, so a folder holding only files, which
// the tree does not list, still shows them.
Result<std::vector<DirEntry>> Service::AnalyzePath(const std::string& path, int64_t limit) {
  const size_t n = static_cast<size_t>(limit > 0 ? limit : kDefaultBrowseLimit);
  if (auto tree = cache_.load(); tree && !(*tree)->list().empty()) {
    auto children = getChildren(**tree, path, n);
    if (!children.empty()) return children;
  }
  return scanDirLive(path, n);
}

Status Service::OpenLocation(const std::string& path, bool openAsFolder) {
#ifdef _WIN32
  auto program = platform::system::programPath("explorer.exe", platform::system::ProgramFolder::Windows);
#else
  auto program = platform::system::programPath("xdg-open");  // stands in for the file manager
#endif
  if (!program) return std::unexpected(program.error());
  std::vector<std::string> args;
  if (openAsFolder) {
    // The file manager opens a file by running its handler, and this process has administrator
    // rights: only a folder that exists (not a link to one) is opened.
    auto info = fs::lstat(path);
    if (!info) return std::unexpected(base::wrap("open location", info.error()));
    if (!info->isDir()) return base::fail("open location: " + path + " is not a folder");
    args = {path};
  } else {
    // What opens is the folder holding the item: checked as above.
    const std::string folder = base::path::dirName(path);
    // Only the holding folder is examined, not the item: a path whose last element does not exist
    // passes this check.
    auto info = fs::lstat(folder);
    if (!info) return std::unexpected(base::wrap("open location", info.error()));
    if (!info->isDir()) return base::fail("open location: " + folder + " is not a folder");
#ifdef _WIN32
    args = {"/select,", path};
#else
    args = {folder};                                         // xdg-open cannot select an item: its folder is shown
#endif
  }
  auto pid = platform::process::start(*program, args);
  if (!pid) return std::unexpected(pid.error());
  return {};
}

}  // namespace kelvaro::analyzer
