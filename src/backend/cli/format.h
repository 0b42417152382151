// Numbers as the page shows them, so the command line and the page read alike.
#pragma once

#include <cstdint>
#include <string>

namespace kelvaro::cli {

// "512 B", "1.5 KB", "3.0 MB", "1.2 GB" (binary units, one decimal, 1023.96 KB carried to MB).
std::string formatBytes(int64_t bytes);
// "12,345".
std::string formatCount(int64_t n);
// An RFC 3339 text as "2026-12-14 22:51:22" in the time it was written in; "—" when empty.
std::string formatTime(const std::string& rfc3339);
// A text padded with blanks to the given width in terminal columns (CJK characters take two).
std::string padRight(const std::string& text, int width);
std::string padLeft(const std::string& text, int width);

}  // namespace kelvaro::cli
