#include "backend/scanner/scanner.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdarg>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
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

// ---- Records --------------------------------------------------------------------------------

namespace {

// Reads a field the page may leave out or send as null; a value of another type counts as absent.
template <typename T>
void readField(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  try {
    out = it->get<T>();
  } catch (const nlohmann::json::exception&) {
  }
}

void readList(const nlohmann::json& j, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
}

}  // namespace

void to_json(nlohmann::json& j, const ScanOptions& o) {
  j = nlohmann::json{{"drives", listOrNull(o.Drives)},
                     {"categories", listOrNull(o.Categories)},
                     {"minSizeKB", o.MinSizeKB},
                     {"scanHidden", o.ScanHidden},
                     {"scanSystemFiles", o.ScanSystemFiles},
                     {"excludePaths", listOrNull(o.ExcludePaths)},
                     {"extensions", listOrNull(o.Extensions)}};
}

void from_json(const nlohmann::json& j, ScanOptions& o) {
  o = ScanOptions{};
  if (!j.is_object()) return;
  readList(j, "drives", o.Drives);
  readList(j, "categories", o.Categories);
  readField(j, "minSizeKB", o.MinSizeKB);
  readField(j, "scanHidden", o.ScanHidden);
  readField(j, "scanSystemFiles", o.ScanSystemFiles);
  readList(j, "excludePaths", o.ExcludePaths);
  readList(j, "extensions", o.Extensions);
}

void to_json(nlohmann::json& j, const ScanProgress& p) {
  j = nlohmann::json{
      {"phase", p.Phase}, {"filesScanned", p.FilesScanned}, {"totalSize", p.TotalSize}, {"percent", p.Percent}};
}

void from_json(const nlohmann::json& j, ScanProgress& p) {
  p = ScanProgress{};
  if (!j.is_object()) return;
  readField(j, "phase", p.Phase);
  readField(j, "filesScanned", p.FilesScanned);
  readField(j, "totalSize", p.TotalSize);
  readField(j, "percent", p.Percent);
}

void to_json(nlohmann::json& j, const ScanCategory& c) {
  j = nlohmann::json{
      {"id", c.ID}, {"name", c.Name}, {"icon", c.Icon}, {"size", c.Size}, {"files", listOrNull(c.Files)}};
}

void from_json(const nlohmann::json& j, ScanCategory& c) {
  c = ScanCategory{};
  if (!j.is_object()) return;
  readField(j, "id", c.ID);
  readField(j, "name", c.Name);
  readField(j, "icon", c.Icon);
  readField(j, "size", c.Size);
  readField(j, "files", c.Files);
}

void to_json(nlohmann::json& j, const ScanResult& r) {
  j = nlohmann::json{{"categories", listOrNull(r.Categories)},
                     {"totalFiles", r.TotalFiles},
                     {"totalSize", r.TotalSize},
                     {"scanTimeSeconds", r.ScanTime}};
  if (!r.DuplicateGroups.empty()) j["duplicateGroups"] = r.DuplicateGroups;
}

void from_json(const nlohmann::json& j, ScanResult& r) {
  r = ScanResult{};
  if (!j.is_object()) return;
  readField(j, "categories", r.Categories);
  readField(j, "totalFiles", r.TotalFiles);
  readField(j, "totalSize", r.TotalSize);
  readField(j, "scanTimeSeconds", r.ScanTime);
  readField(j, "duplicateGroups", r.DuplicateGroups);
}

// ---- The debug log ----------------------------------------------------------------------------

namespace {

struct DebugLogFile {
  std::mutex mu;  // guards file and observer; each line is written whole under it
  std::ofstream file;
  std::function<void(std::string_view)> observer;
};

DebugLogFile& debugLogFile() {
  static DebugLogFile d;
  return d;
}

std::once_flag gDebugLogOnce;

std::filesystem::path fsPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// "HH:MM:SS.uuuuuu" in local time.
std::string clockText() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  const int64_t secs = us >= 0 ? us / 1000000 : -((-us + 999999) / 1000000);
  const base::CivilTime c = base::civilFromUnix(secs + base::localOffsetSeconds(secs));
  return base::strf("%02d:%02d:%02d.%06lld", c.hour, c.minute, c.second, static_cast<long long>(us - secs * 1000000));
}

