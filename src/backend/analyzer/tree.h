// The size tree: rolling a run's per-folder sums up into whole-subtree sums, the run's top
// folders, the flat tree list that the cache file holds, the index that browsing searches, and
// the live measuring of folders that the tree does not hold. Paths are compared as texts: a
// parent is the path up to its last separator, trailing separators removed; where a comparison
// ignores case it compares lower-cased texts. Pure functions, except the live ones, which block
// on the file system. All are safe from many threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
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

// The tree list: one node per measured folder that holds a counted file (itself or below it),
// each by its parent and name, plus the run's root as node 0 (named by its whole text, summing
// its direct sub-folders). A node comes after its parent. A path is built only when asked for:
// a deep chain costs its folders and names, not depth² copies of its paths. Node 0 absent: an
// empty list (a run that found no top folder).
class TreeList {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Node {
    uint32_t parent = kNone;  // kNone for the root
    uint32_t nameLength = 0;
    uint64_t nameOffset = 0;
    int64_t size = 0;
    int64_t fileCount = 0;
  };

  TreeList() = default;
  explicit TreeList(std::string_view root);  // node 0, the root, with nothing measured yet

  // A node below parent. Its path is the parent's, a separator unless that path ends in one, and
  // the name.
  uint32_t add(uint32_t parent, std::string_view name, const DirAcc& acc);
  void reserve(size_t nodes, size_t nameBytes);

  bool empty() const { return nodes_.empty(); }
  size_t size() const { return nodes_.size(); }
  const Node& operator[](uint32_t i) const { return nodes_[i]; }
  Node& operator[](uint32_t i) { return nodes_[i]; }
  // The root node's name is the root's whole text.
  std::string_view name(uint32_t i) const { return {names_.data() + nodes_[i].nameOffset, nodes_[i].nameLength}; }
  std::string_view root() const { return empty() ? std::string_view() : name(0); }
  std::string path(uint32_t i) const;
  // Node i as the page reads it (IsDir true, HasChild false, no children), given its path.
  DirEntry entry(uint32_t i, std::string path) const;
  // Bytes the list holds (its arrays' capacity).
  size_t bytesHeld() const { return nodes_.capacity() * sizeof(Node) + names_.capacity(); }

 private:
  std::vector<Node> nodes_;
  std::string names_;
};

// Fills in every missing ancestor below the root, then adds each folder's sums into its
// parent's, deepest first: each accumulator ends holding its whole subtree.
void rollupDirSizes(DirAccMap& map, std::string_view root);

// The root's direct sub-folders in the rolled-up map, largest first, the first topCount kept.
std::vector<DirEntry> topDirsOf(const DirAccMap& map, std::string_view root, size_t topCount);

// The tree list of a rolled-up map: one node per folder of the map below the root.
TreeList buildTreeCache(std::string_view root, const DirAccMap& map);

// The same for a rolled-up folder tree (tree_source.h), whose folders are already kept by
// parent and name: no path is built at all.
void rollupDirSizes(FolderTree& tree);
std::vector<DirEntry> topDirsOf(const FolderTree& tree, std::string_view root, size_t topCount);
TreeList buildTreeCache(std::string_view root, const FolderTree& tree);

// The tree list as browsing searches it: a folder found by its path, ignoring case as Windows
// compares paths, and the folders directly below it, with no path held. Each node's path
// ignoring case is given by one node of that path (its fold); children are filed under their
// parent's fold, so two folders whose paths differ only in case share their children, as the
// parent's lower-cased text did. Flat arrays and one open-addressed table: no allocation per
// folder. Immutable once indexed; safe from many threads.
class TreeIndex {
 public:
  static constexpr uint32_t kNone = TreeList::kNone;
  TreeIndex() = default;
  explicit TreeIndex(TreeList list) : list_(std::move(list)) {}
  // Builds the index over the list; the list may be read meanwhile.
  void index();
  const TreeList& list() const { return list_; }

  // The node whose path is exactly this text (case and trailing separators included), or kNone.
  // Of two such nodes the later wins.
  uint32_t find(std::string_view path) const;
  // The fold of the nodes whose path is this text ignoring case and trailing separators, or
  // kNone.
  uint32_t findFolded(std::string_view path) const;
  // The nodes whose parent's path is the fold's.
  std::span<const uint32_t> childrenOf(uint32_t fold) const {
    return {children_.data() + childStart_[fold], children_.data() + childStart_[fold + 1]};
  }
  bool hasChildren(uint32_t node) const { return !childrenOf(fold_[node]).empty(); }
  size_t bytesHeld() const;

 private:
  uint32_t lookup(uint32_t parentFold, std::string_view lowerName) const;

  TreeList list_;
  std::vector<uint32_t> fold_;        // per node
  std::vector<uint32_t> sameNext_;    // the next node of the same fold, kNone at the end
  std::vector<uint32_t> childStart_;  // per fold, into children_; size() + 1 entries
  std::vector<uint32_t> children_;
  std::vector<uint32_t> slots_;  // (parent's fold, name ignoring case) to the fold; kNone: free
};
std::shared_ptr<const TreeIndex> indexTree(TreeList list);

// The nodes directly below path (compared ignoring case and trailing separators, the path
// itself excluded), each with HasChild telling whether the tree holds anything below it;
// largest first, at most limit. Paths are built for those returned only.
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
