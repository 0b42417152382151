// UTF-8 <-> UTF-16 conversion and Unicode simple lower-case mapping. Invalid sequences become
// U+FFFD. Pure functions, thread-safe. UTF-16 appears only at the Windows boundary.
#pragma once

#include <string>
#include <string_view>

namespace kelvaro::base {

std::u16string utf8ToUtf16(std::string_view s);
std::string utf16ToUtf8(std::u16string_view s);

// Decodes one code point at s[i] and advances i; invalid bytes yield U+FFFD (one byte consumed).
char32_t decodeUtf8(std::string_view s, size_t& i);
void appendUtf8(std::string& out, char32_t cp);

char32_t simpleLower(char32_t cp);
// Lower-cases every character by the simple mapping; ASCII-only text takes a fast path.
std::string lowerUtf8(std::string_view s);
// The same, appended to out: a caller lowering many names reuses one buffer.
void appendLowerUtf8(std::string& out, std::string_view s);

}  // namespace kelvaro::base
