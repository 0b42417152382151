// The parts of fs that are the same on every platform: kinds, the walk, tree removal.
#include <utility>

#include "backend/base/path.h"
#include "backend/platform/fs.h"

namespace kelvaro::platform::fs {

// Sorts entries into kinds by their attribute bits, and walks or deletes folder trees through
// lstat and listDir. The walk keeps its own stack of listed folders, so deep trees use heap, not
// call stack, while removal recurses. Both list with link following off.
FileKind kindFromAttributes(uint32_t attributes, uint32_t reparseTag) {
  if (attributes & kAttrDevice) return FileKind::Irregular;
  if (attributes & kAttrReparsePoint) {
    if (reparseTag == kReparseTagSymlink) return FileKind::Symlink;
    if (reparseTag == kReparseTagMountPoint) return FileKind::Junction;
    if (reparseTag == kReparseTagAfUnix) return FileKind::Irregular;
    // With any other tag a file still counts as File, but a folder becomes OtherReparse rather
    // than Directory.
    if (attributes & kAttrDirectory) return FileKind::OtherReparse;
    return FileKind::File;
  }
  return (attributes & kAttrDirectory) ? FileKind::Directory : FileKind::File;
}

// Returns false only when a visit answers Stop. A root that lstat cannot examine gets one visit
// with null info, and its answer is ignored.
bool walk(const std::string& root, const std::function<WalkAction(const WalkEntry&)>& visit) {
  auto rootInfo = lstat(root);
  if (!rootInfo) {
    visit(WalkEntry{root, nullptr, &rootInfo.error(), 0});
    return true;
  }
  WalkAction a = visit(WalkEntry{root, &*rootInfo, nullptr, 0});
  if (a == WalkAction::Stop) return false;
  if (a == WalkAction::SkipDir || !rootInfo->isDir()) return true;

  struct Frame {
    std::string dir;
    std::vector<FileInfo> entries;
    size_t next = 0;
    int depth;
  };
  std::vector<Frame> stack;
  // Lists a folder; on failure reports it again with the error. False means stop.
  auto enter = [&](const std::string& dir, const FileInfo& info, int depth) -> bool {
    auto list = listDir(dir, false);
    // This second visit to the folder carries both info and error; SkipDir here acts like
    // Continue.
    if (!list) return visit(WalkEntry{dir, &info, &list.error(), depth}) != WalkAction::Stop;
    stack.push_back(Frame{dir, std::move(*list), 0, depth + 1});
    return true;
  };
  if (!enter(root, *rootInfo, 0)) return false;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.entries.size()) {
      stack.pop_back();
      continue;
    }
    const FileInfo& e = f.entries[f.next++];
    std::string p = base::path::join(f.dir, e.name);
    int depth = f.depth;
    // The info pointer leads into the frame's list, which is freed on pop, so a visitor must copy
    // what it keeps.
    a = visit(WalkEntry{p, &e, nullptr, depth});
    if (a == WalkAction::Stop) return false;
    if (a == WalkAction::SkipDir) {
      // Skipping at the first of two files moves next from 1 to 2, so the following pass pops the
      // folder.
      if (!e.isDir()) stack.back().next = stack.back().entries.size();
      continue;
    }
    if (e.isDir()) {
      FileInfo copy = e;  // `e` lives in a frame that push_back may move
      if (!enter(p, copy, depth)) return false;
    }
  }
  return true;
}

// Children go first because the folder must be empty to be removed. The first failure ends the
// removal, and what was already deleted stays deleted.
Status removeTree(const std::string& path) {
  auto info = lstat(path);
  if (!info) return std::unexpected(info.error());
  if (!info->isDir()) return removeFile(path);
  auto list = listDir(path, false);
  if (!list) return std::unexpected(list.error());
  for (const auto& e : *list)
    if (auto s = removeTree(base::path::join(path, e.name)); !s) return s;
  return removeEmptyDir(path);
}

}  // namespace kelvaro::platform::fs
