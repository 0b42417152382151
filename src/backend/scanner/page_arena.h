// SQLite's page memory for the scan cache. A scan's connection grows its page cache by tens of
// thousands of page-sized blocks; taken one by one from the C heap, each block grows a thread's
// heap (on Linux a system call under the process's memory-map lock, which stalls the walkers'
// own allocations) and faults in a page of its own. Here they come from one reserved region in
// fixed slots (huge pages where the system has them), reused through a free list; the region is
// given back whole once no slot is in use. Only allocations made on a thread inside a Scope (the
// scan cache's operations) come from the region; all others go to SQLite's own allocator.
// Thread-safe: SQLite calls in from any thread; one mutex guards the slots, held briefly.
#pragma once

#include <cstddef>

namespace kelvaro::scanner::page_arena {

// Puts the region between SQLite and its allocator, and the page-keeping rule in front of its page
// cache. It must run before SQLite is first used in
// the process: later it changes nothing and answers false. Calling it again is harmless.
bool install();

// While one lives on a thread, that thread's page-sized SQLite allocations use the region.
class Scope {
 public:
  Scope();
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};

// While one lives on a thread, that thread's requests to make a page cache smaller change nothing:
// the cached pages stay. (CREATE INDEX takes its sorter's memory budget from the cache size; a
// small size set for the sorter would otherwise throw away the pages the index build reads.)
class KeepPages {
 public:
  KeepPages();
  ~KeepPages();
  KeepPages(const KeepPages&) = delete;
  KeepPages& operator=(const KeepPages&) = delete;
};

struct Stats {
  bool installed = false;
  std::size_t slotBytes = 0;  // the largest request a slot takes
  std::size_t liveSlots = 0;  // handed out and not yet freed
  std::size_t usedSlots = 0;  // taken from the region since it was last given back
  std::size_t releases = 0;   // times the region's memory went back to the system
};
Stats stats();

// Whether p lies in the region.
bool owns(const void* p);

}  // namespace kelvaro::scanner::page_arena
