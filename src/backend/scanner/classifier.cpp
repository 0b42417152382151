/*
 * Decides which junk category a file belongs to and which folders must be left alone, by matching
 * lower-case paths against constant tables. classifyFile judges one full path by itself, while
 * FolderClassifier serves a walk: it remembers which rules a folder already satisfies, passes that
 * on to subfolders and then has little more than the name to examine. Both try the rules in table
 * order and stop at the first that claims the file. The protection and skip checks are independent
 * of the categories and use tables of their own.
 */
#include "backend/scanner/classifier.h"

#include <algorithm>
#include <unordered_set>

#include "backend/base/path.h"
#include "backend/base/strings.h"
#include "backend/base/utf.h"
#include "backend/platform/system.h"

namespace kelvaro::scanner {
namespace {

using base::startsWith;

// The order of the rules is part of the result, as the first match wins: c:\app\cache\x.log is
// cache, because that rule comes before log. Each entry holds a category, folder fragments,
// extensions and name prefixes. Fragments and extensions must be written in lower case, since they
// are compared with lowered text.
const std::vector<CategoryRule> kRules = {
    {kCatTemp,
     {"\\temp", "\\tmp", "\\appdata\\local\\temp", "\\windows\\temp", "\\windows\\prefetch", "\\windows\\systemtemp",
      "\\windows\\cbstemp"},
     {".tmp", ".temp", ".bak", ".old", ".swp", ".chk", ".fts", ".gid", ".~", ".crdownload", ".partial"},
     {"~$"}},
    {kCatCache,
     {"\\cache", "\\caches", "\\inetcache", "\\appdata\\local\\microsoft\\windows\\history",
      "\\appdata\\local\\microsoft\\windows\\caches", "\\appdata\\local\\microsoft\\windows\\explorer", "\\code cache",
      "\\gpucache", "\\dawncache", "\\dawngraphitecache", "\\dawnwebgpucache", "\\shadercache", "\\grshadercache",
      "\\cachestorage", "\\service worker\\"},
     {".cache"},
     {}},
    {kCatLog,
     {"\\logs", "\\log", "\\appdata\\roaming\\", "\\appdata\\local\\crashdumps", "\\windows\\logs",
      "\\microsoft\\windows\\wer", "\\programdata\\"},
     {".log", ".log1", ".log2", ".etl", ".dmp", ".hdmp", ".mdmp", ".wer"},
     {}},
    {kCatRecycle, {"\\$recycle.bin", "\\recycler"}, {}, {}},
};

// Duplicate and other have a display entry but no rule above, so classifying a file here cannot
// yield them.
const std::vector<CategoryMeta> kMeta = {
    {kCatTemp, "系统临时文件", "fa-solid fa-clock-rotate-left"},
    {kCatCache, "系统缓存文件", "fa-solid fa-database"},
    {kCatLog, "应用日志文件", "fa-solid fa-file-lines"},
    {kCatRecycle, "回收站内容", "fa-solid fa-trash-can"},
    {kCatDuplicate, "重复文件", "fa-solid fa-copy"},
    {kCatOther, "其他文件", "fa-solid fa-ellipsis"},
};

// Whole folder names in lower case; ShouldSkipDir lowers a name before looking it up, so an entry
// with a capital letter would not match.
const std::unordered_set<std::string_view> kSkipDirNames = {
    "system32",
    "syswow64",
    "winsxs",
    "boot",
    "servicing",
    "installer",
    "assembly",
    "microsoft.net",
    "node_modules",
    ".git",
    ".npm",
    ".pnpm",
    "package cache",
    "driverstore",
    "catroot",
    "manifestcache",
    "downloaded installations",
    "migration",
    "softwaredistribution",
    "system volume information",
    "$winreagent",
    "$recycle.bin",
    "recycler",
    "perflogs",
    "msocache",
    "config.msi",
    "documents and settings",
    "intel",
    "amd",
    "nvidia",
    "drivers",
    "sources",
};

// Searched for anywhere in the lowered path, whatever the drive. An entry ending in a backslash
// matches what lies below that folder.
const std::vector<std::string_view> kSkipPathFragments = {
    "\\windows\\winsxs", "\\windows\\servicing",    "\\windows\\system32",      "\\windows\\syswow64",
    "\\windows\\boot",   "\\windows\\assembly",     "\\windows\\microsoft.net", "\\windows\\installer",
    "\\program files\\", "\\program files (x86)\\", "\\windows.old\\",
};

const std::vector<std::string_view> kProtectedPrefixes = {
    "c:\\windows",         "c:\\windows\\system32",      "c:\\windows\\syswow64",
    "c:\\windows\\winsxs", "c:\\windows\\microsoft.net", "c:\\windows\\boot",
    "c:\\windows\\fonts",  "c:\\windows\\registration",  "c:\\windows\\installer",
    "c:\\program files",   "c:\\program files (x86)",
};

// These folders lie under c:\windows and would be protected by the prefixes above; a match here
// lifts that again, so that their temporary files and logs can be handled.
const std::vector<std::string_view> kProtectedExceptions = {
    "c:\\windows\\temp",     "c:\\windows\\prefetch",          "c:\\windows\\logs",
    "c:\\windows\\minidump", "c:\\windows\\livekernelreports", "c:\\windows\\systemtemp",
    "c:\\windows\\cbstemp",
};

// Written without a drive because IsSystemProtected removes the volume first, which makes them
// apply to Windows folders on any drive.
const std::vector<std::string_view> kSystemProtectedPrefixes = {
    "\\windows\\system32",  "\\windows\\syswow64",  "\\windows\\boot", "\\windows\\winsxs",
    "\\windows\\servicing", "\\windows\\installer", "\\program files", "\\program files (x86)",
};

bool anyPrefix(std::string_view s, const std::vector<std::string_view>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return startsWith(s, p); });
}

