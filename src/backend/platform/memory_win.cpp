#include "backend/platform/memory.h"

#include <windows.h>

namespace kelvaro::platform::memory {

// Windows reservations already start on 64 KiB boundaries; large pages need a privilege that
// a desktop user lacks, so plain pages back the range.
void* reserve(std::size_t bytes) { return VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_READWRITE); }

bool commit(void* p, std::size_t bytes) { return VirtualAlloc(p, bytes, MEM_COMMIT, PAGE_READWRITE) != nullptr; }

void decommit(void* p, std::size_t bytes) { (void)VirtualFree(p, bytes, MEM_DECOMMIT); }

}  // namespace kelvaro::platform::memory
