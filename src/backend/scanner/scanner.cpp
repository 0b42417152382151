#include "backend/scanner/scanner.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <unordered_set>

#include "backend/base/path.h"
#include "backend/base/strings.h"
#include "backend/base/timefmt.h"
#include "backend/base/utf.h"
#include "backend/platform/fs.h"
#include "backend/platform/system.h"
#include "backend/scanner/classifier.h"
#include "backend/scanner/mod_time.h"

namespace kelvaro::scanner {

namespace fs = platform::fs;
using base::Result;
using base::Status;
using namespace std::chrono_literals;

// ---- Junk locations ---------------------------------------------------------------------------

namespace {

const char* const kSystemFolders[] = {"Windows\\Temp",
                                      "Windows\\Prefetch",
                                      "Windows\\Logs",
                                      "Windows\\Minidump",
                                      "Windows\\LiveKernelReports",
                                      "Windows\\SystemTemp",
                                      "Windows\\CbsTemp",
                                      "ProgramData\\Microsoft\\Windows\\WER"};
const char* const kUserFolders[] = {"\\AppData\\Local\\Temp",
                                    "\\AppData\\Local\\Microsoft\\Windows\\INetCache",
                                    "\\AppData\\Local\\Microsoft\\Windows\\Caches",
                                    "\\AppData\\Local\\Microsoft\\Windows\\Explorer",
                                    "\\AppData\\Local\\CrashDumps",
                                    "\\AppData\\Roaming\\Tencent\\WeChat\\log",
                                    "\\AppData\\Roaming\\Tencent\\QQ\\log",
                                    "\\AppData\\Roaming\\Tencent\\WeChat\\Cache"};
const char* const kBrowserDataFolders[] = {"\\AppData\\Local\\Google\\Chrome\\User Data",
                                           "\\AppData\\Local\\Microsoft\\Edge\\User Data"};
const char* const kBrowserCaches[] = {"ShaderCache", "GrShaderCache", "GPUCache"};
const char* const kProfileCaches[] = {
    "Cache",           "Code Cache",  "GPUCache",      "DawnGraphiteCache",
    "DawnWebGPUCache", "ShaderCache", "GrShaderCache", "Service Worker\\CacheStorage"};

// A template written with backslashes, in the native form.
std::string native(std::string_view t) {
  std::string s(t);
  for (char& c : s)
    if (c == '\\') c = base::path::kSeparator;
  return s;
}

bool endsWithSeparator(std::string_view p) { return !p.empty() && base::path::isSeparator(p.back()); }

// dir joined with a name without cleaning (the walk produces paths this way).
std::string child(const std::string& dir, std::string_view name) {
  std::string p;
  p.reserve(dir.size() + 1 + name.size());
  p.append(dir);
  if (!endsWithSeparator(dir)) p.push_back(base::path::kSeparator);
  p.append(name);
  return p;
}

void appendIfDir(std::vector<std::string>& roots, const std::string& p) {
  if (dirExists(p)) roots.push_back(p);
}

bool isBrowserProfile(const std::string& lowerName) {
  return lowerName == "default" || lowerName == "guest profile" || lowerName == "system profile" ||
         base::startsWith(lowerName, "profile ");
}

// Separator of a cleaned root in the form that cleanPath gave it.
char separatorOf(std::string_view cleaned) {
#ifdef _WIN32
  (void)cleaned;
  return '\\';
#else
  const bool windowsForm = (cleaned.size() >= 2 && cleaned[1] == ':') || base::startsWith(cleaned, "\\\\");
  return windowsForm ? '\\' : '/';
#endif
}

}  // namespace

bool dirExists(const std::string& path) {
  auto i = fs::stat(path);
  return i && i->isDir();
}

std::vector<std::string> dedupeRoots(const std::vector<std::string>& roots) {
  std::vector<std::string> kept, keys;
  std::unordered_set<std::string> seen;
  for (const auto& r : roots) {
    std::string c = cleanPath(r);
    std::string key = base::lowerUtf8(c);
    if (!seen.insert(key).second) continue;
    kept.push_back(std::move(c));
    keys.push_back(std::move(key));
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < kept.size(); ++i) {
    bool inside = false;
    for (size_t j = 0; j < kept.size() && !inside; ++j) {
      if (i == j) continue;
      const char sep = separatorOf(keys[j]);
      std::string prefix = keys[j];
      if (!prefix.empty() && prefix.back() == sep) prefix.pop_back();
      prefix.push_back(sep);
      inside = base::startsWith(keys[i], prefix);
    }
    if (!inside) out.push_back(kept[i]);
  }
  return out;
}

std::vector<std::string> appendBrowserCacheLocations(std::vector<std::string> roots, const std::string& profile) {
  for (const char* b : kBrowserDataFolders) {
    const std::string data = profile + native(b);
    for (const char* c : kBrowserCaches) appendIfDir(roots, child(data, c));
    auto list = fs::listDir(data);
    if (!list) continue;
    for (const auto& e : *list) {
      if (!e.isDir() || !isBrowserProfile(base::lowerUtf8(e.name))) continue;
      const std::string dir = child(data, e.name);
      for (const char* c : kProfileCaches) appendIfDir(roots, child(dir, native(c)));
    }
  }
  return roots;
}

int64_t estimateFilesFromUsedBytes(uint64_t usedBytes) {
  return std::clamp<int64_t>(static_cast<int64_t>(usedBytes / 20000), 1000000, 10000000);
}

std::vector<std::string> Service::collectJunkLocations(const std::vector<std::string>& drives) {
  std::vector<std::string> roots;
  for (const auto& d : drives) {
    std::string r = d;
    if (!endsWithSeparator(r)) r.push_back(base::path::kSeparator);
    if (!dirExists(r + "Windows")) {
      roots.push_back(r);  // not a system drive: walked whole, only claimed files recorded
      continue;
    }
    for (const char* f : kSystemFolders) appendIfDir(roots, r + native(f));
    const std::string users = r + "Users";
    if (auto list = fs::listDir(users)) {
      for (const auto& e : *list) {
        if (!e.isDir()) continue;
        const std::string lower = base::lowerUtf8(e.name);
        if (lower == "default" || lower == "public" || lower == "all users" || base::startsWith(lower, ".")) continue;
        const std::string u = child(users, e.name);
        for (const char* f : kUserFolders) appendIfDir(roots, u + native(f));
        roots = appendBrowserCacheLocations(std::move(roots), u);
      }
    }
    for (const char* f : {"tmp", "temp", "$Recycle.Bin"}) appendIfDir(roots, r + f);
  }
  return dedupeRoots(roots);
}

int64_t Service::estimateDriveFiles(const std::string& root) {
  auto u = fs::volumeUsage(root);
  if (!u) return 2000000;
  return estimateFilesFromUsedBytes(u->used());
}

// ---- The duplicate pass seam ------------------------------------------------------------------

std::vector<DupGroup> noDuplicatePass(const DuplicatePassContext& ctx) {
  ctx.setProgress("dupcheck", ctx.filesRecorded, ctx.bytesRecorded, 90);
  return {};
}

// ---- Walking ----------------------------------------------------------------------------------

namespace {

constexpr const char* kPhases[] = {"idle", "scanning", "dupcheck", "done", "cancelled", "error"};
constexpr int kPhaseScanning = 1, kPhaseDupcheck = 2, kPhaseDone = 3;

int phaseIndex(std::string_view phase) {
  for (int i = 0; i < static_cast<int>(std::size(kPhases)); ++i)
    if (phase == kPhases[i]) return i;
  return 0;
}

// What every walker of one scan applies, fixed before the walkers start.
struct ScanParams {
  bool fullScan = false;
  std::unordered_set<std::string> categories;  // lower case
  int64_t minBytes = 0;
  bool filterExtensions = false;
  std::vector<std::string> extensions;       // lower case
  std::unordered_set<std::string> excluded;  // cleaned, normalized
  int64_t storedFileCap = kStoredFileCap;
  std::vector<RuleRoot> rules;            // fixed before the walk: categories point into it
  std::vector<std::string> junkPrefixes;  // the built-in roots, normalized, ending in a separator

