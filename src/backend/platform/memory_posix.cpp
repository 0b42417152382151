#include "backend/platform/memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace kelvaro::platform::memory {
namespace {
constexpr std::size_t kHuge = std::size_t{2} << 20;
}

void* reserve(std::size_t bytes) {
  // Over-reserve by one huge page so the range can start on a huge-page boundary, and never
  // promise swap for it: untouched pages cost nothing.
  void* m = mmap(nullptr, bytes + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(m);
  const auto aligned = (start + kHuge - 1) & ~(kHuge - 1);
  if (aligned > start) munmap(m, aligned - start);
  if (const auto tail = start + kHuge - aligned; tail > 0) munmap(reinterpret_cast<void*>(aligned + bytes), tail);
  // Huge pages: one fault per 2 MiB instead of one per 4 KiB. A kernel without them ignores this.
  (void)madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

bool commit(void*, std::size_t) { return true; }

void decommit(void* p, std::size_t bytes) { (void)madvise(p, bytes, MADV_DONTNEED); }

}  // namespace kelvaro::platform::memory
