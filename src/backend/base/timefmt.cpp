/*
 * Converts between Unix seconds, calendar fields and time texts. Formatting shifts the instant by
 * the offset and splits it with civilFromUnix, as if the local clock were UTC; parsing reads the
 * fields as UTC and subtracts the offset. Both directions use the same day count, in which years
 * begin in March and repeat in eras of 400 years, or 146097 days.
 */
#include "backend/base/timefmt.h"

#include <chrono>
#include <ctime>

#include "backend/base/strings.h"

namespace kelvaro::base {

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Days from civil date, proleptic Gregorian (H. Hinnant's algorithm).
static int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February belong to the year before, which puts the leap day at the year's end. For
  // 2000-03-01 the era is 5 and the day within it 0, so the result is 5 * 146097 - 719468 = 11017.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

CivilTime civilFromUnix(int64_t t) {
  // Rounds down for times before 1970 too: t = -1 gives day -1 and second 86399, which is 23:59:59
  // on 1969-12-31.
  int64_t days = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
  int64_t secs = t - days * 86400;
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing, so the era's last day stays in year 399. For
  // 2000-02-29, doe is 146096 and yoe is (146096 - 100 + 4 - 1) / 365 = 399; doy is then 365, mp
  // 11, and the date February 29.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
  return CivilTime{static_cast<int>(y),
                   static_cast<int>(m),
                   static_cast<int>(d),
                   static_cast<int>(secs / 3600),
                   static_cast<int>(secs / 60 % 60),
                   static_cast<int>(secs % 60)};
}

// Hours, minutes and seconds are simply added, so second 60 lands on the start of the next minute.
int64_t unixFromCivil(const CivilTime& c) {
  return daysFromCivil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day)) * 86400 + c.hour * 3600 +
         c.minute * 60 + c.second;
}

int localOffsetSeconds(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm lt{};
#ifdef _WIN32
  if (localtime_s(&lt, &tt) != 0) return 0;
#else
  if (!localtime_r(&tt, &lt)) return 0;
#endif
  // Reading the local clock as if it were UTC and subtracting t leaves the offset in force at that
  // instant, daylight saving included.
  CivilTime c{lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec};
  return static_cast<int>(unixFromCivil(c) - t);
}

std::string formatRFC3339(int64_t t, int off) {
  CivilTime c = civilFromUnix(t + off);
  std::string s = strf("%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
  if (off == 0) return s + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is written separately, so the division works on a positive value: -19800 gives 5 and
  // 30, written "-05:30".
  int a = off < 0 ? -off : off;
  return s + strf("%c%02d:%02d", sign, a / 3600, a / 60 % 60);
}

std::string formatRFC3339Local(int64_t t) { return formatRFC3339(t, localOffsetSeconds(t)); }
std::string nowRFC3339() { return formatRFC3339Local(unixNow()); }

std::string formatLogTime(int64_t t) {
  CivilTime c = civilFromUnix(t + localOffsetSeconds(t));
  return strf("%04d/%02d/%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

namespace {
// Accepts exactly n ASCII digits, with no sign or space, and leaves out untouched on failure.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}
int daysInMonth(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}
}  // namespace

Result<ParsedTime> parseRFC3339(std::string_view s) {
  auto bad = [&] { return fail(strf("invalid time text %.*s", static_cast<int>(s.size()), s.data())); };
  CivilTime c{};
  // digits checks its own bounds, but the direct indexing relies on the length test that comes
  // before it.
  if (!digits(s, 0, 4, c.year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, c.month) || s[7] != '-' ||
      !digits(s, 8, 2, c.day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, c.hour) ||
      s[13] != ':' || !digits(s, 14, 2, c.minute) || s[16] != ':' || !digits(s, 17, 2, c.second))
    return bad();
  // The month is tested before daysInMonth uses it as an index. Second 60 is let through for leap
  // seconds.
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > daysInMonth(c.year, c.month) || c.hour > 23 ||
      c.minute > 59 || c.second > 60)
    return bad();
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return bad();
  }
  int off = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int hh, mm;
    // The colon is looked up only after the length test. "+8:00" fails because its second
    // character is no digit.
    if (!digits(s, i + 1, 2, hh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, mm) || hh > 23 ||
        mm > 59)
      return bad();
    off = (hh * 3600 + mm * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  // The offset is east positive, so 22:51:22+08:00 less 28800 seconds is 14:51:22 UTC.
  return ParsedTime{unixFromCivil(c) - off, off};
}

}  // namespace kelvaro::base
