// Path texts. Windows-form helpers (backslashes, drives, \\server\share) and POSIX-form helpers
// exist on every platform so both rule sets can be tested anywhere; the unqualified names use
// the running platform's form. Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace kelvaro::base::path {

#ifdef _WIN32
inline constexpr char kSeparator = '\\';
#else
inline constexpr char kSeparator = '/';
#endif

// Windows' own calls take paths of at most this many UTF-16 units: a folder deeper than that
// cannot be listed, so code that builds paths from a volume's own structures treats it as
// unreadable, as a listing would.
inline constexpr size_t kMaxPathUnits = 32767;
// The UTF-16 units of a UTF-8 text: one per character, two for one beyond the basic plane.
inline size_t utf16Units(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += ((c & 0xC0) != 0x80 ? 1 : 0) + (c >= 0xF0 ? 1 : 0);
  return n;
}

// Resolves "." and "..", folds repeated and forward slashes into single backslashes, drops a
// trailing backslash except right after a drive root ("C:\"). The volume is kept as written.
// An empty result is ".".
std::string cleanWindows(std::string_view p);
// The same with "/" only ("/a/../b/" gives "/b").
std::string cleanPosix(std::string_view p);
std::string clean(std::string_view p);

// The leading volume of a Windows path: "C:" of "C:\x", "\\server\share" of a UNC path,
// "\\?\C:" or "\\.\X" of device paths; empty when there is none.
std::string_view volumeNameWindows(std::string_view p);
// Native: on POSIX always empty.
std::string_view volumeName(std::string_view p);

// Last element: trailing separators removed; "" gives "."; only separators give one separator.
std::string baseName(std::string_view p);
// Everything before the last element, cleaned ("." when there is none).
std::string dirName(std::string_view p);

// The part of the name from its last "." to the end, dot included, provided no "\" or "/" follows
// that dot; otherwise empty. "report.TMP" gives ".TMP", ".gitignore" itself, "file." gives ".".
std::string_view extension(std::string_view name);

// Joins non-empty elements with the native separator and cleans the result.
std::string join(std::string_view a, std::string_view b);

// Lower-cased (Unicode simple mapping) with every "/" turned into "\".
std::string normalizePathLower(std::string_view p);

bool isSeparator(char c);  // native: "\" and "/" on Windows, "/" on POSIX

}  // namespace kelvaro::base::path
