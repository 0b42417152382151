#include "backend/analyzer/tree.h"

#include <algorithm>
#include <utility>

#include "backend/base/path.h"
#include "backend/base/utf.h"
#include "backend/platform/fs.h"

namespace kelvaro::analyzer {

namespace fs = platform::fs;
using base::path::isSeparator;

namespace {

bool largerFirst(const DirEntry& a, const DirEntry& b) { return a.Size > b.Size; }

// The largest `limit` entries, largest first.
void keepLargest(std::vector<DirEntry>& v, size_t limit) {
  if (v.size() > limit) {
    std::partial_sort(v.begin(), v.begin() + static_cast<ptrdiff_t>(limit), v.end(), largerFirst);
    v.resize(limit);
  } else {
    std::sort(v.begin(), v.end(), largerFirst);
  }
}

size_t separatorCount(std::string_view p) {
  return static_cast<size_t>(std::count_if(p.begin(), p.end(), [](char c) { return isSeparator(c); }));
}

std::string lowerKey(std::string_view p) { return base::lowerUtf8(trimSeparators(p)); }

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether p lower-cased is the already lower-cased key. ASCII text, which nearly every path
// is, is compared in place without making the lower-cased copy, and a difference in it settles
// the answer whatever follows.
bool lowersTo(std::string_view p, std::string_view key) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (static_cast<unsigned char>(p[i]) >= 0x80) return base::lowerUtf8(p) == key;
    if (i >= key.size() || asciiLower(p[i]) != key[i]) return false;
  }
  return p.size() == key.size();
}

DirEntry folderEntry(const std::string& path, const DirAcc& acc) {
  DirEntry e;
  e.Path = path;
  e.Name = nodeName(path);
  e.Size = acc.size;
  e.FileCount = acc.fileCount;
  e.IsDir = true;
  return e;
}

}  // namespace

std::string_view trimSeparators(std::string_view p) {
  while (!p.empty() && isSeparator(p.back())) p.remove_suffix(1);
  return p;
}

std::string_view parentPath(std::string_view p) {
  p = trimSeparators(p);
  size_t i = p.size();
  while (i > 0 && !isSeparator(p[i - 1])) --i;
  if (i == 0) return {};
  return trimSeparators(p.substr(0, i));
}

std::string nodeName(std::string_view path) {
  std::string_view p = trimSeparators(path);
  size_t i = p.size();
  while (i > 0 && !isSeparator(p[i - 1])) --i;
  std::string_view last = p.substr(i);
  // A drive ("C:\") has no last element of its own: it is named whole.
  if (last.empty() || last == "." || last == base::path::volumeName(p)) return std::string(path);
  return std::string(last);
}

void rollupDirSizes(DirAccMap& map, std::string_view root) {
  const std::string rootKey = lowerKey(root);
  auto isRoot = [&](std::string_view p) { return lowersTo(p, rootKey); };
  // Ancestors that hold no file of their own are missing: add them, up to the root.
  std::vector<std::string> missing;
  for (const auto& [key, acc] : map) {
    for (std::string_view p = parentPath(key); !p.empty() && p != "." && !isRoot(p); p = parentPath(p)) {
      if (map.contains(p)) break;
      missing.emplace_back(p);
    }
  }
  for (auto& m : missing) map.try_emplace(std::move(m));
  // Deepest first, so each folder is whole before it is added to its parent.
  std::vector<std::pair<size_t, DirAccMap::value_type*>> order;
  order.reserve(map.size());
  for (auto& kv : map)
    if (!isRoot(trimSeparators(kv.first))) order.emplace_back(separatorCount(kv.first), &kv);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (auto& [depth, kv] : order) {
    auto parent = map.find(parentPath(kv->first));
    if (parent == map.end() || parent->first == kv->first) continue;
    parent->second.size = addSaturating(parent->second.size, kv->second.size);
    parent->second.fileCount = addSaturating(parent->second.fileCount, kv->second.fileCount);
  }
}

