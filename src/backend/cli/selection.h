// A saved selection: what `clean --dry-run --json` prints (the cleanup request the page sends,
// with the scan's record of each file), read back by `clean --from FILE` to clean exactly those
// files later without a new scan. The file is outside input: it is bounded before it is parsed
// and refused whole when any part of it is malformed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backend/base/error.h"

namespace kelvaro::cli {

inline constexpr size_t kMaxSelectionBytes = size_t{64} << 20;
inline constexpr size_t kMaxSelectionFiles = 1000000;
inline constexpr size_t kMaxPathBytes = 32767;

// What the scan saw of a file when the selection was saved; a file that differs since is kept.
struct SavedFile {
  int64_t size = 0;
  std::string modTime;  // RFC 3339, as the scan's record
};

struct Selection {
  std::vector<std::string> paths;         // "fileIds", in the saved order
  std::map<std::string, SavedFile> seen;  // the saved record of a path of `paths`, where given
};

// Reads a saved selection: an object with "fileIds" (absolute paths; null or missing: none) and
// optionally "files" (records with "path", "size" and "modTime"). Other keys are ignored, and so
// are records of paths the selection does not name. Fails with a text saying what is wrong.
base::Result<Selection> parseSelection(std::string_view text);

}  // namespace kelvaro::cli
