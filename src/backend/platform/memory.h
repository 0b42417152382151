// Address space for allocators that want one contiguous region: reserved up front without
// using memory, made usable as it fills, and handed back whole. Every call is a plain system
// call: safe from any thread, nothing blocks on other threads.
#pragma once

#include <cstddef>

namespace kelvaro::platform::memory {

// Reserves bytes of address space, aligned to 2 MiB and marked for huge pages where the system
// has them; no memory is used until the range is touched. nullptr when the system refuses.
void* reserve(std::size_t bytes);

// Makes [p, p + bytes) of a reserved range readable and writable. False when the system has no
// memory to promise for it (Windows commits; POSIX ranges are usable from the start).
bool commit(void* p, std::size_t bytes);

// Gives the memory behind [p, p + bytes) back to the system. The range stays reserved; after
// the next commit it reads as zeros.
void decommit(void* p, std::size_t bytes);

}  // namespace kelvaro::platform::memory
