#include "backend/analyzer/tree_source.h"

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
      if (!r.inserted) {
        DirAcc& to = r.position->second;
        to.size = addSaturating(to.size, r.node.mapped().size);
        to.fileCount = addSaturating(to.fileCount, r.node.mapped().fileCount);
      }
    }
  }
}

DirAccMap SharedAccumulator::take() {
  std::lock_guard lock(mu_);
  return std::move(map_);
}

void PrivateAccumulator::flush() {
  if (map_.empty()) return;
  shared_.merge(map_);
  map_.reserve(kFlushAt);
}

}  // namespace kelvaro::analyzer
