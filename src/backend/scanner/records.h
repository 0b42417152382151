// Records shared by the scan engine, the scan cache and the duplicate pass, with their JSON
// forms (the keys the page reads). Plain values.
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

// A list as JSON: null when empty.
template <typename T>
nlohmann::json listOrNull(const std::vector<T>& v) {
  if (v.empty()) return nullptr;
  return nlohmann::json(v);
}

}  // namespace kelvaro::scanner
