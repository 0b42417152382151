#include "backend/cleaner/cleaner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "backend/base/json.h"
#include "backend/base/path.h"
#include "backend/base/log.h"
#include "backend/base/strings.h"
#include "backend/base/timefmt.h"
#include "backend/base/utf.h"
#include "backend/platform/crypto.h"
#include "backend/platform/fs.h"
#include "backend/platform/system.h"
#include "backend/scanner/classifier.h"
#include "backend/storage/database.h"

namespace kelvaro::cleaner {
namespace {

namespace fs = platform::fs;
namespace shell = platform::shell;
using Json = nlohmann::json;

constexpr size_t kNotesShown = 5;

const base::TaggedLog& log() {
  static const base::TaggedLog l("[cleaner] ");
  return l;
}

// The outcome of one file, handed from a worker to the collector.
struct cleanFileResult {
  std::string path;
  int64_t size = 0;
  std::string category;
  std::string err;    // empty: removed
  bool skip = false;  // left alone for a reason of the cleanup's own, whatever err's text says
  // A recycle call past its bound: err is its time-out until the call is settled; the file
  // keeps its unrecorded share meanwhile.
  std::optional<LateRecycle> late{};
  bool notStarted = false;  // the cleanup was cancelled before this file
};

// A closable queue. Its room is never limited: the cleaner sizes its use to the request, so
// neither side ever waits for room.
template <typename T>
class Channel {
 public:
  void push(T v) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(v));
    }
    cv_.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  enum class Pop { kItem, kClosed, kTimeout };
  // Waits for the next item into out; kClosed once the queue is closed and drained.
  Pop pop(T& out) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return take(out);
  }
  // Waits for the next item into out, at most until `until`; kClosed once the queue is closed
  // and drained.
  template <typename Clock, typename Duration>
  Pop popUntil(T& out, std::chrono::time_point<Clock, Duration> until) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, until, [&] { return closed_ || !items_.empty(); })) return Pop::kTimeout;
    return take(out);
  }

 private:
  Pop take(T& out) {  // mu_ held, something to report
    if (items_.empty()) return Pop::kClosed;
    out = std::move(items_.front());
    items_.pop_front();
    return Pop::kItem;
  }

  std::mutex mu_;  // guards items_ and closed_
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

