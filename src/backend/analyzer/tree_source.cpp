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
    for (auto& [path, acc] : part) {
      auto [it, added] = map_.try_emplace(path, acc);
      if (!added) {
        it->second.size += acc.size;
        it->second.fileCount += acc.fileCount;
      }
    }
  }
  part.clear();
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
