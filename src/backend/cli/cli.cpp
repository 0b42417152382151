/*
 * Runs one command line from its arguments to an exit code: it scans, cleans, finds duplicates,
 * analyzes a folder, lists past cleanups or works on the registry. run() parses the arguments and
 * starts a thread that turns a stop signal into a request on one shared stop source; Runner then
 * picks the method for the command. That method has compose() build just the services it needs,
 * calls them by name with JSON arguments through a bridge, and prints the answer as text or JSON.
 * Long scans are polled, and the stop source is looked at between polls. Jobs that delete take the
 * single-writer guard before they build any service.
 */
#include "backend/cli/cli.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "backend/analyzer/table_source.h"
#include "backend/app.h"
#include "backend/base/log.h"
#include "backend/base/path.h"
#include "backend/cli/format.h"
#include "backend/cli/options.h"
#include "backend/cli/selection.h"
#include "backend/platform/browser.h"
#include "backend/platform/console.h"
#include "backend/platform/crypto.h"
#include "backend/platform/fs.h"
#include "backend/platform/window.h"
#include "backend/scanner/duplicates.h"
#include "backend/scanner/page_arena.h"
#include "backend/single_instance.h"

namespace kelvaro::cli {
namespace {

namespace console = platform::console;
namespace fs = platform::fs;
using Json = nlohmann::json;
using Stream = console::Stream;
using Clock = std::chrono::steady_clock;

// Time between two progress polls in runScan() and analyze(); a stop request ends the wait early.
constexpr auto kPoll = std::chrono::milliseconds(200);
// Rows allFiles() asks for in one bridge call, so a large result is fetched in slices rather than
// as one JSON value.
constexpr int64_t kPageRows = 1000;
const char* const kCancelled = "已取消";

// ---- Output ------------------------------------------------------------------------------------

// Results on standard output; messages and the progress line on standard error. The progress
// line is drawn only on a terminal, redrawn in place, and wiped before any other text.
class Out {
 public:
  // The progress line shares the terminal with standard output, so it is wiped under the same lock
  // first; otherwise the result would start in the middle of it.
  void line(const std::string& s) {
    std::lock_guard lock(mu_);
    wipeLocked();
    console::write(Stream::Out, s + "\n");
  }
  void err(const std::string& s) {
    std::lock_guard lock(mu_);
    wipeLocked();
    console::write(Stream::Err, s + "\n");
  }
  // Redraws without a newline: the carriage return goes back to the start of the row, and padding
  // to the previous width blanks the tail of a longer line drawn before. With no terminal on
  // standard error nothing is drawn and width_ stays 0.
  void progress(const std::string& s) {
    if (!tty_) return;
    std::lock_guard lock(mu_);
    std::string text = "\r" + padRight(s, width_);
    // Counted in bytes, not columns. A Chinese character takes three bytes in UTF-8 but two
    // columns, so the blanks wipeLocked() writes are at least as wide as the text.
    width_ = static_cast<int>(s.size());
    console::write(Stream::Err, text);
  }
  void endProgress() {
    std::lock_guard lock(mu_);
    wipeLocked();
  }

 private:
  // The caller must hold mu_, which is not recursive. Setting width_ to 0 makes a second wipe do
  // nothing until progress() draws again.
  void wipeLocked() {
    if (!tty_ || width_ == 0) return;
    console::write(Stream::Err, "\r" + std::string(static_cast<size_t>(width_), ' ') + "\r");
    width_ = 0;
  }
  std::mutex mu_;  // guards width_ and the order of writes
  // Fixed at construction, which is why it can be read before the lock is taken.
  const bool tty_ = console::isTerminal(Stream::Err);
  int width_ = 0;  // of the progress line on screen; 0: none
};

// Indents by two and leaves non-ASCII text as it is. The replace handler matters for file names
// that are not valid UTF-8: dump() would otherwise throw on them, and here the bad bytes become
// U+FFFD.
std::string jsonText(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }

// ---- Cancellation ------------------------------------------------------------------------------

// Ctrl+C (SIGINT, SIGTERM; on Windows the console's events) asks the job to stop.
std::stop_source& stopSource() {
  // Built on first use and shared by the watcher thread, which requests the stop, and the job,
  // which reads it. A stop source cannot be reset, so a request holds for the rest of the process.
  static std::stop_source s;
  return s;
}

// Sleeps for d or until a stop is asked for.
void pause(std::chrono::milliseconds d) {
  // The mutex and condition variable are local and nobody notifies them; with a predicate that is
  // always false, only the timeout or the stop token can end the wait.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stopSource().get_token(), d, [] { return false; });
}

// ---- The services ------------------------------------------------------------------------------

// The services a command needs, bound to a bridge under the page's names. Caches go to a work
// folder of this run, so a command beside the window never touches the window's.
struct Services {
  // Empty when no scanner or analyzer was asked for; the destructor then has no folder to remove.
  std::string work;
  std::shared_ptr<storage::Database> db;
  Application app;
  shell::Bridge bridge;

