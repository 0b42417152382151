// The cleaner service the page calls: ExecuteClean deletes the files the user picked, in
// parallel, permanently or into the recycle bin, sorts every failure into a skip or an error and
// records the cleanup in the history as it goes: the removed files reach the history in batches
// while the workers run, so a process that ends midway leaves its record; folders a community
// rule's cleanup leaves empty go once the workers are done (emptied_folders.h). OpenRecycleBin
// shows the recycle bin. The service holds only the shared history Database and keeps nothing
// between calls.
//
// Threads: the window shell may call ExecuteClean from several threads at once; each call feeds
// its own workers (max(logical processors, 4)) and a history writer thread, and collects on the
// calling thread, which blocks until every file has been dealt with and its record written.
// Workers wait while 256 removed files have no committed record yet (one batch being committed,
// a full one behind it). Calls share nothing but the Database, which serialises its
// own statements. A stop requested on Options::stop ends a call after the files under way.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/base/error.h"
#include "backend/cleaner/emptied_folders.h"
#include "backend/cleaner/recyclebin.h"
#include "backend/scanner/records.h"

namespace kelvaro::storage {
class Database;
}

namespace kelvaro::cleaner {

inline constexpr std::string_view kProtectedSkip = "受保护文件，跳过";
inline constexpr std::string_view kMissingSkip = "文件不存在";
// The user confirmed what the scan showed: a file whose size or time differs since is kept.
inline constexpr std::string_view kChangedSkip = "文件已在扫描后更改";
// A duplicate whose other copies have all changed or gone since the scan is the last one left.
inline constexpr std::string_view kLastCopySkip = "重复文件的其他副本已在扫描后更改或不存在，保留此副本";
// Files on another machine's share are never cleaned: which machine, and which of its folders,
// a share name reaches cannot be known from here.
inline constexpr std::string_view kNetworkSkip = "不清理网络路径（UNC）上的文件";
// A file the cleanup had not started on when it was cancelled.
inline constexpr std::string_view kCancelledSkip = "已取消，未处理";
inline constexpr std::string_view kAdminHint =
    "当前程序未以管理员身份运行，系统目录中的文件无法删除，请以管理员身份运行后重试";

struct CleanRequest {
  std::string TaskType{};
  std::vector<std::string> FileIDs{};  // each entry is the absolute path itself
  bool UseRecycleBin = false;
};
void to_json(nlohmann::json& j, const CleanRequest& r);
void from_json(const nlohmann::json& j, CleanRequest& r);

struct CleanResult {
  std::string TaskID{};
  int64_t FilesCount = 0;
  int64_t FreedBytes = 0;
  int64_t DurationSec = 0;
  std::string Status{"completed"};  // "cancelled" when the cleanup stopped before its last file
  std::string ErrorMsg{};           // left out of the JSON when empty
  int64_t SkippedCount = 0;
  std::vector<std::string> SkippedItems{};  // the first 5 skip notes; left out when empty
  std::vector<std::string> SkippedPaths{};  // left out when empty
  std::vector<std::string> CleanedPaths{};  // left out when empty
};
void to_json(nlohmann::json& j, const CleanResult& r);
void from_json(const nlohmann::json& j, CleanResult& r);

inline constexpr std::string_view kWildcardError = "路径含有通配符（* 或 ?），不予处理";

// The key under which two spellings of one request name the same file: the path cleaned,
// lower-cased, "/" as "\" (Windows); on a case-sensitive POSIX system only empty and "."
// elements are folded, since ".." after a link is not the text's parent.
std::string sameFileKey(std::string_view path);
// Whether a Windows path reaches its file by a way the protection rules cannot read: through a
// share of the local machine (\\localhost\C$, \\127.0.0.1\c$, \\?\UNC\<this machine>\...), or
// not fully qualified (drive-relative "C:Windows\...", rooted "\Windows\...", relative). Such
// a path is left alone as protected. `machineNames` are this machine's names, lower-cased.
bool reachesAroundProtection(std::string_view path, const std::vector<std::string>& machineNames);
// Whether a Windows path names a file through a network share ("\\server\share\...",
// "\\?\UNC\..."). Never on POSIX.
bool isNetworkPath(std::string_view path);

// Whether a failure text means "left alone for a reason the user can act on" (missing,
// protected, no rights, in use, scheduled for the next restart) rather than an error.
bool isSkipped(std::string_view err);
// Whether any error or skip note speaks of missing rights.
bool hasPermissionFailure(const std::vector<std::string>& errors, const std::vector<std::string>& skipNotes);
// A random version-4 UUID in its 36-character lower-case form.
std::string newUUID();

class Service {
 public:
  struct Options {
    Primitives prims{};
    // Elevation of the process token; tests stand in for it.
    std::function<base::Result<bool>()> elevated = platform::shell::isElevated;
    int workers = 0;  // 0: max(logical processors, 4)
    // The latest scan's record of each requested path (scanner::Service::scannedAs); paths it
    // did not list are absent and get every other check. Empty: no scan to compare with.
    std::function<std::map<std::string, scanner::ScannedFile>(const std::vector<std::string>&)> scanned{};
    // Every member of each duplicate group named (scanner::Service::groupMembers), so a copy is
    // removed only while another stays as the scan saw it. Empty: groups are not known.
    std::function<std::map<int64_t, std::vector<scanner::ScannedFile>>(const std::vector<int64_t>&)> groupMembers{};
    // For the community rule categories among the scan's records of a cleanup, the folders
    // that go once the cleanup has left them empty. Empty: no folder is ever removed.
    std::function<EmptiedFolderRules(const std::vector<std::string>& categories)> emptiedFolders{};
    // The folders never cleaned, found by identity whatever a path's spelling; tests stand in.
    std::function<platform::shell::ProtectedFolders()> protectedFolders = platform::shell::protectedFolders;
    // Cancels the cleanups under way: once a stop is requested no worker starts on another
    // file. A file already under way (a late recycle call too) finishes and is recorded; the
    // rest are skipped with kCancelledSkip, the result's Status is "cancelled" and the task is
    // recorded "interrupted", its totals those of its rows.
    std::stop_token stop{};
    // Where the cleanups are started (storage::kSourcePage, kSourceCommandLine,
    // kSourceScheduled), recorded with the task before its first file.
    std::string source{};
  };

  explicit Service(std::shared_ptr<storage::Database> db);
  Service(std::shared_ptr<storage::Database> db, Options opts);

  // Never fails: every problem ends up inside the result.
  CleanResult ExecuteClean(const CleanRequest& req);
  // Starts the file manager on the recycle bin and returns without waiting for it.
  base::Status OpenRecycleBin();

 private:
  std::shared_ptr<storage::Database> db_;  // may be null: nothing is recorded
  const Options opts_;
};

}  // namespace kelvaro::cleaner