std::string durationText(double seconds) {
  if (seconds >= 1) return base::strf("%.3fs", seconds);
  return base::strf("%.3fms", seconds * 1000);
}

}  // namespace

void openDebugLog() {
  bool opened = false;
  std::call_once(gDebugLogOnce, [&] {
    opened = true;
    std::vector<std::string> candidates;
    if (auto t = fs::tempDir()) candidates.push_back(base::path::join(*t, "kelvaro_debug.log"));
#ifdef _WIN32
    candidates.push_back("C:\\Windows\\Temp\\kelvaro_debug.log");
#endif
    auto& d = debugLogFile();
    std::lock_guard lock(d.mu);
    for (const auto& c : candidates) {
      d.file.open(fsPath(c), std::ios::out | std::ios::trunc | std::ios::binary);
      if (d.file.is_open()) break;
      d.file.clear();
    }
  });
  if (opened) debugLog("=== scanner package initialized ===");
}

void debugLog(std::string_view message) {
  auto& d = debugLogFile();
  std::lock_guard lock(d.mu);
  if (d.observer) d.observer(message);
  if (!d.file.is_open()) return;
  std::string line = "[scanner] " + clockText() + " ";
  line.append(message).push_back('\n');
  d.file.write(line.data(), static_cast<std::streamsize>(line.size()));
  d.file.flush();
}

void debugLogf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = base::vstrf(fmt, ap);
  va_end(ap);
  debugLog(s);
}

void setDebugLogObserver(std::function<void(std::string_view)> observer) {
  auto& d = debugLogFile();
  std::lock_guard lock(d.mu);
  d.observer = std::move(observer);
}

std::string listText(const std::vector<std::string>& items) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) s.push_back(' ');
    s += items[i];
  }
  return s + "]";
}

// ---- Junk locations ---------------------------------------------------------------------------

