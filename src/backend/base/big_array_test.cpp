#include "backend/base/big_array.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace kelvaro::base {
namespace {

// Blocks on both sides of the huge-page threshold are whole and writable to their last byte, and
// many of them come and go without one landing on another.
TEST(BigArray, BlocksAroundTheHugePageSizeAreWholeAndApart) {
  constexpr size_t kMiB = size_t{1} << 20;
  const size_t sizes[] = {1, 2 * kMiB - 1, 2 * kMiB, 2 * kMiB + 1, 5 * kMiB + 123, 64 * kMiB};
  for (int round = 0; round < 3; ++round) {
    std::vector<std::pair<uint8_t*, size_t>> held;
    for (size_t n : sizes) {
      auto* p = static_cast<uint8_t*>(bigAllocate(n));
      ASSERT_NE(p, nullptr);
      std::memset(p, static_cast<int>(n & 0xFF), n);
      held.emplace_back(p, n);
    }
    for (auto [p, n] : held) {
      EXPECT_EQ(p[0], static_cast<uint8_t>(n & 0xFF)) << n;
      EXPECT_EQ(p[n - 1], static_cast<uint8_t>(n & 0xFF)) << n;
      bigFree(p, n);
    }
  }
  BigVector<uint64_t> v;
  for (uint64_t i = 0; i < 1'000'000; ++i) v.push_back(i);
  BigVector<uint64_t> copy = v;
  EXPECT_EQ(copy[999'999], 999'999u);
}

}  // namespace
}  // namespace kelvaro::base
