/*
 * Tests attribute bits and builds moves, opens and full reads on the close(), openImpl() and
 * readAt() that each platform supplies.
 */
#include "backend/platform/file_identity.h"

#include "backend/platform/fs.h"

namespace kelvaro::platform::fs {

bool dataNotLocal(uint32_t attributes) {
  return (attributes & (kAttrOffline | kAttrRecallOnOpen | kAttrRecallOnDataAccess)) != 0;
}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& o) noexcept {
  if (this != &o) {
    // Releases the handle held so far; clearing o.h_ below then leaves a single owner.
    close();
    h_ = o.h_;
    path_ = std::move(o.path_);
    o.h_ = kNone;
  }
  return *this;
}

base::Result<ReadOnlyFile> ReadOnlyFile::open(const std::string& path) { return openImpl(path, true); }
base::Result<ReadOnlyFile> ReadOnlyFile::openExclusive(const std::string& path) { return openImpl(path, false); }

base::Result<size_t> ReadOnlyFile::readFullAt(uint64_t offset, void* buffer, size_t n) {
  auto* p = static_cast<char*>(buffer);
  size_t got = 0;
  while (got < n) {
    auto r = readAt(offset + got, p + got, n - got);
    if (!r) return r;
    // Zero bytes means the end was reached, so got may be less than n.
    if (*r == 0) break;
    got += *r;
  }
  return got;
}

}  // namespace kelvaro::platform::fs
