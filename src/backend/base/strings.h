// Small text helpers shared by every module: printf-style formatting into std::string
// (the toolchains in use have no <format>), ASCII case folding and trimming. Stateless.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

// C99 formats (%zu, %lld) everywhere: mingw's C++ runtime formats them, so check against GNU's
// rules there too, not Microsoft's.
#ifdef __MINGW32__
#define KELVARO_PRINTF(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define KELVARO_PRINTF(f, a) __attribute__((format(printf, f, a)))
#endif

namespace kelvaro::base {

std::string strf(const char* fmt, ...) KELVARO_PRINTF(1, 2);
std::string vstrf(const char* fmt, va_list ap);

std::string asciiLower(std::string_view s);
std::string_view trim(std::string_view s);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
// The text with &, <, >, " and ' written as entities, safe inside an HTML or XML element or a
// quoted attribute.
std::string escapeMarkup(std::string_view s);

}  // namespace kelvaro::base
