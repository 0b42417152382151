/*
 * Turns sizes, counts and times into the texts the command line prints, and pads texts into table
 * columns. Sizes are computed in whole numbers throughout, so rounding does not depend on floating
 * point. Padding measures terminal columns instead of bytes, because a Chinese character takes
 * three bytes in UTF-8 but two columns.
 */
#include "backend/cli/format.h"

#include <cstdio>

namespace kelvaro::cli {

namespace {

// Tenths of a/div rounded half up on the exact value, as the page's toFixed(1) rounds.
uint64_t tenths(uint64_t a, uint64_t div) {
  // Ten times a size near 2^63 overflows 64 bits, so the product is held in 128.
  const unsigned __int128 x = static_cast<unsigned __int128>(a) * 10;
  uint64_t n = static_cast<uint64_t>(x / div);
  if (2 * (x % div) >= div) ++n;
  return n;
}

}  // namespace

std::string formatBytes(int64_t bytes) {
  static const char* const kUnits[] = {"KB", "MB", "GB", "TB"};
  const char* sign = bytes < 0 ? "-" : "";
  // Negating as unsigned also works for INT64_MIN, whose magnitude does not fit int64_t.
  const uint64_t a = bytes < 0 ? 0 - static_cast<uint64_t>(bytes) : static_cast<uint64_t>(bytes);
  char buf[64];
  if (a < 1024) {
    std::snprintf(buf, sizeof buf, "%s%llu B", sign, static_cast<unsigned long long>(a));
    return buf;
  }
  int unit = 0;
  uint64_t div = 1024;
  while (a / div >= 1024 && unit < 3) {
    div *= 1024;
    ++unit;
  }
  uint64_t t = tenths(a, div);
  // What would print as 1024.0 goes into the next unit, as on the page.
  if (t >= 10240 && unit < 3) {
    // From 1048525 bytes on, the KB figure rounds to 10240 tenths, so it is computed again in MB,
    // giving 10 tenths, or 1.0.
    div *= 1024;
    ++unit;
    t = tenths(a, div);
  }
  std::snprintf(buf, sizeof buf, "%s%llu.%llu %s", sign, static_cast<unsigned long long>(t / 10),
                static_cast<unsigned long long>(t % 10), kUnits[unit]);
  return buf;
}

std::string formatCount(int64_t n) {
  const bool neg = n < 0;
  const uint64_t a = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string digits = std::to_string(a);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: 1234567 gets them before 2
    // and 5.
    if (i && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return neg ? "-" + out : out;
}

std::string formatTime(const std::string& t) {
  // The length test comes first, so t[10] and both cuts stay inside the text; other forms are
  // returned unchanged.
  if (t.size() < 19 || t[10] != 'T') return t.empty() ? "—" : t;
  return t.substr(0, 10) + " " + t.substr(11, 8);
}

namespace {

// Terminal columns of a UTF-8 text: two for the wide scripts the program's texts use.
int columns(const std::string& s) {
  int w = 0;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = c;
    size_t n = 1;
    if (c >= 0xF0 && i + 3 < s.size()) {
      cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
      n = 4;
    } else if (c >= 0xE0 && i + 2 < s.size()) {
      cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
      n = 3;
    } else if (c >= 0xC0 && i + 1 < s.size()) {
      // The code point is not decoded: two-byte characters end at U+07FF, below the first wide
      // range.
      n = 2;
    }
    const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
                      (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                      (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                      (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x20000 && cp <= 0x3FFFD);
    w += wide ? 2 : 1;
    i += n;
  }
  return w;
}

}  // namespace

std::string padRight(const std::string& text, int width) {
  const int w = columns(text);
  // Text that is already too wide is returned whole, never cut.
  return w >= width ? text : text + std::string(static_cast<size_t>(width - w), ' ');
}

std::string padLeft(const std::string& text, int width) {
  const int w = columns(text);
  return w >= width ? text : std::string(static_cast<size_t>(width - w), ' ') + text;
}

}  // namespace kelvaro::cli
