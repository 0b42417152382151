/*
 * Turns node indices into paths and back, and answers queries about hard links and missing
 * entries. The walks rely on the table's pre-order: a folder precedes its contents and a node's
 * end skips its subtree, so no child lists are needed. Callers must pass indices that exist, as
 * the methods do not check them against the table's size.
 */
#include "backend/ntfs/table.h"

#include <algorithm>

#include "backend/base/utf.h"

namespace kelvaro::ntfs {

namespace {
// Adds no separator to an empty string or after one already there, so "C:\" plus "a" gives "C:\a".
void appendElement(std::string& out, std::string_view name, char sep) {
  if (!out.empty() && out.back() != sep) out.push_back(sep);
  out.append(name);
}
}  // namespace

std::string Table::path(uint32_t i, std::string_view root, char sep) const {
  std::vector<uint32_t> chain;
  // Climbs from i to the root and leaves the root's own name out, since the root text stands in
  // for it.
  for (uint32_t n = i; n != kNoNode && nodes_[n].parent != kNoNode; n = nodes_[n].parent) chain.push_back(n);
  std::string out(root);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) appendElement(out, name(*it), sep);
  return out;
}

void Table::forEachPath(uint32_t top, std::string_view root, char sep,
                        const std::function<void(uint32_t, std::string_view)>& fn) const {
  std::string buf = path(top, root, sep);
  // Folders on the way down, with the length of their path in buf.
  std::vector<std::pair<uint32_t, size_t>> open{{top, buf.size()}};
  fn(top, buf);
  for (uint32_t i = top + 1; i < nodes_[top].end; ++i) {
    const uint32_t parent = nodes_[i].parent;
    while (open.back().first != parent) open.pop_back();
    // Cuts the buffer back to the parent's path: after "C:\a\b", a sibling c starts again from
    // "C:\a", length 4.
    buf.resize(open.back().second);
    appendElement(buf, name(i), sep);
    fn(i, buf);
    if (nodes_[i].isFolder()) open.emplace_back(i, buf.size());
  }
}

base::Result<uint32_t> Table::find(std::string_view relative) const {
  if (nodes_.empty()) return base::fail("empty table");
  uint32_t cur = 0;
  size_t pos = 0;
  while (pos < relative.size()) {
    const size_t stop = relative.find_first_of("\\/", pos);
    const std::string_view part =
        relative.substr(pos, stop == std::string_view::npos ? std::string_view::npos : stop - pos);
    pos = stop == std::string_view::npos ? relative.size() : stop + 1;
    if (part.empty()) continue;
    // Checked only when another part follows, so a trailing separator after a file's name is
    // accepted.
    if (!nodes_[cur].isFolder()) return base::fail("not a folder: " + std::string(relative));
    const std::string want = base::lowerUtf8(part);
    uint32_t found = kNoNode;
    // Children follow their folder, each one's subtree skipped by its end.
    for (uint32_t c = cur + 1; c < nodes_[cur].end; c = nodes_[c].end) {
      const std::string_view n = name(c);
      if (n == part || base::lowerUtf8(n) == want) {
        found = c;
        break;
      }
    }
    if (found == kNoNode) return base::fail("no such file or folder: " + std::string(relative));
    cur = found;
  }
  return cur;
}

bool Table::damagedWithin(uint32_t i) const {
  if (lostAnywhere_) return true;
  // The first lost folder at or after i decides: with i = 10, end = 20 and {4, 25}, it finds 25
  // and answers false.
  auto it = std::lower_bound(lostUnder_.begin(), lostUnder_.end(), i);
  return it != lostUnder_.end() && *it < nodes_[i].end;
}

std::vector<uint32_t> Table::otherLinks(uint32_t i) const {
  std::vector<uint32_t> out;
  if (nodes_[i].linkCount < 2) return out;
  const uint64_t rec = nodes_[i].record();
  // Node 0 sorts lowest within a record, so the search lands on that record's first link.
  auto it = std::lower_bound(links_.begin(), links_.end(), std::make_pair(rec, uint32_t{0}));
  for (; it != links_.end() && it->first == rec; ++it)
    if (it->second != i) out.push_back(it->second);
  return out;
}

}  // namespace kelvaro::ntfs
