/*
 * Checks the reserve, commit, write and decommit cycle on an 8 MiB range, and that an oversized
 * reservation gives nullptr.
 */
#include "backend/platform/memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace kelvaro::platform::memory {
namespace {

TEST(Memory, ReservedRangeHoldsDataAndReadsZeroAfterDecommit) {
  constexpr std::size_t kBytes = std::size_t{8} << 20;
  auto* p = static_cast<unsigned char*>(reserve(kBytes));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 65536, 0u);
  ASSERT_TRUE(commit(p, kBytes));
  // One write per 4 KiB page, holding the page index plus 1 cut to a byte: page 300 gets 301 - 256
  // = 45.
  for (std::size_t i = 0; i < kBytes; i += 4096) p[i] = static_cast<unsigned char>(i / 4096 + 1);
  p[kBytes - 1] = 0xAB;
  EXPECT_EQ(p[4096 * 300], static_cast<unsigned char>(301));
  EXPECT_EQ(p[kBytes - 1], 0xAB);
  // Only the first half is given back: the second keeps its data.
  decommit(p, kBytes / 2);
  ASSERT_TRUE(commit(p, kBytes / 2));
  bool zero = true;
  for (std::size_t i = 0; i < kBytes / 2; i += 512) zero = zero && p[i] == 0;
  EXPECT_TRUE(zero);
  // First page of the kept half: index 1024, so 1025 cut to a byte is 1, not zero.
  EXPECT_EQ(p[kBytes / 2], static_cast<unsigned char>(kBytes / 2 / 4096 + 1));
  EXPECT_EQ(p[kBytes - 1], 0xAB);
}

TEST(Memory, ImpossibleReservationIsRefused) { EXPECT_EQ(reserve(std::size_t{1} << 62), nullptr); }

}  // namespace
}  // namespace kelvaro::platform::memory