  // A rule's file is recorded once, however many of the scan's folders name it: by its first
  // claim, or not at all when the built-in categories of this scan record it already.
  bool claimForRule(const std::string& path, const fs::FileInfo& info) const {
    std::string lower = normalizePathLower(path);
    if (!categories.empty()) {
      for (const auto& j : junkPrefixes) {
        if (!lower.starts_with(j)) continue;
        std::string_view cat = classifyFile(path, info);
        if (!cat.empty() && categories.contains(std::string(cat))) return false;
        break;
      }
    }
    std::lock_guard lock(ruleMu);
    return rulePaths.insert(std::move(lower)).second;
  }
  mutable std::mutex ruleMu;
  mutable std::unordered_set<std::string> rulePaths;  // guarded by ruleMu
};

// Stores the walkers' batches on a thread of its own, so a walker goes on walking while SQLite
// stores its previous batch. Each batch stays one InsertBatch; buffers are handed back for
// reuse. Producers wait while a few batches are queued, so memory stays bounded.
class BatchWriter {
 public:
  explicit BatchWriter(ScanCache& cache) : cache_(cache), thread_([this] { run(); }) {}
  ~BatchWriter() { finish(); }

  // Queues a batch and answers an empty buffer to fill next.
  RowBatch submit(RowBatch&& batch) {
    std::unique_lock lock(mu_);
    space_.wait(lock, [&] { return queue_.size() < kMaxQueued; });
    queue_.push_back(std::move(batch));
    work_.notify_one();
    if (spare_.empty()) return RowBatch();
    RowBatch v = std::move(spare_.back());
    spare_.pop_back();
    return v;
  }

