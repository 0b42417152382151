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

// RFC 3339 texts of modification times. The local offset changes only at whole quarter hours,
// so one lookup serves a quarter hour.
class ModTimeFormatter {
 public:
  std::string format(int64_t t) {
    const int64_t key = t >= 0 ? t / 900 : -((-t + 899) / 900);
    if (key != key_) {
      key_ = key;
      offset_ = base::localOffsetSeconds(t);
    }
    const base::CivilTime c = base::civilFromUnix(t + offset_);
    if (c.year < 0 || c.year > 9999) return base::formatRFC3339(t, offset_);
    char buf[32];
    char* p = buf;
    auto put = [&p](int v, int digits) {
      for (int d = digits - 1; d >= 0; --d) {
        p[d] = static_cast<char>('0' + v % 10);
        v /= 10;
      }
      p += digits;
    };
    put(c.year, 4), *p++ = '-', put(c.month, 2), *p++ = '-', put(c.day, 2), *p++ = 'T';
    put(c.hour, 2), *p++ = ':', put(c.minute, 2), *p++ = ':', put(c.second, 2);
    if (offset_ == 0) {
      *p++ = 'Z';
    } else {
      const int a = offset_ < 0 ? -offset_ : offset_;
      *p++ = offset_ < 0 ? '-' : '+';
      put(a / 3600, 2), *p++ = ':', put(a / 60 % 60, 2);
    }
    return std::string(buf, p);
  }

 private:
  int64_t key_ = INT64_MIN;
  int offset_ = 0;
};

// Stores the walkers' batches on a thread of its own, so a walker goes on walking while SQLite
// stores its previous batch. Each batch stays one InsertBatch; buffers are handed back for
// reuse. Producers wait while a few batches are queued, so memory stays bounded.
class BatchWriter {
 public:
  explicit BatchWriter(ScanCache& cache) : cache_(cache), thread_([this] { run(); }) {}
  ~BatchWriter() { finish(); }

  // Queues a batch and answers an empty buffer to fill next.
  std::vector<ScannedFile> submit(std::vector<ScannedFile>&& batch) {
    std::unique_lock lock(mu_);
    space_.wait(lock, [&] { return queue_.size() < kMaxQueued; });
    queue_.push_back(std::move(batch));
    work_.notify_one();
    if (spare_.empty()) {
      std::vector<ScannedFile> v;
      v.reserve(kBatchSize);
      return v;
    }
    std::vector<ScannedFile> v = std::move(spare_.back());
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
    std::unique_lock lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return !queue_.empty() || done_; });
      if (queue_.empty()) return;
      std::vector<ScannedFile> batch = std::move(queue_.front());
      queue_.pop_front();
      space_.notify_one();
      lock.unlock();
      (void)cache_.InsertBatch(batch);  // a lost batch is only missing from the result
      batch.clear();
      lock.lock();
      if (spare_.size() < kMaxQueued) spare_.push_back(std::move(batch));
    }
  }

  ScanCache& cache_;
  std::mutex mu_;  // guards queue_, spare_ and done_
  std::condition_variable work_, space_;
  std::deque<std::vector<ScannedFile>> queue_;
  std::vector<std::vector<ScannedFile>> spare_;
  bool done_ = false;
  std::thread thread_;
};

// Lists folders ahead of the walkers that will enter them, on threads of its own, so the file
// system calls of one root run in parallel while each walker still meets its entries in name
// order and decides on each entry itself. A walker that reaches a folder no thread has started
// lists it itself. Walkers ask for a bounded window of folders ahead, so memory stays bounded.
class FolderPrefetcher {
 public:
  struct Job {
    explicit Job(std::string p) : path(std::move(p)) {}
    const std::string path;
    std::atomic<int> state{kQueued};
    std::mutex mu;  // guards result and the wait for kDone
    std::condition_variable cv;
    Result<std::vector<fs::FileInfo>> result{std::vector<fs::FileInfo>{}};
  };
  using JobPtr = std::shared_ptr<Job>;

