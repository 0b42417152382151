// RFC 3339 texts of files' modification times in local time, for the scan's rows: the same
// text as base::formatRFC3339Local, without a system time-zone lookup per file. One formatter
// per thread (not thread-safe); nothing blocks. Trivially destructible, so it may be a
// thread_local without a destructor to run.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "backend/base/timefmt.h"

namespace kelvaro::scanner {

class ModTimeFormatter {
 public:
  static constexpr size_t kMaxText = 40;

  std::string format(int64_t t) {
    char buf[kMaxText];
    return std::string(buf, formatTo(t, buf));
  }

  // Writes the text into out (kMaxText bytes) and answers its length.
  size_t formatTo(int64_t t, char* out) {
    const int offset = offsetAt(t);
    const int64_t local = t + offset;
    const int64_t day = floorDiv(local, 86400);
    if (day != day_) {  // files of one folder mostly share their day
      const base::CivilTime c = base::civilFromUnix(local);
      day_ = day;
      dayValid_ = c.year >= 0 && c.year <= 9999;
      char* d = date_;
      put(d, c.year, 4), *d++ = '-', put(d, c.month, 2), *d++ = '-', put(d, c.day, 2);
    }
    if (!dayValid_) {
      const std::string text = base::formatRFC3339(t, offset);
      const size_t n = std::min(text.size(), kMaxText);
      std::copy_n(text.data(), n, out);
      return n;
    }
    const int secs = static_cast<int>(local - day * 86400);
    char* p = out;
    for (char ch : date_) *p++ = ch;
    *p++ = 'T';
    put(p, secs / 3600, 2), *p++ = ':', put(p, secs / 60 % 60, 2), *p++ = ':', put(p, secs % 60, 2);
    if (offset == 0) {
      *p++ = 'Z';
    } else {
      const int a = offset < 0 ? -offset : offset;
      *p++ = offset < 0 ? '-' : '+';
      put(p, a / 3600, 2), *p++ = ':', put(p, a / 60 % 60, 2);
    }
    return static_cast<size_t>(p - out);
  }

 private:
  // The local offset at t. A zone's offset changes at most once a day, at a whole quarter hour:
  // a day (UTC) whose first and last second share an offset has it throughout, and a day with a
  // change is looked up by quarter hour. Files' times spread over a few years of days, so a
  // small table of days spares nearly every lookup.
  int offsetAt(int64_t t) {
    const int64_t day = floorDiv(t, 86400);
    DaySlot& s = days_[static_cast<uint64_t>(day) % days_.size()];
    if (s.day != day) {
      const int first = base::localOffsetSeconds(day * 86400);
      const int last = base::localOffsetSeconds(day * 86400 + 86399);
      s = DaySlot{day, first, first == last};
    }
    if (s.uniform) return s.offset;
    const int64_t key = floorDiv(t, 900);
    if (key != key_) {
      key_ = key;
      offset_ = base::localOffsetSeconds(t);
    }
    return offset_;
  }

  static int64_t floorDiv(int64_t a, int64_t b) { return a / b - (a % b < 0 ? 1 : 0); }

  static void put(char*& p, int v, int digits) {
    for (int d = digits - 1; d >= 0; --d) {
      p[d] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    p += digits;
  }

  struct DaySlot {
    int64_t day = INT64_MIN;
    int offset = 0;
    bool uniform = false;
  };
  std::array<DaySlot, 1024> days_{};
  int64_t key_ = INT64_MIN;  // quarter hour of offset_, on days with a change
  int offset_ = 0;
  int64_t day_ = INT64_MIN;  // local day of date_
  bool dayValid_ = false;    // date_ has four-digit years
  char date_[10] = {};       // "YYYY-MM-DD"
};

static_assert(std::is_trivially_destructible_v<ModTimeFormatter>);

}  // namespace kelvaro::scanner
