/*
 * Converts text between UTF-8 and UTF-16 and lower-cases UTF-8 one code point at a time.
 * decodeUtf8 and appendUtf8 are the shared steps: the converters and the lower-casing loop read or
 * write through them. Malformed input does not stop a conversion; it turns into U+FFFD, except in
 * lower-casing, which keeps such bytes.
 */
#include "backend/base/utf.h"

#include <algorithm>
#include <cstdint>

namespace kelvaro::base {

// The index must be inside the text. It moves past a whole character, or by one byte on malformed
// input, so loops over it end and pick up again at the next valid character.
char32_t decodeUtf8(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len;
  char32_t cp;
  char32_t min;
  // C0 and C1 could only begin overlong forms, so they fall through to the malformed case.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  if (i + static_cast<size_t>(len) > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // The minimum rejects overlong forms: E0 80 80 decodes to 0, below 0x800. Surrogates and values
  // past 0x10FFFF are no characters either.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += static_cast<size_t>(len);
  return cp;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // For example, U+20AC gives E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::u16string utf8ToUtf16(std::string_view s) {
  std::u16string out;
  // Enough for any input, as no character needs more UTF-16 units than it has UTF-8 bytes.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = decodeUtf8(s, i);
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, whose upper bits give D83D and lower ten bits DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size() * 3 / 2);
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    // Only a high surrogate followed by a low one forms a pair. A lone one becomes U+FFFD, so such
    // text does not survive a round trip.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    appendUtf8(out, c);
  }
  return out;
}

namespace {
// Code points from first to last, taken in steps of stride, lower-case by adding delta. With first
// 0x100, stride 2 and delta 1, 0x102 maps to 0x103 and 0x101 is left alone. The search in
// simpleLower needs the runs sorted by first and not overlapping.
struct LowerRun {
  uint32_t first, last;
  uint32_t stride;
  int32_t delta;
};
constexpr LowerRun kLowerRuns[] = {
#include "backend/base/unicode_lower_table.inc"
};
}  // namespace

char32_t simpleLower(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  // Finds the first run that starts after cp, so the run before it is the only one that can hold
  // cp.
  auto it = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), static_cast<uint32_t>(cp),
                             [](uint32_t v, const LowerRun& r) { return v < r.first; });
  if (it == std::begin(kLowerRuns)) return cp;
  const LowerRun& r = *(it - 1);
  if (cp > r.last || (cp - r.first) % r.stride != 0) return cp;
  return static_cast<char32_t>(static_cast<int32_t>(cp) + r.delta);
}

void appendLowerUtf8(std::string& out, std::string_view s) {
  size_t i = 0;
  const size_t base = out.size();
  // The text must not be a view into out, because this append may move out's buffer. All of it is
  // copied at once and ASCII is then lowered in place; from the first other byte on, the copy is
  // cut off and rebuilt, since lengths may change.
  out.append(s);
  for (; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) break;
    if (c >= 'A' && c <= 'Z') out[base + i] = static_cast<char>(c + 32);
  }
  if (i == s.size()) return;
  out.resize(base + i);
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      ++i;
      continue;
    }
    size_t start = i;
    char32_t cp = decodeUtf8(s, i);
    // A real U+FFFD takes three bytes, so a step of one byte marks malformed input.
    if (cp == 0xFFFD && i == start + 1) {
      out.push_back(s[start]);  // keep undecodable bytes as they are
      continue;
    }
    appendUtf8(out, simpleLower(cp));
  }
}

std::string lowerUtf8(std::string_view s) {
  std::string out;
  appendLowerUtf8(out, s);
  return out;
}

}  // namespace kelvaro::base