// Counts the files that are removed but not yet in the history. A worker takes one before each
// file; it is given back when the outcome is no removal, or when the file's record has been
// committed. Unlimited when nothing is recorded.
class Unrecorded {
 public:
  explicit Unrecorded(int64_t limit) : limit_(limit) {}
  void acquire() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return limit_ < 0 || used_ < limit_; });
    ++used_;
  }
  void release(int64_t n) {
    if (n <= 0) return;
    {
      std::lock_guard lock(mu_);
      used_ -= n;
    }
    cv_.notify_all();
  }
  void unlimit() {
    {
      std::lock_guard lock(mu_);
      limit_ = -1;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;  // guards used_ and limit_
  std::condition_variable cv_;
  int64_t used_ = 0;
  int64_t limit_;  // negative: no limit
};

// Writes a cleanup's file records to the history while its workers run, so that a process that
// ends midway leaves a record of what it removed. The records fill one batch while a thread of
// its own commits the one before (one transaction each, which also adds to the task's totals),
// so the disk's wait holds up neither the collector nor the workers. A batch is handed over once
// kBatchFiles records wait, or once the oldest has waited kBatchInterval. Workers stop only when
// a second batch is full while the first is still being written: at most kMaxUnrecorded files
// are ever gone without a committed record. Without a thread to be had, the collector commits
// each batch itself.
class HistoryWriter {
 public:
  static constexpr int64_t kBatchFiles = 128;
  static constexpr int64_t kMaxUnrecorded = 2 * kBatchFiles;
  static constexpr std::chrono::milliseconds kBatchInterval{1000};
  using Clock = std::chrono::steady_clock;

  HistoryWriter(storage::Database* db, Unrecorded& unrecorded) : db_(db), unrecorded_(unrecorded) {
    if (!db_) return;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      log().f("history writer not started, the cleanup writes its own batches: %s", e.what());
    }
  }
  HistoryWriter(const HistoryWriter&) = delete;
  HistoryWriter& operator=(const HistoryWriter&) = delete;
  ~HistoryWriter() { (void)finish(); }

  // Called by the collector for each removed file.
  void add(storage::CleanedFileRecord rec) {
    if (!db_) return;
    std::unique_lock lock(mu_);
    if (pending_.empty()) nextWrite_ = Clock::now() + kBatchInterval;
    pending_.push_back(std::move(rec));
    // While the history cannot be written, holding files back would only stall the cleanup.
    if (failing_)
      unrecorded_.release(1);
    else
      ++held_;
    if (!thread_.joinable()) {
      if (due()) write(lock);
    } else if (pending_.size() == 1 || held_ == kBatchFiles) {
      cv_.notify_one();  // the first record starts the batch's clock; a full batch is due
    }
  }

  // Writes what still waits (one more try after a failure) and ends the writer. Answers the
  // last failure's text, empty when every record is in the history.
  std::string finish() {
    {
      std::unique_lock lock(mu_);
      stopping_ = true;
      if (!thread_.joinable()) {
        if (!pending_.empty()) write(lock);
        return lastError_;
      }
    }
    cv_.notify_one();
    thread_.join();
    std::lock_guard lock(mu_);
    return lastError_;
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (pending_.empty()) {
        if (stopping_) return;
        cv_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
      } else if (stopping_) {
        write(lock);
        return;
      } else if (due()) {
        write(lock);
      } else {
        cv_.wait_until(lock, nextWrite_);
      }
    }
  }

  bool due() const { return !pending_.empty() && ((!failing_ && held_ >= kBatchFiles) || Clock::now() >= nextWrite_); }

  // Commits every waiting record in one batch, without holding mu_ meanwhile. A failed batch
  // leaves nothing behind; its records wait for the next try, a second later, in front of those
  // that came meanwhile, and the failure's text stays in lastError_.
  void write(std::unique_lock<std::mutex>& lock) {
    std::vector<storage::CleanedFileRecord> batch;
    batch.swap(pending_);
    const int64_t held = std::exchange(held_, 0);
    lock.unlock();
    auto s = db_->AppendTaskFiles(batch);
    unrecorded_.release(held);
    lock.lock();
    if (s) {
      failing_ = false;
      lastError_.clear();
      return;
    }
    if (!failing_)
      log().f("history batch of %lld files not written, trying again: %s", static_cast<long long>(batch.size()),
              s.error().text().c_str());
    failing_ = true;
    lastError_ = s.error().text();
    unrecorded_.release(std::exchange(held_, 0));
    batch.insert(batch.end(), std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
    pending_ = std::move(batch);
    nextWrite_ = Clock::now() + kBatchInterval;
  }

  storage::Database* const db_;  // null: nothing is recorded
  Unrecorded& unrecorded_;
  std::mutex mu_;  // guards everything below but thread_
  std::condition_variable cv_;
  std::vector<storage::CleanedFileRecord> pending_;  // not handed to a commit yet
  int64_t held_ = 0;                                 // records of pending_ whose files still count as unrecorded
  bool failing_ = false;
  bool stopping_ = false;
  std::string lastError_;
  Clock::time_point nextWrite_{};
  std::thread thread_;  // started last, after every member it reads
};

bool isProtected(std::string_view path) {
#ifdef _WIN32
  if (reachesAroundProtection(path, platform::system::machineNames())) return true;
#endif
  return scanner::IsSystemProtected(path) || scanner::IsProtectedPath(path);
}

// Windows names hold no "*" or "?"; the shell would read them as patterns and take every match.
bool hasWildcard(std::string_view path) {
#ifdef _WIN32
  if (path.starts_with("\\\\?\\") || path.starts_with("\\\\.\\")) path.remove_prefix(4);
  return path.find_first_of("*?") != std::string_view::npos;
#else
  (void)path;
  return false;
#endif
}