  // Returns once every queued batch is stored.
  void finish() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
      work_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  static constexpr size_t kMaxQueued = 8;

  void run() {
    std::vector<RowBatch> batches;
    std::unique_lock lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return !queue_.empty() || done_; });
      if (queue_.empty()) return;
      // Everything queued goes in one transaction, each batch still whole or not at all.
      while (!queue_.empty()) {
        batches.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      space_.notify_all();
      lock.unlock();
      (void)cache_.InsertBatches(std::span<const RowBatch>(batches));  // a lost batch is only missing from the result
      for (auto& b : batches) b.clear();
      lock.lock();
      for (auto& b : batches)
        if (spare_.size() < kMaxQueued) spare_.push_back(std::move(b));
      batches.clear();
    }
  }

  ScanCache& cache_;
  std::mutex mu_;  // guards queue_, spare_ and done_
  std::condition_variable work_, space_;
  std::deque<RowBatch> queue_;
  std::vector<RowBatch> spare_;
  bool done_ = false;
  std::thread thread_;
};

// ---- Preparing folders ahead of the walk --------------------------------------------------------

bool isExcluded(const ScanParams& p, const std::string& path) {
  return !p.excluded.empty() && p.excluded.contains(normalizePathLower(path));
}

// Steps 4 and 5 of the entry test for a folder below a root: these depend on its path alone.
// checkProtection: false where the folder's parent shows that no entry in it can be protected.
bool entersFolder(const ScanParams& p, const std::string& path, const std::string& name, bool checkProtection) {
  if (isExcluded(p, path)) return false;
  if (p.fullScan) return !(checkProtection && IsProtectedPath(path)) && !shouldSkipDirFullScan(name);
  return !ShouldSkipDir(path, name);
}

// Whether entries of a folder can be protected while the folder is not: only where a protected
// prefix is longer than the folder's path (e.g. "C:\Windows.txt" in "C:\"). A folder below one
// that needs no check needs none either (its cleaned path only grows).
bool needsProtectionCheck(const ScanParams& p, const std::string& dir) {
  return p.fullScan && cleanPath(dir).size() < 40;
}

// Steps 6 to 9 of the entry test for a file (protection and exclusion aside): whether it is
// recorded, and under which category. Depends on the file alone.
template <typename Classify>
std::string_view fileCategory(const ScanParams& p, const fs::FileInfo& e, Classify classify) {
  if (!e.isRegular()) return {};  // links, junctions and devices are never recorded
  if (static_cast<int64_t>(e.size) < p.minBytes) return {};
  if (p.filterExtensions) {
    const std::string ext = base::lowerUtf8(base::path::extension(e.name));
    if (std::find(p.extensions.begin(), p.extensions.end(), ext) == p.extensions.end()) return {};
  }
  std::string_view cat = classify();
  if (p.fullScan) return cat.empty() ? kCatOther : cat;
  if (cat.empty() || !p.categories.contains(std::string(cat))) return {};
  return cat;
}

struct ScanFolder;

// What the entry test makes of one entry, apart from the steps that depend on the walk's
// progress (cancellation, the cap, counting).
struct PreparedEntry {
  PreparedEntry() {}  // user-provided: a folder's entries are not zeroed first, modTime above all
  enum Action : uint8_t { kPass, kRecord, kEnter };
  Action action = kPass;
  uint8_t modLen = 0;
  std::string name;                          // always: the path is the folder's prefix and this
  int64_t size = 0;                          // kRecord
  uint64_t volume = 0, fileId = 0;           // kRecord: which file it is, when the listing says
  std::string_view category;                 // kRecord: a static category id
  char modTime[ModTimeFormatter::kMaxText];  // kRecord: modLen bytes of RFC 3339 text
  std::shared_ptr<ScanFolder> sub;           // kEnter: the sub-folder
};