std::vector<DirEntry> topDirsOf(const DirAccMap& map, std::string_view root, size_t topCount) {
  const std::string rootKey = lowerKey(root);
  std::vector<DirEntry> tops;
  for (const auto& [key, acc] : map)
    if (lowersTo(parentPath(key), rootKey)) tops.push_back(folderEntry(key, acc));
  keepLargest(tops, topCount);
  return tops;
}

std::vector<DirEntry> buildTreeCache(std::string_view root, const DirAccMap& map) {
  const std::string rootKey = lowerKey(root);
  std::vector<DirEntry> list;
  list.reserve(map.size() + 1);
  DirEntry top;
  top.Path = std::string(root);
  top.Name = std::string(root);
  top.IsDir = true;
  for (const auto& [key, acc] : map) {
    list.push_back(folderEntry(key, acc));
    if (lowersTo(parentPath(key), rootKey)) {
      top.Size = addSaturating(top.Size, acc.size);
      top.FileCount = addSaturating(top.FileCount, acc.fileCount);
    }
  }
  list.push_back(std::move(top));
  std::sort(list.begin(), list.end(), largerFirst);
  return list;
}

namespace {

// Calls fn(folder, path) for every folder of the tree, each top's subtree in turn, depth first,
// building each path from its parent's in one reused buffer.
template <class Fn>
void forEachFolderPath(const FolderTree& tree, Fn&& fn) {
  const auto& f = tree.folders();
  const auto n = static_cast<uint32_t>(f.size());
  constexpr uint32_t kNone = FolderTree::kNone;
  std::vector<uint32_t> firstChild(n, kNone), nextSibling(n, kNone);
  for (uint32_t i = n; i-- > 0;) {
    if (f[i].parent == kNone) continue;
    nextSibling[i] = firstChild[f[i].parent];
    firstChild[f[i].parent] = i;
  }
  std::string path;
  std::vector<std::pair<uint32_t, size_t>> open;  // a folder's next child to visit, and the folder's path length
  for (uint32_t top = 0; top < n; ++top) {
    if (f[top].parent != kNone) continue;
    path = f[top].name;
    fn(top, std::as_const(path));
    open.assign(1, {firstChild[top], path.size()});
    while (!open.empty()) {
      const uint32_t c = open.back().first;
      if (c == kNone) {
        open.pop_back();
        continue;
      }
      open.back().first = nextSibling[c];
      path.resize(open.back().second);
      path.push_back(base::path::kSeparator);
      path.append(f[c].name);
      fn(c, std::as_const(path));
      open.emplace_back(firstChild[c], path.size());
    }
  }
}

}  // namespace

void rollupDirSizes(FolderTree& tree) {
  auto& f = tree.folders();
  // A folder comes after its parent: backwards, each is whole before it is added to its parent.
  for (size_t i = f.size(); i-- > 0;) {
    if (f[i].parent == FolderTree::kNone) continue;
    DirAcc& to = f[f[i].parent].acc;
    to.size = addSaturating(to.size, f[i].acc.size);
    to.fileCount = addSaturating(to.fileCount, f[i].acc.fileCount);
  }
}

std::vector<DirEntry> topDirsOf(const FolderTree& tree, std::string_view root, size_t topCount) {
  const std::string rootKey = lowerKey(root);
  std::vector<DirEntry> tops;
  for (const auto& f : tree.folders())
    if (f.parent == FolderTree::kNone && lowersTo(parentPath(f.name), rootKey))
      tops.push_back(folderEntry(f.name, f.acc));
  keepLargest(tops, topCount);
  return tops;
}

std::vector<DirEntry> buildTreeCache(std::string_view root, const FolderTree& tree) {
  const std::string rootKey = lowerKey(root);
  const auto& f = tree.folders();
  std::vector<DirEntry> list;
  list.reserve(f.size() + 1);
  DirEntry top;
  top.Path = std::string(root);
  top.Name = std::string(root);
  top.IsDir = true;
  forEachFolderPath(tree, [&](uint32_t i, const std::string& path) {
    list.push_back(folderEntry(path, f[i].acc));
    if (f[i].parent == FolderTree::kNone && lowersTo(parentPath(path), rootKey)) {
      top.Size = addSaturating(top.Size, f[i].acc.size);
      top.FileCount = addSaturating(top.FileCount, f[i].acc.fileCount);
    }
  });
  list.push_back(std::move(top));
  std::sort(list.begin(), list.end(), largerFirst);
  return list;
}

