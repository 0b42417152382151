// The size tree: rolling a run's per-folder sums up into whole-subtree sums, the run's top
// folders, the flat tree list that the cache file holds, the index that browsing searches, and
// the live measuring of folders that the tree does not hold. Paths are compared as texts: a
// parent is the path up to its last separator, trailing separators removed; where a comparison
// ignores case it compares lower-cased texts. Pure functions, except the live ones, which block
// on the file system. All are safe from many threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backend/analyzer/records.h"
#include "backend/analyzer/tree_source.h"
#include "backend/base/error.h"

namespace kelvaro::analyzer {

// The path without its trailing separators ("C:\" gives "C:", "/" gives "").
std::string_view trimSeparators(std::string_view p);
// The parent: everything before the last separator, trailing separators removed ("C:\Users"
// gives "C:", "C:\" gives "", "/home" gives "").
std::string_view parentPath(std::string_view p);
// A tree node's display name: the last element, or the whole path where that is empty or ".".
std::string nodeName(std::string_view path);

// Fills in every missing ancestor below the root, then adds each folder's sums into its
// parent's, deepest first: each accumulator ends holding its whole subtree.
void rollupDirSizes(DirAccMap& map, std::string_view root);

// The root's direct sub-folders in the rolled-up map, largest first, the first topCount kept.
std::vector<DirEntry> topDirsOf(const DirAccMap& map, std::string_view root, size_t topCount);

// The tree list: one entry per folder of the map plus one for the root (named by its whole
// text, summing the root's direct sub-folders), largest first.
std::vector<DirEntry> buildTreeCache(std::string_view root, const DirAccMap& map);

// The same for a folder tree (tree_source.h), each folder's path built once, when its entry is
// made, in one buffer: the list holds the same entries as it would for the map by path that
// holds the tree's folders with files of their own.
void rollupDirSizes(FolderTree& tree);
std::vector<DirEntry> topDirsOf(const FolderTree& tree, std::string_view root, size_t topCount);
std::vector<DirEntry> buildTreeCache(std::string_view root, const FolderTree& tree);

// The tree list as browsing searches it. Its maps look into the entries: it is neither copied
// nor moved once indexed.
struct TreeIndex {
  TreeIndex() = default;
  TreeIndex(const TreeIndex&) = delete;
  TreeIndex& operator=(const TreeIndex&) = delete;

  std::vector<DirEntry> entries;
  // Exact text; of two equal paths the later wins. Views of the entries' paths.
  std::unordered_map<std::string_view, size_t> byPath;
  // Lower-cased parent (trailing separators removed) to the entries directly below it: its
  // keys are the folders that have an entry below them.
  std::unordered_map<std::string, std::vector<size_t>, PathHash, std::equal_to<>> childrenOf;

  // Fills the maps from the entries.
  void index();
};
std::shared_ptr<const TreeIndex> indexTree(std::vector<DirEntry> entries);
// The lower-cased parents of every entry (trailing separators removed): the keys of
// TreeIndex::childrenOf.
std::unordered_set<std::string> buildParentSet(const std::vector<DirEntry>& entries);

// The entries directly below path (compared ignoring case, the path itself excluded), each
// with HasChild telling whether the tree holds anything below it; largest first, at most limit.
std::vector<DirEntry> getChildren(const TreeIndex& tree, std::string_view path, size_t limit);

// Live measuring, for folders the tree does not hold. Walks never follow links, apply no skip
// rule or minimum, and pass over every error.
struct FolderTotals {
  int64_t size = 0;   // reported sizes of every entry that is not a folder, links included
  int64_t files = 0;  // those entries
};
FolderTotals folderTotals(const std::string& path);
int64_t dirSize(const std::string& path);
int64_t dirFileCount(const std::string& path);
// The folder's entries, folders measured whole, largest first, at most limit. Fails only when
// the folder cannot be listed.
base::Result<std::vector<DirEntry>> scanDirLive(const std::string& path, size_t limit);
// scanDirLive's entries under a node for the path, summing the kept entries only.
base::Result<DirEntry> scanPathLive(const std::string& path, size_t limit);

}  // namespace kelvaro::analyzer
