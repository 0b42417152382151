#include "backend/analyzer/cache.h"

#include <algorithm>

#include "backend/platform/file_identity.h"
#include "backend/platform/fs.h"

namespace kelvaro::analyzer {

namespace fs = platform::fs;

void TreeCache::save(const std::vector<DirEntry>& list) {
  std::string text;
  try {
    // A name that is not UTF-8 (possible on POSIX) is written with replacement characters
    // rather than losing the whole tree.
    text = list.empty() ? "null" : nlohmann::json(list).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    return;  // nothing is written rather than a broken file
  }
  std::unique_lock lock(fileMu_);
  ++writes_;
  const std::string temp = path_ + ".tmp";
  if (!fs::writeFile(temp, text) || !fs::renamePath(temp, path_)) (void)fs::removeFile(temp);
}

void TreeCache::clear() {
  std::unique_lock lock(fileMu_);
  ++writes_;
  (void)fs::removeFile(path_);
}

base::Result<TreeCache::Stamp> TreeCache::stamp() {
  auto id = fs::identify(path_);
  if (!id) return std::unexpected(id.error());
  auto info = fs::lstat(path_);
  if (!info) return std::unexpected(info.error());
  return Stamp{id->volume, id->fileId, info->size, info->modTime, writes_};
}

base::Result<std::shared_ptr<const TreeIndex>> TreeCache::load() {
  std::shared_lock lock(fileMu_);
  auto st = stamp();
  if (st) {
    std::lock_guard memo(memoMu_);
    if (memo_ && memoStamp_ == *st) return memo_;
  }
  auto text = fs::readFile(path_);
  if (!text) return std::unexpected(text.error());
  std::vector<DirEntry> list;
  try {
    const auto j = nlohmann::json::parse(*text);
    if (!j.is_null()) {
      const bool nodes = j.is_array() && std::all_of(j.begin(), j.end(), [](const auto& v) { return v.is_object(); });
      if (!nodes) return base::fail("decode " + path_ + ": not a list of folders");
      list = j.get<std::vector<DirEntry>>();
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