  // The order matters: the scanner and analyzer keep their caches in the work folder, so they are
  // destroyed before the folder is removed. Failures to close or remove are ignored, since the
  // command's answer has already been settled.
  ~Services() {
    app.ScanService.reset();
    app.AnalyzerService.reset();
    if (db) (void)db->Close();
    if (!work.empty()) (void)fs::removeTree(work);
  }

  // args is a JSON array holding the method's arguments by position; leaving it out calls the
  // method with none.
  base::Result<Json> call(const char* service, const char* method, Json args = Json::array()) const {
    return bridge.call(service, method, args);
  }
};

base::Result<std::string> makeWorkFolder() {
  auto temp = fs::tempDir();
  if (!temp) return base::fail(base::wrap("temporary folder", temp.error()));
  uint8_t r[8] = {};
  (void)platform::crypto::randomBytes(r, sizeof r);
  // Process id plus eight random bytes as 16 hex digits, so process 4242 gets "kelvaro-cli-4242-"
  // and 16 digits. The random part keeps a reused process id from meeting a folder left behind by
  // an earlier run.
  const std::string dir = base::path::join(
      *temp, base::strf("kelvaro-cli-%lld-%s", static_cast<long long>(platform::window::currentProcessId()),
                        platform::crypto::hexEncode(r, sizeof r).c_str()));
  if (auto s = fs::createDirs(dir); !s) return base::fail(base::wrap("work folder", s.error()));
  return dir;
}

// Which parts compose() builds. A part left false stays a null pointer in Services, so a command
// must name whatever it will call.
struct Need {
  bool db = false, scanner = false, cleaner = false, analyzer = false, registry = false;
};

// `saved`: the selection a cleanup acts on instead of a scan's result, or null.
base::Result<std::unique_ptr<Services>> compose(const Need& need, const std::string& source,
                                                const Selection* saved = nullptr) {
  // Owned from the start, so an early return on a later failure runs the destructor and removes a
  // work folder already made.
  auto s = std::make_unique<Services>();
  if (need.scanner || need.analyzer) {
    auto work = makeWorkFolder();
    if (!work) return base::fail(work.error());
    s->work = *work;
  }
  if (need.db) {
    auto db = storage::Database::Initialize();
    if (!db) return base::fail(base::wrap("数据库初始化失败", db.error()));
    s->db = *db;
    s->app.StorageService = std::make_unique<storage::Service>(s->db);
  }
  if (need.scanner) {
    scanner::Service::Config c;
    c.cacheFolder = s->work;
    s->app.ScanService = std::make_unique<scanner::Service>(std::move(c));
  }
  if (need.cleaner) {
    cleaner::Service::Options o;
    if (saved) {
      // Captures the pointer, not the selection, so the selection must outlive the cleaner's work;
      // clean() holds it in a local until runClean() has returned. A path without a saved record
      // is simply left out of the answer.
      o.scanned = [saved](const std::vector<std::string>& paths) {
        std::map<std::string, scanner::ScannedFile> out;
        for (const auto& p : paths)
          if (auto it = saved->seen.find(p); it != saved->seen.end())
            out[p] = scanner::ScannedFile{base::path::baseName(p), p, it->second.size, {}, it->second.modTime};
        return out;
      };
    } else if (auto* scan = s->app.ScanService.get()) {
      // The raw pointer is good for as long as this Services object keeps its scanner, and the
      // cleaner lives in the same object.
      o.scanned = [scan](const std::vector<std::string>& paths) { return scan->scannedAs(paths); };
    }
    // The cleaner watches the command's own stop source, so Ctrl+C reaches it while the thread
    // that called it is blocked in ExecuteClean.
    o.stop = stopSource().get_token();
    o.source = source;
    s->app.CleanService = std::make_unique<cleaner::Service>(s->db, std::move(o));
  }
  if (need.analyzer) {
    analyzer::Service::Config c;
    c.cacheFolder = s->work;
    c.sources = {std::make_shared<analyzer::TableSource>()};
    s->app.AnalyzerService = std::make_unique<analyzer::Service>(std::move(c));
  }
  if (need.registry) s->app.RegistryService = std::make_unique<registry::Service>();
  // Comes last, once the services chosen by need are in place.
  s->app.bindServices(s->bridge);
  return s;
}

// Held for the process's life by a job that changes things; nullopt when the window or another
// such job runs.
std::optional<platform::window::NamedMutex> takeWriterGuard() {
  auto m = platform::window::NamedMutex::create(kInstanceMutexName);
  // Access denied counts as taken, because a mutex that refuses to be opened does exist. Only a
  // plain failure to create one falls through to the lock file check below.
  switch (m.status()) {
    case platform::window::MutexStatus::Created: return m;
    case platform::window::MutexStatus::AlreadyExists:
    case platform::window::MutexStatus::AccessDenied: return std::nullopt;
    case platform::window::MutexStatus::Failed: break;
  }
  // No mutex to be had: the lock file names the running instance, if any.
  if (const int64_t pid = readLockPID();
      pid > 0 && pid != platform::window::currentProcessId() && isProcessRunning(pid))
    return std::nullopt;
  // An engaged optional around an empty mutex: the caller goes ahead, though it holds no named
  // mutex. Callers must test the optional, not the mutex inside it.
  return platform::window::NamedMutex{};
}

constexpr const char* kBusy =
    "Kelvaro 正在运行（窗口已打开，或另一个清理正在进行）：同一时间只能有一个程序修改文件。请关闭它后重试。";

// ---- Commands ----------------------------------------------------------------------------------

class Runner {
 public:
  // Paths are made absolute before anything else sees them, so messages, scan options and saved
  // paths all use the same form.
  explicit Runner(Options o) : o_(absolute(std::move(o))) {}

