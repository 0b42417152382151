#include "backend/cleaner/emptied_folders.h"

#include <algorithm>

#include "backend/base/log.h"
#include "backend/base/path.h"
#include "backend/cleaner/cleaner.h"
#include "backend/platform/fs.h"

namespace kelvaro::cleaner {
namespace {

namespace fs = platform::fs;
namespace shell = platform::shell;

const base::TaggedLog& log() {
  static const base::TaggedLog l("[cleaner] ");
  return l;
}

constexpr size_t kMaxTrail = 512;  // folders between a file and its rule's folder

shell::FolderId idOf(const fs::FileInfo& info) { return shell::FolderId{info.volume, info.fileId}; }

size_t depthOf(const std::string& path) {
  return static_cast<size_t>(
      std::count_if(path.begin(), path.end(), [](char c) { return base::path::isSeparator(c); }));
}

}  // namespace

EmptiedFolders::EmptiedFolders(const EmptiedFolderRules& rules, const shell::ProtectedFolders& protectedFolders,
                               std::function<bool(const CheckedPlace&)> protectedPlace)
    : protectedPlace_(std::move(protectedPlace)) {
  for (const auto* list : {&rules.keep, &protectedFolders.protect, &protectedFolders.except})
    for (const auto& p : *list)
      if (auto id = shell::folderId(p)) keep_.insert(*id);
  for (const auto& [category, folders] : rules.roots) {
    for (const auto& folder : folders) {
      // The rule's folder as it is now, opened as itself: a link on the way names no root.
      auto opened = shell::CheckedFile::look(folder);
      if (!opened) continue;
      auto info = opened->info();
      if (!info || !info->isDir()) continue;
      rootIds_[category].insert(idOf(*info));
    }
  }
}

EmptiedFolders::Trail EmptiedFolders::trail(const std::string& category, const CheckedPlace& file) {
  auto roots = rootIds_.find(category);
  if (roots == rootIds_.end() || !file.file) return {};
  std::string dir = base::path::dirName(file.finalPath);
  const std::string key = category + '\n' + sameFileKey(dir);
  {
    std::lock_guard lock(mu_);
    if (auto it = trails_.find(key); it != trails_.end()) return it->second;
  }
  Trail t;
  if (auto chain = file.file->folderChain()) {
    for (size_t i = 0; i < chain->size() && i < kMaxTrail; ++i) {
      t.emplace_back(dir, (*chain)[i]);
      if (roots->second.contains((*chain)[i])) break;
      const std::string up = base::path::dirName(dir);
      if (up == dir) break;
      dir = up;
    }
    if (t.empty() || !roots->second.contains(t.back().second)) t.clear();
  }
  std::lock_guard lock(mu_);
  if (trails_.size() < 65536) trails_.emplace(key, t);
  return t;
}

void EmptiedFolders::add(Trail trail) {
  if (trail.empty()) return;
  std::lock_guard lock(mu_);
  for (auto& [path, id] : trail) noted_.emplace(id, std::move(path));
}

std::vector<std::string> EmptiedFolders::removeEmptied() {
  std::vector<std::pair<std::string, shell::FolderId>> folders;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, path] : noted_) folders.emplace_back(path, id);
    noted_.clear();
  }
  // Deepest first: a folder that held only emptied folders is empty once they went.
  std::stable_sort(folders.begin(), folders.end(),
                   [](const auto& a, const auto& b) { return depthOf(a.first) > depthOf(b.first); });
  std::vector<std::string> removed;
  for (const auto& [path, id] : folders) {
    if (keep_.contains(id)) continue;
    // A first look by name only spares the opening of a folder that plainly still holds
    // something; the removal below refuses a folder that is not empty at that moment anyway.
    if (auto names = fs::listDir(path, /*followLink=*/false); !names || !names->empty()) continue;
    auto opened = shell::CheckedFile::open(path);
    if (!opened) continue;  // gone, or a folder on the way is a link now
    auto info = opened->info();
    auto real = opened->finalPath();
    if (!info || !real || !info->isDir() || idOf(*info) != id || sameFileKey(*real) != sameFileKey(path)) {
      log().f("emptied folder changed since the cleanup, kept: %s", path.c_str());
      continue;
    }
    if (protectedPlace_ && protectedPlace_(CheckedPlace{*real, *info, &*opened})) continue;
    // Never the root of a volume, nor a folder whose place cannot be read.
    if (base::path::dirName(*real) == *real || base::path::baseName(*real).empty()) continue;
    if (auto chain = opened->folderChain(); !chain || chain->empty()) continue;
    if (auto s = opened->remove(); !s) {
      log().f("emptied folder not removed: %s", s.error().text().c_str());
      continue;
    }
    removed.push_back(path);
  }
  return removed;
}

}  // namespace kelvaro::cleaner
