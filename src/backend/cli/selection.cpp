/*
 * Reads a saved cleanup selection from JSON text into a list of paths plus what was recorded about
 * them. parseSelection bounds the text, takes the paths from "fileIds" and then attaches the
 * matching records from "files"; the first fault ends it with an error, and no partial selection
 * is returned. Positions in error texts count from 1.
 */
#include "backend/cli/selection.h"

#include <set>

#include "backend/base/json.h"
#include "backend/base/strings.h"

namespace kelvaro::cli {
namespace {

using Json = nlohmann::json;

// On Windows "C:\a", "C:/a" and "\\server\share" pass. "C:a" and "\a" do not, since they depend on
// the current folder or drive.
bool isAbsolute(std::string_view p) {
#ifdef _WIN32
  const bool drive = p.size() >= 3 && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')) && p[1] == ':' &&
                     (p[2] == '\\' || p[2] == '/');
  return drive || p.starts_with("\\\\");
#else
  return p.starts_with("/");
#endif
}

// Why a path cannot name a file to clean, or empty.
std::string pathFault(const std::string& p) {
  // The limit counts bytes of the string, not characters.
  if (p.empty() || p.size() > kMaxPathBytes) return "路径为空或过长";
  // Read as unsigned so that the UTF-8 bytes from 0x80 up are not negative and mistaken for
  // control characters.
  for (unsigned char c : p)
    if (c < 0x20 || c == 0x7f) return "路径含有控制字符";
  if (!isAbsolute(p)) return "不是绝对路径";
  return {};
}

}  // namespace

base::Result<Selection> parseSelection(std::string_view text) {
  // Paths nest nothing: a selection is an object of lists of strings and flat records.
  auto j = base::parseBounded(text, {.maxBytes = kMaxSelectionBytes, .maxDepth = 4});
  if (!j) return base::fail(j.error());
  if (!j->is_object()) return base::fail("不是 JSON 对象");
  Selection sel;
  // Lets the second pass look up paths quickly; it must be filled first, whatever order the two
  // keys have in the JSON. A path listed twice stays twice in sel.paths.
  std::set<std::string> named;
  if (auto it = j->find("fileIds"); it != j->end() && !it->is_null()) {
    if (!it->is_array()) return base::fail("fileIds 不是列表");
    if (it->size() > kMaxSelectionFiles)
      return base::fail(base::strf("文件过多（%zu 个，最多 %zu 个）", it->size(), kMaxSelectionFiles));
    for (size_t i = 0; i < it->size(); ++i) {
      const Json& e = (*it)[i];
      if (!e.is_string()) return base::fail(base::strf("fileIds 第 %zu 项不是文本", i + 1));
      const std::string& p = e.get_ref<const std::string&>();
      if (auto fault = pathFault(p); !fault.empty())
        return base::fail(base::strf("fileIds 第 %zu 项%s", i + 1, fault.c_str()));
      sel.paths.push_back(p);
      named.insert(p);
    }
  }
  if (auto it = j->find("files"); it != j->end() && !it->is_null()) {
    if (!it->is_array()) return base::fail("files 不是列表");
    if (it->size() > kMaxSelectionFiles)
      return base::fail(base::strf("文件记录过多（%zu 个，最多 %zu 个）", it->size(), kMaxSelectionFiles));
    for (size_t i = 0; i < it->size(); ++i) {
      const Json& r = (*it)[i];
      const auto path = r.is_object() ? r.find("path") : r.end();
      const auto size = r.is_object() ? r.find("size") : r.end();
      const auto time = r.is_object() ? r.find("modTime") : r.end();
      // The time only has to be text of at most 64 bytes; its format is not checked here.
      if (!r.is_object() || path == r.end() || !path->is_string() || size == r.end() || !size->is_number_integer() ||
          time == r.end() || !time->is_string() || time->get_ref<const std::string&>().size() > 64)
        return base::fail(base::strf("files 第 %zu 项不是文件记录（path、size、modTime）", i + 1));
      const int64_t bytes = size->get<int64_t>();
      if (bytes < 0)  // an unsigned value past the signed range reads as negative
        return base::fail(base::strf("files 第 %zu 项的大小无效", i + 1));
      const std::string& p = path->get_ref<const std::string&>();
      // Comes after the checks, so a malformed record is refused even when its path is not
      // selected. Of several records for one path the last one wins.
      if (!named.contains(p)) continue;
      sel.seen[p] = SavedFile{bytes, time->get<std::string>()};
    }
  }
  return sel;
}

}  // namespace kelvaro::cli
