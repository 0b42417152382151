/*
 * Converts the analyzer's records to and from JSON through the overloads nlohmann::json finds by
 * argument type. Each writer has a reader using the same key texts, so a key changed in one must
 * change in the other.
 */
#include "backend/analyzer/records.h"

#include "backend/base/json.h"

namespace kelvaro::analyzer {

using base::readKey;

void to_json(nlohmann::json& j, const AnalyzeProgress& p) {
  j = {{"phase", p.Phase},
       {"filesScanned", p.FilesScanned},
       {"dirsScanned", p.DirsScanned},
       {"totalSize", p.TotalSize},
       {"percent", p.Percent}};
}
void from_json(const nlohmann::json& j, AnalyzeProgress& p) {
  readKey(j, "phase", p.Phase);
  readKey(j, "filesScanned", p.FilesScanned);
  readKey(j, "dirsScanned", p.DirsScanned);
  readKey(j, "totalSize", p.TotalSize);
  readKey(j, "percent", p.Percent);
}

void to_json(nlohmann::json& j, const DirEntry& e) {
  j = {{"path", e.Path},           {"name", e.Name},   {"size", e.Size},
       {"fileCount", e.FileCount}, {"isDir", e.IsDir}, {"hasChild", e.HasChild}};
  // The vector's conversion comes back to this function for each child, so a whole subtree is
  // written and the call depth grows with the depth of the tree.
  base::putUnlessEmpty(j, "children", e.Children);
}
void readOwnFields(const nlohmann::json& j, DirEntry& e) {
  readKey(j, "path", e.Path);
  readKey(j, "name", e.Name);
  readKey(j, "size", e.Size);
  readKey(j, "fileCount", e.FileCount);
  readKey(j, "isDir", e.IsDir);
  readKey(j, "hasChild", e.HasChild);
}
// Reads a node with its subtree: each element of "children" passes through this same function,
// while readOwnFields stops at the node itself.
void from_json(const nlohmann::json& j, DirEntry& e) {
  readOwnFields(j, e);
  readKey(j, "children", e.Children);
}

void to_json(nlohmann::json& j, const DirAnalysis& a) {
  j = {{"rootPath", a.RootPath},
       {"totalSize", a.TotalSize},
       {"totalFiles", a.TotalFiles},
       {"topDirs", base::listOrNull(a.TopDirs)},
       {"largestFiles", base::listOrNull(a.LargestFiles)}};
}
// The totals are taken as stored, not summed again from topDirs.
void from_json(const nlohmann::json& j, DirAnalysis& a) {
  readKey(j, "rootPath", a.RootPath);
  readKey(j, "totalSize", a.TotalSize);
  readKey(j, "totalFiles", a.TotalFiles);
  readKey(j, "topDirs", a.TopDirs);
  readKey(j, "largestFiles", a.LargestFiles);
}

}  // namespace kelvaro::analyzer
