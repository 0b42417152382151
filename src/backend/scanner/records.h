// The scanner's records with their JSON forms (the keys the page reads): the scan's options,
// progress and result, and the found files and duplicate groups shared by the scan engine, the
// scan cache and the duplicate pass. Plain values; their JSON follows base/json.h (a missing or
// null key keeps its default, an empty list is null).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvaro::scanner {

// One recorded file.
struct ScannedFile {
  std::string Name;      // last path element
  std::string Path;      // full path as the walk produced it
  int64_t Size = 0;      // bytes
  std::string Category;  // category id
  std::string ModTime;   // RFC 3339, local time with its offset
  // Not sent to the page: which file the scan met (0: not known; see fs::FileInfo), and the
  // duplicate group it was hashed into (0: none), so a cleanup acts only on that same file.
  uint64_t Volume = 0;
  uint64_t FileID = 0;
  int64_t Group = 0;

  bool operator==(const ScannedFile&) const = default;
};
void to_json(nlohmann::json& j, const ScannedFile& f);
void from_json(const nlohmann::json& j, ScannedFile& f);

// Files of equal size and equal sample hash inside a scan result.
struct DupGroup {
  std::string Hash;                // 32 lower-case hex digits
  int64_t Size = 0;                // common size, bytes
  std::vector<ScannedFile> Files;  // two or more
  int64_t Waste = 0;               // Size x (files - 1)
};
void to_json(nlohmann::json& j, const DupGroup& g);
void from_json(const nlohmann::json& j, DupGroup& g);

struct ScanOptions {
  std::vector<std::string> Drives;      // empty: the system drive
  std::vector<std::string> Categories;  // empty: full scan
  int64_t MinSizeKB = 0;                // read from JSON clamped to [0, kMaxMinSizeKB]; 0 or less: no filter
  bool ScanHidden = false;              // accepted, no effect
  bool ScanSystemFiles = false;         // accepted, no effect
  std::vector<std::string> ExcludePaths;
  std::vector<std::string> Extensions;
  std::vector<std::string> Rules;  // ids of community rule entries to scan as categories of their own
};

// The largest MinSizeKB whose size in bytes still fits: larger values mean the same.
inline constexpr int64_t kMaxMinSizeKB = INT64_MAX / 1024;
// MinSizeKB in bytes, clamped so that no value switches the filter off by overflowing.
inline int64_t minSizeBytes(const ScanOptions& o) {
  if (o.MinSizeKB <= 0) return 0;
  return (o.MinSizeKB > kMaxMinSizeKB ? kMaxMinSizeKB : o.MinSizeKB) * 1024;
}
void to_json(nlohmann::json& j, const ScanOptions& o);
void from_json(const nlohmann::json& j, ScanOptions& o);

struct ScanProgress {
  std::string Phase;
  int64_t FilesScanned = 0;
  int64_t TotalSize = 0;
  int Percent = 0;
};
void to_json(nlohmann::json& j, const ScanProgress& p);
void from_json(const nlohmann::json& j, ScanProgress& p);

struct ScanCategory {
  std::string ID, Name, Icon;
  int64_t Size = 0;
  std::vector<ScannedFile> Files;  // always empty: files are read page by page
};
void to_json(nlohmann::json& j, const ScanCategory& c);
void from_json(const nlohmann::json& j, ScanCategory& c);

struct ScanResult {
  std::vector<ScanCategory> Categories;
  int64_t TotalFiles = 0;
  int64_t TotalSize = 0;
  double ScanTime = 0;  // seconds
  std::vector<DupGroup> DuplicateGroups;
};
void to_json(nlohmann::json& j, const ScanResult& r);
void from_json(const nlohmann::json& j, ScanResult& r);

}  // namespace kelvaro::scanner