  // Checks the targets, then hands over to one method whose return value becomes the process's
  // exit code. Help and Version are answered before a Runner exists, so the default branch is not
  // their normal path.
  int run() {
    // A mistyped folder would otherwise scan nothing and look like a clean machine.
    for (const auto& t : o_.targets) {
      auto info = fs::stat(t);
      if (!info || !info->isDir()) return fail("找不到文件夹或驱动器: " + t);
    }
    switch (o_.command) {
      case Command::Scan: return scan();
      case Command::Clean: return clean();
      case Command::Duplicates: return duplicates();
      case Command::Analyze: return analyze();
      case Command::History: return history();
      case Command::RegistryScan: return registryScan();
      case Command::RegistryClean: return registryClean();
      default: return kExitUsage;
    }
  }

 private:
  // Returns the exit code as well as printing, so a command can end with "return fail(...)".
  int fail(const std::string& text) {
    out_.err("错误: " + text);
    return kExitFailed;
  }
  int failed(const base::Error& e) { return fail(e.text()); }

  // On failure the message is printed, code receives the exit code and s_ is left as it was; on
  // success code is untouched and s_ is ready for calls.
  bool composeOr(int& code, const Need& need, const std::string& source = {}, const Selection* saved = nullptr) {
    auto s = compose(need, source, saved);
    if (!s) {
      code = failed(s.error());
      return false;
    }
    s_ = std::move(*s);
    return true;
  }

  // With full set, the category choice is dropped and null is sent instead; an empty target list
  // is likewise sent as null rather than as an empty array.
  Json scanOptions(bool full) const {
    Json j;
    j["drives"] = o_.targets.empty() ? Json(nullptr) : Json(o_.targets);
    j["categories"] = full ? Json(nullptr) : Json(o_.categories);
    // Rounds up to whole kilobytes: 0 stays 0, 1 byte gives 1024 / 1024 = 1, and 1500 bytes give
    // 2523 / 1024 = 2. Rounding down would turn a small minimum into none at all.
    j["minSizeKB"] = (o_.minSizeBytes + 1023) / 1024;
    return j;
  }

  // Runs a scan through the bridge and answers GetScanResult's record.
  base::Result<Json> runScan(const Json& options) {
    auto started = s_->call("scanner", "Scan", Json::array({options}));
    if (!started) return started;
    // Keeps the cancel to a single call; the loop goes on polling afterwards, because the scan is
    // over only when the service itself reports a final phase.
    bool cancelSent = false;
    for (;;) {
      auto p = s_->call("scanner", "GetProgress");
      if (!p) return p;
      const std::string phase = p->value("phase", "");
      if (phase == "done" || phase == "error" || phase == "cancelled") break;
      if (stopSource().stop_requested() && !cancelSent) {
        (void)s_->call("scanner", "CancelScan");
        cancelSent = true;
      }
      out_.progress(base::strf("扫描中 %d%%  %s 个文件  %s", p->value("percent", 0),
                               formatCount(p->value("filesScanned", int64_t{0})).c_str(),
                               formatBytes(p->value("totalSize", int64_t{0})).c_str()));
      pause(kPoll);
    }
    out_.endProgress();
    // The phase seen in the loop is out of scope here, so it is asked for again. Only "cancelled"
    // becomes a failure at this point; after "done" or "error" the caller gets whatever
    // GetScanResult answers.
    auto p = s_->call("scanner", "GetProgress");
    if (p && p->value("phase", "") == "cancelled") return base::fail(kCancelled);
    return s_->call("scanner", "GetScanResult");
  }

