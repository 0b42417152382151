/*
 * Collects per-folder sums from measuring threads and applies the skip rule on names. Private maps
 * fill without a lock and are flushed into the shared map under its mutex, while a source that
 * knows each parent hands over a whole FolderTree instead. takeTree must come before take, because
 * take turns the tree into paths and empties both.
 */
#include "backend/analyzer/tree_source.h"

#include <utility>

#include "backend/base/path.h"
#include "backend/base/strings.h"

namespace kelvaro::analyzer {

bool shouldSkipAnalyzeDir(std::string_view name) {
  if (!name.empty() && (name.front() == '.' || name.front() == '$')) return true;
  const std::string lower = base::asciiLower(name);
  return lower == "documents and settings" || lower == "system volume information";
}

void SharedAccumulator::merge(DirAccMap& part) {
  {
    std::lock_guard lock(mu_);
    // Nodes move across whole: a folder new to the shared map costs no copy of its path.
    while (!part.empty()) {
      auto r = map_.insert(part.extract(part.begin()));
      // On a path already present, insert hands the node back, so its sums are added: 5 bytes in 1
      // file onto 10 in 2 gives 15 in 3.
      if (!r.inserted) {
        DirAcc& to = r.position->second;
        to.size = addSaturating(to.size, r.node.mapped().size);
        to.fileCount = addSaturating(to.fileCount, r.node.mapped().fileCount);
      }
    }
  }
}

void SharedAccumulator::setTree(FolderTree tree) {
  std::lock_guard lock(mu_);
  tree_ = std::move(tree);
}

std::optional<FolderTree> SharedAccumulator::takeTree() {
  std::lock_guard lock(mu_);
  // Moving out of an optional leaves it engaged; the exchange clears it, so a later take finds no
  // tree.
  return std::exchange(tree_, std::nullopt);
}

DirAccMap SharedAccumulator::take() {
  std::lock_guard lock(mu_);
  DirAccMap out = std::move(map_);
  map_.clear();
  if (tree_) {
    for (uint32_t i = 0; i < tree_->folders().size(); ++i) {
      const DirAcc& a = tree_->folders()[i].acc;
      // Checked before path(i), so folders without files of their own cost no path.
      if (a.fileCount == 0) continue;
      DirAcc& to = out[tree_->path(i)];
      to.size = addSaturating(to.size, a.size);
      to.fileCount = addSaturating(to.fileCount, a.fileCount);
    }
    tree_.reset();
  }
  return out;
}

uint32_t FolderTree::folder(uint32_t parent, std::string_view name) {
  if (auto it = index_.find({parent, name}); it != index_.end()) return it->second;
  const auto i = static_cast<uint32_t>(folders_.size());
  folders_.push_back(Folder{parent, std::string(name), {}});
  // The key views the stored name, not the caller's text, which may be gone later; push_back on a
  // deque leaves existing elements in place.
  index_.emplace(std::make_pair(parent, std::string_view(folders_.back().name)), i);
  return i;
}

std::string FolderTree::path(uint32_t folder) const {
  std::vector<uint32_t> chain;
  // Climbs from the folder to its top, so the names are joined in reverse.
  for (uint32_t f = folder; f != kNone; f = folders_[f].parent) chain.push_back(f);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!out.empty()) out.push_back(base::path::kSeparator);
    out.append(folders_[*it].name);
  }
  return out;
}

void PrivateAccumulator::flush() {
  if (map_.empty()) return;
  shared_.merge(map_);
  map_.reserve(kFlushAt);
}

}  // namespace kelvaro::analyzer
