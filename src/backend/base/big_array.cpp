#include "backend/base/big_array.h"

#include <atomic>
#include <cstdint>

// Under AddressSanitizer every block comes from operator new, so the sanitizer sees its bounds.
#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
#define KELVARO_HUGE_PAGES 1
#include <sys/mman.h>
#endif

namespace kelvaro::base {

namespace {
std::atomic<size_t> mapped{0};
std::atomic<size_t> mappedPeak{0};
}  // namespace

size_t bigMappedBytes() noexcept { return mapped.load(); }
size_t bigMappedPeak() noexcept { return mappedPeak.load(); }
void resetBigMappedPeak() noexcept { mappedPeak.store(mapped.load()); }

#ifdef KELVARO_HUGE_PAGES
namespace {
constexpr size_t kHugePage = size_t{2} << 20;
size_t roundUp(size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }
}  // namespace

void* bigAllocate(size_t bytes) {
  if (bytes < kHugePage) return ::operator new(bytes);
  if (bytes > SIZE_MAX - 2 * kHugePage) throw std::bad_alloc();
  const size_t size = roundUp(bytes);
  // Over-map by one huge page and trim, so the block starts on a huge-page boundary.
  void* raw = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
  if (aligned > start) munmap(raw, aligned - start);
  const uintptr_t end = aligned + size;
  if (start + size + kHugePage > end) munmap(reinterpret_cast<void*>(end), start + size + kHugePage - end);
  // Only advice: where huge pages are off the block still works in small pages.
  madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  const size_t now = mapped.fetch_add(size) + size;
  size_t peak = mappedPeak.load();
  while (now > peak && !mappedPeak.compare_exchange_weak(peak, now)) {
  }
  return reinterpret_cast<void*>(aligned);
}

void bigFree(void* p, size_t bytes) noexcept {
  if (!p) return;
  if (bytes < kHugePage) {
    ::operator delete(p);
    return;
  }
  munmap(p, roundUp(bytes));
  mapped.fetch_sub(roundUp(bytes));
}
#else
void* bigAllocate(size_t bytes) { return ::operator new(bytes); }
void bigFree(void* p, size_t) noexcept { ::operator delete(p); }
#endif

}  // namespace kelvaro::base