  // Every file the last scan stored, largest first.
  base::Result<std::vector<scanner::ScannedFile>> allFiles() {
    std::vector<scanner::ScannedFile> files;
    // For 2500 files the offsets are 0, 1000 and 2000, and the loop ends after the third page
    // because 2000 + 1000 reaches the total. With exactly 1000 files it ends after the first,
    // without asking for an empty page.
    for (int64_t offset = 0;; offset += kPageRows) {
      auto page = s_->call("scanner", "GetResultPage", Json::array({offset, kPageRows, ""}));
      if (!page) return base::fail(page.error());
      const Json& rows = (*page)["files"];
      // An empty or null page also ends the loop, so a total larger than the rows really available
      // cannot keep it running.
      if (!rows.is_array() || rows.empty()) break;
      for (const auto& r : rows) files.push_back(r.get<scanner::ScannedFile>());
      if (offset + kPageRows >= page->value("total", int64_t{0})) break;
    }
    return files;
  }

  int scan() {
    int code = 0;
    if (!composeOr(code, {.db = false, .scanner = true})) return code;
    auto r = runScan(scanOptions(o_.full));
    if (!r) return failed(r.error());
    if (o_.json) {
      out_.line(jsonText(*r));
      return kExitDone;
    }
    out_.line(padRight("分类", 16) + padLeft("文件数", 12) + padLeft("大小", 12));
    // The record may hold null here instead of a list; the empty array then makes the loop run
    // zero times. The conditional yields a value, which the loop keeps alive.
    for (const auto& c : (*r)["categories"].is_array() ? (*r)["categories"] : Json::array()) {
      // Asks for zero rows because only the category's "total" is wanted. If the call fails the
      // row shows 0 files and the table goes on.
      auto page = s_->call("scanner", "GetResultPage", Json::array({0, 0, c.value("id", "")}));
      const int64_t n = page ? page->value("total", int64_t{0}) : 0;
      out_.line(padRight(c.value("name", ""), 16) + padLeft(formatCount(n), 12) +
                padLeft(formatBytes(c.value("size", int64_t{0})), 12));
    }
    out_.line(base::strf("共 %s 个文件，%s，用时 %.1f 秒", formatCount(r->value("totalFiles", int64_t{0})).c_str(),
                         formatBytes(r->value("totalSize", int64_t{0})).c_str(), r->value("scanTimeSeconds", 0.0)));
    return kExitDone;
  }

  // Standard error is checked because the question is written there, and standard input because
  // the answer is read there. Standard output may be redirected to a file without losing the
  // prompt.
  bool canConfirm() const { return console::isTerminal(Stream::In) && console::isTerminal(Stream::Err); }

  // Anything but a clear yes is a no, including an empty line and end of input. Case and outer
  // blanks are ignored, so " Yes " is accepted.
  bool confirm(const std::string& question) {
    out_.err(question + " [y/N]");
    auto answer = console::readLine();
    if (!answer) return false;
    const std::string a = base::asciiLower(std::string(base::trim(*answer)));
    return a == "y" || a == "yes" || a == "是";
  }

  // A saved selection named by --from, read as outside input: a regular file of bounded size.
  base::Result<Selection> readSelection() const {
    // Kind and size are checked before reading, so a folder, a device or an oversized file is
    // turned away without loading it.
    auto info = fs::stat(o_.from);
    if (!info) return base::fail(info.error());
    if (!info->isRegular()) return base::fail("不是普通文件");
    if (info->size > kMaxSelectionBytes) return base::fail(base::strf("文件过大（最多 %zu 字节）", kMaxSelectionBytes));
    auto text = fs::readFile(o_.from);
    if (!text) return base::fail(text.error());
    return parseSelection(*text);  // bounds the text again: it may have grown since
  }