// A file the recycle bin would not take, or whose recycle call ran out of time, stays where it
// was, as a file in use does in a permanent cleanup.
bool keptByTheBin(const base::Error& e) { return e.is(shell::kBinRefused) || e.isDeadlineExceeded(); }

// Whether the opened file is the one the scan listed: a regular file of the same size and
// modification second and, where the scan learnt it, the same volume and file id.
bool sameAsScanned(const scanner::ScannedFile& seen, const fs::FileInfo& now) {
  if (!now.isRegular() || static_cast<int64_t>(now.size) != seen.Size) return false;
  if (seen.FileID != 0 && (now.volume != seen.Volume || now.fileId != seen.FileID)) return false;
  return base::formatRFC3339Local(now.modTime) == seen.ModTime;
}

// The protected folders of one cleanup by identity, and the verdict on each folder met, so a
// folder's chain is walked once per cleanup.
class ProtectedIds {
 public:
  explicit ProtectedIds(const shell::ProtectedFolders& folders) {
    for (const auto& p : folders.protect)
      if (auto id = shell::folderId(p)) protect_.insert(*id);
    for (const auto& p : folders.except)
      if (auto id = shell::folderId(p)) except_.insert(*id);
  }
  // Whether the opened file lies in a protected folder: the nearest folder of its chain that
  // is protected or excepted decides. A chain that cannot be read counts as protected.
  bool holds(const CheckedPlace& o) {
    if (protect_.empty() || !o.file) return false;
    const std::string folder = sameFileKey(base::path::dirName(o.finalPath));
    {
      std::lock_guard lock(mu_);
      if (auto it = verdicts_.find(folder); it != verdicts_.end()) return it->second;
    }
    bool inside = true;
    if (auto chain = o.file->folderChain()) {
      inside = false;
      for (const auto& id : *chain) {
        if (except_.contains(id)) break;
        if (protect_.contains(id)) {
          inside = true;
          break;
        }
      }
    }
    std::lock_guard lock(mu_);
    if (verdicts_.size() < 65536) verdicts_.emplace(folder, inside);
    return inside;
  }

 private:
  std::set<shell::FolderId> protect_, except_;
  std::mutex mu_;  // guards verdicts_
  std::unordered_map<std::string, bool> verdicts_;
};

cleanFileResult cleanOne(const std::string& path, bool useRecycleBin, const Primitives& prims,
                         const scanner::ScannedFile* seen, ProtectedIds& protectedIds, EmptiedFolders& emptied) {
  cleanFileResult r{path, 0, {}, {}};
  if (hasWildcard(path)) {
    r.err = kWildcardError;
    return r;
  }
  if (isProtected(path)) {
    r.err = kProtectedSkip;
    return r;
  }
  if (isNetworkPath(path)) {
    r = cleanFileResult{path, 0, {}, std::string(kNetworkSkip), true};
    return r;
  }
  if (!fs::lstat(path)) {
    r.err = kMissingSkip;
    return r;
  }
  // Everything is read from the opening that the removal or the move then goes through: where
  // it really lies (a junction, link, short name or device prefix in the path must not lead
  // into a protected folder), which folders hold it, and whether it is still the file the scan
  // listed.
  EmptiedFolders::Trail trail;
  const PlaceCheck check = [&](const CheckedPlace& o) -> Status {
    if (isNetworkPath(o.finalPath)) return base::fail(std::string(kNetworkSkip));
    if (isProtected(o.finalPath) || protectedIds.holds(o)) return base::fail(std::string(kProtectedSkip));
    if (seen && !sameAsScanned(*seen, o.info)) return base::fail(std::string(kChangedSkip));
    r.size = static_cast<int64_t>(o.info.size);
    // A rule entry's file is recorded under the entry the scan listed it for: no built-in rule
    // knows it. Every other file gets the category the built-in rules give it now.
    r.category = seen && scanner::isRuleCategory(seen->Category) ? seen->Category
                                                                 : std::string(scanner::classifyFile(path, o.info));
    if (!emptied.empty() && seen && scanner::isRuleCategory(seen->Category)) trail = emptied.trail(seen->Category, o);
    return {};
  };
  LateRecycle late;
  auto s = useRecycleBin ? safeDelete(path, prims, check, &late) : fastDelete(path, prims, check);
  if (s) {
    emptied.add(std::move(trail));
    return r;
  }
  if (late.outcome.valid()) {
    r.err = s.error().text();
    r.late = std::move(late);
    return r;
  }
  const std::string& text = s.error().text();
  if (text == kProtectedSkip) {
    r = cleanFileResult{path, 0, {}, std::string(kProtectedSkip)};
  } else if (text == kNetworkSkip) {
    r = cleanFileResult{path, 0, {}, std::string(kNetworkSkip), true};
  } else if (text == kChangedSkip || s.error().is(shell::kReplaced)) {
    r = cleanFileResult{path, 0, {}, std::string(kChangedSkip), true};
  } else if (s.error().is(shell::kLinkInPath)) {
    r = cleanFileResult{path, 0, {}, std::string(shell::kLinkInPath), true};
  } else if (s.error().isNotFound()) {
    r.err = kMissingSkip;  // gone before its removal: nothing was done to it
  } else {
    r.err = text;
    r.skip = keptByTheBin(s.error());
  }
  return r;
}