// A folder of a scan as the listers prepare it: each entry examined, classified and tested
// (protection, exclusion, filters), so the walker only records and counts.
struct ScanFolder final : ListedFolder {
  ScanFolder(const FolderLister::Walk& walk, const ScanParams& p, std::string root, const RuleRoot* r)
      : ListedFolder(walk, std::move(root)),
        params(p),
        classifier(path),
        checkProtection(needsProtectionCheck(p, path)),
        rule(r) {}
  ScanFolder(const ScanFolder& parent, std::string dir, uint32_t index, std::string_view name, bool check)
      : ListedFolder(parent, std::move(dir), index),
        params(parent.params),
        classifier(parent.classifier, name),
        checkProtection(check),
        rule(parent.rule) {}

  const ScanParams& params;
  const FolderClassifier classifier;
  const bool checkProtection;  // entries may be protected while the folder is not
  const RuleRoot* const rule;  // set below a community rule's folder
  std::vector<PreparedEntry> entries;

 private:
  void allocate(size_t n) override;
  void prepare(std::span<fs::FileInfo> infos, size_t first, std::vector<ListedFolderPtr>& children) override;
  void prepareForRule(std::span<fs::FileInfo> infos, size_t first, std::vector<ListedFolderPtr>& children);
};

void ScanFolder::allocate(size_t n) { entries.resize(n); }

// Below a rule's folder the rule decides instead of the built-in categories and skip tests;
// protection and the scan's own exclusions and filters still hold, for every folder and file.
void ScanFolder::prepareForRule(std::span<fs::FileInfo> infos, size_t first, std::vector<ListedFolderPtr>& children) {
  const ScanParams& p = params;
  thread_local ModTimeFormatter times;
  std::string path;
  for (size_t k = 0; k < infos.size(); ++k) {
    fs::FileInfo& e = infos[k];
    PreparedEntry& pe = entries[first + k];
    path.assign(prefix).append(e.name);
    if (e.isDir()) {
      if (rule->recurse && !isExcluded(p, path) && !IsProtectedPath(path) && !IsSystemProtected(path)) {
        pe.action = PreparedEntry::kEnter;
        pe.sub = std::make_shared<ScanFolder>(*this, path, static_cast<uint32_t>(first + k), e.name, false);
        children.push_back(pe.sub);
      }
      pe.name = std::move(e.name);
      continue;
    }
    bool take = e.isRegular() && static_cast<int64_t>(e.size) >= p.minBytes && rule->matches(e.name);
    if (take && p.filterExtensions) {
      const std::string ext = base::lowerUtf8(base::path::extension(e.name));
      take = std::find(p.extensions.begin(), p.extensions.end(), ext) != p.extensions.end();
    }
    take = take && !isExcluded(p, path) && !IsProtectedPath(path) && !IsSystemProtected(path) &&
           !(rule->excluded && rule->excluded(path)) && p.claimForRule(path, e);
    if (take) {
      pe.action = PreparedEntry::kRecord;
      pe.size = static_cast<int64_t>(e.size);
      pe.category = rule->category;
      pe.modLen = static_cast<uint8_t>(times.formatTo(e.modTime, pe.modTime));
      pe.volume = e.volume;
      pe.fileId = e.fileId;
    }
    pe.name = std::move(e.name);
  }
}