  // Goes from cheap checks to the irreversible step: console, saved selection, writer guard,
  // services, list of files, dry run or confirmation, and only then the deletion. A dry run takes
  // neither the guard nor the database and never builds a cleaner.
  int clean() {
    // Refused before the scan, so an unattended run does not work for minutes only to find that
    // nobody can answer the question.
    if (!o_.dryRun && !o_.yes && !canConfirm()) {
      out_.err("用法错误: 没有可确认的控制台，请加 --yes（或先用 --dry-run 查看）");
      return kExitUsage;
    }
    std::optional<Selection> saved;
    if (!o_.from.empty()) {
      auto sel = readSelection();
      if (!sel) return fail("无法读取保存的选择 " + o_.from + ": " + sel.error().text());
      saved = std::move(*sel);
    }
    // Declared at function scope so that the guard is held through the scan, the prompt and the
    // cleanup, and is let go on return.
    std::optional<platform::window::NamedMutex> guard;
    if (!o_.dryRun) {
      guard = takeWriterGuard();
      if (!guard) return fail(kBusy);
    }
    const std::string source(o_.scheduled ? storage::kSourceScheduled : storage::kSourceCommandLine);
    int code = 0;
    // A saved selection replaces the scan, so no scanner and no work folder are made for it.
    if (!composeOr(code, {.db = !o_.dryRun, .scanner = !saved, .cleaner = !o_.dryRun}, source,
                   saved ? &*saved : nullptr))
      return code;
    if (s_->db) {
      // This process holds the guard: a cleanup still running was cut short with its process.
      if (auto n = s_->db->InterruptRunningTasks(); !n)
        base::logf("history: cannot mark cut-short cleanups interrupted: %s", n.error().text().c_str());
    }
    // What goes: the scan's records, or the saved ones (a path saved without its record shows
    // no size).
    std::vector<scanner::ScannedFile> files;
    if (saved) {
      for (const auto& p : saved->paths) {
        scanner::ScannedFile f;
        f.Name = base::path::baseName(p);
        f.Path = p;
        if (auto it = saved->seen.find(p); it != saved->seen.end()) {
          f.Size = it->second.size;
          f.ModTime = it->second.modTime;
        }
        files.push_back(std::move(f));
      }
    } else {
      auto r = runScan(scanOptions(false));
      if (!r) return failed(r.error());
      auto all = allFiles();
      if (!all) return failed(all.error());
      files = std::move(*all);
    }
    int64_t bytes = 0;
    Json req;
    // Stored with the task; history() turns these two strings back into words for its table.
    req["taskType"] = o_.recycle ? "junk_recycle" : "junk_delete";
    std::vector<std::string> paths;
    Json records = Json::array();
    for (const auto& f : files) {
      paths.push_back(f.Path);
      bytes += f.Size;
      // Scanned files are all recorded, but a saved path without a record is not: writing one
      // would give it a made-up size of 0 when the selection is saved again.
      if (!saved || saved->seen.contains(f.Path)) records.push_back(f);
    }
    // An empty list is sent as null, not as an empty array.
    req["fileIds"] = paths.empty() ? Json(nullptr) : Json(paths);
    req["useRecycleBin"] = o_.recycle;
    const std::string how = o_.recycle ? "移入回收站" : "永久删除";
    if (o_.dryRun) {
      if (o_.json) {
        // The request with what the scan saw of each file: a selection that --from reads back.
        Json sel = req;
        sel["files"] = records.empty() ? Json(nullptr) : records;
        out_.line(jsonText(sel));
      } else {
        for (const auto& f : files) out_.line(padLeft(formatBytes(f.Size), 10) + "  " + f.Path);
        out_.line(base::strf("将%s %s 个文件，共 %s（--dry-run：未删除任何文件）", how.c_str(),
                             formatCount(static_cast<int64_t>(files.size())).c_str(), formatBytes(bytes).c_str()));
      }
      return kExitDone;
    }
    // Tested after the dry run branch, so a dry run that finds nothing still prints a selection or
    // a total of 0 files.
    if (files.empty()) {
      if (o_.json)
        out_.line("null");
      else
        out_.line("没有找到可清理的文件");
      return kExitDone;
    }
    // Asked only now because the question states the number of files and their size. Declining
    // returns the failure code, so a script can tell it from a finished cleanup.
    if (!o_.yes &&
        !confirm(base::strf("确定要%s %s 个文件（%s）吗？", how.c_str(),
                            formatCount(static_cast<int64_t>(files.size())).c_str(), formatBytes(bytes).c_str()))) {
      out_.err("未清理任何文件");
      return kExitFailed;
    }
    return runClean(req, static_cast<int64_t>(files.size()));
  }

