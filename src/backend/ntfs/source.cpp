#include "backend/ntfs/source.h"

#include <algorithm>
#include <cstring>

namespace kelvaro::ntfs {

namespace {
constexpr size_t kVolumeAlignment = 4096;  // covers every sector size NTFS uses
constexpr size_t kBounceBytes = 1 << 20;
}  // namespace

FileSource::FileSource(platform::fs::ReadOnlyFile file, std::string name, uint64_t size, size_t alignment)
    : file_(std::move(file)), name_(std::move(name)), size_(size), alignment_(alignment ? alignment : 1) {}

base::Result<size_t> FileSource::readAt(uint64_t offset, void* buffer, size_t n) {
  auto* out = static_cast<uint8_t*>(buffer);
  const uint64_t a = alignment_;
  // Without unbuffered I/O only the offset and length must be whole sectors, not the address.
  const bool aligned = offset % a == 0 && n % a == 0;
  if (aligned) return file_.readFullAt(offset, out, n);
  // Widen to whole aligned blocks, a bounded piece at a time, and copy out the asked bytes.
  if (bounce_.empty()) bounce_.resize(kBounceBytes);
  uint8_t* stage = bounce_.data();
  size_t done = 0;
  while (done < n) {
    const uint64_t pos = offset + done;
    const uint64_t start = pos - pos % a;
    const size_t skip = static_cast<size_t>(pos - start);
    const size_t want = std::min<size_t>(kBounceBytes, ((skip + (n - done) + a - 1) / a) * a);
    auto got = file_.readFullAt(start, stage, want);
    if (!got) return got;
    if (*got <= skip) break;
    const size_t take = std::min(n - done, *got - skip);
    std::memcpy(out + done, stage + skip, take);
    done += take;
    if (*got < want) break;
  }
  return done;
}

base::Result<std::unique_ptr<Source>> openImage(const std::string& path) {
  auto f = platform::fs::ReadOnlyFile::open(path);
  if (!f) return std::unexpected(f.error());
  auto size = f->size();
  if (!size) return std::unexpected(size.error());
  return std::make_unique<FileSource>(std::move(*f), path, *size);
}

base::Result<std::unique_ptr<Source>> openVolume(const std::string& volume) {
  auto f = platform::fs::ReadOnlyFile::openVolume(volume);
  if (!f) return std::unexpected(f.error());
  // A volume that does not say its length is still readable; the boot sector gives it.
  const uint64_t size = f->size().value_or(0);
  return std::make_unique<FileSource>(std::move(*f), volume, size, kVolumeAlignment);
}

base::Result<size_t> MemorySource::readAt(uint64_t offset, void* buffer, size_t n) {
  if (offset >= bytes_.size()) return size_t{0};
  const size_t take = static_cast<size_t>(std::min<uint64_t>(n, bytes_.size() - offset));
  std::memcpy(buffer, bytes_.data() + offset, take);
  return take;
}

}  // namespace kelvaro::ntfs
