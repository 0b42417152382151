// The scanner's debug log: one file, kelvaro_debug.log in the user's temporary folder, opened
// (truncated) once per program start and written by every thread of the scanner and the
// duplicate finder. Each line is "[scanner] HH:MM:SS.micro message", written whole under one
// lock and flushed at once, so a line blocks on the disk. Without a file nothing is written.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/base/strings.h"

namespace kelvaro::scanner {

// Opens the file (falling back to C:\Windows\Temp on Windows) and writes its first line; later
// calls do nothing.
void openDebugLog();
// One whole line.
void debugLog(std::string_view message);
void debugLogf(const char* fmt, ...) KELVARO_PRINTF(1, 2);
// Tests see each line (the text after the prefix) as well as the file; empty function: none.
void setDebugLogObserver(std::function<void(std::string_view)> observer);

// How the log shows values: a list as "[a b c]", a duration as "1.500s" or "12.000ms".
std::string listText(const std::vector<std::string>& items);
std::string durationText(double seconds);

}  // namespace kelvaro::scanner
