// Where the file-table reader gets its bytes: an image file, a device (/dev/...), a raw Windows
// volume (\\.\X:, opened through the platform layer), or memory (tests). A Source belongs to one
// thread at a time; reads block on the device.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend/base/error.h"
#include "backend/platform/file_identity.h"

namespace kelvaro::ntfs {

class Source {
 public:
  virtual ~Source() = default;
  // Fills n bytes from offset; fewer only where the source ends.
  virtual base::Result<size_t> readAt(uint64_t offset, void* buffer, size_t n) = 0;
  // The source's length in bytes, or 0 when the device does not say.
  virtual uint64_t size() const = 0;
  // What the source is, for error texts.
  virtual const std::string& name() const = 0;
};

// A file or device read through the platform layer. Raw volumes only take reads of whole
// sectors at sector offsets: with `alignment` set (a power of two) a read that is not whole
// blocks of it is widened to them and the caller's bytes are copied out of a staging buffer.
class FileSource final : public Source {
 public:
  FileSource(platform::fs::ReadOnlyFile file, std::string name, uint64_t size, size_t alignment = 1);
  base::Result<size_t> readAt(uint64_t offset, void* buffer, size_t n) override;
  uint64_t size() const override { return size_; }
  const std::string& name() const override { return name_; }

 private:
  platform::fs::ReadOnlyFile file_;
  std::string name_;
  uint64_t size_;
  size_t alignment_;
  std::vector<uint8_t> bounce_;  // staging buffer for widened reads
};

// An image file or, natively, a block device such as /dev/sdb1.
base::Result<std::unique_ptr<Source>> openImage(const std::string& path);

// A whole local volume: "C:" or "C:\" on Windows (\\.\C:, administrator rights needed), a device
// path elsewhere. Reads are sector-aligned.
base::Result<std::unique_ptr<Source>> openVolume(const std::string& volume);

// Bytes held in memory (tests and fuzzing).
class MemorySource final : public Source {
 public:
  explicit MemorySource(std::vector<uint8_t> bytes, std::string name = "memory")
      : bytes_(std::move(bytes)), name_(std::move(name)) {}
  base::Result<size_t> readAt(uint64_t offset, void* buffer, size_t n) override;
  uint64_t size() const override { return bytes_.size(); }
  const std::string& name() const override { return name_; }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  std::string name_;
};

}  // namespace kelvaro::ntfs
