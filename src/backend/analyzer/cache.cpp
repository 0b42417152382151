#include "backend/analyzer/cache.h"

#include <algorithm>
#include <future>
#include <utility>

#include "backend/base/json.h"
#include "backend/base/strings.h"
#include "backend/base/utf.h"
#include "backend/platform/file_identity.h"
#include "backend/platform/fs.h"

namespace kelvaro::analyzer {

namespace fs = platform::fs;

namespace {

// A JSON string. A name that is not UTF-8 (possible on POSIX) is written with replacement
// characters rather than losing the whole tree.
void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    // A run that needs nothing goes in whole.
    size_t plain = i;
    while (plain < s.size() && s[plain] >= 0x20 && s[plain] != '"' && s[plain] != '\\') ++plain;
    out.append(s.substr(i, plain - i));
    if ((i = plain) == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      base::appendUtf8(out, base::decodeUtf8(s, i));
      continue;
    }
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      out.append(base::strf("\\u%04x", c));
    } else {
      out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  out.push_back('"');
}

// The list as one compact JSON array, written straight from the entries: a document tree of
// a drive's folders would cost several times the text.
std::string encodeTree(const std::vector<DirEntry>& list) {
  if (list.empty()) return "null";
  std::string out;
  out.reserve(list.size() * 128);
  out.push_back('[');
  for (const DirEntry& e : list) {
    if (out.size() > 1) out.push_back(',');
    out.append("{\"path\":");
    appendString(out, e.Path);
    out.append(",\"name\":");
    appendString(out, e.Name);
    out.append(",\"size\":");
    out.append(std::to_string(e.Size));
    out.append(",\"fileCount\":");
    out.append(std::to_string(e.FileCount));
    out.append(e.IsDir ? ",\"isDir\":true" : ",\"isDir\":false");
    out.append(e.HasChild ? ",\"hasChild\":true}" : ",\"hasChild\":false}");
  }
  out.push_back(']');
  return out;
}

}  // namespace

TreeCache::TreeCache(std::string path) : path_(std::move(path)) {
  // A save cut short (the process killed mid-write) leaves its temporary file behind.
  (void)fs::removeFile(path_ + ".tmp");
}

void TreeCache::save(std::vector<DirEntry> list) {
  // A tree too large for the memory left is not kept: browsing then measures live.
  try {
    write(std::move(list));
  } catch (const std::exception&) {
    std::unique_lock lock(fileMu_);
    ++writes_;
    (void)fs::removeFile(path_ + ".tmp");
    keep(nullptr, {});
  }
}

void TreeCache::write(std::vector<DirEntry> list) {
  // The text and the index are made side by side, before the lock is taken (browsing goes on
  // meanwhile); both only read the entries.
  auto tree = std::make_shared<TreeIndex>();
  tree->entries = std::move(list);
  auto indexed = std::async(std::launch::async, [&] { tree->index(); });
  const std::string text = encodeTree(tree->entries);
  indexed.get();
  std::unique_lock lock(fileMu_);
  ++writes_;
  const std::string temp = path_ + ".tmp";
  if (!fs::writeFile(temp, text)) {
    (void)fs::removeFile(temp);
    keep(nullptr, {});
    return;
  }
  // Stamped before the rename, which keeps identity, size and time: should the file in place
  // be swapped after the rename, it no longer matches and is read.
  auto st = stamp(temp);
  if (!fs::renamePath(temp, path_)) {
    (void)fs::removeFile(temp);
    keep(nullptr, {});
    return;
  }
  if (st)
    keep(std::move(tree), *st);
  else
    keep(nullptr, {});
}

void TreeCache::clear() {
  std::unique_lock lock(fileMu_);
  ++writes_;
  keep(nullptr, {});
  (void)fs::removeFile(path_);
}

void TreeCache::keep(std::shared_ptr<const TreeIndex> tree, const Stamp& stamp) {
  std::shared_ptr<const TreeIndex> old;  // let go outside the lock
  std::lock_guard memo(memoMu_);
  old = std::exchange(memo_, std::move(tree));
  memoStamp_ = stamp;
}

base::Result<TreeCache::Stamp> TreeCache::stamp(const std::string& path) {
  auto id = fs::identify(path);
  if (!id) return std::unexpected(id.error());
  auto info = fs::lstat(path);
  if (!info) return std::unexpected(info.error());
  return Stamp{id->volume, id->fileId, info->size, info->modTime, writes_};
}

base::Result<std::shared_ptr<const TreeIndex>> TreeCache::load() {
  std::shared_lock lock(fileMu_);
  auto st = stamp(path_);
  if (st) {
    std::lock_guard memo(memoMu_);
    if (memo_ && memoStamp_ == *st) return memo_;
  }
  fileReads_.fetch_add(1);
  // The folder is the user's to write while this process runs elevated: the file is bounded
  // before it is read, and decoded as the flat list it is (a node's children are never read).
  if (st && st->size > kMaxFileBytes)
    return base::fail(base::strf("decode %s: %llu bytes, more than a tree cache holds", path_.c_str(),
                                 static_cast<unsigned long long>(st->size)));
  auto text = fs::readFile(path_);
  if (!text) return std::unexpected(text.error());
  auto j = base::parseBounded(*text, {.maxBytes = kMaxFileBytes, .maxDepth = 2});
  if (!j) return base::fail(base::wrap("decode " + path_, j.error()));
  std::vector<DirEntry> list;
  try {
    if (!j->is_null()) {
      const bool nodes =
          j->is_array() && std::all_of(j->begin(), j->end(), [](const auto& v) { return v.is_object(); });
      if (!nodes) return base::fail("decode " + path_ + ": not a list of folders");
      list.reserve(j->size());
      for (const auto& v : *j) {
        DirEntry e;
        readOwnFields(v, e);
        list.push_back(std::move(e));
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return base::fail("decode " + path_ + ": " + e.what());
  }
  auto tree = indexTree(std::move(list));
  if (st) {
    std::lock_guard memo(memoMu_);
    memo_ = tree;
    memoStamp_ = *st;
  }
  return tree;
}

}  // namespace kelvaro::analyzer
