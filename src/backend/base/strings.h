// Small text helpers shared by every module: printf-style formatting into std::string
// (the toolchains in use have no <format>), ASCII case folding and trimming. Stateless.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

namespace kelvaro::base {

std::string strf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vstrf(const char* fmt, va_list ap);

std::string asciiLower(std::string_view s);
std::string_view trim(std::string_view s);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);

}  // namespace kelvaro::base
