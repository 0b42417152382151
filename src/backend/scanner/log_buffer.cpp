#include "backend/scanner/log_buffer.h"

#include <sqlite3.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>

namespace kelvaro::scanner::log_buffer {
namespace {

constexpr const char* kName = "kelvaro-log-buffer";
// Gathered writes go out when they reach this much, or at the next commit. (SQLite's POSIX file
// system writes less than 128 KiB per call.)
constexpr int kCapacity = 64 << 10;
// A log frame starts with a header of this size; its bytes 4-7 are non-zero on a commit's last
// frame (the database's size in pages after the commit).
constexpr int kFrameHeader = 24;

std::atomic<uint64_t> writes{0};
std::atomic<uint64_t> systemWrites{0};

sqlite3_vfs* baseVfs = nullptr;  // the system's, set once before the first open
sqlite3_vfs* base() { return baseVfs; }

// A log file: the system's file sits right behind this header in SQLite's allocation.
struct LogFile {
  sqlite3_file file;   // pMethods: kLogMethods
  sqlite3_file* real;  // the system's file
  char* buffer;        // gathered writes, for bytes [start, start + length) of the file
  sqlite3_int64 start;
  int length;
  bool commitNext;  // the write after a commit frame's header ends the commit
};

constexpr size_t kHeaderSize = (sizeof(LogFile) + 7) & ~size_t{7};

LogFile* self(sqlite3_file* f) { return reinterpret_cast<LogFile*>(f); }
sqlite3_file* real(sqlite3_file* f) { return self(f)->real; }

int flush(LogFile* f) {
  if (f->length == 0) return SQLITE_OK;
  const int length = f->length;
  f->length = 0;
  systemWrites.fetch_add(1, std::memory_order_relaxed);
  return f->real->pMethods->xWrite(f->real, f->buffer, length, f->start);
}

int xClose(sqlite3_file* file) {
  LogFile* f = self(file);
  const int flushed = flush(f);
  const int closed = f->real->pMethods ? f->real->pMethods->xClose(f->real) : SQLITE_OK;
  sqlite3_free(f->buffer);
  f->buffer = nullptr;
  return flushed != SQLITE_OK ? flushed : closed;
}

int xRead(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  LogFile* f = self(file);
  if (f->length > 0 && offset < f->start + f->length && offset + amount > f->start)
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xRead(f->real, out, amount, offset);
}

int xWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  LogFile* f = self(file);
  writes.fetch_add(1, std::memory_order_relaxed);
  const bool endsCommit = f->commitNext;
  f->commitNext = amount == kFrameHeader && std::memcmp(static_cast<const char*>(data) + 4, "\0\0\0\0", 4) != 0;
  int rc = SQLITE_OK;
  if (f->length > 0 && offset >= f->start && offset + amount <= f->start + f->length) {
    std::memcpy(f->buffer + (offset - f->start), data, static_cast<size_t>(amount));  // a frame written again
  } else if (f->length > 0 && offset == f->start + f->length && f->length + amount <= kCapacity) {
    std::memcpy(f->buffer + f->length, data, static_cast<size_t>(amount));
    f->length += amount;
  } else {
    if (rc = flush(f); rc != SQLITE_OK) return rc;
    if (!f->buffer) f->buffer = static_cast<char*>(sqlite3_malloc(kCapacity));
    if (amount >= kCapacity || !f->buffer) {
      systemWrites.fetch_add(1, std::memory_order_relaxed);
      return f->real->pMethods->xWrite(f->real, data, amount, offset);
    }
    std::memcpy(f->buffer, data, static_cast<size_t>(amount));
    f->start = offset;
    f->length = amount;
  }
  // SQLite publishes a commit's frames once their writes return: they must be in the file.
  return endsCommit ? flush(f) : rc;
}

int xTruncate(sqlite3_file* file, sqlite3_int64 size) {
  if (int rc = flush(self(file)); rc != SQLITE_OK) return rc;
  return real(file)->pMethods->xTruncate(real(file), size);
}

int xSync(sqlite3_file* file, int flags) {
  if (int rc = flush(self(file)); rc != SQLITE_OK) return rc;
  return real(file)->pMethods->xSync(real(file), flags);
}

int xFileSize(sqlite3_file* file, sqlite3_int64* size) {
  if (int rc = flush(self(file)); rc != SQLITE_OK) return rc;
  return real(file)->pMethods->xFileSize(real(file), size);
}

int xLock(sqlite3_file* file, int level) { return real(file)->pMethods->xLock(real(file), level); }
int xUnlock(sqlite3_file* file, int level) { return real(file)->pMethods->xUnlock(real(file), level); }
int xCheckReservedLock(sqlite3_file* file, int* out) {
  return real(file)->pMethods->xCheckReservedLock(real(file), out);
}
int xFileControl(sqlite3_file* file, int op, void* arg) {
  return real(file)->pMethods->xFileControl(real(file), op, arg);
}
int xSectorSize(sqlite3_file* file) { return real(file)->pMethods->xSectorSize(real(file)); }
int xDeviceCharacteristics(sqlite3_file* file) { return real(file)->pMethods->xDeviceCharacteristics(real(file)); }

// A log has no shared memory and is never mapped; SQLite asks the database file for those.
int xShmMap(sqlite3_file*, int, int, int, void volatile** out) {
  *out = nullptr;
  return SQLITE_IOERR_SHMMAP;
}
int xShmLock(sqlite3_file*, int, int, int) { return SQLITE_IOERR_SHMLOCK; }
void xShmBarrier(sqlite3_file*) {}
int xShmUnmap(sqlite3_file*, int) { return SQLITE_OK; }
int xFetch(sqlite3_file*, sqlite3_int64, int, void** out) {
  *out = nullptr;
  return SQLITE_OK;
}
int xUnfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

const sqlite3_io_methods kLogMethods = {3,
                                        xClose,
                                        xRead,
                                        xWrite,
                                        xTruncate,
                                        xSync,
                                        xFileSize,
                                        xLock,
                                        xUnlock,
                                        xCheckReservedLock,
                                        xFileControl,
                                        xSectorSize,
                                        xDeviceCharacteristics,
                                        xShmMap,
                                        xShmLock,
                                        xShmBarrier,
                                        xShmUnmap,
                                        xFetch,
                                        xUnfetch};

int xOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  sqlite3_vfs* b = base();
  // Everything but a log is the system's file, opened in place.
  if (!(flags & SQLITE_OPEN_WAL)) return b->xOpen(b, name, file, flags, outFlags);
  LogFile* f = self(file);
  std::memset(f, 0, sizeof(LogFile));
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kHeaderSize);
  const int rc = b->xOpen(b, name, f->real, flags, outFlags);
  if (rc != SQLITE_OK) {
    // SQLite calls xClose only when pMethods is set; the system's file cleans up after itself.
    f->file.pMethods = nullptr;
    return rc;
  }
  f->file.pMethods = &kLogMethods;
  return SQLITE_OK;
}