void ScanFolder::prepare(std::span<fs::FileInfo> infos, size_t first, std::vector<ListedFolderPtr>& children) {
  if (rule) return prepareForRule(infos, first, children);
  const ScanParams& p = params;
  // Buffers for the range, not per thread: MinGW runs the destructors of a thread's
  // thread_local strings after their storage is gone.
  thread_local ModTimeFormatter times;  // no destructor to run
  std::string path;                     // an entry's path, built only where a test needs it
  std::string scratch;                  // the classifier's
  const bool filesNeedPath = !p.excluded.empty() || checkProtection;
  for (size_t k = 0; k < infos.size(); ++k) {
    fs::FileInfo& e = infos[k];
    PreparedEntry& pe = entries[first + k];
    if (e.isDir()) {
      std::string dir = prefix + e.name;
      if (!entersFolder(p, dir, e.name, checkProtection)) {
        pe.name = std::move(e.name);
        continue;
      }
      pe.action = PreparedEntry::kEnter;
      const bool check = checkProtection && needsProtectionCheck(p, dir);
      pe.sub = std::make_shared<ScanFolder>(*this, std::move(dir), static_cast<uint32_t>(first + k), e.name, check);
      pe.name = std::move(e.name);
      children.push_back(pe.sub);
      continue;
    }
    if (filesNeedPath) {
      path.assign(prefix).append(e.name);
      if (isExcluded(p, path) || (checkProtection && IsProtectedPath(path))) {
        pe.name = std::move(e.name);
        continue;
      }
    }
    const std::string_view cat = fileCategory(p, e, [&] { return classifier.classify(e.name, scratch); });
    if (!cat.empty()) {
      pe.action = PreparedEntry::kRecord;
      pe.size = static_cast<int64_t>(e.size);
      pe.volume = e.volume;
      pe.fileId = e.fileId;
      pe.category = cat;
      pe.modLen = static_cast<uint8_t>(times.formatTo(e.modTime, pe.modTime));
    }
    pe.name = std::move(e.name);
  }
}

}  // namespace

struct Service::Counters {
  std::atomic<int64_t> recorded{0};
  std::atomic<int64_t> bytes{0};
  std::atomic<int64_t> stored{0};
  std::atomic<int64_t> rootsDone{0};
};

// One walker: walks one root depth-first in name order over the folders the lister prepares,
// applies the steps of the entry test that depend on the walk's progress and records the files.
// Owns its batch and its stack; shares the counters (atomic), the writer and the lister (both
// locked inside).
class Service::Walker {
 public:
  // tree: where the walk lists its folders; null for the file system.
  Walker(const ScanParams& params, const Config& config, BatchWriter& writer, FolderLister& lister, Counters& counters,
         std::stop_token token, std::shared_ptr<const TreeSource> tree)
      : p_(params),
        config_(config),
        writer_(writer),
        lister_(lister),
        counters_(counters),
        token_(std::move(token)),
        tree_(tree),
        walk_(lister, std::move(tree)) {}

  // Walks one root (a community rule's folder when rule is set); the batch is flushed on every
  // way out except a fault.
  void walkRoot(const std::string& root, const RuleRoot* rule = nullptr) {
    walk(root, rule);
    walk_.end();
    stack_.clear();
    flush();
  }

 private:
  struct Frame {
    std::shared_ptr<ScanFolder> folder;
    size_t next = 0;
  };

  // False when the whole walk must end (cancelled or the cap reached).
  bool keepGoing() const {
    if (token_.stop_requested()) return false;
    return counters_.stored.load(std::memory_order_relaxed) < p_.storedFileCap;
  }

  void walk(const std::string& root, const RuleRoot* rule) {
    if (config_.onVisit) config_.onVisit(root);
    if (!keepGoing()) return;
    auto info = tree_ ? tree_->lstat(root) : fs::lstat(root);
    if (!info) return;  // a root that cannot be examined is passed over
    if (isExcluded(p_, cleanPath(root))) return;
    // The skip tests leave a root alone (the recycle bin is a root); protection does not.
    if (p_.fullScan && IsProtectedPath(root)) return;
    if (rule && (!info->isDir() || IsProtectedPath(root) || IsSystemProtected(root))) return;
    if (!info->isDir()) {
      const std::string_view cat = fileCategory(p_, *info, [&] { return classifyFile(root, *info); });
      if (!cat.empty()) {
        batch_.addPath(root, info->name, static_cast<int64_t>(info->size), cat, base::formatRFC3339Local(info->modTime),
                       info->volume, info->fileId);
        recorded(static_cast<int64_t>(info->size));
      }
      return;
    }
    auto top = std::make_shared<ScanFolder>(walk_, p_, root, rule);
    lister_.take(top);
    if (top->listed()) stack_.push_back(Frame{std::move(top)});
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.next == f.folder->size()) {
        stack_.pop_back();
        continue;
      }
      if (f.next >= f.folder->ready() && !lister_.awaitReady(*f.folder, f.next + 1)) return;
      PreparedEntry& e = f.folder->entries[f.next++];
      if (config_.onVisit) config_.onVisit(f.folder->prefix + e.name);
      if (!keepGoing()) return;
      if (e.action == PreparedEntry::kRecord) {
        batch_.add(f.folder->prefix, e.name, e.size, e.category, std::string_view(e.modTime, e.modLen), e.volume,
                   e.fileId);
        recorded(e.size);
      } else if (e.action == PreparedEntry::kEnter) {
        std::shared_ptr<ScanFolder> sub = std::move(e.sub);
        lister_.take(sub);
        if (sub->listed()) stack_.push_back(Frame{std::move(sub)});  // f may move: not used after this
      }
    }
  }

  // Step 10 of the entry test.
  // A file was added to the batch.
  void recorded(int64_t size) {
    counters_.recorded.fetch_add(1, std::memory_order_relaxed);
    counters_.bytes.fetch_add(size, std::memory_order_relaxed);
    if (batch_.size() >= kBatchSize) flush();
  }

  void flush() {
    if (batch_.empty()) return;
    const auto n = static_cast<int64_t>(batch_.size());
    batch_ = writer_.submit(std::move(batch_));
    counters_.stored.fetch_add(n, std::memory_order_relaxed);
  }

  const ScanParams& p_;
  const Config& config_;
  BatchWriter& writer_;
  FolderLister& lister_;
  Counters& counters_;
  std::stop_token token_;
  std::shared_ptr<const TreeSource> tree_;
  FolderLister::Walk walk_;
  RowBatch batch_;
  std::vector<Frame> stack_;
};