// Exact comparison. A file without an extension gives an empty string, which none of the lists
// contains, so it is not claimed this way.
bool contains(const std::vector<std::string_view>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// matchesDirRule, considering only occurrences that start at `from` or later.
bool matchesFrom(std::string_view p, std::string_view f, size_t from) {
  // An empty fragment would be found in any path, so it is refused. Otherwise a match has to end
  // where a path element ends: \temp matches c:\temp and c:\temp\a, but not c:\template.
  if (f.empty()) return false;
  const bool endsWithSep = f.back() == '\\';
  // The search goes on after a rejected occurrence: in c:\template\temp\a the first \temp is
  // followed by l and fails, the second one counts.
  for (size_t i = p.find(f, from); i != std::string_view::npos; i = p.find(f, i + 1)) {
    const size_t end = i + f.size();
    if (endsWithSep || end == p.size() || p[end] == '\\') return true;
  }
  return false;
}

// Per rule, the folder fragments that can match a file's own path through its name: those that
// do not end in a backslash (the broad ones all do), with their last element.
struct NameFragment {
  // For \windows\temp, last is temp: comparing it with the file's name is a cheap first test
  // before the whole fragment is compared.
  std::string_view whole, last;
};
const std::vector<std::vector<NameFragment>>& fileNameFragments() {
  // Built on the first call and shared afterwards; C++ guarantees that a local static is
  // initialised once even when several threads arrive together.
  static const auto table = [] {
    std::vector<std::vector<NameFragment>> t(kRules.size());
    for (size_t k = 0; k < kRules.size(); ++k)
      for (std::string_view f : kRules[k].dirRules)
        if (!f.empty() && f.back() != '\\') t[k].push_back({f, f.substr(f.rfind('\\') + 1)});
    return t;
  }();
  return table;
}

bool endsWithNativeSeparator(std::string_view p) { return !p.empty() && base::path::isSeparator(p.back()); }

}  // namespace

const std::vector<CategoryMeta>& categoryMeta() { return kMeta; }

// An unknown id is not an error: it is shown under its own text with a general file icon.
CategoryMeta categoryDisplay(std::string_view id) {
  for (const auto& m : kMeta)
    if (m.id == id) return m;
  return CategoryMeta{id, id, "fa-solid fa-file"};
}

