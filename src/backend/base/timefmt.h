// Time texts. Times are whole Unix seconds (int64). RFC 3339 texts carry a numeric offset and
// whole seconds ("2026-12-14T22:51:22+08:00"), with "Z" for UTC. Local time follows the
// process's time zone. Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "backend/base/error.h"

namespace kelvaro::base {

struct CivilTime {
  int year, month, day, hour, minute, second;
};

int64_t unixNow();

// Offset of local time from UTC at t, in seconds (east positive).
int localOffsetSeconds(int64_t t);

CivilTime civilFromUnix(int64_t t);
int64_t unixFromCivil(const CivilTime& c);  // c read as UTC

std::string formatRFC3339(int64_t t, int offsetSeconds);
std::string formatRFC3339Local(int64_t t);
std::string nowRFC3339();

struct ParsedTime {
  int64_t unix;
  int offsetSeconds;
};
// Accepts RFC 3339 with "T" or " " between date and time, optional fractional seconds
// (dropped), and "Z" or a numeric offset.
Result<ParsedTime> parseRFC3339(std::string_view text);

// "YYYY/MM/DD HH:MM:SS" in local time (the process log's prefix).
std::string formatLogTime(int64_t t);

}  // namespace kelvaro::base