  // Ctrl+C stops the cleaner between files (its stop token is the command's): the files under
  // way finish and reach the history, the rest stay, and the task is marked interrupted.
  int runClean(const Json& req, int64_t count) {
    if (stopSource().stop_requested()) return fail(kCancelled);  // nothing started: no task
    out_.progress(base::strf("正在清理 %s 个文件…", formatCount(count).c_str()));
    // Blocks until the cleaner is finished. There is no polling here, so the progress line stays
    // the same throughout and a stop arrives through the cleaner's own token.
    auto result = s_->call("cleaner", "ExecuteClean", Json::array({req}));
    out_.endProgress();
    if (!result) return failed(result.error());
    const Json& r = *result;
    const int64_t skipped = r.value("skippedCount", int64_t{0});
    const std::string errorMsg = r.value("errorMsg", "");
    const bool cancelled = r.value("status", "") == "cancelled";
    if (o_.json) {
      out_.line(jsonText(r));
    } else {
      out_.line(base::strf("已清理 %s 个文件，释放 %s，用时 %lld 秒",
                           formatCount(r.value("filesCount", int64_t{0})).c_str(),
                           formatBytes(r.value("freedBytes", int64_t{0})).c_str(),
                           static_cast<long long>(r.value("durationSec", int64_t{0}))));
      // After a cancel the list of skipped files and the error line are left out; the message
      // further down covers both.
      if (skipped > 0 && !cancelled) {
        out_.line(base::strf("跳过 %s 个文件:", formatCount(skipped).c_str()));
        for (const auto& note : r.value("skippedItems", Json::array())) out_.line("  " + note.get<std::string>());
      }
      if (!errorMsg.empty() && !cancelled) out_.line("错误: " + errorMsg);
    }
    // Goes to standard error even with --json, so standard output still holds just the one JSON
    // value.
    if (cancelled) {
      // The summary says how many were not started, and any error before the cancel.
      out_.err(base::strf("已删除 %s 个文件并记入历史；%s", formatCount(r.value("filesCount", int64_t{0})).c_str(),
                          errorMsg.c_str()));
      return kExitFailed;
    }
    // The condition covers both tests before the question mark: one skipped file or any error text
    // gives kExitSkipped, even if other files were deleted.
    return skipped > 0 || !errorMsg.empty() ? kExitSkipped : kExitDone;
  }

  int duplicates() {
    int code = 0;
    if (!composeOr(code, {.db = false, .scanner = true})) return code;
    // Scans without the category filter, since copies of a file can lie in different categories.
    auto r = runScan(scanOptions(true));
    if (!r) return failed(r.error());
    auto files = allFiles();
    if (!files) return failed(files.error());
    // Empty files are all alike and free nothing.
    const int64_t least = std::max<int64_t>(o_.minSizeBytes, 1);
    std::erase_if(*files, [&](const scanner::ScannedFile& f) { return f.Size < least; });
    // The token type wants a deadline as well; one 365 days ahead leaves Ctrl+C as the practical
    // way to end the comparison early.
    const scanner::DeadlineToken token(stopSource().get_token(), Clock::now() + std::chrono::hours(24 * 365));
    auto groups = scanner::FindDuplicates(token, *files, [&](const scanner::DupProgress& p) {
      out_.progress(base::strf("比较中 %s / %s 个文件", formatCount(p.Done).c_str(), formatCount(p.Total).c_str()));
    });
    out_.endProgress();
    if (!groups) return fail(stopSource().stop_requested() ? kCancelled : groups.error().text());
    // Most reclaimable space first; groups with equal waste keep the order FindDuplicates gave
    // them.
    std::stable_sort(groups->begin(), groups->end(),
                     [](const scanner::DupGroup& a, const scanner::DupGroup& b) { return a.Waste > b.Waste; });
    if (o_.json) {
      out_.line(jsonText(groups->empty() ? Json(nullptr) : Json(*groups)));
      return kExitDone;
    }
    int64_t waste = 0;
    for (const auto& g : *groups) {
      waste += g.Waste;
      out_.line(base::strf("%s × %zu（可释放 %s）  %s", formatBytes(g.Size).c_str(), g.Files.size(),
                           formatBytes(g.Waste).c_str(), g.Hash.c_str()));
      for (const auto& f : g.Files) out_.line("  " + f.Path);
    }
    out_.line(base::strf("%s 组重复文件，可释放 %s", formatCount(static_cast<int64_t>(groups->size())).c_str(),
                         formatBytes(waste).c_str()));
    return kExitDone;
  }

