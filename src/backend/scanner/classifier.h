// The scanner's fixed knowledge: category ids and their display data, the classification rules,
// the folders a walk never enters and the paths that are protected from cleaning. Stateless
// functions over read-only tables built once; safe from any number of threads, never blocking.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/fs.h"

namespace kelvaro::scanner {

inline constexpr std::string_view kCatTemp = "temp";
inline constexpr std::string_view kCatCache = "cache";
inline constexpr std::string_view kCatLog = "log";
inline constexpr std::string_view kCatRecycle = "recycle";
inline constexpr std::string_view kCatDuplicate = "duplicate";
inline constexpr std::string_view kCatOther = "other";
// A community rule entry is a category of its own: this prefix and the entry's name. No
// built-in rule gives such an id, so a file keeps it only from the scan that listed it.
inline constexpr std::string_view kRuleCategoryPrefix = "rule:";
inline bool isRuleCategory(std::string_view id) {
  return id.size() > kRuleCategoryPrefix.size() && id.starts_with(kRuleCategoryPrefix);
}

struct CategoryMeta {
  std::string_view id;
  std::string_view name;
  std::string_view icon;
};
// The six known ids with their names and icon classes, in display order.
const std::vector<CategoryMeta>& categoryMeta();
// Name and icon of an id; an unknown id shows as itself with "fa-solid fa-file".
CategoryMeta categoryDisplay(std::string_view id);

struct CategoryRule {
  std::string_view category;
  std::vector<std::string_view> dirRules;      // lower case, each starting with a backslash
  std::vector<std::string_view> extensions;    // lower case, with the dot
  std::vector<std::string_view> namePrefixes;  // compared with the name's case kept
};
// temp, cache, log, recycle: the first rule that claims a file wins.
const std::vector<CategoryRule>& categoryRules();
// A broad folder rule claims a file only together with one of its rule's extensions.
bool isBroadDirRule(std::string_view fragment);

// Lower-cased (simple Unicode mapping) with "/" turned into "\".
std::string normalizePathLower(std::string_view path);
// Whether a folder fragment occurs in a normalized path as a whole folder (or ends the path, or
// ends in a backslash itself).
bool matchesDirRule(std::string_view normalizedPath, std::string_view fragment);
// "temp", "cache", "log", "recycle" or "" for a file's full path; reads only the name of info.
std::string_view classifyFile(std::string_view path, const platform::fs::FileInfo& info);
// The same rules, for the files of one folder: what depends on the folder alone is worked out
// once, so classifying each file looks only at the part of the path its name adds.
class FolderClassifier {
 public:
  explicit FolderClassifier(std::string_view folderPath);
  // A sub-folder's classifier from its parent's, the same as FolderClassifier(the parent's path
  // joined with name) at a fraction of the work. name: a listed name (no separator in it).
  FolderClassifier(const FolderClassifier& parent, std::string_view name);
  // name: the file's name as listed; same answer as classifyFile(folder joined with name).
  std::string_view classify(std::string_view name) const {
    std::string scratch;
    return classify(name, scratch);
  }
  // The same, building the lowered path in scratch: a caller classifying many files reuses one
  // buffer instead of allocating one per file.
  std::string_view classify(std::string_view name, std::string& scratch) const;
  // The folder's normalized path ending in one backslash.
  const std::string& lowerFolder() const { return lowerDir_; }

 private:
  std::string lowerDir_;
  std::array<bool, 4> dirClaims_{};  // per rule: a folder fragment matches the folder already
};

// Protection against cleaning: system folders of drive C: minus the junk folders inside them.
bool IsProtectedPath(std::string_view path);
// System folders on every drive, without exceptions.
bool IsSystemProtected(std::string_view path);

// Folder skip test of a category scan: path is the folder's full path, name its last element.
bool ShouldSkipDir(std::string_view path, std::string_view name);
// Folder skip test of a full scan.
bool shouldSkipDirFullScan(std::string_view name);

// Lexical cleaning of a root or exclusion path: the Windows form where the path is one (always
// on Windows), the native form otherwise.
std::string cleanPath(std::string_view path);

}  // namespace kelvaro::scanner