  FolderPrefetcher(int threads, std::stop_token token) : token_(std::move(token)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this](std::stop_token st) { run(st); });
  }
  ~FolderPrefetcher() {
    for (auto& t : threads_) t.request_stop();
    {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    }
    threads_.clear();  // joins
  }

  // Queues folders ahead of everything queued before (the deepest folders are needed first).
  void submitFront(const std::vector<JobPtr>& jobs) {
    if (jobs.empty()) return;
    std::lock_guard lock(mu_);
    queue_.insert(queue_.begin(), jobs.begin(), jobs.end());
    cv_.notify_all();
  }
  void submitBack(const JobPtr& job) {
    std::lock_guard lock(mu_);
    queue_.push_back(job);
    cv_.notify_one();
  }

  // The listing of a queued folder.
  Result<std::vector<fs::FileInfo>> take(const JobPtr& job) {
    int expected = kQueued;
    if (job->state.compare_exchange_strong(expected, kClaimed)) return fs::listDir(job->path, false);
    std::unique_lock lock(job->mu);
    job->cv.wait(lock, [&] { return job->state.load() == kDone; });
    return std::move(job->result);
  }

 private:
  enum { kQueued, kTaken, kDone, kClaimed };

  void run(std::stop_token st) {
    for (;;) {
      JobPtr job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty() || st.stop_requested(); });
        if (st.stop_requested()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      if (token_.stop_requested()) continue;  // the walkers stop too; nobody waits for it
      int expected = kQueued;
      if (!job->state.compare_exchange_strong(expected, kTaken)) continue;  // a walker took it
      auto list = fs::listDir(job->path, false);
      std::lock_guard lock(job->mu);
      job->result = std::move(list);
      job->state.store(kDone);
      job->cv.notify_all();
    }
  }

  std::stop_token token_;
  std::mutex mu_;  // guards queue_
  std::condition_variable cv_;
  std::deque<JobPtr> queue_;
  std::vector<std::jthread> threads_;
};

}  // namespace

struct Service::Counters {
  std::atomic<int64_t> recorded{0};
  std::atomic<int64_t> bytes{0};
  std::atomic<int64_t> stored{0};
  std::atomic<int64_t> rootsDone{0};
};

// One walker: walks roots depth-first in name order and records the files that pass the entry
// test. Owns its batch and its stack; shares the counters (atomic), the writer and the
// prefetcher (both locked inside).
class Service::Walker {
 public:
  Walker(const ScanParams& params, const Config& config, BatchWriter& writer, FolderPrefetcher& prefetcher,
         Counters& counters, std::stop_token token)
      : p_(params), config_(config), writer_(writer), prefetcher_(prefetcher), counters_(counters),
        token_(std::move(token)) {
    batch_.reserve(kBatchSize);
  }

  // Walks one root; the batch is flushed on every way out except a fault.
  void walkRoot(const std::string& root) {
    walk(root);
    stack_.clear();
    flush();
  }

 private:
  // How far ahead of the walk each folder's sub-folders are listed.
  static constexpr size_t kPrefetchWindow = 16;
  enum Decision : uint8_t { kUndecided, kEnter, kSkip };

  struct Frame {
    std::string dir;
    std::vector<fs::FileInfo> entries;
    std::vector<FolderPrefetcher::JobPtr> jobs;  // per entry: its listing ahead, if asked for
    std::vector<uint8_t> decisions;               // per folder entry: the static part of its test
    size_t next = 0;
    size_t prefetchNext = 0;  // first entry not yet looked at for prefetching
    bool checkFileProtection = false;
    std::optional<FolderClassifier> classifier;
  };

  // False when the whole walk must end (cancelled or the cap reached).
  bool keepGoing() const {
    if (token_.stop_requested()) return false;
    return counters_.stored.load(std::memory_order_relaxed) < p_.storedFileCap;
  }

  bool excluded(const std::string& path) const {
    return !p_.excluded.empty() && p_.excluded.contains(normalizePathLower(path));
  }

  // Steps 4 and 5 of the entry test for a folder: these depend on its path alone.
  Decision decideFolder(const std::string& path, const std::string& name) const {
    if (excluded(path)) return kSkip;
    if (p_.fullScan) return IsProtectedPath(path) || shouldSkipDirFullScan(name) ? kSkip : kEnter;
    return ShouldSkipDir(path, name) ? kSkip : kEnter;
  }

  // Asks for the listings of up to `count` more folders of f that the walk will enter.
  void prefetch(Frame& f, size_t count, std::vector<FolderPrefetcher::JobPtr>* batch) {
    for (; f.prefetchNext < f.entries.size() && count > 0; ++f.prefetchNext) {
      const size_t i = f.prefetchNext;
      if (!f.entries[i].isDir()) continue;
      std::string path = child(f.dir, f.entries[i].name);
      f.decisions[i] = decideFolder(path, f.entries[i].name);
      if (f.decisions[i] != kEnter) continue;
      f.jobs[i] = std::make_shared<FolderPrefetcher::Job>(std::move(path));
      if (batch)
        batch->push_back(f.jobs[i]);
      else
        prefetcher_.submitBack(f.jobs[i]);
      --count;
    }
  }

