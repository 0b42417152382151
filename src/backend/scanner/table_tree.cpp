#include "backend/scanner/table_tree.h"

#include <algorithm>
#include <bit>

#include "backend/base/path.h"
#include "backend/ntfs/volume_tree.h"

namespace kelvaro::scanner {

namespace fs = platform::fs;

namespace {

size_t slotOf(uint32_t parent, std::string_view name, size_t mask) {
  uint64_t h = std::hash<std::string_view>{}(name) ^ (uint64_t{parent} * 0x9E3779B97F4A7C15ull);
  h ^= h >> 32;
  return static_cast<size_t>(h) & mask;
}

}  // namespace

TableTree::TableTree(std::shared_ptr<const ntfs::Table> table, uint32_t top, std::string root)
    : table_(std::move(table)), root_(std::move(root)), top_(top) {
  const ntfs::Table& t = *table_;
  // Folders on the way down, with the length of their path in UTF-16 units.
  struct Open {
    uint32_t node;
    size_t units;
  };
  const bool rootEnds = !root_.empty() && base::path::isSeparator(root_.back());
  std::vector<Open> open{{top, base::path::utf16Units(root_)}};
  std::vector<uint32_t> kept;
  for (uint32_t i = top + 1; i < t[top].end; ++i) {
    const uint32_t parent = t[i].parent;
    while (open.back().node != parent) open.pop_back();
    if (!t[i].isFolder()) continue;
    // A folder past Windows' path limit cannot be listed: left out with all beneath it, so
    // its listing fails as unreadable and the paths asked for stay within the limit.
    const bool separate = open.size() > 1 || !rootEnds;
    const size_t units = open.back().units + (separate ? 1 : 0) + base::path::utf16Units(t.name(i));
    if (units > base::path::kMaxPathUnits) {
      i = t[i].end - 1;
      continue;
    }
    kept.push_back(i);
    open.push_back({i, units});
  }
  slots_.assign(std::bit_ceil(std::max<size_t>(2 * kept.size(), 16)), ntfs::kNoNode);
  const size_t mask = slots_.size() - 1;
  // Of two folders of one name in a folder (a damaged table) the first is kept, as a map would.
  for (uint32_t i : kept)
    for (size_t s = slotOf(t[i].parent, t.name(i), mask);; s = (s + 1) & mask) {
      const uint32_t there = slots_[s];
      if (there == ntfs::kNoNode) {
        slots_[s] = i;
        break;
      }
      if (t[there].parent == t[i].parent && t.name(there) == t.name(i)) break;
    }
}

uint32_t TableTree::childFolder(uint32_t parent, std::string_view name) const {
  const ntfs::Table& t = *table_;
  const size_t mask = slots_.size() - 1;
  for (size_t s = slotOf(parent, name, mask);; s = (s + 1) & mask) {
    const uint32_t there = slots_[s];
    if (there == ntfs::kNoNode) return ntfs::kNoNode;
    if (t[there].parent == parent && t.name(there) == name) return there;
  }
}

uint32_t TableTree::folderAt(std::string_view path) const {
  if (!path.starts_with(root_)) return ntfs::kNoNode;
  std::string_view rest = path.substr(root_.size());
  if (rest.empty()) return top_;
  // A path below the root as the walk joins it: one separator before each name.
  if (root_.empty() || !base::path::isSeparator(root_.back())) {
    if (rest.front() != base::path::kSeparator) return ntfs::kNoNode;
    rest.remove_prefix(1);
  }
  uint32_t node = top_;
  for (;;) {
    const size_t cut = rest.find(base::path::kSeparator);
    const std::string_view name = rest.substr(0, cut);
    if (name.empty() || (node = childFolder(node, name)) == ntfs::kNoNode) return ntfs::kNoNode;
    if (cut == std::string_view::npos) return node;
    rest.remove_prefix(cut + 1);
  }
}

fs::FileInfo TableTree::describe(uint32_t node) const {
  const ntfs::Node& n = (*table_)[node];
  fs::FileInfo info;
  info.name = std::string(table_->name(node));
  info.size = n.isFolder() ? 0 : n.size;
  info.modTime = n.modTime;
  info.attributes = n.attributes;
  info.reparseTag = n.reparseTag;
  info.kind = fs::kindFromAttributes(n.attributes, n.reparseTag);
  // Which file it is, as a listing of the volume would say: a cleanup checks it before it acts.
  const ntfs::FileRef ref = ntfs::fileRef(*table_, node);
  info.volume = ref.volume;
  info.fileId = ref.fileId;
  return info;
}

base::Result<fs::FileInfo> TableTree::lstat(const std::string& path) const {
  if (const uint32_t f = folderAt(path); f != ntfs::kNoNode) return describe(f);
  size_t cut = path.size();
  while (cut > 0 && !base::path::isSeparator(path[cut - 1])) --cut;
  const std::string_view parent = std::string_view(path).substr(0, cut);
  uint32_t f = folderAt(parent);
  if (f == ntfs::kNoNode && cut > 1) f = folderAt(parent.substr(0, cut - 1));  // "C:\a" under "C:\"
  if (f != ntfs::kNoNode) {
    const std::string_view name = std::string_view(path).substr(cut);
    const ntfs::Table& t = *table_;
    for (uint32_t c = f + 1; c < t[f].end; c = t[c].end)
      if (t.name(c) == name) return describe(c);
  }
  return base::fail(base::Error(base::ErrorCode::kNotFound, "not in the file table: " + path));
}

base::Result<std::vector<fs::FileInfo>> TableTree::list(const std::string& path) const {
  const uint32_t f = folderAt(path);
  if (f == ntfs::kNoNode)
    return base::fail(base::Error(base::ErrorCode::kNotFound, "no folder in the file table: " + path));
  const ntfs::Table& t = *table_;
  std::vector<fs::FileInfo> out;
  for (uint32_t c = f + 1; c < t[f].end; c = t[c].end) out.push_back(describe(c));
  std::sort(out.begin(), out.end(), [](const fs::FileInfo& a, const fs::FileInfo& b) { return a.name < b.name; });
  return out;
}

base::Result<std::shared_ptr<const TreeSource>> volumeTree(const std::string& root, std::stop_token token) {
  ntfs::ReadOptions options;
  options.stop = std::move(token);
  // Memory may run short on a large or hostile table: the scan then walks the folders instead.
  try {
    auto tree = ntfs::readVolumeTree(root, options);
    if (!tree) return std::unexpected(tree.error());
    // Files the table holds but cannot place would be missing from the scan without a sign.
    if (tree->table->damagedWithin(tree->top)) return base::fail("the file table is damaged below " + root);
    return std::make_shared<const TableTree>(std::move(tree->table), tree->top, root);
  } catch (const std::bad_alloc&) {
    return base::fail("not enough memory for the file table of " + root);
  } catch (const std::exception& e) {
    return base::fail("file table of " + root + ": " + e.what());
  }
}

}  // namespace kelvaro::scanner
