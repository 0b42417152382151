#include "backend/ntfs/testdata/memory_meter.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "backend/base/big_array.h"

namespace {

std::atomic<int64_t> held{0};
std::atomic<int64_t> heldPeak{0};

// Each block carries its size in front of it, so the size is known when it is let go.
constexpr size_t kHeader = 16;  // keeps the default new alignment

void* take(size_t n) noexcept {
  auto* p = static_cast<unsigned char*>(std::malloc(n + kHeader));
  if (!p) return nullptr;
  *reinterpret_cast<size_t*>(p) = n;
  const int64_t now = held.fetch_add(static_cast<int64_t>(n)) + static_cast<int64_t>(n);
  int64_t peak = heldPeak.load();
  while (now > peak && !heldPeak.compare_exchange_weak(peak, now)) {
  }
  return p + kHeader;
}

void give(void* q) noexcept {
  if (!q) return;
  auto* p = static_cast<unsigned char*>(q) - kHeader;
  held.fetch_sub(static_cast<int64_t>(*reinterpret_cast<size_t*>(p)));
  std::free(p);
}

void* takeOrThrow(size_t n) {
  if (void* p = take(n)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(size_t n) { return takeOrThrow(n); }
void* operator new[](size_t n) { return takeOrThrow(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return take(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return take(n); }
void operator delete(void* p) noexcept { give(p); }
void operator delete[](void* p) noexcept { give(p); }
void operator delete(void* p, size_t) noexcept { give(p); }
void operator delete[](void* p, size_t) noexcept { give(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { give(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { give(p); }

namespace kelvaro::ntfs::fixture {

MemoryMeter::MemoryMeter() : heapStart_(held.load()), mappedStart_(base::bigMappedBytes()) {
  heldPeak.store(heapStart_);
  base::resetBigMappedPeak();
}

uint64_t MemoryMeter::peak() const {
  // Each part's own peak: together at most their sum, which is what is given.
  const int64_t heap = heldPeak.load() - heapStart_;
  const uint64_t mapped = base::bigMappedPeak() - mappedStart_;
  return static_cast<uint64_t>(heap > 0 ? heap : 0) + mapped;
}

}  // namespace kelvaro::ntfs::fixture