const std::vector<CategoryRule>& categoryRules() { return kRules; }

// Folders this wide hold far more than logs, so being inside one is not enough:
// c:\programdata\x\a.log is a log, a.dat beside it is not.
bool isBroadDirRule(std::string_view f) { return f == "\\appdata\\roaming\\" || f == "\\programdata\\"; }

std::string normalizePathLower(std::string_view path) { return base::path::normalizePathLower(path); }

bool matchesDirRule(std::string_view p, std::string_view f) { return matchesFrom(p, f, 0); }

// Within a rule the folders are tried first, then the extension, then the name's beginning. An
// empty result means that no rule claims the file. The name prefixes are compared with the name as
// spelt, not lowered.
std::string_view classifyFile(std::string_view path, const platform::fs::FileInfo& info) {
  const std::string_view name = info.name;
  const std::string e = base::lowerUtf8(base::path::extension(name));
  const std::string p = normalizePathLower(path);
  for (const auto& rule : kRules) {
    for (std::string_view f : rule.dirRules) {
      if (!matchesDirRule(p, f)) continue;
      if (!isBroadDirRule(f)) return rule.category;
      if (contains(rule.extensions, e)) return rule.category;
    }
    if (contains(rule.extensions, e)) return rule.category;
    for (std::string_view pre : rule.namePrefixes)
      if (startsWith(name, pre)) return rule.category;
  }
  return {};
}

// Keeps the folder's lowered path ending in a backslash, so that names can be appended directly.
// Each rule that the folder satisfies by itself is noted once for everything below it; broad
// fragments are left out because they also need an extension.
FolderClassifier::FolderClassifier(std::string_view folderPath) : lowerDir_(normalizePathLower(folderPath)) {
  if (!endsWithNativeSeparator(folderPath)) lowerDir_.push_back('\\');
  for (size_t k = 0; k < kRules.size(); ++k)
    for (std::string_view f : kRules[k].dirRules)
      if (!isBroadDirRule(f) && matchesDirRule(lowerDir_, f)) dirClaims_[k] = true;
}

FolderClassifier::FolderClassifier(const FolderClassifier& parent, std::string_view name)
    : lowerDir_(parent.lowerDir_), dirClaims_(parent.dirClaims_) {
  // The parent's part is unchanged, and so are the matches inside it; only occurrences that
  // reach past it are new.
  const size_t dirLen = lowerDir_.size();
  lowerDir_ += normalizePathLower(name);
  lowerDir_.push_back('\\');
  for (size_t k = 0; k < kRules.size(); ++k) {
    // A claim holds for the whole subtree, so rules the parent has already satisfied need no
    // further search.
    if (dirClaims_[k]) continue;
    for (std::string_view f : kRules[k].dirRules) {
      if (isBroadDirRule(f)) continue;
      const size_t from = dirLen >= f.size() ? dirLen - f.size() + 1 : 0;
      if (matchesFrom(lowerDir_, f, from)) {
        dirClaims_[k] = true;
        break;
      }
    }
  }
}