// ---- Progress reporter ----------------------------------------------------------------------

namespace {

// Calls tick at once and then every 200 ms until stopped; stopping waits for a running tick,
// so nothing is published after stop() returns.
// Stopped through a plain flag, like the listers.
class ProgressReporter {
 public:
  explicit ProgressReporter(std::function<void()> tick)
      : thread_([this, tick = std::move(tick)] {
          std::unique_lock lock(mu_);
          while (!stopping_) {
            lock.unlock();
            tick();
            lock.lock();
            cv_.wait_for(lock, 200ms, [&] { return stopping_; });
          }
        }) {}
  ~ProgressReporter() { stop(); }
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

// ---- The service ------------------------------------------------------------------------------

Service::Service() : Service(Config{}) {}

Service::Service(Config config) : config_(std::move(config)), scanCache_(config_.cacheFolder) { openDebugLog(); }

Service::~Service() {
  CancelScan();
  std::lock_guard lock(taskMu_);
  if (task_.joinable()) task_.join();
}

void Service::setProgress(std::string_view phase, int64_t files, int64_t bytes, int percent) {
  std::lock_guard lock(progressMu_);
  progressPhase_.store(phaseIndex(phase));
  progressPercent_.store(percent);
  progressScanned_.store(files);
  progressSize_.store(bytes);
}

bool Service::acquireScanSlot() {
  bool expected = false;
  if (scanRunning_.compare_exchange_strong(expected, true)) return true;
  CancelScan();
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (scanRunning_.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  expected = false;
  return scanRunning_.compare_exchange_strong(expected, true);
}

Result<std::string> Service::Scan(const ScanOptions& options) {
  if (!acquireScanSlot()) return base::fail("scan already in progress");
  auto source = std::make_shared<std::stop_source>();
  cancelFunc_.store(source);
  debugLogf("Scan() called — drives=%s cats=%s minSizeKB=%lld", listText(options.Drives).c_str(),
            listText(options.Categories).c_str(), static_cast<long long>(options.MinSizeKB));
  setProgress("scanning", 0, 0, 0);
  std::lock_guard lock(taskMu_);
  if (task_.joinable()) task_.join();  // the previous task gave up the slot: it is ending
  task_ = std::thread([this, token = source->get_token(), options] { scanTask(token, options); });
  return std::string("ok");
}

ScanProgress Service::GetProgress() {
  ScanProgress p;
  p.Phase = kPhases[progressPhase_.load()];
  p.Percent = static_cast<int>(progressPercent_.load());
  p.FilesScanned = progressScanned_.load();
  p.TotalSize = progressSize_.load();
  debugLogf("GetProgress() => phase=%s pct=%d scanned=%lld", p.Phase.c_str(), p.Percent,
            static_cast<long long>(p.FilesScanned));
  return p;
}

Result<ScanResult> Service::GetScanResult() {
  debugLog("GetScanResult() called");
  auto result = lastResult_.load();
  if (!result) {
    debugLog("GetScanResult() => no result available");
    return base::fail("no scan result available");
  }
  if (auto err = lastErr_.load(); err && !err->text().empty()) return base::fail(*err);
  debugLogf("GetScanResult() => %lld files, %zu categories", static_cast<long long>(result->TotalFiles),
            result->Categories.size());
  return *result;
}

Result<PageResult> Service::GetResultPage(int64_t offset, int64_t limit, const std::string& category) {
  return scanCache_.GetPage(offset, limit, category);
}

void Service::CancelScan() {
  debugLog("CancelScan() called");
  if (auto source = cancelFunc_.exchange(nullptr)) source->request_stop();
}

void Service::ClearScanCache() {
  bool expected = false;
  if (!scanRunning_.compare_exchange_strong(expected, true)) return;  // a scan runs: its rows stay
  if (config_.beforeClear) config_.beforeClear();
  scanCache_.Clear();
  scanRunning_.store(false);
}

void Service::scanTask(std::stop_token token, ScanOptions options) {
  debugLog("scan task: starting runScan");
  try {
    auto r = runScan(token, options);
    if (!r) {
      lastErr_.store(std::make_shared<const base::Error>(r.error()));
      debugLogf("runScan: scan failed: %s", r.error().text().c_str());
      if (r.error().isCanceled())
        setProgress("cancelled", 0, 0, 0);
      else
        setProgress("error", 0, 0, 0);
    } else {
      lastErr_.store(std::make_shared<const base::Error>());
      auto result = std::make_shared<const ScanResult>(std::move(*r));
      lastResult_.store(result);
      debugLogf("runScan: scan complete — %lld files, %lld bytes in %s", static_cast<long long>(result->TotalFiles),
                static_cast<long long>(result->TotalSize), durationText(result->ScanTime).c_str());
      setProgress("done", result->TotalFiles, result->TotalSize, 100);
    }
  } catch (const std::exception& e) {
    const std::string msg = std::string("scan panic: ") + e.what();
    debugLog(msg);
    lastErr_.store(std::make_shared<const base::Error>(msg));
    setProgress("error", 0, 0, 0);
  } catch (...) {
    const std::string msg = "scan panic: unknown fault";
    debugLog(msg);
    lastErr_.store(std::make_shared<const base::Error>(msg));
    setProgress("error", 0, 0, 0);
  }
  scanRunning_.store(false);
}

// The tree a full scan's root is walked through, and a line saying which served: the volume's
// file table, or the folder walk and why.
std::shared_ptr<const TreeSource> Service::treeFor(const std::string& root, std::stop_token token) {
  const auto start = std::chrono::steady_clock::now();
  auto tree = config_.treeSource(root, token);
  if (!tree) {
    debugLogf("runScan: %s by folder walk — no file table: %s", root.c_str(), tree.error().text().c_str());
    return nullptr;
  }
  debugLogf("runScan: %s by NTFS file table — read in %s", root.c_str(),
            durationText(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()).c_str());
  return std::move(*tree);
}

Result<ScanResult> Service::runScan(std::stop_token token, const ScanOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  const std::vector<std::string> defaultDrives = {platform::system::defaultScanRoot()};
  const std::vector<std::string>& drives = options.Drives.empty() ? defaultDrives : options.Drives;

  ScanParams params;
  for (const auto& c : options.Categories) params.categories.insert(base::lowerUtf8(c));
  if (!options.Rules.empty() && config_.ruleRoots) params.rules = config_.ruleRoots(options.Rules);
  // Rules chosen alone are a scan of their folders, never of the whole drive.
  params.fullScan = params.categories.empty() && options.Rules.empty();
  params.minBytes = minSizeBytes(options);
  params.filterExtensions = !options.Extensions.empty();
  for (const auto& e : options.Extensions) params.extensions.push_back(base::lowerUtf8(e));
  params.storedFileCap = config_.storedFileCap;

  std::vector<std::string> roots;
  if (params.fullScan) {
    for (std::string d : drives) {
      if (!endsWithSeparator(d)) d.push_back(base::path::kSeparator);
      roots.push_back(std::move(d));
    }
  } else if (!params.categories.empty()) {
    roots = collectJunkLocations(drives);
  }
  for (const auto& r : roots) {
    std::string j = normalizePathLower(cleanPath(r));
    if (j.empty() || j.back() != '\\') j.push_back('\\');
    params.junkPrefixes.push_back(std::move(j));
  }
  const size_t junkRoots = roots.size();
  for (const auto& r : params.rules) roots.push_back(r.folder);
  if (roots.empty()) {
    setProgress("done", 0, 0, 100);
    ScanResult empty;
    empty.ScanTime = elapsed();
    return empty;
  }
  debugLogf("runScan: %zu roots to scan (fullScan=%s)", roots.size(), params.fullScan ? "true" : "false");

  Counters counters;
  const int64_t estimate = params.fullScan ? estimateDriveFiles(roots.front()) : 0;
  const int64_t rootCount = static_cast<int64_t>(roots.size());
  ProgressReporter reporter([&] {
    const int64_t files = counters.recorded.load();
    const int64_t bytes = counters.bytes.load();
    int64_t p = params.fullScan ? files * 100 / std::max<int64_t>(estimate, 1)
                                : counters.rootsDone.load() * 90 / std::max<int64_t>(rootCount, 1);
    p = std::clamp<int64_t>(p, 0, 99);
    // Checked and published under the lock, so a late tick cannot hide a newer phase.
    std::lock_guard lock(progressMu_);
    const int phase = progressPhase_.load();
    if (phase == kPhaseDupcheck || phase == kPhaseDone) return;
    progressPhase_.store(kPhaseScanning);
    progressPercent_.store(p);
    progressScanned_.store(files);
    progressSize_.store(bytes);
  });

  for (const auto& e : options.ExcludePaths)
    if (!e.empty()) params.excluded.insert(normalizePathLower(cleanPath(e)));

  if (auto s = scanCache_.Init(); !s) {
    reporter.stop();
    return std::unexpected(base::wrap("init scan cache", s.error()));
  }

  // Walker slots: twice the processors walk at once, each taking the next root in order.
  const size_t slots = static_cast<size_t>(std::max(1, 2 * platform::system::logicalProcessorCount()));
  std::atomic<size_t> nextRoot{0};
  BatchWriter writer(scanCache_);
  {
    FolderLister lister(config_.lister, token);
    std::vector<std::jthread> walkers;
    for (size_t i = 0; i < std::min(slots, roots.size()); ++i) {
      walkers.emplace_back([&] {
        for (;;) {
          if (token.stop_requested()) return;
          const size_t r = nextRoot.fetch_add(1);
          if (r >= roots.size()) return;
          try {
            std::shared_ptr<const TreeSource> tree;
            if (params.fullScan && config_.treeSource) tree = treeFor(roots[r], token);
            Walker w(params, config_, writer, lister, counters, token, std::move(tree));
            w.walkRoot(roots[r], r < junkRoots ? nullptr : &params.rules[r - junkRoots]);
          } catch (const std::exception& e) {
            debugLogf("Panic while scanning %s: %s", roots[r].c_str(), e.what());
          } catch (...) {
            debugLogf("Panic while scanning %s: %s", roots[r].c_str(), "unknown fault");
          }
          counters.rootsDone.fetch_add(1);
        }
      });
    }
  }  // every walker has ended
  writer.finish();

  if (token.stop_requested()) {
    reporter.stop();
    debugLogf("runScan: cancelled — %lld files scanned before cancel",
              static_cast<long long>(counters.recorded.load()));
    return base::fail(base::canceledError());
  }
  debugLogf("runScan: walk done — %lld files scanned", static_cast<long long>(counters.recorded.load()));
  scanCache_.CreateIndexes();

  std::vector<DupGroup> groups;
  if (!params.fullScan && config_.duplicatePass) {
    DuplicatePassContext ctx{token,
                             options,
                             scanCache_,
                             counters.recorded.load(),
                             counters.bytes.load(),
                             [this](std::string_view phase, int64_t files, int64_t bytes, int percent) {
                               setProgress(phase, files, bytes, percent);
                             }};
    groups = config_.duplicatePass(ctx);
  }
  reporter.stop();
  debugLogf("runScan: FindDuplicates found %zu groups", groups.size());

  ScanResult result;
  for (const auto& s : scanCache_.GetCategories()) {
    const CategoryMeta m = categoryDisplay(s.Cat);
    std::string name(m.name), icon(m.icon);
    for (const auto& r : params.rules) {
      if (r.category == s.Cat) {
        name = r.name;
        icon = "fa-solid fa-puzzle-piece";
        break;
      }
    }
    result.Categories.push_back(ScanCategory{s.Cat, std::move(name), std::move(icon), s.TotalSize, {}});
    result.TotalFiles += s.Count;
  }
  result.TotalSize = scanCache_.TotalSize();
  result.ScanTime = elapsed();
  result.DuplicateGroups = std::move(groups);
  return result;
}

}  // namespace kelvaro::scanner
