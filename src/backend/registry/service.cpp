/*
 * Scans four registry keys for leftover history and dead file references, and removes chosen
 * values, with their keys saved to a .reg file first when a backup applies. scanKey turns value
 * names into RegIssue entries, and CleanIssues takes only IDs back: it scans again and deletes
 * what the new scan found under them. CleanIssues (when asked) and removeRuleKeys pass their
 * selection through backUp, then touch only paths listed in the outcome's saved set. Paths stay in
 * the short "HKCU\..." form throughout and are lengthened only for the export.
 */
#include "backend/registry/service.h"

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <optional>

#include "backend/base/log.h"
#include "backend/base/path.h"
#include "backend/base/strings.h"
#include "backend/base/timefmt.h"
#include "backend/base/utf.h"
#include "backend/platform/fs.h"
#include "backend/platform/stack.h"

namespace kelvaro::registry {

namespace reg = platform::registry;
namespace fs = platform::fs;
using Json = nlohmann::json;

void to_json(Json& j, const RegIssue& r) {
  j = Json{{"id", r.ID},
           {"path", r.Path},
           {"key", r.Key},
           {"value", r.Value},
           {"issue", r.Issue},
           {"severity", r.Severity},
           {"sizeBytes", r.SizeBytes}};
}

// Reads the names to_json writes. A missing field becomes "" or 0, but one of another type, null
// included, makes nlohmann's value() throw.
void from_json(const Json& j, RegIssue& r) {
  r.ID = j.value("id", "");
  r.Path = j.value("path", "");
  r.Key = j.value("key", "");
  r.Value = j.value("value", "");
  r.Issue = j.value("issue", "");
  r.Severity = j.value("severity", "");
  r.SizeBytes = j.value("sizeBytes", int64_t{0});
}

void to_json(Json& j, const RegCleanResult& r) {
  j = Json{{"issuesRemoved", r.IssuesRemoved},
           {"issuesSkipped", r.IssuesSkipped},
           {"backupPath", r.BackupPath},
           {"errors", Json(r.Errors)}};  // [] when empty: a vector converts to an array
}

namespace {

const base::TaggedLog kLog("[Registry] ");

constexpr std::string_view kFriendlyAppName = ".FriendlyAppName";
constexpr std::string_view kApplicationCompany = ".ApplicationCompany";
// Caps the value names listed, not the issues found: with 100 names read and 3 files gone, the
// scan gives 3 issues.
constexpr size_t kSharedDllLimit = 100;

struct RootName {
  std::string_view shortName;
  std::string_view longName;
  reg::Root root;
};
// Short names must be upper case here, since rootByShortName raises its input before comparing.
constexpr RootName kRoots[] = {
    {"HKU", "HKEY_USERS", reg::Root::Users},
    {"HKCR", "HKEY_CLASSES_ROOT", reg::Root::ClassesRoot},
    {"HKCU", "HKEY_CURRENT_USER", reg::Root::CurrentUser},
    {"HKLM", "HKEY_LOCAL_MACHINE", reg::Root::LocalMachine},
};

// Folds ASCII letters only, so "hkcu" finds HKCU, while a long name such as "HKEY_CURRENT_USER"
// gives null. The pointer leads into the static table and stays valid.
const RootName* rootByShortName(std::string_view name) {
  const std::string upper = [&] {
    std::string s(name);
    for (auto& c : s)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
  }();
  for (const auto& r : kRoots)
    if (r.shortName == upper) return &r;
  return nullptr;
}

// Builds the form that deleteRegistryEntry splits again: CurrentUser with "Software\X" gives
// "HKCU\Software\X". A root outside the table leaves the path bare.
std::string shortPath(const Service::Location& loc) {
  for (const auto& r : kRoots)
    if (r.root == loc.root) return std::string(r.shortName) + "\\" + loc.path;
  return loc.path;
}

// Used for issue IDs only. RegIssue::Key keeps the name with its backslashes, because the deletion
// needs the exact value name.
std::string underscored(std::string s) {
  for (auto& c : s)
    if (c == '\\') c = '_';
  return s;
}

// The common frame of a scanner: open the key for reading, list at most `limit` value names,
// and let `visit` turn each name into issues. A key that cannot be opened or listed gives none.
template <typename Visit>
std::vector<RegIssue> scanKey(const Service::Location& loc, size_t limit, Visit&& visit) {
  auto key = reg::open(loc.root, loc.path, reg::kRead);
  if (!key) return {};
  auto names = key->valueNames(limit);
  if (!names) return {};
  std::vector<RegIssue> out;
  const std::string path = shortPath(loc);
  for (const auto& name : *names) visit(*key, path, name, out);
  return out;
}

// Writes each UTF-16 unit low byte first, to agree with the FF FE mark at the start of the backup:
// "A" adds 41 00. A character outside the basic plane adds two units, four bytes.
void appendUtf16(std::string& out, std::string_view utf8) {
  for (char16_t u : base::utf8ToUtf16(utf8)) {
    out.push_back(static_cast<char>(u & 0xff));
    out.push_back(static_cast<char>(u >> 8));
  }
}

// The file name of a backup started at t: local "YYYYMMDD-HHMMSS", then "-N" when an earlier
// backup of the same second holds the plain name.
std::string backupName(int64_t t, int n) {
  // The offset is added before the split into fields, so the fields read as local wall-clock time.
  const auto c = base::civilFromUnix(t + base::localOffsetSeconds(t));
  std::string name = base::strf("%04d%02d%02d-%02d%02d%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
  if (n > 0) name += base::strf("-%d", n);
  return name + ".reg";
}

// Guards choosing a free backup name and creating the file, so two cleans in one second never
// write into one file and replace the backup of values already removed.
std::mutex backupNameMu;

// Returns the path of a file that already exists, empty. Creating it inside the lock is what makes
// the name taken: the next caller's exists() check sees it and moves on to the next number. The
// time is read once, so all tries share one second: the plain name first, then "-1" up to "-999",
// then an error. The mutex covers this process only.
base::Result<std::string> claimBackupFile(const std::string& folder) {
  std::lock_guard lock(backupNameMu);
  const int64_t now = base::unixNow();
  for (int n = 0; n < 1000; ++n) {
    std::string file = base::path::join(folder, backupName(now, n));
    if (fs::exists(file)) continue;
    if (auto st = fs::writeFile(file, ""); !st) return std::unexpected(st.error());
    return file;
  }
  return base::fail("no free backup file name in " + folder);
}

}  // namespace

// "hkcu\Software\X" gives "HKEY_CURRENT_USER\Software\X". A path without a backslash or with a
// root not in the table comes back unchanged, so a path already in long form passes through.
std::string convertToRegPath(std::string_view path) {
  const size_t slash = path.find('\\');
  if (slash == std::string_view::npos) return std::string(path);
  const RootName* r = rootByShortName(path.substr(0, slash));
  if (!r) return std::string(path);
  return std::string(r->longName) + std::string(path.substr(slash));
}

// Removes one value, named by issue.Key, and leaves the key itself. The path is cut at its first
// backslash: "HKCU\Software\X" opens "Software\X" under CurrentUser, with the right to set values
// only. removeRuleKeys handles an empty Key itself, since there it stands for the whole key.
base::Status deleteRegistryEntry(const RegIssue& issue) {
  const size_t slash = issue.Path.find('\\');
  if (slash == std::string::npos) return base::fail("无效的注册表路径: " + issue.Path);
  const std::string root = issue.Path.substr(0, slash);
  const RootName* r = rootByShortName(root);
  if (!r) return base::fail("未知的根键: " + root);
  auto key = reg::open(r->root, issue.Path.substr(slash + 1), reg::kSetValue);
  if (!key) return std::unexpected(base::wrap("无法打开键", key.error()));
  return key->deleteValue(issue.Key);
}

// Checks one key's export and returns its bytes from the first key line on, without mark and
// header but still UTF-16LE, so that exportRegistry can append them as they are. An export that
// fails a check is an error, which keeps its key out of the saved set.
base::Result<std::string> exportBody(std::string_view regFile, std::string_view longKeyPath) {
  if (regFile.size() < 2 || static_cast<uint8_t>(regFile[0]) != 0xFF || static_cast<uint8_t>(regFile[1]) != 0xFE)
    return base::fail("export is not UTF-16LE text with a byte-order mark");
  if (regFile.size() % 2 != 0) return base::fail("export ends in half a character");
  std::u16string text;
  // One unit less than half the bytes, for the mark. The size check above keeps this from wrapping
  // below zero.
  text.reserve(regFile.size() / 2 - 1);
  for (size_t i = 2; i + 1 < regFile.size(); i += 2)
    text.push_back(
        static_cast<char16_t>(static_cast<uint8_t>(regFile[i]) | (static_cast<uint8_t>(regFile[i + 1]) << 8)));

  // The header line and the empty line after it, with CR LF or LF line ends.
  const std::u16string header = base::utf8ToUtf16(kRegHeader);
  // Set before the comparison but used only after it: a text shorter than the header compares
  // unequal and returns, so pos never starts past the end.
  size_t pos = header.size();
  if (text.compare(0, header.size(), header) != 0) return base::fail("export lacks the registry editor header");
  for (int line = 0; line < 2; ++line) {
    if (pos < text.size() && text[pos] == u'\r') ++pos;
    if (pos >= text.size() || text[pos] != u'\n') return base::fail("export lacks the registry editor header");
    ++pos;
  }
  // The first key of the export must be the one asked for (names compare without case).
  const size_t end = text.find_first_of(u"\r\n", pos);
  // Without a line end the rest of the text is the line. npos must be passed on as it is, since
  // npos - pos would be a different length.
  const std::string first = base::utf16ToUtf8(
      std::u16string_view(text).substr(pos, end == std::u16string::npos ? std::u16string::npos : end - pos));
  // The closing bracket is part of the comparison, so an export of "...\X2" does not pass for
  // "...\X".
  if (base::lowerUtf8(first) != base::lowerUtf8("[" + std::string(longKeyPath) + "]"))
    return base::fail("export does not begin with the key " + std::string(longKeyPath));
  // pos counts UTF-16 units after the mark, hence the step back to bytes: pos 40 is byte 82.
  return std::string(regFile.substr(2 + pos * 2));
}

Service::Service() : Service(Options{}) {}
Service::Service(Options opts) : opts_(std::move(opts)) {}

// Works from the names alone. The data is not read, so 256 is a fixed figure and not a measured
// size.
std::vector<RegIssue> Service::scanRecentDocs() const {
  return scanKey(
      opts_.recentDocs, SIZE_MAX,
      [](const reg::Key&, const std::string& path, const std::string& name, std::vector<RegIssue>& out) {
        if (name == "MRUListEx") return;  // the order list, not a document
        out.push_back(RegIssue{"recentdocs_" + name, path, name, "(binary data)", "最近文档历史记录", "safe", 256});
      });
}

// Lists every value name it gets. A value that cannot be read as a string is still listed, with
// empty text and size 0.
std::vector<RegIssue> Service::scanRunMRU() const {
  return scanKey(
      opts_.runMRU, SIZE_MAX,
      [](const reg::Key& key, const std::string& path, const std::string& name, std::vector<RegIssue>& out) {
        std::string value = key.readString(name).value_or("");
        // Taken before the string is moved into the issue, which leaves it unspecified.
        const auto size = static_cast<int64_t>(value.size());
        out.push_back(RegIssue{"runmru_" + name, path, name, std::move(value), "运行对话框历史记录", "safe", size});
      });
}

// The value name is a program path plus a suffix. "C:\a.exe.FriendlyAppName" is tested as
// "C:\a.exe", and the issue appears only when pathNotFound holds for that. Key keeps the full name
// with its suffix, since that is what must be deleted.
std::vector<RegIssue> Service::scanMuiCache() const {
  return scanKey(opts_.muiCache, SIZE_MAX,
                 [](const reg::Key& key, const std::string& path, const std::string& name, std::vector<RegIssue>& out) {
                   std::string program = name;
                   if (base::endsWith(program, kFriendlyAppName))
                     program.resize(program.size() - kFriendlyAppName.size());
                   if (base::endsWith(program, kApplicationCompany))
                     program.resize(program.size() - kApplicationCompany.size());
                   if (!reg::pathNotFound(program)) return;
                   std::string value = key.readString(name).value_or("");
                   const auto size = static_cast<int64_t>(value.size());
                   out.push_back(RegIssue{"muicache_" + underscored(name), path, name, std::move(value),
                                          "程序文件已不存在: " + program, "low", size});
                 });
}

// Here the value name itself is the file path. The counter serves only as a filter, and 512 is a
// fixed size.
std::vector<RegIssue> Service::scanSharedDLLs() const {
  return scanKey(opts_.sharedDlls, kSharedDllLimit,
                 [](const reg::Key& key, const std::string& path, const std::string& name, std::vector<RegIssue>& out) {
                   if (!key.readInteger(name)) return;  // only counters name files
                   if (!reg::pathNotFound(name)) return;
                   out.push_back(RegIssue{"shareddll_" + underscored(name), path, name, "(counter)",
                                          "共享 DLL 文件已不存在: " + name, "medium", 512});
                 });
}

// Runs the scanners in a fixed order and turns an exception into an error result. The
// beforeScanner hook runs inside the same try, so a throw from it ends the same way. Issues
// gathered before the throw are dropped, so a caller gets a full list or none.
base::Result<std::vector<RegIssue>> Service::scanIssues() const {
  try {
    auto before = [&](std::string_view scanner) {
      if (opts_.beforeScanner) opts_.beforeScanner(scanner);
    };
    std::vector<RegIssue> issues;
    auto append = [&](std::vector<RegIssue> more) {
      issues.insert(issues.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    };
    before("scanRecentDocs");
    append(scanRecentDocs());
    // The logged counts are running totals: 3 issues here and 2 from the next scanner log as 3,
    // then 5.
    kLog.f("scanRecentDocs: %d issues", static_cast<int>(issues.size()));
    before("scanRunMRU");
    append(scanRunMRU());
    kLog.f("+scanRunMRU: %d issues", static_cast<int>(issues.size()));
    before("scanMuiCache");
    append(scanMuiCache());
    kLog.f("+scanMuiCache: %d issues", static_cast<int>(issues.size()));
    before("scanSharedDLLs");
    append(scanSharedDLLs());
    kLog.f("+scanSharedDLLs: %d total", static_cast<int>(issues.size()));
    return issues;
  } catch (...) {
    const std::string fault = base::faultText(std::current_exception());
    kLog.f("Scan panic recovered: %s\n%s", fault.c_str(), platform::stack::trace().c_str());
    return base::fail("扫描注册表时发生内部错误: " + fault);
  }
}

base::Result<Json> Service::Scan() const {
  auto issues = scanIssues();
  if (!issues) return std::unexpected(issues.error());
  // Starts as an array so that a scan without issues gives [] and not null.
  Json out = Json::array();
  for (const auto& i : *issues) out.push_back(i);
  return out;
}

std::string Service::backupFolder() {
  const std::string local = fs::getEnv("LOCALAPPDATA").value_or("");
  return base::path::join(base::path::join(base::path::join(local, "Kelvaro"), "backups"), "registry");
}

// Fails as a whole only when the file cannot be written. A key that cannot be exported goes into
// failed with its reason, and the other keys go on.
base::Result<Service::BackupOutcome> Service::exportRegistry(const std::vector<RegIssue>& issues,
                                                             const std::string& file) const {
  // Each key is exported once, however many of its values were chosen: three values of one key
  // give one path.
  std::vector<std::string> paths;
  for (const auto& i : issues)
    if (std::find(paths.begin(), paths.end(), i.Path) == paths.end()) paths.push_back(i.Path);

  // One encoding throughout, the one reg writes and imports: UTF-16LE with a byte-order mark,
  // one header, then each key's export without its own header.
  std::string out = "\xFF\xFE";
  appendUtf16(out, std::string(kRegHeader) + "\r\n\r\n");
  // Created (or emptied) before any export runs: a file that cannot be written stops here.
  if (auto st = fs::writeFile(file, out); !st) return std::unexpected(st.error());
  BackupOutcome outcome;
  for (const auto& path : paths) {
    const std::string longPath = convertToRegPath(path);
    auto exported = opts_.exportKey(longPath);
    auto body =
        exported ? exportBody(*exported, longPath) : base::Result<std::string>(std::unexpected(exported.error()));
    if (!body) {
      // Keyed by the short path, because the callers look it up with issue.Path.
      outcome.failed[path] = body.error().text();
      continue;
    }
    out += *body;
    // Ends the body's last line or leaves an empty one, so the next key's line starts on its own.
    appendUtf16(out, "\r\n");
    outcome.saved.insert(path);
  }
  // Until this write succeeds the file holds only the header, so on failure the saved set is
  // dropped with the outcome.
  if (auto st = fs::writeFile(file, out); !st) return std::unexpected(st.error());
  return outcome;
}

// Has no error return: when the file cannot be claimed or written, every selected path goes into
// failed, so the callers skip all deletions. The cause itself is added to result.Errors.
Service::BackupOutcome Service::backUp(const std::vector<RegIssue>& selected, RegCleanResult& result) const {
  const std::string folder = backupFolder();
  (void)fs::createDirs(folder);  // a folder that cannot be made shows as the file's failure
  auto file = claimBackupFile(folder);
  auto outcome = file ? exportRegistry(selected, *file) : base::Result<BackupOutcome>(std::unexpected(file.error()));
  if (outcome) {
    // Set once the file is written, even when some keys ended up in failed.
    result.BackupPath = *file;
    return std::move(*outcome);
  }
  result.Errors.push_back("备份失败: " + outcome.error().text());
  // Takes away the claimed file, which may be empty or partly written.
  if (file) (void)fs::removeFile(*file);
  BackupOutcome none;
  for (const auto& i : selected) none.failed[i.Path] = "备份文件未能写入";
  return none;
}

// Repeated IDs count once, and IDs the new scan does not find are ignored without an error. One
// failed value does not stop the others, and removed plus skipped equals the number selected.
base::Result<RegCleanResult> Service::CleanIssues(const std::vector<std::string>& ids, bool backup) const {
  const std::set<std::string> chosen(ids.begin(), ids.end());
  auto scan = scanIssues();
  if (!scan) return std::unexpected(base::wrap("扫描注册表失败", scan.error()));
  std::vector<RegIssue> selected;
  for (auto& i : *scan)
    if (chosen.count(i.ID)) selected.push_back(std::move(i));

  RegCleanResult result;
  // Returns before the backup step, so a clean with nothing to do creates no file.
  if (selected.empty()) return result;

  // With a backup asked for, only values whose key is in the written backup are removed.
  std::optional<BackupOutcome> saved;
  if (backup) saved = backUp(selected, result);

  for (const auto& issue : selected) {
    // Without a backup asked for, saved is empty and this check lets everything through.
    if (saved && !saved->saved.count(issue.Path)) {
      ++result.IssuesSkipped;
      result.Errors.push_back(base::strf("未删除 %s: 备份 %s 失败: %s", issue.ID.c_str(), issue.Path.c_str(),
                                         saved->failed[issue.Path].c_str()));
      continue;
    }
    if (auto st = deleteRegistryEntry(issue); !st) {
      ++result.IssuesSkipped;
      result.Errors.push_back(base::strf("删除 %s 失败: %s", issue.ID.c_str(), st.error().text().c_str()));
      continue;
    }
    ++result.IssuesRemoved;
  }
  return result;
}

// Removes what the rules name, without a scan and always with a backup. An empty Value means the
// key with all below it, otherwise just that one value. In messages the two look like
// "HKCU\Software\X" and "HKCU\Software\X|Name".
RegCleanResult Service::removeRuleKeys(const std::vector<RuleKey>& keys) const {
  RegCleanResult result;
  if (keys.empty()) return result;
  std::vector<RegIssue> selected;
  for (const auto& k : keys) {
    RegIssue i;
    i.ID = k.Value.empty() ? k.Path : k.Path + "|" + k.Value;
    i.Path = k.Path;
    i.Key = k.Value;
    selected.push_back(std::move(i));
  }
  const BackupOutcome saved = backUp(selected, result);
  for (const auto& issue : selected) {
    // Uses find because the outcome is const here, where operator[] is not available.
    if (auto it = saved.failed.find(issue.Path); !saved.saved.count(issue.Path)) {
      ++result.IssuesSkipped;
      result.Errors.push_back(base::strf("未删除 %s: 备份 %s 失败: %s", issue.ID.c_str(), issue.Path.c_str(),
                                         it == saved.failed.end() ? "" : it->second.c_str()));
      continue;
    }
    base::Status st;
    // deleteRegistryEntry deletes only values, so a whole key is split into root and subkey here.
    // An unknown root or a path without a backslash becomes an error, and no delete is tried.
    if (issue.Key.empty()) {
      const size_t slash = issue.Path.find('\\');
      const RootName* r = slash == std::string::npos ? nullptr : rootByShortName(issue.Path.substr(0, slash));
      st = r ? reg::deleteKeyTree(r->root, issue.Path.substr(slash + 1))
             : base::Status(base::fail("无效的注册表路径: " + issue.Path));
    } else {
      st = deleteRegistryEntry(issue);
    }
    if (!st) {
      ++result.IssuesSkipped;
      result.Errors.push_back(base::strf("删除 %s 失败: %s", issue.ID.c_str(), st.error().text().c_str()));
      continue;
    }
    ++result.IssuesRemoved;
  }
  kLog.f("rule keys: removed=%d skipped=%d backup=%s", result.IssuesRemoved, result.IssuesSkipped,
         result.BackupPath.c_str());
  return result;
}

}  // namespace kelvaro::registry
