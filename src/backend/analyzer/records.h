// The analyzer's records with their JSON forms (the keys the page reads): a run's progress, a
// node of the size tree and a run's result. Plain values; their JSON follows base/json.h (a
// missing or null key keeps its default, an empty list is null, a node's empty children are
// left out).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvaro::analyzer {

struct AnalyzeProgress {
  std::string Phase = "idle";  // "idle", "scanning", "done", "cancelled" or "error"
  int64_t FilesScanned = 0;
  int64_t DirsScanned = 0;
  int64_t TotalSize = 0;  // bytes
  int Percent = 0;        // 0 to 99 while scanning, 100 when done
};
void to_json(nlohmann::json& j, const AnalyzeProgress& p);
void from_json(const nlohmann::json& j, AnalyzeProgress& p);

// One folder (or, in a live listing, a file) of the size tree.
struct DirEntry {
  std::string Path;
  std::string Name;  // display name: the last path element as a rule
  int64_t Size = 0;  // bytes
  int64_t FileCount = 0;
  bool IsDir = false;
  bool HasChild = false;
  std::vector<DirEntry> Children;

  bool operator==(const DirEntry&) const = default;
};
void to_json(nlohmann::json& j, const DirEntry& e);
void from_json(const nlohmann::json& j, DirEntry& e);
// The entry's own fields, its children left as they are (a flat list never reads them).
void readOwnFields(const nlohmann::json& j, DirEntry& e);

struct DirAnalysis {
  std::string RootPath;
  int64_t TotalSize = 0;               // over TopDirs
  int64_t TotalFiles = 0;              // over TopDirs
  std::vector<DirEntry> TopDirs;       // largest first
  std::vector<DirEntry> LargestFiles;  // never filled
};
void to_json(nlohmann::json& j, const DirAnalysis& a);
void from_json(const nlohmann::json& j, DirAnalysis& a);

}  // namespace kelvaro::analyzer