// The rest is the system's.
int xDelete(sqlite3_vfs*, const char* name, int syncDir) { return base()->xDelete(base(), name, syncDir); }
int xAccess(sqlite3_vfs*, const char* name, int flags, int* out) { return base()->xAccess(base(), name, flags, out); }
int xFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return base()->xFullPathname(base(), name, n, out);
}
void* xDlOpen(sqlite3_vfs*, const char* name) { return base()->xDlOpen(base(), name); }
void xDlError(sqlite3_vfs*, int n, char* out) { base()->xDlError(base(), n, out); }
void (*xDlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) { return base()->xDlSym(base(), handle, symbol); }
void xDlClose(sqlite3_vfs*, void* handle) { base()->xDlClose(base(), handle); }
int xRandomness(sqlite3_vfs*, int n, char* out) { return base()->xRandomness(base(), n, out); }
int xSleep(sqlite3_vfs*, int micros) { return base()->xSleep(base(), micros); }
int xCurrentTime(sqlite3_vfs*, double* out) { return base()->xCurrentTime(base(), out); }
int xGetLastError(sqlite3_vfs*, int n, char* out) {
  return base()->xGetLastError ? base()->xGetLastError(base(), n, out) : 0;
}
int xCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return base()->xCurrentTimeInt64(base(), out); }

}  // namespace

const char* vfsName() {
  static const char* name = []() -> const char* {
    sqlite3_vfs* b = sqlite3_vfs_find(nullptr);
    if (!b || b->iVersion < 2 || !b->xCurrentTimeInt64) return nullptr;
    static sqlite3_vfs vfs{};
    vfs.iVersion = 2;
    vfs.szOsFile = static_cast<int>(kHeaderSize) + b->szOsFile;
    vfs.mxPathname = b->mxPathname;
    vfs.zName = kName;
    baseVfs = b;
    vfs.xOpen = xOpen;
    vfs.xDelete = xDelete;
    vfs.xAccess = xAccess;
    vfs.xFullPathname = xFullPathname;
    vfs.xDlOpen = xDlOpen;
    vfs.xDlError = xDlError;
    vfs.xDlSym = xDlSym;
    vfs.xDlClose = xDlClose;
    vfs.xRandomness = xRandomness;
    vfs.xSleep = xSleep;
    vfs.xCurrentTime = xCurrentTime;
    vfs.xGetLastError = xGetLastError;
    vfs.xCurrentTimeInt64 = xCurrentTimeInt64;
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? kName : nullptr;
  }();
  return name;
}

Stats stats() { return Stats{writes.load(), systemWrites.load()}; }

}  // namespace kelvaro::scanner::log_buffer