// p is the caller's scratch buffer: its old content is dropped, but its room can be reused from
// file to file. lowerName and e point into it, so it must not change again before the function
// returns.
std::string_view FolderClassifier::classify(std::string_view name, std::string& p) const {
  p.clear();
  p.append(lowerDir_);
  const size_t dirLen = p.size();
  base::appendLowerUtf8(p, name);
  const std::string_view lowerName = std::string_view(p).substr(dirLen);
  const std::string_view e = base::path::extension(lowerName);
  // Matches that end inside the folder part are the folder's claims already. Without a
  // backslash in the name, a match can only end at the path's end, with the fragment's last
  // backslash on the folder's: the name is the fragment's last element.
  const bool plainName = lowerName.find('\\') == std::string_view::npos;
  const auto& nameFragments = fileNameFragments();
  for (size_t k = 0; k < kRules.size(); ++k) {
    const auto& rule = kRules[k];
    // A folder's claim counts only when its rule's turn comes: in c:\app\logs the file a.tmp is
    // still temp, because the temp rule is tried first and claims the extension.
    if (dirClaims_[k]) return rule.category;
    // A broad folder rule needs one of the rule's extensions, which claims the file by itself
    // right after; so only the other fragments can decide here, and only occurrences that
    // reach past the folder part are new.
    if (plainName) {
      for (const NameFragment& f : nameFragments[k])
        if (f.last == lowerName && base::endsWith(p, f.whole)) return rule.category;
    } else {
      // On Linux a backslash is an ordinary character in a file name, so a fragment may end in the
      // middle of the name and the full search is needed.
      for (std::string_view f : rule.dirRules) {
        if (isBroadDirRule(f)) continue;
        const size_t from = dirLen >= f.size() ? dirLen - f.size() + 1 : 0;
        if (matchesFrom(p, f, from)) return rule.category;
      }
    }
    if (contains(rule.extensions, e)) return rule.category;
    for (std::string_view pre : rule.namePrefixes)
      if (startsWith(name, pre)) return rule.category;
  }
  return {};
}

// The path is cleaned and lowered before it meets the tables, so spelling variants compare alike.
// An exception lifts the table's protection only; the platform's own check below still decides for
// such a path.
bool IsProtectedPath(std::string_view path) {
  const std::string c = base::lowerUtf8(base::path::cleanWindows(path));
  if (anyPrefix(c, kProtectedPrefixes) && !anyPrefix(c, kProtectedExceptions)) return true;
  // The Windows prefixes never match a Linux path; its own system folders stand in for them.
  return platform::system::isOperatingSystemFolder(path);
}

bool IsSystemProtected(std::string_view path) {
  const std::string c = base::lowerUtf8(base::path::cleanWindows(path));
  // Cuts off the volume, so D:\Windows\System32 is recognised here although the prefixes of
  // IsProtectedPath name drive c. rest is a view into c, which must therefore outlive it.
  const std::string_view rest = std::string_view(c).substr(base::path::volumeNameWindows(c).size());
  if (anyPrefix(rest, kSystemProtectedPrefixes)) return true;
  // The Windows prefixes never match a Linux path; its own system folders stand in for them.
  return platform::system::isOperatingSystemFolder(path);
}

// The name alone settles most of the rules, so it is tested first; the path is lowered and
// searched for fragments only when the name has not decided.
bool ShouldSkipDir(std::string_view path, std::string_view name) {
  const std::string lname = base::lowerUtf8(name);
  if (kSkipDirNames.contains(lname)) return true;
  if ((startsWith(name, ".") || startsWith(name, "$")) && lname != "$recycle.bin" && lname != "$winreagent")
    return true;
  const std::string lp = normalizePathLower(path);
  return std::any_of(kSkipPathFragments.begin(), kSkipPathFragments.end(),
                     [&](std::string_view f) { return lp.find(f) != std::string::npos; });
}

// Much narrower than ShouldSkipDir: system32 or node_modules is entered here, while hidden names,
// names starting with $ and the two listed folders are still left out.
bool shouldSkipDirFullScan(std::string_view name) {
  if (startsWith(name, ".") || startsWith(name, "$")) return true;
  const std::string lname = base::lowerUtf8(name);
  return lname == "system volume information" || lname == "documents and settings";
}

std::string cleanPath(std::string_view path) {
#ifdef _WIN32
  return base::path::cleanWindows(path);
#else
  // A drive or a \\server\share names a Windows path even here (tables and tests use them).
  const bool drive =
      path.size() >= 2 && path[1] == ':' && ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'));
  // Keeps Windows rules for paths such as c:\a\..\b on Linux, where the POSIX rules would take the
  // backslashes for part of a single name and leave the path as it is.
  if (drive || startsWith(path, "\\\\")) return base::path::cleanWindows(path);
  return base::path::cleanPosix(path);
#endif
}

}  // namespace kelvaro::scanner