  int analyze() {
    int code = 0;
    if (!composeOr(code, {.db = false, .analyzer = true})) return code;
    // Relies on there being at least one target, as the index is not checked here.
    const std::string root = o_.targets[0];
    auto started = s_->call("analyzer", "StartAnalyze", Json::array({root, 0, o_.top, 0}));
    if (!started) return failed(started.error());
    bool cancelSent = false;
    // Declared outside the loop so that the final phase can still be told apart afterwards,
    // without another call as in runScan().
    std::string phase;
    for (;;) {
      auto p = s_->call("analyzer", "GetProgress");
      if (!p) return failed(p.error());
      phase = p->value("phase", "");
      if (phase == "done" || phase == "error" || phase == "cancelled") break;
      if (stopSource().stop_requested() && !cancelSent) {
        (void)s_->call("analyzer", "CancelAnalyze");
        cancelSent = true;
      }
      out_.progress(base::strf("分析中 %d%%  %s 个文件  %s", p->value("percent", 0),
                               formatCount(p->value("filesScanned", int64_t{0})).c_str(),
                               formatBytes(p->value("totalSize", int64_t{0})).c_str()));
      pause(kPoll);
    }
    out_.endProgress();
    if (phase == "cancelled") return fail(kCancelled);
    auto r = s_->call("analyzer", "GetResult");
    if (!r) return failed(r.error());
    if (o_.json) {
      out_.line(jsonText(*r));
      return kExitDone;
    }
    out_.line(base::strf("%s  共 %s，%s 个文件", r->value("rootPath", "").c_str(),
                         formatBytes(r->value("totalSize", int64_t{0})).c_str(),
                         formatCount(r->value("totalFiles", int64_t{0})).c_str()));
    const Json& top = (*r)["topDirs"];
    // A null list is treated as empty, leaving just the summary line above.
    for (const auto& d : top.is_array() ? top : Json::array())
      out_.line(padLeft(formatBytes(d.value("size", int64_t{0})), 10) +
                padLeft(formatCount(d.value("fileCount", int64_t{0})), 12) + "  " + d.value("path", ""));
    return kExitDone;
  }

  // Only reads, so it takes no writer guard and can run beside a cleanup, whose task may then show
  // as in progress.
  int history() {
    int code = 0;
    if (!composeOr(code, {.db = true})) return code;
    auto r = s_->call("storage", "GetTasks", Json::array({o_.limit, 0}));
    if (!r) return failed(r.error());
    if (o_.json) {
      out_.line(jsonText(*r));
      return kExitDone;
    }
    if (!r->is_array() || r->empty()) {
      out_.line("没有清理记录");
      return kExitDone;
    }
    out_.line(padRight("开始时间", 21) + padRight("来源", 10) + padRight("方式", 10) + padLeft("文件数", 10) +
              padLeft("释放", 12) + "  状态");
    // An unknown task type or status is printed as stored, while a source other than the two known
    // ones is shown as the page.
    for (const auto& t : *r) {
      const std::string src = t.value("source", "");
      const std::string type = t.value("taskType", "");
      const std::string status = t.value("status", "");
      out_.line(padRight(formatTime(t.value("startedAt", "")), 21) +
                padRight(src == storage::kSourceCommandLine ? "命令行"
                         : src == storage::kSourceScheduled ? "计划任务"
                                                            : "页面",
                         10) +
                padRight(type == "junk_recycle"  ? "回收站"
                         : type == "junk_delete" ? "永久删除"
                                                 : type,
                         10) +
                padLeft(formatCount(t.value("filesCleaned", int64_t{0})), 10) +
                padLeft(formatBytes(t.value("spaceFreedBytes", int64_t{0})), 12) + "  " +
                (status == "completed"     ? "完成"
                 : status == "running"     ? "进行中"
                 : status == "interrupted" ? "已中断"
                                           : status));
    }
    return kExitDone;
  }

  int registryScan() {
    int code = 0;
    if (!composeOr(code, {.registry = true})) return code;
    auto r = s_->call("registry", "Scan");
    if (!r) return failed(r.error());
    if (o_.json) {
      out_.line(jsonText(*r));
      return kExitDone;
    }
    // A null answer needs no test of its own: a JSON null iterates zero times and has size 0,
    // which gives a count of 0.
    for (const auto& i : *r)
      out_.line(padRight(i.value("severity", ""), 8) + i.value("path", "") + "\\" + i.value("key", "") + "  " +
                i.value("issue", ""));
    out_.line(base::strf("共 %s 个问题", formatCount(static_cast<int64_t>(r->size())).c_str()));
    return kExitDone;
  }