// The folders this cleanup may remove once emptied: those of the rule entries the scan listed
// the requested files under.
EmptiedFolders emptiedFoldersOf(const std::map<std::string, scanner::ScannedFile>& seen, const Service::Options& opts,
                                const shell::ProtectedFolders& protectedFolders, ProtectedIds& protectedIds) {
  if (!opts.emptiedFolders) return {};
  std::set<std::string> categories;
  for (const auto& [path, f] : seen)
    if (scanner::isRuleCategory(f.Category)) categories.insert(f.Category);
  if (categories.empty()) return {};
  return EmptiedFolders(
      opts.emptiedFolders({categories.begin(), categories.end()}), protectedFolders,
      [&protectedIds](const CheckedPlace& o) { return isProtected(o.finalPath) || protectedIds.holds(o); });
}

// Whether a file the scan listed is still there as it was, read from an opening of it.
bool stillAsScanned(const scanner::ScannedFile& f) {
  auto file = shell::CheckedFile::look(f.Path);
  if (!file) return false;
  auto info = file->info();
  return info && sameAsScanned(f, *info);
}

// The requested duplicates that must stay because the copies the request leaves alone have all
// changed or gone since the scan: the first such duplicate of each group (in request order) is
// kept, so the group keeps one copy of what the user saw. A request naming every copy of a group
// asked for all of them to go.
std::set<std::string> lastCopies(const std::vector<std::string>& paths,
                                 const std::map<std::string, scanner::ScannedFile>& seen,
                                 const Service::Options& opts) {
  std::set<std::string> keep;
  if (!opts.groupMembers) return keep;
  std::map<int64_t, std::vector<std::string>> requested;  // group -> its requested paths, in order
  for (const auto& p : paths)
    if (auto it = seen.find(p); it != seen.end() && it->second.Group > 0) requested[it->second.Group].push_back(p);
  if (requested.empty()) return keep;
  std::vector<int64_t> ids;
  for (const auto& [g, list] : requested) ids.push_back(g);
  const auto members = opts.groupMembers(ids);
  for (const auto& [g, list] : requested) {
    const std::set<std::string> asked(list.begin(), list.end());
    auto it = members.find(g);
    if (it == members.end()) continue;
    bool othersListed = false, otherIntact = false;
    for (const auto& m : it->second) {
      if (asked.contains(m.Path)) continue;
      othersListed = true;
      if (stillAsScanned(m)) {
        otherIntact = true;
        break;
      }
    }
    if (othersListed && !otherIntact) keep.insert(list.front());
  }
  return keep;
}

