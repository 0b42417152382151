#include "backend/scanner/records.h"

namespace kelvaro::scanner {

namespace {

// Reads a field the page may leave out or send as null; a value of another type counts as absent.
template <typename T>
void readField(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  try {
    out = it->get<T>();
  } catch (const nlohmann::json::exception&) {
  }
}

void readList(const nlohmann::json& j, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
}

}  // namespace

void to_json(nlohmann::json& j, const ScannedFile& f) {
  j = nlohmann::json{{"name", f.Name}, {"path", f.Path}, {"size", f.Size}, {"category", f.Category},
                     {"modTime", f.ModTime}};
}

void from_json(const nlohmann::json& j, ScannedFile& f) {
  f = ScannedFile{};
  if (!j.is_object()) return;
  f.Name = j.value("name", std::string());
  f.Path = j.value("path", std::string());
  f.Size = j.value("size", int64_t{0});
  f.Category = j.value("category", std::string());
  f.ModTime = j.value("modTime", std::string());
}

void to_json(nlohmann::json& j, const DupGroup& g) {
  j = nlohmann::json{{"hash", g.Hash}, {"size", g.Size}, {"files", listOrNull(g.Files)}, {"waste", g.Waste}};
}

void from_json(const nlohmann::json& j, DupGroup& g) {
  g = DupGroup{};
  if (!j.is_object()) return;
  g.Hash = j.value("hash", std::string());
  g.Size = j.value("size", int64_t{0});
  if (auto it = j.find("files"); it != j.end() && it->is_array()) g.Files = it->get<std::vector<ScannedFile>>();
  g.Waste = j.value("waste", int64_t{0});
}


void to_json(nlohmann::json& j, const ScanOptions& o) {
  j = nlohmann::json{{"drives", listOrNull(o.Drives)},
                     {"categories", listOrNull(o.Categories)},
                     {"minSizeKB", o.MinSizeKB},
                     {"scanHidden", o.ScanHidden},
                     {"scanSystemFiles", o.ScanSystemFiles},
                     {"excludePaths", listOrNull(o.ExcludePaths)},
                     {"extensions", listOrNull(o.Extensions)}};
}

void from_json(const nlohmann::json& j, ScanOptions& o) {
  o = ScanOptions{};
  if (!j.is_object()) return;
  readList(j, "drives", o.Drives);
  readList(j, "categories", o.Categories);
  readField(j, "minSizeKB", o.MinSizeKB);
  readField(j, "scanHidden", o.ScanHidden);
  readField(j, "scanSystemFiles", o.ScanSystemFiles);
  readList(j, "excludePaths", o.ExcludePaths);
  readList(j, "extensions", o.Extensions);
}

void to_json(nlohmann::json& j, const ScanProgress& p) {
  j = nlohmann::json{
      {"phase", p.Phase}, {"filesScanned", p.FilesScanned}, {"totalSize", p.TotalSize}, {"percent", p.Percent}};
}

void from_json(const nlohmann::json& j, ScanProgress& p) {
  p = ScanProgress{};
  if (!j.is_object()) return;
  readField(j, "phase", p.Phase);
  readField(j, "filesScanned", p.FilesScanned);
  readField(j, "totalSize", p.TotalSize);
  readField(j, "percent", p.Percent);
}

void to_json(nlohmann::json& j, const ScanCategory& c) {
  j = nlohmann::json{
      {"id", c.ID}, {"name", c.Name}, {"icon", c.Icon}, {"size", c.Size}, {"files", listOrNull(c.Files)}};
}

void from_json(const nlohmann::json& j, ScanCategory& c) {
  c = ScanCategory{};
  if (!j.is_object()) return;
  readField(j, "id", c.ID);
  readField(j, "name", c.Name);
  readField(j, "icon", c.Icon);
  readField(j, "size", c.Size);
  readField(j, "files", c.Files);
}

void to_json(nlohmann::json& j, const ScanResult& r) {
  j = nlohmann::json{{"categories", listOrNull(r.Categories)},
                     {"totalFiles", r.TotalFiles},
                     {"totalSize", r.TotalSize},
                     {"scanTimeSeconds", r.ScanTime}};
  if (!r.DuplicateGroups.empty()) j["duplicateGroups"] = r.DuplicateGroups;
}

void from_json(const nlohmann::json& j, ScanResult& r) {
  r = ScanResult{};
  if (!j.is_object()) return;
  readField(j, "categories", r.Categories);
  readField(j, "totalFiles", r.TotalFiles);
  readField(j, "totalSize", r.TotalSize);
  readField(j, "scanTimeSeconds", r.ScanTime);
  readField(j, "duplicateGroups", r.DuplicateGroups);
}

}  // namespace kelvaro::scanner