  void pushFolder(const std::string& dir, Result<std::vector<fs::FileInfo>> list) {
    if (!list) return;  // an unreadable folder is passed over
    Frame f;
    f.dir = dir;
    f.entries = std::move(*list);
    f.jobs.resize(f.entries.size());
    f.decisions.resize(f.entries.size(), kUndecided);
    // A file can be protected while its folder is not only where a protected prefix is longer
    // than the folder's path (e.g. "C:\Windows.txt" in "C:\"); deeper files need no check.
    f.checkFileProtection = p_.fullScan && cleanPath(dir).size() < 40;
    std::vector<FolderPrefetcher::JobPtr> batch;
    prefetch(f, kPrefetchWindow, &batch);
    prefetcher_.submitFront(batch);
    stack_.push_back(std::move(f));
  }

  void walk(const std::string& root) {
    if (config_.onVisit) config_.onVisit(root);
    if (!keepGoing()) return;
    auto info = fs::lstat(root);
    if (!info) return;  // a root that cannot be examined is passed over
    if (!p_.excluded.empty() && p_.excluded.contains(normalizePathLower(cleanPath(root)))) return;
    // The skip tests leave a root alone (the recycle bin is a root); protection does not.
    if (p_.fullScan && IsProtectedPath(root)) return;
    if (!info->isDir()) {
      consider(root, *info, [&] { return classifyFile(root, *info); });
      return;
    }
    pushFolder(root, fs::listDir(root, false));
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.next == f.entries.size()) {
        stack_.pop_back();
        continue;
      }
      const size_t i = f.next++;
      const fs::FileInfo& e = f.entries[i];
      std::string path = child(f.dir, e.name);
      if (config_.onVisit) config_.onVisit(path);
      if (!keepGoing()) return;
      if (e.isDir()) {
        const Decision d = f.decisions[i] != kUndecided ? Decision(f.decisions[i]) : decideFolder(path, e.name);
        if (d != kEnter) continue;
        FolderPrefetcher::JobPtr job = std::move(f.jobs[i]);
        prefetch(f, 1, nullptr);  // keep the window full
        auto list = job ? prefetcher_.take(job) : fs::listDir(path, false);
        pushFolder(path, std::move(list));  // f may move: not used after this
        continue;
      }
      if (excluded(path)) continue;
      if (f.checkFileProtection && IsProtectedPath(path)) continue;
      consider(std::move(path), e, [&f, &e] {
        if (!f.classifier) f.classifier.emplace(f.dir);
        return f.classifier->classify(e.name);
      });
    }
  }

  // Steps 6 to 10 of the entry test for a file.
  template <typename Classify>
  void consider(std::string path, const fs::FileInfo& e, Classify classify) {
    if (!e.isRegular()) return;  // links, junctions and devices are never recorded
    const auto size = static_cast<int64_t>(e.size);
    if (size < p_.minBytes) return;
    if (p_.filterExtensions) {
      const std::string ext = base::lowerUtf8(base::path::extension(e.name));
      if (std::find(p_.extensions.begin(), p_.extensions.end(), ext) == p_.extensions.end()) return;
    }
    std::string_view cat = classify();
    if (p_.fullScan) {
      if (cat.empty()) cat = kCatOther;
    } else if (cat.empty() || !p_.categories.contains(std::string(cat))) {
      return;
    }
    batch_.push_back(ScannedFile{e.name, std::move(path), size, std::string(cat), times_.format(e.modTime)});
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
  FolderPrefetcher& prefetcher_;
  Counters& counters_;
  std::stop_token token_;
  std::vector<ScannedFile> batch_;
  std::vector<Frame> stack_;
  ModTimeFormatter times_;
};

// ---- Progress reporter ----------------------------------------------------------------------

namespace {

// Calls tick at once and then every 200 ms until stopped; stopping waits for a running tick,
// so nothing is published after stop() returns.
class ProgressReporter {
 public:
  explicit ProgressReporter(std::function<void()> tick)
      : thread_([tick = std::move(tick)](std::stop_token st) {
          std::mutex m;  // guards nothing; the wait needs one
          std::condition_variable_any cv;
          while (!st.stop_requested()) {
            tick();
            std::unique_lock lock(m);
            cv.wait_for(lock, st, 200ms, [] { return false; });
          }
        }) {}
  ~ProgressReporter() { stop(); }
  void stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::jthread thread_;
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
    FolderPrefetcher prefetcher(std::max(1, platform::system::logicalProcessorCount()), token);
    std::vector<std::jthread> walkers;
    for (size_t i = 0; i < std::min(slots, roots.size()); ++i) {
      walkers.emplace_back([&] {
        for (;;) {
          if (token.stop_requested()) return;
          const size_t r = nextRoot.fetch_add(1);
          if (r >= roots.size()) return;
          try {
            Walker w(params, config_, writer, prefetcher, counters, token);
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