  // Unlike clean(), this never prompts: without --yes it stops at once, even on a terminal.
  int registryClean() {
    if (!o_.yes) {
      out_.err("用法错误: registry clean 会删除注册表项，须加 --yes（删除前总会先写备份）");
      return kExitUsage;
    }
    // Taken before the scan and held until return, so no other job that takes the guard changes
    // anything between finding the issues and removing them.
    auto guard = takeWriterGuard();
    if (!guard) return fail(kBusy);
    int code = 0;
    if (!composeOr(code, {.registry = true})) return code;
    // Scans again in this process, because the ids passed to CleanIssues are taken from this
    // scan's answer.
    auto issues = s_->call("registry", "Scan");
    if (!issues) return failed(issues.error());
    std::vector<std::string> ids;
    for (const auto& i : *issues) ids.push_back(i.value("id", ""));
    if (ids.empty()) {
      if (o_.json)
        out_.line("null");
      else
        out_.line("没有找到注册表问题");
      return kExitDone;
    }
    auto r = s_->call("registry", "CleanIssues", Json::array({ids, true}));
    if (!r) return failed(r.error());
    const int64_t skipped = r->value("issuesSkipped", int64_t{0});
    const Json errors = r->value("errors", Json::array());
    if (o_.json) {
      out_.line(jsonText(*r));
    } else {
      out_.line(base::strf("已删除 %lld 项，跳过 %lld 项",
                           static_cast<long long>(r->value("issuesRemoved", int64_t{0})),
                           static_cast<long long>(skipped)));
      if (const std::string b = r->value("backupPath", ""); !b.empty()) out_.line("备份: " + b);
      for (const auto& e : errors) out_.line("错误: " + e.get<std::string>());
    }
    // As with clean(), a partial result gets its own exit code: removing 5 entries and skipping 1
    // returns kExitSkipped.
    return skipped > 0 || !errors.empty() ? kExitSkipped : kExitDone;
  }

  // Static because it runs while o_ is being initialized, before the other members exist. An empty
  // "from" must stay empty, since clean() takes any text there as a saved selection to read.
  static Options absolute(Options o) {
    for (auto& t : o.targets) t = console::absolutePath(t);
    if (!o.from.empty()) o.from = console::absolutePath(o.from);
    return o;
  }

  const Options o_;
  Out out_;
  // Null until composeOr() succeeds. Destroying the Runner destroys the services too, which closes
  // the database and removes the work folder.
  std::unique_ptr<Services> s_;
};

}  // namespace

// Order is part of the contract here: stop handlers first, then parsing, the log sink and the page
// arena, and only then the watcher thread and the job.
int run(const std::vector<std::string>& argv) {
  // Before any thread starts, so the stop signals reach only the waiting thread.
  platform::browser::installStopHandlers();
  // Drops the program name; the check for an empty argv keeps the begin iterator from moving past
  // the end.
  std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  auto o = parseArgs(args);
  if (!o) {
    console::write(Stream::Err, "用法错误: " + o.error().text() + "\n");
    return kExitUsage;
  }
  if (o->command == Command::Help) {
    console::write(Stream::Out, helpText());
    return kExitDone;
  }
  if (o->command == Command::Version) {
    console::write(Stream::Out, std::string("Kelvaro ") + kVersion + "\n");
    return kExitDone;
  }
  // The process log is for diagnosis; on a command line it would bury the answer.
  if (o->verbose)
    base::setLogSink([](std::string_view line) { console::write(Stream::Err, std::string(line) + "\n"); });
  else
    base::setLogSink([](std::string_view) {});
  // Before the first database opens: SQLite takes its allocator only before first use.
  (void)scanner::page_arena::install();
  // Turns the platform's stop signal into the stop request that the polling loops, the duplicate
  // search and the cleaner look at. Help, version and usage errors return earlier and start no
  // thread.
  std::jthread watcher([] {
    platform::browser::waitForStop();
    stopSource().request_stop();
  });
  // The Runner is a temporary, so its services are gone and the work folder removed by the end of
  // this statement, before the watcher is released.
  int code = Runner(std::move(*o)).run();
  // Lets the watcher end; the job is over, so the stop it triggers reaches nothing.
  platform::browser::requestStop();
  // The watcher is joined on the way out. Its function takes no stop token, so the request a
  // jthread makes on destruction would not wake it; without requestStop() above, the join would
  // wait for a real signal.
  return code;
}

}  // namespace kelvaro::cli
