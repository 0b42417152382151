/*
 * Converts the scanner's records to and from JSON through the to_json and from_json overloads that
 * nlohmann finds by argument type, so nested lists of files, groups and categories convert through
 * the same functions. Each reader first resets its target to defaults and then fills in the keys
 * it finds, so nothing from an earlier use of the object survives. Key names must match between
 * the two functions of a pair, because nothing else ties them together.
 */
#include "backend/scanner/records.h"

#include <algorithm>
#include <cstdint>

#include "backend/base/json.h"

namespace kelvaro::scanner {

using base::listOrNull;
using base::readKey;
using nlohmann::json;

// The scan's own records are read leniently, as the page's options always were: a value of
// another type counts as absent. A found file is read strictly.
constexpr base::Mismatch kLenient = base::Mismatch::kSkip;

void to_json(json& j, const ScannedFile& f) {
  j = json{{"name", f.Name}, {"path", f.Path}, {"size", f.Size}, {"category", f.Category}, {"modTime", f.ModTime}};
}

void from_json(const json& j, ScannedFile& f) {
  // Volume, FileID and Group have no JSON key, so they are 0 after any read: a file that went
  // through JSON no longer says which file the scan met.
  f = ScannedFile{};
  readKey(j, "name", f.Name);
  readKey(j, "path", f.Path);
  readKey(j, "size", f.Size);
  readKey(j, "category", f.Category);
  readKey(j, "modTime", f.ModTime);
}

void to_json(json& j, const DupGroup& g) {
  j = json{{"hash", g.Hash}, {"size", g.Size}, {"files", listOrNull(g.Files)}, {"waste", g.Waste}};
}

void from_json(const json& j, DupGroup& g) {
  g = DupGroup{};
  readKey(j, "hash", g.Hash);
  readKey(j, "size", g.Size);
  readKey(j, "files", g.Files);
  // Taken as stored, not recomputed: three files of 10 bytes carry 20 here, and a differing number
  // in the JSON would be kept.
  readKey(j, "waste", g.Waste);
}

void to_json(json& j, const ScanOptions& o) {
  j = json{{"drives", listOrNull(o.Drives)},
           {"categories", listOrNull(o.Categories)},
           {"minSizeKB", o.MinSizeKB},
           {"scanHidden", o.ScanHidden},
           {"scanSystemFiles", o.ScanSystemFiles},
           {"excludePaths", listOrNull(o.ExcludePaths)},
           {"extensions", listOrNull(o.Extensions)}};
  if (!o.Rules.empty()) j["rules"] = o.Rules;  // absent unless used: older readers never saw it
}

void from_json(const json& j, ScanOptions& o) {
  o = ScanOptions{};
  readKey(j, "drives", o.Drives, kLenient);
  readKey(j, "categories", o.Categories, kLenient);
  // A number from the page: fractions are cut, anything past the range is clamped rather than
  // converted (a double beyond int64 has no defined conversion).
  if (auto it = j.find("minSizeKB"); it != j.end()) {
    // The library also counts unsigned values as integers, so this test must come before the
    // signed branch. A value that is no number, such as "5" in quotes, matches no branch and
    // leaves 0.
    if (it->is_number_integer() && it->is_number_unsigned()) {
      const uint64_t v = it->get<uint64_t>();
      // Compared while still unsigned: 18446744073709551615 cast first would become -1, which
      // minSizeBytes takes as no filter.
      o.MinSizeKB = v > static_cast<uint64_t>(kMaxMinSizeKB) ? kMaxMinSizeKB : static_cast<int64_t>(v);
    } else if (it->is_number_integer()) {
      // Negative values end here and become 0.
      o.MinSizeKB = std::clamp<int64_t>(it->get<int64_t>(), 0, kMaxMinSizeKB);
    } else if (it->is_number_float()) {
      const double v = it->get<double>();
      // Written as !(v > 0) so that NaN also gives 0; 1.9 gives 1 and 1e300 gives kMaxMinSizeKB.
      o.MinSizeKB = !(v > 0) ? 0 : v >= static_cast<double>(kMaxMinSizeKB) ? kMaxMinSizeKB : static_cast<int64_t>(v);
    }
  }
  readKey(j, "scanHidden", o.ScanHidden, kLenient);
  readKey(j, "scanSystemFiles", o.ScanSystemFiles, kLenient);
  readKey(j, "excludePaths", o.ExcludePaths, kLenient);
  readKey(j, "extensions", o.Extensions, kLenient);
  readKey(j, "rules", o.Rules, kLenient);
}

void to_json(json& j, const ScanProgress& p) {
  j = json{{"phase", p.Phase}, {"filesScanned", p.FilesScanned}, {"totalSize", p.TotalSize}, {"percent", p.Percent}};
}

void from_json(const json& j, ScanProgress& p) {
  p = ScanProgress{};
  readKey(j, "phase", p.Phase, kLenient);
  readKey(j, "filesScanned", p.FilesScanned, kLenient);
  readKey(j, "totalSize", p.TotalSize, kLenient);
  readKey(j, "percent", p.Percent, kLenient);
}

void to_json(json& j, const ScanCategory& c) {
  j = json{{"id", c.ID}, {"name", c.Name}, {"icon", c.Icon}, {"size", c.Size}, {"files", listOrNull(c.Files)}};
}

void from_json(const json& j, ScanCategory& c) {
  c = ScanCategory{};
  readKey(j, "id", c.ID, kLenient);
  readKey(j, "name", c.Name, kLenient);
  readKey(j, "icon", c.Icon, kLenient);
  readKey(j, "size", c.Size, kLenient);
  readKey(j, "files", c.Files, kLenient);
}

void to_json(json& j, const ScanResult& r) {
  j = json{{"categories", listOrNull(r.Categories)},
           {"totalFiles", r.TotalFiles},
           {"totalSize", r.TotalSize},
           {"scanTimeSeconds", r.ScanTime}};
  base::putUnlessEmpty(j, "duplicateGroups", r.DuplicateGroups);
}

void from_json(const json& j, ScanResult& r) {
  r = ScanResult{};
  readKey(j, "categories", r.Categories, kLenient);
  readKey(j, "totalFiles", r.TotalFiles, kLenient);
  readKey(j, "totalSize", r.TotalSize, kLenient);
  readKey(j, "scanTimeSeconds", r.ScanTime, kLenient);
  // A result without this key reads back as an empty list, thanks to the reset above.
  readKey(j, "duplicateGroups", r.DuplicateGroups, kLenient);
}

}  // namespace kelvaro::scanner
