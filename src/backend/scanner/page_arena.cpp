#include "backend/scanner/page_arena.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "backend/platform/memory.h"

namespace kelvaro::scanner::page_arena {
namespace {

// Room for a 16000-page cache with some to spare; beyond it SQLite's allocator takes over.
constexpr std::size_t kReserve = std::size_t{96} << 20;
constexpr std::size_t kCommitStep = std::size_t{2} << 20;
// Pages SQLite allocates for its page cache are this size plus a header.
constexpr std::size_t kPageSize = 4096;
// A region that hands out less than this is kept when its last slot is freed: giving it back
// and faulting it in again would cost more than it holds.
constexpr std::size_t kKeepBelow = std::size_t{8} << 20;

thread_local int scopeDepth = 0;
thread_local int keepDepth = 0;

sqlite3_pcache_methods2 basePageCache{};

void xCachesize(sqlite3_pcache* cache, int pages) {
  if (keepDepth == 0) basePageCache.xCachesize(cache, pages);
}

struct Arena {
  sqlite3_mem_methods system{};
  char* base = nullptr;
  std::size_t slot = 0;
  bool installed = false;
  std::mutex mu;              // guards the fields below
  std::size_t used = 0;       // bytes handed out from the start of the region
  std::size_t committed = 0;  // bytes made usable from the start of the region
  std::size_t live = 0;
  std::size_t releases = 0;
  void* freeList = nullptr;  // free slots, linked through their first word
};

// Never destroyed: SQLite may free memory while the process exits.
Arena& arena() {
  static Arena* a = new Arena;
  return *a;
}

bool inRegion(const Arena& a, const void* p) {
  const char* c = static_cast<const char*>(p);
  return a.base != nullptr && c >= a.base && c < a.base + kReserve;
}

void* takeSlot(Arena& a) {
  std::lock_guard lock(a.mu);
  void* p = a.freeList;
  if (p) {
    a.freeList = *static_cast<void**>(p);
  } else {
    if (a.used + a.slot > kReserve) return nullptr;
    if (a.used + a.slot > a.committed) {
      const std::size_t step = std::min(kCommitStep, kReserve - a.committed);
      if (!platform::memory::commit(a.base + a.committed, step)) return nullptr;
      a.committed += step;
    }
    p = a.base + a.used;
    a.used += a.slot;
  }
  ++a.live;
  return p;
}

void giveSlot(Arena& a, void* p) {
  std::lock_guard lock(a.mu);
  *static_cast<void**>(p) = a.freeList;
  a.freeList = p;
  if (--a.live > 0 || a.used < kKeepBelow) return;
  platform::memory::decommit(a.base, a.committed);
  a.used = a.committed = 0;
  a.freeList = nullptr;
  ++a.releases;
}

void* xMalloc(int n) {
  Arena& a = arena();
  if (scopeDepth > 0 && n > static_cast<int>(kPageSize) && static_cast<std::size_t>(n) <= a.slot)
    if (void* p = takeSlot(a)) return p;
  return a.system.xMalloc(n);
}

void xFree(void* p) {
  Arena& a = arena();
  if (inRegion(a, p))
    giveSlot(a, p);
  else
    a.system.xFree(p);
}

int xSize(void* p) {
  Arena& a = arena();
  return inRegion(a, p) ? static_cast<int>(a.slot) : a.system.xSize(p);
}

void* xRealloc(void* p, int n) {
  Arena& a = arena();
  if (!inRegion(a, p)) return a.system.xRealloc(p, n);
  if (static_cast<std::size_t>(n) <= a.slot) return p;
  void* q = a.system.xMalloc(n);
  if (!q) return nullptr;  // the old block stays valid, as realloc promises
  std::memcpy(q, p, a.slot);
  giveSlot(a, p);
  return q;
}

int xRoundup(int n) { return arena().system.xRoundup(n); }
int xInit(void*) { return arena().system.xInit(arena().system.pAppData); }
void xShutdown(void*) { arena().system.xShutdown(arena().system.pAppData); }

}  // namespace

bool install() {
  static std::once_flag once;
  std::call_once(once, [] {
    Arena& a = arena();
    int header = 0;
    if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &a.system) != SQLITE_OK) return;
    if (sqlite3_config(SQLITE_CONFIG_PCACHE_HDRSZ, &header) != SQLITE_OK || header <= 0) return;
    a.slot = (kPageSize + static_cast<std::size_t>(header) + 63) & ~std::size_t{63};
    a.base = static_cast<char*>(platform::memory::reserve(kReserve));
    if (!a.base) return;
    static sqlite3_mem_methods methods{xMalloc, xFree, xRealloc, xSize, xRoundup, xInit, xShutdown, nullptr};
    if (sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) != SQLITE_OK) {
      a.base = nullptr;  // SQLite is in use already: the reservation stays unused
      return;
    }
    a.installed = true;
    if (sqlite3_config(SQLITE_CONFIG_GETPCACHE2, &basePageCache) != SQLITE_OK || !basePageCache.xCachesize) return;
    static sqlite3_pcache_methods2 pageCache = basePageCache;
    pageCache.xCachesize = xCachesize;
    (void)sqlite3_config(SQLITE_CONFIG_PCACHE2, &pageCache);
  });
  return arena().installed;
}

Scope::Scope() { ++scopeDepth; }
Scope::~Scope() { --scopeDepth; }

KeepPages::KeepPages() { ++keepDepth; }
KeepPages::~KeepPages() { --keepDepth; }

Stats stats() {
  Arena& a = arena();
  std::lock_guard lock(a.mu);
  return Stats{a.installed, a.slot, a.live, a.slot ? a.used / a.slot : 0, a.releases};
}

bool owns(const void* p) { return inRegion(arena(), p); }

}  // namespace kelvaro::scanner::page_arena