std::string lastElement(std::string_view path) {
  size_t cut = path.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

bool containsAny(const std::string& lower, std::initializer_list<std::string_view> fragments) {
  return std::any_of(fragments.begin(), fragments.end(),
                     [&](std::string_view f) { return lower.find(f) != std::string::npos; });
}

}  // namespace

void to_json(Json& j, const CleanRequest& r) {
  j = Json{{"taskType", r.TaskType}, {"fileIds", base::listOrNull(r.FileIDs)}, {"useRecycleBin", r.UseRecycleBin}};
}

void from_json(const Json& j, CleanRequest& r) {
  r = CleanRequest{};
  base::readKey(j, "taskType", r.TaskType);
  base::readKey(j, "fileIds", r.FileIDs);
  base::readKey(j, "useRecycleBin", r.UseRecycleBin);
}

void to_json(Json& j, const CleanResult& r) {
  j = Json{{"taskId", r.TaskID},           {"filesCount", r.FilesCount}, {"freedBytes", r.FreedBytes},
           {"durationSec", r.DurationSec}, {"status", r.Status},         {"skippedCount", r.SkippedCount}};
  base::putUnlessEmpty(j, "errorMsg", r.ErrorMsg);
  base::putUnlessEmpty(j, "skippedItems", r.SkippedItems);
  base::putUnlessEmpty(j, "skippedPaths", r.SkippedPaths);
  base::putUnlessEmpty(j, "cleanedPaths", r.CleanedPaths);
}

void from_json(const Json& j, CleanResult& r) {
  r = CleanResult{};
  base::readKey(j, "taskId", r.TaskID);
  base::readKey(j, "filesCount", r.FilesCount);
  base::readKey(j, "freedBytes", r.FreedBytes);
  base::readKey(j, "durationSec", r.DurationSec);
  base::readKey(j, "status", r.Status);
  base::readKey(j, "errorMsg", r.ErrorMsg);
  base::readKey(j, "skippedCount", r.SkippedCount);
  base::readKey(j, "skippedItems", r.SkippedItems);
  base::readKey(j, "skippedPaths", r.SkippedPaths);
  base::readKey(j, "cleanedPaths", r.CleanedPaths);
}

std::string sameFileKey(std::string_view path) {
#ifdef _WIN32
  return base::path::normalizePathLower(base::path::cleanWindows(path));
#else
  std::string out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view e = path.substr(i, j - i);
    if (!e.empty() && e != ".") {
      if (!out.empty() || (!path.empty() && path[0] == '/')) out.push_back('/');
      out.append(e);
    }
    i = j + 1;
  }
  if (out.empty()) out = path.starts_with("/") ? "/" : ".";
  return out;
#endif
}

namespace {

bool isLocalHost(std::string_view host, const std::vector<std::string>& machineNames) {
  std::string h = base::lowerUtf8(host);
  while (!h.empty() && h.back() == '.') h.pop_back();  // "localhost." is the same host
  if (h.empty() || h == "localhost" || h == "." || h == "?") return true;
  if (h.starts_with("127.")) return true;  // the whole loopback network
  if (h == "::1" || h == "[::1]" || h == "0:0:0:0:0:0:0:1" || h == "0--1.ipv6-literal.net") return true;
  if (h == "0.0.0.0") return true;
  for (const auto& n : machineNames)
    if (h == n) return true;
  return false;
}

}  // namespace

bool reachesAroundProtection(std::string_view path, const std::vector<std::string>& machineNames) {
  std::string p(path);
  for (char& c : p)
    if (c == '/') c = '\\';
  const std::string lower = base::asciiLower(p);
  if (lower.starts_with("\\\\?\\unc\\") || lower.starts_with("\\\\.\\unc\\")) {
    p = "\\\\" + p.substr(8);
  } else if (lower.starts_with("\\\\?\\") || lower.starts_with("\\\\.\\")) {
    return false;  // a device path names its volume itself; the opened file's place is checked
  }
  if (p.starts_with("\\\\")) {
    const size_t end = p.find('\\', 2);
    return isLocalHost(std::string_view(p).substr(2, end == std::string::npos ? std::string::npos : end - 2),
                       machineNames);
  }
  const bool drive = p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'));
  return !(drive && p.size() >= 3 && p[2] == '\\');
}

