#include "backend/scanner/records.h"

namespace kelvaro::scanner {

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

}  // namespace kelvaro::scanner
