#include "backend/scanner/mod_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <set>
#include <string>

#include "backend/base/timefmt.h"

namespace kelvaro::scanner {
namespace {

// Runs the test in a zone with daylight saving time, set through the C library's TZ.
class ZoneWithDst : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    hadTz_ = old != nullptr;
    if (old) oldTz_ = old;
#ifdef _WIN32
    // The C runtime knows a zone name and offset with a summer-time name, on US rules.
    setTz("CET-1CEST");
#else
    setTz("CET-1CEST,M3.5.0,M10.5.0/3");
#endif
  }
  void TearDown() override {
#ifdef _WIN32
    _putenv_s("TZ", hadTz_ ? oldTz_.c_str() : "");
    _tzset();
#else
    if (hadTz_)
      setenv("TZ", oldTz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
#endif
  }
  static void setTz(const char* tz) {
#ifdef _WIN32
    _putenv_s("TZ", tz);
    _tzset();
#else
    setenv("TZ", tz, 1);
    tzset();
#endif
  }

 private:
  bool hadTz_ = false;
  std::string oldTz_;
};

// The formatter's text is the library's, second by second across the year's offset changes,
// for times in any order (days that share a slot of its table), before 1970 and past 9999.
TEST_F(ZoneWithDst, FormatterAgreesWithTheLibraryAcrossOffsetChanges) {
  ModTimeFormatter f;
  std::set<int> offsets;
  const int64_t y2024 = 1704067200;                                     // 2024-01-01T00:00:00Z
  for (int64_t t = y2024 - 86400; t < y2024 + 367 * 86400; t += 433) {  // every 7 min 13 s
    ASSERT_EQ(f.format(t), base::formatRFC3339Local(t)) << t;
    offsets.insert(base::localOffsetSeconds(t));
  }
#ifndef _WIN32
  // Wine's C runtime may drop TZ's summer time once a scan has asked for local times: there the
  // texts must agree all the same, but the offset may not change.
  ASSERT_GE(offsets.size(), 2u) << "the zone has no summer time here: nothing was tested";
#endif

  std::mt19937_64 rng(11);
  std::uniform_int_distribution<int64_t> spread(-400LL * 86400, 3LL * 365 * 86400);
  for (int i = 0; i < 20000; ++i) {
    const int64_t base = i % 2 ? y2024 : y2024 + 1024LL * 86400;  // same slot, other day
    const int64_t t = base + spread(rng);
    ASSERT_EQ(f.format(t), base::formatRFC3339Local(t)) << t;
  }
  for (int64_t t :
       {int64_t{0}, int64_t{-1}, int64_t{-86401}, int64_t{-2208988800}, int64_t{253402300800}, int64_t{253402300799}})
    EXPECT_EQ(f.format(t), base::formatRFC3339Local(t)) << t;
}

}  // namespace
}  // namespace kelvaro::scanner
