// NTFS on-disk structures as the file-table reader needs them: little-endian field reads that
// never leave their buffer, the boot sector, file-record fix-ups, attribute walking and run
// lists. Pure functions over bytes; thread-safe; nothing here reads a device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "backend/base/error.h"

namespace kelvaro::ntfs::format {

inline uint16_t le16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline uint32_t le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// A file reference: record number in the low 48 bits, the record's sequence number above.
inline uint64_t refRecord(uint64_t ref) { return ref & 0x0000FFFFFFFFFFFFull; }
inline uint16_t refSequence(uint64_t ref) { return static_cast<uint16_t>(ref >> 48); }

// Records of the file table's fixed layout.
inline constexpr uint64_t kRecordMft = 0;
inline constexpr uint64_t kRecordRoot = 5;
inline constexpr uint64_t kFirstUserRecord = 16;  // 0-15 are metadata files (root excepted)

// Attribute types.
enum : uint32_t {
  kTypeStandardInformation = 0x10,
  kTypeAttributeList = 0x20,
  kTypeFileName = 0x30,
  kTypeData = 0x80,
  kTypeBitmap = 0xB0,
  kTypeReparsePoint = 0xC0,
  kTypeEnd = 0xFFFFFFFF,
};

// Record header flags.
enum : uint16_t { kRecordInUse = 0x1, kRecordIsDirectory = 0x2 };

// Attribute header flags.
enum : uint16_t { kAttrFlagCompressed = 0x0001, kAttrFlagEncrypted = 0x4000, kAttrFlagSparse = 0x8000 };

// File-name namespaces: a DOS-only name is the 8.3 alias of a Win32 name of the same record.
enum : uint8_t { kNamePosix = 0, kNameWin32 = 1, kNameDos = 2, kNameWin32AndDos = 3 };

// Fix-ups protect every 512-byte stride of a multi-sector record, whatever the sector size.
inline constexpr size_t kFixupStride = 512;

struct BootSector {
  uint32_t bytesPerSector = 0;
  uint32_t clusterSize = 0;
  uint32_t recordSize = 0;
  uint64_t totalSectors = 0;
  uint64_t totalClusters = 0;
  uint64_t mftCluster = 0;
  uint64_t serial = 0;
  uint64_t volumeBytes() const { return totalSectors * bytesPerSector; }
};

// Parses and checks the first sector of the volume (at least 512 bytes).
base::Result<BootSector> parseBootSector(std::span<const uint8_t> sector);

// Checks and undoes the update-sequence fix-ups of a multi-sector record ("FILE") in place.
// Fails when the header is inconsistent or a sector's tail does not carry the sequence number,
// which is how a torn or half-written record shows.
base::Status applyFixups(std::span<uint8_t> record);

// One contiguous piece of a non-resident attribute: `length` clusters from virtual cluster `vcn`,
// stored at logical cluster `lcn`, or nowhere (sparse) when lcn is kSparse.
struct Run {
  static constexpr uint64_t kSparse = UINT64_MAX;
  uint64_t vcn = 0;
  uint64_t lcn = kSparse;
  uint64_t length = 0;
  bool operator==(const Run&) const = default;
};

// Decodes a run list (mapping pairs) starting at virtual cluster firstVcn. Every stored run must
// lie inside [0, totalClusters); a list that runs past its bytes, overflows, or points outside
// the volume fails.
base::Result<std::vector<Run>> decodeRuns(std::span<const uint8_t> pairs, uint64_t firstVcn, uint64_t totalClusters);

// One attribute of a file record, as its header describes it. Spans point into the record.
struct Attribute {
  uint32_t type = 0;
  bool nonResident = false;
  uint16_t flags = 0;
  size_t nameUnits = 0;            // name length in UTF-16 units (0: unnamed)
  std::span<const uint8_t> value;  // resident: the value
  // Non-resident:
  uint64_t lowestVcn = 0;
  uint64_t highestVcn = 0;
  uint64_t allocatedSize = 0;
  uint64_t dataSize = 0;
  uint64_t initializedSize = 0;
  uint64_t compressedSize = 0;  // clusters in use (bytes), for compressed or sparse attributes
  std::span<const uint8_t> runs;
};

// The fixed part of a file record that the reader uses, after the fix-ups.
struct RecordHeader {
  uint16_t sequence = 0;
  uint16_t flags = 0;
  uint64_t baseRef = 0;  // non-zero in an extension record: the base record it belongs to
  uint32_t firstAttribute = 0;
  uint32_t bytesInUse = 0;
};

// Checks the header of a fixed-up record: "FILE", attribute offset and used bytes inside it.
base::Result<RecordHeader> parseRecordHeader(std::span<const uint8_t> record);

// Walks the attributes of a record. next() yields each in turn and reports false at the end
// marker; a malformed attribute (out of bounds, misaligned, too short) sets error() and ends.
class AttributeWalker {
 public:
  AttributeWalker(std::span<const uint8_t> record, const RecordHeader& h);
  bool next(Attribute& a);
  bool failed() const { return failed_; }

 private:
  std::span<const uint8_t> rec_;
  size_t pos_;
  size_t end_;
  bool failed_ = false;
};

// The UTF-16LE name at p (units code units) written to out as UTF-8, giving the bytes written;
// unpaired surrogates become U+FFFD. out must have room for kMaxUtf8PerUnit * units bytes.
inline constexpr size_t kMaxUtf8PerUnit = 3;
size_t encodeName(const uint8_t* p, size_t units, char* out);

}  // namespace kelvaro::ntfs::format
