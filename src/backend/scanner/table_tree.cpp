#include "backend/scanner/table_tree.h"

#include <algorithm>

#include "backend/base/path.h"
#include "backend/ntfs/volume_tree.h"

namespace kelvaro::scanner {

namespace fs = platform::fs;

TableTree::TableTree(std::shared_ptr<const ntfs::Table> table, uint32_t top, std::string root)
    : table_(std::move(table)), root_(std::move(root)) {
  const ntfs::Table& t = *table_;
  std::string buf = root_;
  // Folders on the way down, with the length of their path in buf in bytes and UTF-16 units.
  struct Open {
    uint32_t node;
    size_t bytes, units;
  };
  std::vector<Open> open{{top, buf.size(), base::path::utf16Units(buf)}};
  folders_.emplace(buf, top);
  for (uint32_t i = top + 1; i < t[top].end; ++i) {
    const uint32_t parent = t[i].parent;
    while (open.back().node != parent) open.pop_back();
    if (!t[i].isFolder()) continue;
    // A folder past Windows' path limit cannot be listed: left out with all beneath it, so
    // its listing fails as unreadable and the paths kept stay within the limit.
    const std::string_view name = t.name(i);
    buf.resize(open.back().bytes);
    const bool separate = buf.empty() || !base::path::isSeparator(buf.back());
    const size_t units = open.back().units + (separate ? 1 : 0) + base::path::utf16Units(name);
    if (units > base::path::kMaxPathUnits) {
      i = t[i].end - 1;
      continue;
    }
    if (separate) buf.push_back(base::path::kSeparator);
    buf.append(name);
    folders_.emplace(buf, i);
    open.push_back({i, buf.size(), units});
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
  if (auto it = folders_.find(path); it != folders_.end()) return describe(it->second);
  size_t cut = path.size();
  while (cut > 0 && !base::path::isSeparator(path[cut - 1])) --cut;
  std::string parent = path.substr(0, cut);
  auto it = folders_.find(parent);
  if (it == folders_.end() && cut > 1) it = folders_.find(parent.substr(0, cut - 1));  // "C:\a" under "C:\"
  if (it != folders_.end()) {
    const std::string_view name = std::string_view(path).substr(cut);
    const ntfs::Table& t = *table_;
    for (uint32_t c = it->second + 1; c < t[it->second].end; c = t[c].end)
      if (t.name(c) == name) return describe(c);
  }
  return base::fail(base::Error(base::ErrorCode::kNotFound, "not in the file table: " + path));
}

base::Result<std::vector<fs::FileInfo>> TableTree::list(const std::string& path) const {
  auto it = folders_.find(path);
  if (it == folders_.end())
    return base::fail(base::Error(base::ErrorCode::kNotFound, "no folder in the file table: " + path));
  const ntfs::Table& t = *table_;
  std::vector<fs::FileInfo> out;
  for (uint32_t c = it->second + 1; c < t[it->second].end; c = t[c].end) out.push_back(describe(c));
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