bool isNetworkPath(std::string_view path) {
#ifdef _WIN32
  std::string p(path.substr(0, 8));
  for (char& c : p)
    if (c == '/') c = '\\';
  p = base::asciiLower(p);
  if (p.starts_with("\\\\?\\unc\\") || p.starts_with("\\\\.\\unc\\")) return true;
  if (p.starts_with("\\\\?\\") || p.starts_with("\\\\.\\")) return false;  // a device path names its volume
  return p.starts_with("\\\\");
#else
  (void)path;
  return false;
#endif
}

bool isSkipped(std::string_view err) {
  const std::string lower = base::lowerUtf8(err);
  return containsAny(
      lower, {"文件不存在", "受保护文件", "permission", "access is denied", "权限", "being used by another process",
              "文件正在使用", "cannot access", "sharing violation", "cannot find the file", "拒绝访问", "无法访问",
              "找不到指定的文件", "另一个程序", "正在使用", "重启"});
}

bool hasPermissionFailure(const std::vector<std::string>& errors, const std::vector<std::string>& skipNotes) {
  for (const auto* list : {&errors, &skipNotes})
    for (const auto& e : *list)
      if (containsAny(base::lowerUtf8(e), {"access is denied", "permission", "拒绝访问", "权限"})) return true;
  return false;
}

