/*
 * Checks time texts in both directions around one fixed instant, then the layout of log lines.
 * Expected texts use explicit offsets where possible; the local-time test compares the library
 * with itself, so it does not depend on a particular time zone.
 */
#include "backend/base/timefmt.h"

#include <gtest/gtest.h>

#include "backend/base/log.h"

namespace kelvaro::base {
namespace {

// 2026-12-14T14:51:22Z
constexpr int64_t kT = 1797259882;

TEST(TimeFmt, Rfc3339AcrossOffsets) {
  struct Case {
    int64_t t;
    int offset;
    const char* want;
  } cases[] = {
      {kT, 0, "2026-12-14T14:51:22Z"},
      {kT, 8 * 3600, "2026-12-14T22:51:22+08:00"},
      {kT, 10 * 3600, "2026-12-15T00:51:22+10:00"},  // crosses midnight
      {kT, -(5 * 3600 + 30 * 60), "2026-12-14T09:21:22-05:30"},
      {kT, 5 * 3600 + 45 * 60, "2026-12-14T20:36:22+05:45"},
      {0, 0, "1970-01-01T00:00:00Z"},
      {951782400, 0, "2000-02-29T00:00:00Z"},               // leap day
      {1735689599, 8 * 3600, "2025-01-01T07:59:59+08:00"},  // year boundary
  };
  // Each row is formatted and parsed back, so an error in the sign of the offset shows up even if
  // the instant is right.
  for (const auto& c : cases) {
    EXPECT_EQ(formatRFC3339(c.t, c.offset), c.want);
    auto p = parseRFC3339(c.want);
    ASSERT_TRUE(p) << c.want;
    EXPECT_EQ(p->unix, c.t) << c.want;
    EXPECT_EQ(p->offsetSeconds, c.offset) << c.want;
  }
}

TEST(TimeFmt, ParseAcceptsSqliteFormsAndRejectsGarbage) {
  // A space in place of the "T" and a fraction are both accepted; the .123 is dropped, leaving the
  // whole second.
  auto a = parseRFC3339("2026-12-14 14:51:22.123+00:00");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->unix, kT);
  // The rows fail at different checks, among them the length, the month range, the days of
  // February, a missing offset, a one-digit offset hour and trailing text.
  for (const char* bad : {"", "2026-12-14", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z", "2026-12-14T14:51:22",
                          "2026-12-14T14:51:22+8:00", "2026-12-14T14:51:22Zx", "abcd-12-14T14:51:22Z"})
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
}

TEST(TimeFmt, LocalTextRoundTripsWithItsOwnOffset) {
  // Read the clock once, so the text and the offset compared below belong to the same instant.
  int64_t now = unixNow();
  std::string s = formatRFC3339Local(now);
  auto p = parseRFC3339(s);
  ASSERT_TRUE(p) << s;
  EXPECT_EQ(p->unix, now);
  EXPECT_EQ(p->offsetSeconds, localOffsetSeconds(now));
}

TEST(Log, LinesCarryTimePrefixAndTag) {
  std::vector<std::string> lines;
  setLogSink([&](std::string_view l) { lines.emplace_back(l); });
  logf("scan %d files", 3);
  TaggedLog("[cleaner] ").f("done in %s", "1s");
  // The sink refers to the local vector, so it is replaced before the first ASSERT can return from
  // the test.
  setLogSink({});
  ASSERT_EQ(lines.size(), 2u);
  // "YYYY/MM/DD HH:MM:SS " is 20 bytes.
  for (const auto& l : lines) {
    // Stops the test before the indexing and substr(20) below reach past a short line.
    ASSERT_GT(l.size(), 20u);
    EXPECT_EQ(l[4], '/');
    EXPECT_EQ(l[7], '/');
    EXPECT_EQ(l[10], ' ');
    EXPECT_EQ(l[13], ':');
    EXPECT_EQ(l[19], ' ');
  }
  EXPECT_EQ(lines[0].substr(20), "scan 3 files");
  EXPECT_EQ(lines[1].substr(20), "[cleaner] done in 1s");
}

}  // namespace
}  // namespace kelvaro::base
