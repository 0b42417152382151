// Test-only: the most memory a piece of code held at once, counted in bytes as it is asked for
// (operator new, and the blocks base::bigAllocate maps itself), not by the pages the system
// lends: the same figure natively, under AddressSanitizer and under Wine, whatever else the
// machine does. Link memory_meter.cpp into the test program that uses it: it replaces the
// program's operator new and delete.
#pragma once

#include <cstdint>

namespace kelvaro::ntfs::fixture {

class MemoryMeter {
 public:
  MemoryMeter();  // starts counting from what is held now
  // The most bytes held at once since the start, beyond what was held then.
  uint64_t peak() const;

 private:
  int64_t heapStart_;
  uint64_t mappedStart_;
};

}  // namespace kelvaro::ntfs::fixture
