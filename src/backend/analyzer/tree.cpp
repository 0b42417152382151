/*
 * Turns the per-folder sums of a run into figures ready to browse. The sums arrive either keyed by
 * path in a DirAccMap or by parent and name in a FolderTree, and both forms take the same road:
 * rollupDirSizes adds each folder to its parent, then topDirsOf picks the largest top folders and
 * buildTreeCache lays the folders out as a TreeList with the root as node 0. The roll-up has to
 * come first and run once, because the later steps take each sum as whole. indexTree then wraps
 * the list in a TreeIndex, which getChildren uses to find a folder without regard to case. The
 * functions at the end bypass all this and measure the disk directly.
 */
#include "backend/analyzer/tree.h"

#include <algorithm>
#include <bit>
#include <unordered_map>
#include <utility>

#include "backend/base/path.h"
#include "backend/base/utf.h"
#include "backend/platform/fs.h"

namespace kelvaro::analyzer {

namespace fs = platform::fs;
using base::path::isSeparator;

namespace {

// Equal sizes compare as equal, so the order among them is not fixed.
bool largerFirst(const DirEntry& a, const DirEntry& b) { return a.Size > b.Size; }

// The largest `limit` entries, largest first.
void keepLargest(std::vector<DirEntry>& v, size_t limit) {
  if (v.size() > limit) {
    // Orders just the first limit places; the rest stay unsorted and are cut off by the resize.
    std::partial_sort(v.begin(), v.begin() + static_cast<ptrdiff_t>(limit), v.end(), largerFirst);
    v.resize(limit);
  } else {
    std::sort(v.begin(), v.end(), largerFirst);
  }
}

size_t separatorCount(std::string_view p) {
  return static_cast<size_t>(std::count_if(p.begin(), p.end(), [](char c) { return isSeparator(c); }));
}

// The form in which a root is compared: no trailing separators, lower-cased. It pairs with
// lowersTo, whose other side must be trimmed as well, as results of parentPath are.
std::string lowerKey(std::string_view p) { return base::lowerUtf8(trimSeparators(p)); }

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether p lower-cased is the already lower-cased key. ASCII text, which nearly every path
// is, is compared in place without making the lower-cased copy, and a difference in it settles
// the answer whatever follows.
bool lowersTo(std::string_view p, std::string_view key) {
  for (size_t i = 0; i < p.size(); ++i) {
    // The lower-cased form of non-ASCII text may differ in length, so bytes can no longer be
    // compared one to one and the whole of p is lowered instead.
    if (static_cast<unsigned char>(p[i]) >= 0x80) return base::lowerUtf8(p) == key;
    if (i >= key.size() || asciiLower(p[i]) != key[i]) return false;
  }
  return p.size() == key.size();
}

// The last element of a path, trailing separators aside.
std::string_view lastElement(std::string_view p) {
  p = trimSeparators(p);
  size_t i = p.size();
  while (i > 0 && !isSeparator(p[i - 1])) --i;
  return p.substr(i);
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

// The result is a view into the caller's text, valid as long as that text is. A path made of
// nothing but separators comes back empty.
std::string_view trimSeparators(std::string_view p) {
  while (!p.empty() && isSeparator(p.back())) p.remove_suffix(1);
  return p;
}

// Gives the parent without its trailing separator, so "/data/a/" gives "/data". Empty when no
// parent is left, as for "a" or "/a", which is what ends loops that climb by it. The result is a
// view into p.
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

// Changes the map in place: afterwards each folder's sum covers everything below it. A second call
// would add the subfolders again.
void rollupDirSizes(DirAccMap& map, std::string_view root) {
  const std::string rootKey = lowerKey(root);
  auto isRoot = [&](std::string_view p) { return lowersTo(p, rootKey); };
  // Ancestors that hold no file of their own are missing: add them, up to the root.
  std::vector<std::string> missing;
  for (const auto& [key, acc] : map) {
    // Climbs from each folder towards the root. With "/data" as root and "/data/a/b/c" as the sole
    // key, it notes "/data/a/b" and then "/data/a". They are inserted after the loop, so the map
    // does not change while it is being iterated.
    for (std::string_view p = parentPath(key); !p.empty() && p != "." && !isRoot(p); p = parentPath(p)) {
      // An ancestor already in the map is a key of this loop too, and its own turn covers
      // everything above it.
      if (map.contains(p)) break;
      missing.emplace_back(p);
    }
  }
  // Siblings may have noted the same parent several times; try_emplace keeps the first and leaves
  // existing sums alone.
  for (auto& m : missing) map.try_emplace(std::move(m));
  // Deepest first, so each folder is whole before it is added to its parent.
  std::vector<std::pair<size_t, DirAccMap::value_type*>> order;
  order.reserve(map.size());
  // Pointers to the map's own elements are kept from here on, so nothing may be inserted or erased
  // until the sums are done.
  for (auto& kv : map)
    if (!isRoot(trimSeparators(kv.first))) order.emplace_back(separatorCount(kv.first), &kv);
  // Folders of equal depth cannot contain one another, so their order among themselves does not
  // matter.
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // For example, with own sizes top 150, top/sub 350 and top/sub/deeper 7, deeper makes sub 357,
  // and sub then makes top 507.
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

// Node 0 holds the root's whole text as its name, trailing separator included, which path() and
// findFolded rely on.
TreeList::TreeList(std::string_view root) {
  names_.assign(root);
  nodes_.push_back(Node{kNone, static_cast<uint32_t>(root.size()), 0, 0, 0});
}

// The parent must already be in the list: TreeIndex::index reads a parent's results before its
// children's.
uint32_t TreeList::add(uint32_t parent, std::string_view name, const DirAcc& acc) {
  const auto i = static_cast<uint32_t>(nodes_.size());
  // The name's offset is the length of names_ before the append below, so the node has to be made
  // first.
  nodes_.push_back(Node{parent, static_cast<uint32_t>(name.size()), names_.size(), acc.size, acc.fileCount});
  names_.append(name);
  return i;
}

void TreeList::reserve(size_t nodes, size_t nameBytes) {
  nodes_.reserve(nodes);
  names_.reserve(nameBytes);
}

std::string TreeList::path(uint32_t i) const {
  std::vector<uint32_t> chain;
  size_t length = 0;
  for (uint32_t k = i; k != kNone; k = nodes_[k].parent) {
    chain.push_back(k);
    // One more for a separator, making the reserved length an upper bound.
    length += nodes_[k].nameLength + 1;
  }
  std::string out;
  out.reserve(length);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    // A root such as "V:\" already ends in a separator and gets no second one, while "/data" needs
    // one before the first name.
    if (it != chain.rbegin() && (out.empty() || !isSeparator(out.back()))) out.push_back(base::path::kSeparator);
    out.append(name(*it));
  }
  return out;
}

// The caller supplies the path, so one that lists siblings can build their common part once.
// HasChild is left to the caller, since the list alone does not know it.
DirEntry TreeList::entry(uint32_t i, std::string path) const {
  DirEntry e;
  e.Path = std::move(path);
  e.Name = std::string(name(i));
  e.Size = nodes_[i].size;
  e.FileCount = nodes_[i].fileCount;
  e.IsDir = true;
  return e;
}

// Expects a rolled-up map. A folder whose parent is neither the root nor in the map is left out,
// and so is everything below it; the ancestors rollupDirSizes adds keep such gaps from arising
// below the root.
TreeList buildTreeCache(std::string_view root, const DirAccMap& map) {
  const std::string rootKey = lowerKey(root);
  // Parents before children: a parent's path is the shorter.
  std::vector<const DirAccMap::value_type*> order;
  order.reserve(map.size());
  size_t nameBytes = root.size();
  for (const auto& kv : map) {
    order.push_back(&kv);
    nameBytes += lastElement(kv.first).size();
  }
  std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->first.size() < b->first.size(); });
  TreeList list(root);
  list.reserve(map.size() + 1, nameBytes);
  // The keys are views into the map's own strings, which outlive this table.
  std::unordered_map<std::string_view, uint32_t> nodeOf;
  nodeOf.reserve(map.size());
  for (const auto* kv : order) {
    const std::string_view key = kv->first;
    if (lowersTo(trimSeparators(key), rootKey)) continue;  // the root is node 0
    const std::string_view parent = parentPath(key);
    uint32_t p = TreeList::kNone;
    if (lowersTo(parent, rootKey)) {
      p = 0;
      // The root's total is the sum of its top folders alone; deeper folders are already contained
      // in those.
      list[0].size = addSaturating(list[0].size, kv->second.size);
      list[0].fileCount = addSaturating(list[0].fileCount, kv->second.fileCount);
    } else if (auto it = nodeOf.find(parent); it != nodeOf.end()) {
      p = it->second;
    } else {
      continue;  // not below the root
    }
    nodeOf.emplace(key, list.add(p, lastElement(key), kv->second));
  }
  return list;
}

void rollupDirSizes(FolderTree& tree) {
  auto& f = tree.folders();
  // A folder comes after its parent: backwards, each is whole before it is added to its parent.
  for (size_t i = f.size(); i-- > 0;) {
    // A top folder has no parent in the tree; its sum reaches the root in buildTreeCache.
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

TreeList buildTreeCache(std::string_view root, const FolderTree& tree) {
  const std::string rootKey = lowerKey(root);
  const auto& f = tree.folders();
  size_t nameBytes = root.size();
  // A slight overestimate, as a top folder counts with its whole path but is stored by its last
  // element.
  for (const auto& x : f) nameBytes += x.name.size();
  TreeList list(root);
  list.reserve(f.size() + 1, nameBytes);
  // Where each folder went in the list; a folder comes after its parent in both.
  std::vector<uint32_t> at(f.size(), TreeList::kNone);
  for (size_t i = 0; i < f.size(); ++i) {
    const FolderTree::Folder& x = f[i];
    if (x.parent != FolderTree::kNone) {
      // A parent that was left out has no place in the list, so its children are left out in turn
      // and the whole subtree goes.
      if (at[x.parent] != TreeList::kNone) at[i] = list.add(at[x.parent], x.name, x.acc);
      continue;
    }
    // A top folder is named by its whole path, the root's and its name joined.
    if (!lowersTo(parentPath(x.name), rootKey)) continue;
    at[i] = list.add(0, lastElement(x.name), x.acc);
    list[0].size = addSaturating(list[0].size, x.acc.size);
    list[0].fileCount = addSaturating(list[0].fileCount, x.acc.fileCount);
  }
  return list;
}

namespace {

bool isAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// FNV-1a of a name lower-cased.
uint64_t foldedHash(std::string_view s) {
  auto fnv = [](std::string_view t) {
    uint64_t h = 14695981039346656037ull;
    for (char c : t) {
      h ^= static_cast<unsigned char>(asciiLower(c));
      h *= 1099511628211ull;
    }
    return h;
  };
  // Must agree with foldedEqual: names equal there have to hash alike, or a lookup would start at
  // the wrong slot. Lowering before hashing ensures that for non-ASCII names, and pure ASCII is
  // folded byte by byte without a copy.
  return isAscii(s) ? fnv(s) : fnv(base::lowerUtf8(s));
}

bool foldedEqual(std::string_view a, std::string_view b) {
  if (isAscii(a) && isAscii(b)) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    return true;
  }
  return base::lowerUtf8(a) == base::lowerUtf8(b);
}

// Mixes the parent into the hash, so a name common to many folders does not pile up on one slot.
// The shifts bring high bits down, as the mask keeps the low ones. The mask must be a power of two
// less one.
size_t slotOf(uint32_t parentFold, std::string_view name, size_t mask) {
  uint64_t h = foldedHash(name) ^ (uint64_t{parentFold} * 0x9E3779B97F4A7C15ull);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return static_cast<size_t>(h) & mask;
}

}  // namespace

// Groups nodes whose paths differ only in case. The first of a group is its head: fold_ maps each
// node to its head, sameNext_ chains the others behind it, and slots_ is an open-addressing hash
// table of heads keyed by the parent's head and the name.
void TreeIndex::index() {
  const auto n = static_cast<uint32_t>(list_.size());
  fold_.assign(n, kNone);
  sameNext_.assign(n, kNone);
  // At least twice as many slots as nodes, so at most half are filled and each probe sequence
  // meets an empty slot and ends. Ten nodes get 32 slots.
  slots_.assign(std::bit_ceil(std::max<size_t>(size_t{2} * n, 16)), kNone);
  const size_t mask = slots_.size() - 1;
  if (n > 0) fold_[0] = 0;
  for (uint32_t i = 1; i < n; ++i) {
    // Already set, because a parent comes before its children in the list.
    const uint32_t pf = fold_[list_[i].parent];
    const std::string_view name = list_.name(i);
    for (size_t s = slotOf(pf, name, mask);; s = (s + 1) & mask) {
      const uint32_t head = slots_[s];
      if (head == kNone) {
        slots_[s] = fold_[i] = i;
        break;
      }
      if (fold_[list_[head].parent] == pf && foldedEqual(list_.name(head), name)) {
        fold_[i] = head;
        // Inserted right behind the head, so the chain is not in list order: head 2 joined by 5
        // and then 7 reads 2, 7, 5.
        sameNext_[i] = sameNext_[head];
        sameNext_[head] = i;
        break;
      }
    }
  }
  // Children filed under their parent's fold, in list order (a counting sort).
  childStart_.assign(size_t{n} + 1, 0);
  // Counts go one place further up, so that the running sum leaves the start of each folder's
  // range at its own index. With nodes 1 and 2 under the root and 3 under 1, the counts 0 2 1 0 0
  // become 0 2 3 3 3: the root's children fill places 0 and 1, and node 1's fill place 2.
  for (uint32_t i = 1; i < n; ++i) ++childStart_[fold_[list_[i].parent] + 1];
  for (uint32_t i = 0; i < n; ++i) childStart_[i + 1] += childStart_[i];
  children_.assign(n > 0 ? n - 1 : 0, 0);
  // A copy serves as the write positions, since childStart_ must keep the starts.
  std::vector<uint32_t> fill(childStart_.begin(), childStart_.end() - 1);
  for (uint32_t i = 1; i < n; ++i) children_[fill[fold_[list_[i].parent]]++] = i;
}

size_t TreeIndex::bytesHeld() const {
  return list_.bytesHeld() +
         (fold_.capacity() + sameNext_.capacity() + childStart_.capacity() + children_.capacity() + slots_.capacity()) *
             sizeof(uint32_t);
}

uint32_t TreeIndex::lookup(uint32_t parentFold, std::string_view lowerName) const {
  if (slots_.empty()) return kNone;
  const size_t mask = slots_.size() - 1;
  for (size_t s = slotOf(parentFold, lowerName, mask);; s = (s + 1) & mask) {
    const uint32_t head = slots_[s];
    if (head == kNone) return kNone;
    if (fold_[list_[head].parent] == parentFold && foldedEqual(list_.name(head), lowerName)) return head;
  }
}

// Gives the head of the group matching the path in any case, or kNone. find narrows this to the
// exact spelling.
uint32_t TreeIndex::findFolded(std::string_view path) const {
  // A list whose index has not been built finds nothing.
  if (list_.empty() || fold_.size() != list_.size()) return kNone;
  const std::string q = base::lowerUtf8(trimSeparators(path));
  const std::string_view rootText = list_.root();
  const std::string_view rootTrimmed = trimSeparators(rootText);
  const std::string r = base::lowerUtf8(rootTrimmed);
  if (q == r) return 0;
  if (q.size() <= r.size() || q.compare(0, r.size(), r) != 0) return kNone;
  std::string_view rest = std::string_view(q).substr(r.size());
  // A top folder's path is the root's text and its name, with a separator where the root ends
  // in none.
  std::string_view glue = rootText.substr(rootTrimmed.size());
  if (glue.empty()) glue = std::string_view(&base::path::kSeparator, 1);
  // Stops a longer name from passing as a child: with root "/data", the path "/database" leaves
  // "base", which does not begin with a separator.
  if (!rest.starts_with(glue)) return kNone;
  rest.remove_prefix(glue.size());
  uint32_t f = 0;
  for (;;) {
    const size_t cut = rest.find(base::path::kSeparator);
    const std::string_view part = rest.substr(0, cut);
    // An empty element, as a doubled separator gives, matches no folder.
    if (part.empty() || (f = lookup(f, part)) == kNone) return kNone;
    if (cut == std::string_view::npos) return f;
    rest.remove_prefix(cut + 1);
  }
}

uint32_t TreeIndex::find(std::string_view path) const {
  uint32_t found = kNone;
  // Goes through the group for the exact spelling. Should the same path be listed twice, the later
  // node wins; the comparison of indices is needed because the chain is not in list order.
  for (uint32_t k = findFolded(path); k != kNone; k = sameNext_[k])
    if ((found == kNone || k > found) && list_.path(k) == path) found = k;
  return found;
}

std::shared_ptr<const TreeIndex> indexTree(TreeList list) {
  auto t = std::make_shared<TreeIndex>(std::move(list));
  t->index();
  return t;
}

// Children of all spellings of the path are listed together, as they are filed under the group's
// head. An unknown path gives an empty list.
std::vector<DirEntry> getChildren(const TreeIndex& tree, std::string_view path, size_t limit) {
  const TreeList& list = tree.list();
  std::vector<uint32_t> picks;
  if (list.empty()) return {};
  if (const uint32_t f = tree.findFolded(path); f != TreeIndex::kNone) {
    const auto kids = tree.childrenOf(f);
    picks.assign(kids.begin(), kids.end());
  }
  // The root lies below its own parent's path too.
  if (lowerKey(path) == lowerKey(parentPath(list.root())) && base::lowerUtf8(path) != base::lowerUtf8(list.root()))
    picks.push_back(0);
  // Sorts node numbers by size, so that no entry is built for a child the limit cuts off.
  auto larger = [&](uint32_t a, uint32_t b) { return list[a].size > list[b].size; };
  if (picks.size() > limit) {
    std::partial_sort(picks.begin(), picks.begin() + static_cast<ptrdiff_t>(limit), picks.end(), larger);
    picks.resize(limit);
  } else {
    std::sort(picks.begin(), picks.end(), larger);
  }
  // Paths only for what is returned; siblings share their parent's.
  std::vector<DirEntry> children;
  children.reserve(picks.size());
  uint32_t lastParent = TreeList::kNone;
  std::string parentText;
  for (uint32_t c : picks) {
    std::string p;
    if (c == 0) {
      p = std::string(list.root());
    } else {
      // Picks from a merged group can have parents spelled differently, so the text is rebuilt
      // whenever the parent changes.
      if (list[c].parent != lastParent) {
        lastParent = list[c].parent;
        parentText = list.path(lastParent);
      }
      p = parentText;
      if (p.empty() || !isSeparator(p.back())) p.push_back(base::path::kSeparator);
      p.append(list.name(c));
    }
    DirEntry e = list.entry(c, std::move(p));
    e.HasChild = tree.hasChildren(c);
    children.push_back(std::move(e));
  }
  return children;
}

FolderTotals folderTotals(const std::string& path) {
  FolderTotals t;
  fs::walk(path, [&](const fs::WalkEntry& e) {
    // Entries that cannot be read add nothing, and the walk goes on past them.
    if (e.error || !e.info) return fs::WalkAction::Continue;
    if (!e.info->isDir()) {
      t.size = addSaturating(t.size, sizeFigure(e.info->size));
      ++t.files;
    }
    return fs::WalkAction::Continue;
  });
  return t;
}

// Each of these walks the whole folder; a caller needing both figures should use folderTotals.
int64_t dirSize(const std::string& path) { return folderTotals(path).size; }
int64_t dirFileCount(const std::string& path) { return folderTotals(path).files; }

// Each subfolder is walked in full before the limit is applied, so a small limit shortens the
// result but not the work. Fails when the folder itself cannot be listed.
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
  // Moved last, since the sums and HasChild above still read the list.
  node.Children = std::move(*children);
  return node;
}

}  // namespace kelvaro::analyzer