std::unordered_set<std::string> buildParentSet(const std::vector<DirEntry>& entries) {
  std::unordered_set<std::string> set;
  for (const auto& e : entries) set.insert(base::lowerUtf8(parentPath(e.Path)));
  return set;
}

std::shared_ptr<const TreeIndex> indexTree(std::vector<DirEntry> entries) {
  auto t = std::make_shared<TreeIndex>();
  t->entries = std::move(entries);
  t->index();
  return t;
}

void TreeIndex::index() {
  byPath.clear();
  childrenOf.clear();
  byPath.reserve(entries.size());
  childrenOf.reserve(entries.size());
  std::string parent;
  for (size_t i = 0; i < entries.size(); ++i) {
    const DirEntry& e = entries[i];
    byPath.insert_or_assign(e.Path, i);
    parent.clear();
    base::appendLowerUtf8(parent, parentPath(e.Path));
    auto it = childrenOf.find(parent);
    if (it == childrenOf.end()) it = childrenOf.emplace(parent, std::vector<size_t>{}).first;
    it->second.push_back(i);
  }
}

std::vector<DirEntry> getChildren(const TreeIndex& tree, std::string_view path, size_t limit) {
  std::vector<DirEntry> children;
  const auto it = tree.childrenOf.find(lowerKey(path));
  if (it == tree.childrenOf.end()) return children;
  const std::string self = base::lowerUtf8(path);
  for (size_t i : it->second) {
    const DirEntry& e = tree.entries[i];
    if (lowersTo(e.Path, self)) continue;
    DirEntry c = e;
    c.HasChild = tree.childrenOf.contains(lowerKey(e.Path));
    children.push_back(std::move(c));
  }
  keepLargest(children, limit);
  return children;
}

FolderTotals folderTotals(const std::string& path) {
  FolderTotals t;
  fs::walk(path, [&](const fs::WalkEntry& e) {
    if (e.error || !e.info) return fs::WalkAction::Continue;
    if (!e.info->isDir()) {
      t.size = addSaturating(t.size, sizeFigure(e.info->size));
      ++t.files;
    }
    return fs::WalkAction::Continue;
  });
  return t;
}

int64_t dirSize(const std::string& path) { return folderTotals(path).size; }
int64_t dirFileCount(const std::string& path) { return folderTotals(path).files; }

base::Result<std::vector<DirEntry>> scanDirLive(const std::string& path, size_t limit) {
  auto list = fs::listDir(path);
  if (!list) return std::unexpected(list.error());
  std::vector<DirEntry> out;
  out.reserve(list->size());
  for (const fs::FileInfo& info : *list) {
    DirEntry e;
    e.Path = base::path::join(path, info.name);
    e.Name = info.name;
    e.IsDir = info.isDir();
    if (e.IsDir) {
      const FolderTotals t = folderTotals(e.Path);  // one walk gives both sums
      e.Size = t.size;
      e.FileCount = t.files;
    } else {
      e.Size = sizeFigure(info.size);
      e.FileCount = 1;
    }
    out.push_back(std::move(e));
  }
  keepLargest(out, limit);
  return out;
}

base::Result<DirEntry> scanPathLive(const std::string& path, size_t limit) {
  auto children = scanDirLive(path, limit);
  if (!children) return std::unexpected(children.error());
  DirEntry node;
  node.Path = path;
  node.Name = base::path::baseName(path);  // a drive root gives a single separator
  if (node.Name.empty() || node.Name == ".") node.Name = path;
  node.IsDir = true;
  for (const auto& c : *children) {
    node.Size = addSaturating(node.Size, c.Size);
    node.FileCount = addSaturating(node.FileCount, c.FileCount);
  }
  node.HasChild = !children->empty();
  node.Children = std::move(*children);
  return node;
}

}  // namespace kelvaro::analyzer