namespace {

const char* const kSystemFolders[] = {"Windows\\Temp",     "Windows\\Prefetch",         "Windows\\Logs",
                                      "Windows\\Minidump", "Windows\\LiveKernelReports", "Windows\\SystemTemp",
                                      "Windows\\CbsTemp",  "ProgramData\\Microsoft\\Windows\\WER"};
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
const char* const kProfileCaches[] = {"Cache",        "Code Cache",       "GPUCache",      "DawnGraphiteCache",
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
        if (lower == "default" || lower == "public" || lower == "all users" || base::startsWith(lower, "."))
          continue;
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
  std::vector<std::string> extensions;        // lower case
  std::unordered_set<std::string> excluded;    // cleaned, normalized
  int64_t storedFileCap = kStoredFileCap;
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

struct FolderJob;
using FolderJobPtr = std::shared_ptr<FolderJob>;

// What the entry test makes of one entry, apart from the steps that depend on the walk's
// progress (cancellation, the cap, counting).
struct PreparedEntry {
  PreparedEntry() {}  // user-provided: a folder's entries are not zeroed first, modTime above all
  enum Action : uint8_t { kPass, kRecord, kEnter };
  Action action = kPass;
  uint8_t modLen = 0;
  std::string name;           // always: the path is the folder's prefix and this
  int64_t size = 0;           // kRecord
  std::string_view category;  // kRecord: a static category id
  char modTime[ModTimeFormatter::kMaxText];  // kRecord: modLen bytes of RFC 3339 text
  FolderJobPtr job;           // kEnter: the sub-folder
};

// One walk of a root, as the folders listed ahead of it know it.
struct RootWalk {
  std::atomic<bool> ended{false};  // the walker has left: its folders are no longer needed
};

class FolderLister;
struct FolderSplit;

// One folder to list and prepare, by a lister thread ahead of the walker or by the walker itself.
struct FolderJob {
  enum : int { kQueued, kTaken, kClaimed };
  FolderJob(std::string p, std::vector<uint32_t> o, FolderClassifier c, bool check, FolderLister* l,
            std::shared_ptr<RootWalk> w)
      : path(std::move(p)), prefix(child(path, {})),
        order(std::move(o)), classifier(std::move(c)), checkProtection(check), lister(l), walk(std::move(w)) {}
  ~FolderJob();

  const std::string path;
  const std::string prefix;  // what an entry's name follows in its path
  // Place in the walks' order: the root's number, then the index of each folder on the way down.
  // The listers take the earliest queued folder, the one a walker will need first.
  const std::vector<uint32_t> order;
  const FolderClassifier classifier;
  const bool checkProtection;  // entries may be protected while the folder is not
  FolderLister* const lister;
  const std::shared_ptr<RootWalk> walk;
  std::atomic<int> state{kQueued};
  std::mutex mu;  // guards the wait for walkable
  std::condition_variable cv;
  // Set once the folder is listed (or found unreadable); the fields below are written before.
  std::atomic<bool> walkable{false};
  // Entries [0, ready) are prepared; a folder examined in parts gets them part by part.
  std::atomic<size_t> ready{0};
  // Its share of what the listers hold ahead of the walkers (its entries and itself), given back
  // when its walker takes it.
  size_t counted = 0;
  bool listed = false;   // false: the folder could not be listed and is passed over
  std::vector<PreparedEntry> entries;
  std::shared_ptr<FolderSplit> split;  // set when the entries are examined in parts
};

// A large folder being examined in parts. The part that ends last closes the listing and lets go
// of the folder.
struct FolderSplit {
  FolderSplit(FolderJobPtr j, fs::Listing l, size_t n)
      : job(std::move(j)), list(std::move(l)), parts(n), prepared(n, false) {}
  FolderJobPtr job;
  fs::Listing list;
  const size_t parts;
  std::atomic<size_t> next{0};  // the next part to start
  std::mutex mu;                // guards what follows, and the job's ready count
  std::condition_variable cv;   // a part ended
  std::vector<bool> prepared;   // per part: ended with its entries ready
  size_t done = 0;              // parts ended
  size_t whole = 0;             // leading parts prepared
  std::exception_ptr fault;     // the first part that failed; the walker rethrows it
};

// Lists and prepares folders ahead of the walkers, on threads of its own: each prepared folder
// queues its sub-folders, so the listers run a depth-first walk of their own in the walkers'
// order, a bounded number of folders ahead. A walker meets every entry in name order and does
// only what depends on the walk's progress; a folder no lister has started it prepares itself,
// and while it waits for one a lister has started it prepares the next queued folder instead.
// A large folder's entries are examined in parts by every lister and waiting walker free to
// help, and its walker goes through them as the leading parts are ready: one folder of a hundred
// thousand files would otherwise hold up the walk, and the cache's writer with it.
class FolderLister {
 public:
  FolderLister(const ScanParams& params, int threads, std::stop_token token)
      : p_(params), token_(std::move(token)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }
  ~FolderLister() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    std::vector<FolderJobPtr> rest;
    std::vector<std::shared_ptr<FolderSplit>> splits;
    {
      std::lock_guard lock(mu_);
      rest.swap(queue_);
      splits.swap(splits_);
    }
    // Parts nobody started (the walk ended first): the split and its folder hold each other.
    for (auto& s : splits) s->job.reset();
  }

  // The walker's folder: prepared on the calling thread, or taken over from a lister.
  void take(const FolderJobPtr& job) {
    int expected = FolderJob::kQueued;
    if (job->state.compare_exchange_strong(expected, FolderJob::kClaimed)) {
      prepare(job);
      return;
    }
    while (!job->walkable.load(std::memory_order_acquire)) {
      if (helpSplit(true)) continue;
      if (FolderJobPtr other = pop(false)) {
        runAhead(other);
        continue;
      }
      std::unique_lock lock(job->mu);
      job->cv.wait(lock, [&] { return job->walkable.load(std::memory_order_acquire) || splitCount_.load() > 0; });
    }
    if (job->counted) releaseAhead(std::exchange(job->counted, 0));
  }

  // Waits until the first `want` entries of a walkable folder are prepared, helping with large
  // folders meanwhile. False when they never will be (the scan was cancelled); a part that
  // failed is rethrown.
  bool awaitReady(FolderJob& job, size_t want) {
    const std::shared_ptr<FolderSplit> s = job.split;
    while (job.ready.load(std::memory_order_acquire) < want) {
      if (!s) return false;
      if (helpSplit(true)) continue;
      std::unique_lock lock(s->mu);
      if (job.ready.load(std::memory_order_acquire) >= want) break;
      if (s->done == s->parts) {
        if (s->fault) std::rethrow_exception(s->fault);
        return false;
      }
      s->cv.wait(lock, [&] {
        return job.ready.load(std::memory_order_acquire) >= want || s->done == s->parts || splitCount_.load() > 0;
      });
    }
    return true;
  }

  // Lists a folder and prepares its entries, or hands a large folder's entries out in parts;
  // queues the sub-folders to enter.
  void prepare(const FolderJobPtr& jobPtr) {
    FolderJob& job = *jobPtr;
    auto list = fs::listNames(job.path, false);
    const size_t n = list ? list->entries.size() : 0;
    if (job.state.load() == FolderJob::kTaken) {  // ahead of its walker
      job.counted = n + 1;
      ahead_.fetch_add(n + 1);
    }
    if (!list) {  // an unreadable folder is passed over
      markWalkable(job);
      return;
    }
    job.listed = true;
    job.entries.resize(n);
    if (n < kSplitAt) {
      std::vector<FolderJobPtr> children;
      prepareRange(job, *list, 0, n, children);
      job.ready.store(n, std::memory_order_relaxed);  // published with walkable
      markWalkable(job);
      queueChildren(children);
      return;
    }
    auto split = std::make_shared<FolderSplit>(jobPtr, std::move(*list), (n + kPart - 1) / kPart);
    job.split = split;
    {
      std::lock_guard lock(mu_);
      splits_.push_back(split);
      splitCount_.store(static_cast<int>(splits_.size()));
      cv_.notify_all();
    }
    markWalkable(job);
  }

  // Numbers the roots in the order their walks start.
  uint32_t nextRoot() { return roots_.fetch_add(1); }

  // A prepared folder taken by its walker, or one it will never take, gives its share back.
  void releaseAhead(size_t share) {
    const size_t before = ahead_.fetch_sub(share);
    if (before >= kMaxAhead && before - share < kMaxAhead) {
      std::lock_guard lock(mu_);
      if (idle_ > 0) cv_.notify_all();
    }
  }

 private:
  // Entries (and folders) prepared ahead and not yet taken, at most: memory stays bounded, and
  // the listers can still go far past a folder that holds up the walker.
  static constexpr size_t kMaxAhead = 65536;

  // Folders with at least this many entries are examined in parts of kPart entries.
  static constexpr size_t kSplitAt = 2048;
  static constexpr size_t kPart = 512;

  static void markWalkable(FolderJob& job) {
    {
      std::lock_guard lock(job.mu);
      job.walkable.store(true, std::memory_order_release);
    }
    job.cv.notify_all();
  }

  void queueChildren(std::vector<FolderJobPtr>& children) {
    if (children.empty()) return;
    std::lock_guard lock(mu_);
    for (auto& c : children) {
      queue_.push_back(std::move(c));
      std::push_heap(queue_.begin(), queue_.end(), later);
    }
    if (idle_ > 0) cv_.notify_all();
  }

  // Entries [begin, end) of a folder's listing: examined and prepared, sub-folders collected.
  void prepareRange(FolderJob& job, fs::Listing& list, size_t begin, size_t end, std::vector<FolderJobPtr>& children) {
    fs::describeFiles(list, std::span<fs::FileInfo>(list.entries).subspan(begin, end - begin));
    // Buffers for the range, not per thread: MinGW runs the destructors of a thread's
    // thread_local strings after their storage is gone.
    thread_local ModTimeFormatter times;  // no destructor to run
    std::string path;                     // an entry's path, built only where a test needs it
    std::string scratch;                  // the classifier's
    const bool filesNeedPath = !p_.excluded.empty() || job.checkProtection;
    for (size_t i = begin; i < end; ++i) {
      fs::FileInfo& e = list.entries[i];
      PreparedEntry& pe = job.entries[i];
      if (e.isDir()) {
        std::string dir = job.prefix + e.name;
        if (!entersFolder(p_, dir, e.name, job.checkProtection)) {
          pe.name = std::move(e.name);
          continue;
        }
        pe.action = PreparedEntry::kEnter;
        std::vector<uint32_t> order;
        order.reserve(job.order.size() + 1);
        order = job.order;
        order.push_back(static_cast<uint32_t>(i));
        const bool check = job.checkProtection && needsProtectionCheck(p_, dir);
        pe.job = std::make_shared<FolderJob>(std::move(dir), std::move(order), FolderClassifier(job.classifier, e.name),
                                             check, this, job.walk);
        pe.name = std::move(e.name);
        children.push_back(pe.job);
        continue;
      }
      if (filesNeedPath) {
        path.assign(job.prefix).append(e.name);
        if (isExcluded(p_, path) || (job.checkProtection && IsProtectedPath(path))) {
          pe.name = std::move(e.name);
          continue;
        }
      }
      const std::string_view cat = fileCategory(p_, e, [&] { return job.classifier.classify(e.name, scratch); });
      if (!cat.empty()) {
        pe.action = PreparedEntry::kRecord;
        pe.size = static_cast<int64_t>(e.size);
        pe.category = cat;
        pe.modLen = static_cast<uint8_t>(times.formatTo(e.modTime, pe.modTime));
      }
      pe.name = std::move(e.name);
    }
  }

  // Runs parts of a split until none is left to start (one part only when `one`). Whoever
  // starts the last part withdraws the split, so nobody looks for work in it any more. Parts of
  // a walk that has ended are dropped unexamined.
  void work(FolderSplit& s, bool one) {
    for (size_t part; (part = s.next.fetch_add(1)) < s.parts;) {
      if (part + 1 == s.parts) {
        std::lock_guard lock(mu_);
        std::erase_if(splits_, [&](const std::shared_ptr<FolderSplit>& x) { return x.get() == &s; });
        splitCount_.store(static_cast<int>(splits_.size()));
      }
      FolderJob& job = *s.job;  // held until the last part ends
      bool prepared = false;  // dropped or failed otherwise
      std::exception_ptr fault;
      if (!token_.stop_requested() && !job.walk->ended.load()) {
        std::vector<FolderJobPtr> children;
        try {
          prepareRange(job, s.list, part * kPart, std::min(job.entries.size(), (part + 1) * kPart), children);
          prepared = true;
        } catch (...) {
          fault = std::current_exception();
        }
        if (!fault) queueChildren(children);
      }
      partEnded(s, part, prepared, fault);
      if (one) return;
    }
  }

  void partEnded(FolderSplit& s, size_t part, bool prepared, std::exception_ptr fault) {
    FolderJobPtr last;  // let go outside the lock
    fs::Listing closing;
    {
      std::lock_guard lock(s.mu);
      s.prepared[part] = prepared;
      if (fault && !s.fault) s.fault = fault;
      while (s.whole < s.parts && s.prepared[s.whole]) ++s.whole;
      s.job->ready.store(std::min(s.whole * kPart, s.job->entries.size()), std::memory_order_release);
      if (++s.done == s.parts) {
        last = std::move(s.job);
        closing = std::move(s.list);
      }
    }
    s.cv.notify_all();
  }

  // Helps with a large folder if one is being examined; false when there is none.
  bool helpSplit(bool one) {
    if (splitCount_.load() == 0) return false;
    std::shared_ptr<FolderSplit> s;
    {
      std::lock_guard lock(mu_);
      if (splits_.empty()) return false;
      s = splits_.front();
    }
    work(*s, one);
    return true;
  }

  // The next queued folder, if the listers may go further ahead.
  FolderJobPtr pop(bool wait) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return !queue_.empty() && ahead_.load() < kMaxAhead; };
    if (wait) {
      ++idle_;
      cv_.wait(lock, [&] { return ready() || !splits_.empty() || stopping_; });
      --idle_;
    }
    if (!ready()) return nullptr;
    std::pop_heap(queue_.begin(), queue_.end(), later);
    FolderJobPtr job = std::move(queue_.back());
    queue_.pop_back();
    return job;
  }

  void run() {
    while (!stopping()) {
      if (helpSplit(false)) continue;
      if (FolderJobPtr job = pop(true)) runAhead(job);
    }
  }

  bool stopping() {
    std::lock_guard lock(mu_);
    return stopping_;
  }

  // Prepares a queued folder ahead of its walker, unless the walk no longer needs it.
  void runAhead(const FolderJobPtr& job) {
    if (token_.stop_requested() || job->walk->ended.load()) return;
    int expected = FolderJob::kQueued;
    if (!job->state.compare_exchange_strong(expected, FolderJob::kTaken)) return;  // its walker took it
    prepare(job);
  }

  const ScanParams& p_;
  std::stop_token token_;
  std::atomic<size_t> ahead_{0};
  std::atomic<uint32_t> roots_{0};
  // Heap order: the earliest folder of the walks' order first.
  static bool later(const FolderJobPtr& a, const FolderJobPtr& b) { return a->order > b->order; }

  std::mutex mu_;  // guards queue_, splits_, idle_ and stopping_
  // A plain flag and condition variable rather than stop-token waits: in MinGW's library a stop
  // request that meets the waiter's own stop callback can leave the waiter blocked for good.
  std::condition_variable cv_;
  std::vector<FolderJobPtr> queue_;  // queued folders, a heap by later()
  std::vector<std::shared_ptr<FolderSplit>> splits_;  // large folders being examined in parts
  std::atomic<int> splitCount_{0};                    // splits_.size(), readable without mu_
  int idle_ = 0;                                      // listers waiting for work
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