std::string newUUID() {
  uint8_t b[16] = {};
  if (!platform::crypto::randomBytes(b, sizeof b)) {
    // The system's random source failing is not worth losing a cleanup over: ids only need to
    // be unique, and time plus a counter keeps them so within this history.
    static std::atomic<uint64_t> counter{0};
    const uint64_t t = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    const uint64_t c = counter.fetch_add(1);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(t >> (8 * i));
    for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<uint8_t>(c >> (8 * i));
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string h = platform::crypto::hexEncode(b, sizeof b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

Service::Service(std::shared_ptr<storage::Database> db) : Service(std::move(db), Options{}) {}
Service::Service(std::shared_ptr<storage::Database> db, Options opts) : db_(std::move(db)), opts_(std::move(opts)) {}

base::Status Service::OpenRecycleBin() {
  auto pid = shell::openRecycleBin();
  if (!pid) return std::unexpected(pid.error());
  return {};
}

CleanResult Service::ExecuteClean(const CleanRequest& req) {
  CleanResult res;
  res.TaskID = newUUID();
  const auto started = std::chrono::steady_clock::now();
  log().f("ExecuteClean start — taskID=%s fileCount=%lld recycleBin=%s", res.TaskID.c_str(),
          static_cast<long long>(req.FileIDs.size()), req.UseRecycleBin ? "true" : "false");

  if (db_) {
    storage::CleanupTask t;
    t.ID = res.TaskID;
    t.TaskType = req.TaskType;
    t.StartedAt = base::nowRFC3339();
    t.Status = std::string(storage::kStatusRunning);
    if (auto s = db_->InsertTask(t); !s)
      log().f("task %s not recorded: %s", res.TaskID.c_str(), s.error().text().c_str());
    else if (!opts_.source.empty())
      if (auto s = db_->SetTaskSource(res.TaskID, opts_.source); !s)
        log().f("task %s source not recorded: %s", res.TaskID.c_str(), s.error().text().c_str());
  }

  // A file listed twice, in any spelling, is one file: two workers racing on it would report a
  // removed file as failed or scheduled for the restart, or count it twice.
  std::vector<std::string> paths;
  {
    std::unordered_set<std::string> seen;
    for (const auto& p : req.FileIDs)
      if (seen.insert(sameFileKey(p)).second) paths.push_back(p);
  }
  const std::map<std::string, scanner::ScannedFile> seen =
      opts_.scanned ? opts_.scanned(paths) : std::map<std::string, scanner::ScannedFile>{};
  const std::set<std::string> keep = lastCopies(paths, seen, opts_);
  const shell::ProtectedFolders protectedFolders =
      opts_.protectedFolders ? opts_.protectedFolders() : shell::ProtectedFolders{};
  ProtectedIds protectedIds(protectedFolders);
  EmptiedFolders emptied = emptiedFoldersOf(seen, opts_, protectedFolders, protectedIds);
  // The job queue is filled and closed before the workers start: a shared index over the list.
  std::atomic<size_t> next{0};
  Channel<cleanFileResult> results;
  Unrecorded unrecorded(db_ ? HistoryWriter::kMaxUnrecorded : -1);
  // The result queue ends with the last worker; the starting thread holds one share until every
  // worker has been started.
  std::atomic<int> open{1};
  auto leave = [&] {
    if (open.fetch_sub(1) == 1) results.close();
  };
  const bool recycle = req.UseRecycleBin;
  const Primitives& prims = opts_.prims;
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < paths.size();) {
      const std::string& path = paths[i];
      unrecorded.acquire();
      cleanFileResult r;
      try {
        const auto it = seen.find(path);
        // Checked before each file, after any wait for the history: a cancel starts nothing new.
        if (opts_.stop.stop_requested())
          r = cleanFileResult{path, 0, {}, std::string(kCancelledSkip), true, std::nullopt, true};
        else if (keep.contains(path))
          r = cleanFileResult{path, 0, {}, std::string(kLastCopySkip), true};
        else
          r = cleanOne(path, recycle, prims, it == seen.end() ? nullptr : &it->second, protectedIds, emptied);
      } catch (const std::exception& e) {
        r = cleanFileResult{path, 0, {}, std::string("internal error: ") + e.what()};
      }
      if (!r.err.empty() && !r.late) unrecorded.release(1);
      results.push(std::move(r));
    }
  };
  const int want = opts_.workers > 0 ? opts_.workers : std::max(platform::system::logicalProcessorCount(), 4);
  std::vector<std::thread> workers;
  for (int i = 0; i < want; ++i) {
    open.fetch_add(1);
    try {
      workers.emplace_back([&] {
        work();
        leave();
      });
    } catch (const std::system_error& e) {
      open.fetch_sub(1);
      log().f("worker %d not started: %s", i, e.what());
      break;
    }
  }
  if (workers.empty()) {
    // No thread to be had: the calling thread does it all before it collects, so it cannot
    // wait for its own records to be written.
    unrecorded.unlimit();
    work();
  }
  leave();

  std::vector<std::string> skipNotes, errors;
  int64_t notStarted = 0;
  std::string historyError;
  {
    HistoryWriter history(db_.get(), unrecorded);
    auto collect = [&](cleanFileResult& o) {
      if (o.err.empty()) {
        res.CleanedPaths.push_back(o.path);
        storage::CleanedFileRecord rec;
        rec.ID = newUUID();
        rec.TaskID = res.TaskID;
        rec.FileName = lastElement(o.path);
        rec.Path = o.path;
        rec.Size = o.size;
        rec.Category = o.category;
        history.add(std::move(rec));
        ++res.FilesCount;
        res.FreedBytes += o.size;
      } else if (o.skip || isSkipped(o.err)) {
        if (o.notStarted) ++notStarted;
        skipNotes.push_back(base::strf("%s: %s", lastElement(o.path).c_str(), o.err.c_str()));
        res.SkippedPaths.push_back(o.path);
      } else {
        errors.push_back(base::strf("%s: %s", lastElement(o.path).c_str(), o.err.c_str()));
      }
    };
    // Recycle calls past their bound go on; each is collected with what it really did once it
    // returns, or as timed out after lateRecycleWait. Their files keep their unrecorded share
    // until then, so the history never falls further behind than for any other file.
    using Clock = std::chrono::steady_clock;
    struct Late {
      cleanFileResult result;
      Clock::time_point giveUp;
    };
    std::vector<Late> late;
    constexpr auto kLatePoll = std::chrono::milliseconds(20);
    using Pop = Channel<cleanFileResult>::Pop;
    for (bool more = true; more || !late.empty();) {
      cleanFileResult o;
      const Pop got = !more          ? Pop::kTimeout
                      : late.empty() ? results.pop(o)
                                     : results.popUntil(o, Clock::now() + kLatePoll);
      switch (got) {
        case Pop::kItem:
          if (o.late)
            late.push_back(Late{std::move(o), Clock::now() + prims.lateRecycleWait});
          else
            collect(o);
          break;
        case Pop::kClosed: more = false; break;
        case Pop::kTimeout:
          if (!more) std::this_thread::sleep_for(kLatePoll);
          break;
      }
      for (auto it = late.begin(); it != late.end();) {
        auto& l = it->result;
        const bool returned = l.late->outcome.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        if (!returned && Clock::now() < it->giveUp) {
          ++it;
          continue;
        }
        auto s = settleLate(*l.late, Clock::now());
        l.late.reset();
        if (s) {
          l.err.clear();
        } else {
          l.err = s.error().text();
          l.skip = keptByTheBin(s.error());
          if (!returned)
            log().f("recycle call past its bound still running, reported as timed out: %s", l.path.c_str());
          unrecorded.release(1);
        }
        collect(l);
        it = late.erase(it);
      }
    }
    for (auto& w : workers) w.join();
    for (const auto& folder : emptied.removeEmptied()) log().f("emptied folder removed: %s", folder.c_str());
    log().f("workers done — cleaned=%lld skipped=%lld errors=%lld", static_cast<long long>(res.FilesCount),
            static_cast<long long>(skipNotes.size()), static_cast<long long>(errors.size()));
    historyError = history.finish();
  }
  if (!historyError.empty()) errors.push_back("记录保存失败: " + historyError);
  res.DurationSec =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();

  if (!errors.empty()) {
    std::string quoted;
    for (size_t i = 0; i < std::min(errors.size(), kNotesShown); ++i) {
      if (i) quoted += ' ';
      quoted += errors[i];
    }
    res.ErrorMsg = base::strf("%lld 个错误: [%s]", static_cast<long long>(errors.size()), quoted.c_str());
  }
  auto elevated = opts_.elevated ? opts_.elevated() : base::Result<bool>(false);
  if (!elevated.value_or(false) && hasPermissionFailure(errors, skipNotes))
    res.ErrorMsg = res.ErrorMsg.empty() ? std::string(kAdminHint) : res.ErrorMsg + "；" + std::string(kAdminHint);
  if (notStarted > 0) {
    log().f("cancelled — %lld files not started", static_cast<long long>(notStarted));
    const std::string note = base::strf("已取消，%lld 个文件未处理", static_cast<long long>(notStarted));
    res.ErrorMsg = res.ErrorMsg.empty() ? note : res.ErrorMsg + "；" + note;
  }

  if (db_) {
    storage::CleanupTask t;
    t.CompletedAt = base::nowRFC3339();
    t.FilesCleaned = res.FilesCount;
    t.SpaceFreedBytes = res.FreedBytes;
    t.DurationSeconds = res.DurationSec;
    t.Status = std::string(notStarted > 0 ? storage::kStatusInterrupted : storage::kStatusCompleted);
    t.ErrorMessage = res.ErrorMsg;
    if (auto s = db_->UpdateTask(res.TaskID, t); !s)
      log().f("task %s not updated: %s", res.TaskID.c_str(), s.error().text().c_str());
  }
  log().f("ExecuteClean done — taskID=%s cleaned=%lld freed=%lld duration=%llds", res.TaskID.c_str(),
          static_cast<long long>(res.FilesCount), static_cast<long long>(res.FreedBytes),
          static_cast<long long>(res.DurationSec));

  res.Status = notStarted > 0 ? "cancelled" : "completed";
  res.SkippedCount = static_cast<int64_t>(res.SkippedPaths.size());
  skipNotes.resize(std::min(skipNotes.size(), kNotesShown));
  res.SkippedItems = std::move(skipNotes);
  return res;
}

}  // namespace kelvaro::cleaner
