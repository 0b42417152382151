// Storage for arrays of many megabytes that are filled once and then read through: the file
// table's records, names and nodes. On Linux a block of 2 MiB or more is asked for in transparent
// huge pages: a million-record table touches some 200 MB, and taking that in 4 KiB page faults
// cost more than parsing the records. Elsewhere, for smaller blocks and under AddressSanitizer, it
// is plain operator new.
// Thread-safe as operator new is.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace kelvaro::base {

// Throws std::bad_alloc when the memory cannot be had, as operator new does.
void* bigAllocate(size_t bytes);
void bigFree(void* p, size_t bytes) noexcept;

// Bytes in blocks taken from the system directly rather than through operator new: held now, and
// the most held at once since the last reset. What a memory meter that counts operator new
// cannot see.
size_t bigMappedBytes() noexcept;
size_t bigMappedPeak() noexcept;
void resetBigMappedPeak() noexcept;

template <class T>
struct BigAllocator {
  using value_type = T;
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  BigAllocator() = default;
  template <class U>
  BigAllocator(const BigAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(bigAllocate(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { bigFree(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const BigAllocator<U>&) const noexcept {
    return true;
  }
};

template <class T>
using BigVector = std::vector<T, BigAllocator<T>>;

}  // namespace kelvaro::base