FolderJob::~FolderJob() {
  if (counted) lister->releaseAhead(counted);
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
  Walker(const ScanParams& params, const Config& config, BatchWriter& writer, FolderLister& lister,
         Counters& counters, std::stop_token token)
      : p_(params), config_(config), writer_(writer), lister_(lister), counters_(counters),
        token_(std::move(token)) {}
  ~Walker() { walk_->ended = true; }

  // Walks one root; the batch is flushed on every way out except a fault.
  void walkRoot(const std::string& root) {
    walk(root);
    walk_->ended = true;
    stack_.clear();
    flush();
  }

 private:
  struct Frame {
    FolderJobPtr job;
    size_t next = 0;
  };

  // False when the whole walk must end (cancelled or the cap reached).
  bool keepGoing() const {
    if (token_.stop_requested()) return false;
    return counters_.stored.load(std::memory_order_relaxed) < p_.storedFileCap;
  }

  void walk(const std::string& root) {
    if (config_.onVisit) config_.onVisit(root);
    if (!keepGoing()) return;
    auto info = fs::lstat(root);
    if (!info) return;  // a root that cannot be examined is passed over
    if (isExcluded(p_, cleanPath(root))) return;
    // The skip tests leave a root alone (the recycle bin is a root); protection does not.
    if (p_.fullScan && IsProtectedPath(root)) return;
    if (!info->isDir()) {
      const std::string_view cat = fileCategory(p_, *info, [&] { return classifyFile(root, *info); });
      if (!cat.empty()) {
        batch_.addPath(root, info->name, static_cast<int64_t>(info->size), cat, base::formatRFC3339Local(info->modTime));
        recorded(static_cast<int64_t>(info->size));
      }
      return;
    }
    auto top = std::make_shared<FolderJob>(root, std::vector<uint32_t>{lister_.nextRoot()}, FolderClassifier(root),
                                           needsProtectionCheck(p_, root), &lister_, walk_);
    top->state = FolderJob::kClaimed;
    lister_.prepare(top);
    if (top->listed) stack_.push_back(Frame{std::move(top)});
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.next == f.job->entries.size()) {
        stack_.pop_back();
        continue;
      }
      if (f.next >= f.job->ready.load(std::memory_order_acquire) && !lister_.awaitReady(*f.job, f.next + 1)) return;
      PreparedEntry& e = f.job->entries[f.next++];
      if (config_.onVisit) config_.onVisit(f.job->prefix + e.name);
      if (!keepGoing()) return;
      if (e.action == PreparedEntry::kRecord) {
        batch_.add(f.job->prefix, e.name, e.size, e.category, std::string_view(e.modTime, e.modLen));
        recorded(e.size);
      } else if (e.action == PreparedEntry::kEnter) {
        FolderJobPtr sub = std::move(e.job);
        lister_.take(sub);
        if (sub->listed) stack_.push_back(Frame{std::move(sub)});  // f may move: not used after this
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
  const std::shared_ptr<RootWalk> walk_ = std::make_shared<RootWalk>();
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

Service::Service(Config config) : config_(std::move(config)), scanCache_(config_.cacheFolder) {
  openDebugLog();
}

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
  if (auto err = lastErrMsg_.load(); err && !err->empty()) return base::fail(*err);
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
  if (!scanRunning_.load()) scanCache_.Clear();
}

void Service::scanTask(std::stop_token token, ScanOptions options) {
  debugLog("scan task: starting runScan");
  try {
    auto r = runScan(token, options);
    if (!r) {
      lastErrMsg_.store(std::make_shared<const std::string>(r.error().text()));
      debugLogf("runScan: scan failed: %s", r.error().text().c_str());
      if (r.error().text() == base::kCanceled)
        setProgress("cancelled", 0, 0, 0);
      else
        setProgress("error", 0, 0, 0);
    } else {
      lastErrMsg_.store(std::make_shared<const std::string>());
      auto result = std::make_shared<const ScanResult>(std::move(*r));
      lastResult_.store(result);
      debugLogf("runScan: scan complete — %lld files, %lld bytes in %s", static_cast<long long>(result->TotalFiles),
                static_cast<long long>(result->TotalSize), durationText(result->ScanTime).c_str());
      setProgress("done", result->TotalFiles, result->TotalSize, 100);
    }
  } catch (const std::exception& e) {
    const std::string msg = std::string("scan panic: ") + e.what();
    debugLog(msg);
    lastErrMsg_.store(std::make_shared<const std::string>(msg));
    setProgress("error", 0, 0, 0);
  } catch (...) {
    const std::string msg = "scan panic: unknown fault";
    debugLog(msg);
    lastErrMsg_.store(std::make_shared<const std::string>(msg));
    setProgress("error", 0, 0, 0);
  }
  scanRunning_.store(false);
}

Result<ScanResult> Service::runScan(std::stop_token token, const ScanOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
#ifdef _WIN32
  const std::vector<std::string> defaultDrives = {"C:"};
#else
  const std::vector<std::string> defaultDrives = {"/"};  // the system drive of a Linux machine
#endif
  const std::vector<std::string>& drives = options.Drives.empty() ? defaultDrives : options.Drives;

  ScanParams params;
  for (const auto& c : options.Categories) params.categories.insert(base::lowerUtf8(c));
  params.fullScan = params.categories.empty();
  params.minBytes = options.MinSizeKB > 0 ? options.MinSizeKB * 1024 : 0;
  params.filterExtensions = !options.Extensions.empty();
  for (const auto& e : options.Extensions) params.extensions.push_back(base::lowerUtf8(e));
  params.storedFileCap = config_.storedFileCap;

  std::vector<std::string> roots;
  if (params.fullScan) {
    for (std::string d : drives) {
      if (!endsWithSeparator(d)) d.push_back(base::path::kSeparator);
      roots.push_back(std::move(d));
    }
  } else {
    roots = collectJunkLocations(drives);
  }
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
    FolderLister lister(params, std::max(1, platform::system::logicalProcessorCount()), token);
    std::vector<std::jthread> walkers;
    for (size_t i = 0; i < std::min(slots, roots.size()); ++i) {
      walkers.emplace_back([&] {
        for (;;) {
          if (token.stop_requested()) return;
          const size_t r = nextRoot.fetch_add(1);
          if (r >= roots.size()) return;
          try {
            Walker w(params, config_, writer, lister, counters, token);
            w.walkRoot(roots[r]);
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
    debugLogf("runScan: cancelled — %lld files scanned before cancel", static_cast<long long>(counters.recorded.load()));
    return base::fail(std::string(base::kCanceled));
  }
  debugLogf("runScan: walk done — %lld files scanned", static_cast<long long>(counters.recorded.load()));
  scanCache_.CreateIndexes();

  std::vector<DupGroup> groups;
  if (!params.fullScan && config_.duplicatePass) {
    DuplicatePassContext ctx{token, options, scanCache_, counters.recorded.load(), counters.bytes.load(),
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
    result.Categories.push_back(ScanCategory{s.Cat, std::string(m.name), std::string(m.icon), s.TotalSize, {}});
    result.TotalFiles += s.Count;
  }
  result.TotalSize = scanCache_.TotalSize();
  result.ScanTime = elapsed();
  result.DuplicateGroups = std::move(groups);
  return result;
}

}  // namespace kelvaro::scanner
