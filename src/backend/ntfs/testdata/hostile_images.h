// Test-only: volumes crafted the way an attacker would write a USB stick to hurt the file-table
// reader or what is built on it: attribute lists of many records over the same clusters, a file
// table claiming far more than the device holds, a deep chain of long names, names that step out
// of their folder, sizes no disk holds, and files cut off from the root by a damaged parent.
// Each is small; what it would cost a reader without bounds is said beside it.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "backend/ntfs/source.h"
#include "backend/ntfs/testdata/image_builder.h"

namespace kelvaro::ntfs::fixture {

// `files` records, each with an attribute list of 256 KiB (NTFS's largest) stored in the same
// clusters; every list names `distinct` extension records (1: all the same one). Unbounded, each
// list is read and kept again: files × 256 KiB of reads and files × distinct entries.
inline Bytes sharedListsImage(uint32_t files, uint32_t distinct) {
  constexpr uint64_t kListBytes = 256 << 10, kListAt = 16 + 1024;
  const uint64_t tableClusters = (17 + files + 3) / 4;
  Image img(4096, 1024, kListAt + kListBytes / 4096 + 16);
  img.mftRuns = {{16, tableClusters}};
  img.addRoot();
  img.addFolder(16, 5, "lists");
  std::vector<ListEntry> entries;
  for (uint32_t k = 0; k < kListBytes / 0x20; ++k)
    entries.push_back({format::kTypeData, k, ref(16 + 1 + k % distinct, 1)});
  NonResident nr;
  nr.allocated = nr.dataSize = nr.initialized = kListBytes;
  nr.runs = encodeRuns({{kListAt, kListBytes / 4096}});
  for (uint32_t r = 17; r < 17 + files; ++r) {
    Record x;
    x.attributes = {standardInfo(0, 0x20), nonResident(format::kTypeAttributeList, nr),
                    fileName(ref(16, 1), "f" + std::to_string(r))};
    img.put(r, x);
  }
  Bytes b = img.bytes();
  const Bytes list = attributeListValue(entries);
  std::copy(list.begin(), list.end(), b.begin() + static_cast<ptrdiff_t>(kListAt * 4096));
  return b;
}

// A chain of `depth` folders, each named by `nameLength` letters, with one file of 1 byte at the
// bottom. Paths built per folder cost depth² × nameLength / 2 bytes (4 000 × 100: 800 MB).
inline Image deepChainImage(uint32_t depth, size_t nameLength) {
  const uint64_t records = 16 + depth + 1;
  const uint64_t tableClusters = (records + 3) / 4;
  Image img(4096, 1024, 16 + tableClusters + 16);
  img.mftRuns = {{16, tableClusters}};
  img.addRoot();
  uint32_t parent = 5;
  for (uint32_t k = 0; k < depth; ++k) {
    std::string name(nameLength, static_cast<char>('a' + k % 26));
    img.addFolder(16 + k, parent, name);
    parent = 16 + k;
  }
  img.addFile(16 + depth, parent, "bottom.bin", 1);
  return img;
}

// Files whose size fields say what no disk holds: the largest signed and unsigned 64-bit figures.
inline Image hugeSizesImage() {
  Image img;
  img.addRoot();
  img.addFolder(16, 5, "big");
  const uint64_t sizes[] = {0x7FFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull, 0x7FFFFFFFFFFFFFFFull};
  for (uint32_t k = 0; k < 3; ++k) {
    NonResident d;
    d.flags = format::kAttrFlagSparse;
    d.allocated = d.dataSize = d.initialized = sizes[k];
    d.runs = encodeRuns({{format::Run::kSparse, 1}});
    Record x;
    x.attributes = {standardInfo(0, 0x220), fileName(ref(16, 1), "huge" + std::to_string(k)),
                    nonResident(format::kTypeData, d)};
    img.put(17 + k, x);
  }
  img.addFile(20, 16, "small", 10);
  return img;
}

// A source that claims nothing about its length and answers zeros past its bytes, as a device
// that does not say its size may: the file table can claim whatever the boot sector allows.
// Pieces placed far out (place) read as written, without the zeros before them costing memory.
class EndlessSource final : public Source {
 public:
  explicit EndlessSource(Bytes bytes) : bytes_(std::move(bytes)) {}
  void place(uint64_t offset, Bytes piece) { pieces_.emplace_back(offset, std::move(piece)); }
  base::Result<size_t> readAt(uint64_t offset, void* buffer, size_t n) override {
    auto* out = static_cast<uint8_t*>(buffer);
    std::fill(out, out + n, 0);
    copyIn(bytes_, 0, offset, out, n);
    for (const auto& [at, piece] : pieces_) copyIn(piece, at, offset, out, n);
    read_ += n;
    return n;
  }
  uint64_t size() const override { return 0; }
  const std::string& name() const override { return name_; }
  uint64_t bytesRead() const { return read_; }

 private:
  // The part of `piece` (at `at`) that falls in [offset, offset + n), into out.
  static void copyIn(const Bytes& piece, uint64_t at, uint64_t offset, uint8_t* out, size_t n) {
    const uint64_t from = std::max(at, offset), to = std::min<uint64_t>(at + piece.size(), offset + n);
    if (from < to)
      std::copy(piece.begin() + static_cast<ptrdiff_t>(from - at), piece.begin() + static_cast<ptrdiff_t>(to - at),
                out + (from - offset));
  }

  Bytes bytes_;
  std::vector<std::pair<uint64_t, Bytes>> pieces_;
  std::string name_ = "endless";
  uint64_t read_ = 0;
};

// A volume whose boot sector allows `clusters` clusters and whose file table claims all of
// them but the first 32: records past the few written read as zeros. Unbounded, the claim alone
// reserves memory for every record (1 TiB: a billion records).
inline Bytes hugeClaimImage(uint64_t clusters) {
  Image img(4096, 1024, 64);
  img.addRoot();
  img.addFile(16, 5, "only.txt", 3);
  Record m = img.mftRecord();
  NonResident d;
  d.highestVcn = clusters - 33;
  d.allocated = d.dataSize = d.initialized = (clusters - 32) * 4096;
  d.runs = encodeRuns({{16, clusters - 32}});
  m.attributes.back() = nonResident(format::kTypeData, d);
  img.put(0, m);
  Bytes b = img.bytes();
  put64(b, 0x28, clusters * 8);  // sectors of the volume, as the boot sector says
  return b;
}

// hugeClaimImage(clusters) with one more file in the table's last record, so the records kept
// reach to the end of the claim. Unbounded, the arrays kept per record number grow to it: some
// 90 bytes for every record claimed (a gigabyte of table: about 100 MB).
inline EndlessSource hugeClaimWithLastRecord(uint64_t clusters) {
  EndlessSource src(hugeClaimImage(clusters));
  const uint64_t records = (clusters - 32) * 4096 / 1024;
  const auto last = static_cast<uint32_t>(records - 1);
  Record x;
  x.attributes = {standardInfo(0, 0x20), fileName(ref(5, 5), "last.txt"), residentData(4)};
  src.place(16 * 4096 + uint64_t{last} * 1024, recordBytes(x, last, 1024));
  return src;
}

}  // namespace kelvaro::ntfs::fixture
