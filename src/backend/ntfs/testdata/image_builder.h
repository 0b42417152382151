// Test-only: writes small NTFS volumes byte by byte, so a case can hold exactly the records it
// needs (DOS and Win32 names, extension records, stale parents, a file table spread over
// several runs) where a real formatter would not make them on demand. Not a formatter: only the
// structures the reader looks at are written.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/base/utf.h"
#include "backend/ntfs/format.h"

namespace kelvaro::ntfs::fixture {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes& b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }
inline void put32(Bytes& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
inline void put64(Bytes& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }

inline uint64_t ref(uint64_t record, uint16_t seq) { return record | (static_cast<uint64_t>(seq) << 48); }

// Mapping pairs for runs given as (lcn or Run::kSparse, length), each offset relative to the
// previous stored run, in the fewest bytes.
inline Bytes encodeRuns(const std::vector<std::pair<uint64_t, uint64_t>>& runs) {
  Bytes out;
  int64_t prev = 0;
  auto width = [](int64_t v, bool isSigned) {
    for (unsigned n = 1; n < 8; ++n) {
      const int64_t lo = isSigned ? -(int64_t{1} << (8 * n - 1)) : 0;
      const int64_t hi = isSigned ? (int64_t{1} << (8 * n - 1)) - 1 : (int64_t{1} << (8 * n)) - 1;
      if (v >= lo && v <= hi) return n;
    }
    return 8u;
  };
  for (auto [lcn, len] : runs) {
    const unsigned lw = width(static_cast<int64_t>(len), false);
    unsigned ow = 0;
    int64_t delta = 0;
    if (lcn != format::Run::kSparse) {
      delta = static_cast<int64_t>(lcn) - prev;
      ow = width(delta, true);
      prev = static_cast<int64_t>(lcn);
    }
    out.push_back(static_cast<uint8_t>(lw | (ow << 4)));
    for (unsigned k = 0; k < lw; ++k) out.push_back(static_cast<uint8_t>(len >> (8 * k)));
    for (unsigned k = 0; k < ow; ++k) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(delta) >> (8 * k)));
  }
  out.push_back(0);
  return out;
}

// One attribute, header and value, padded to 8 bytes.
inline Bytes resident(uint32_t type, const Bytes& value, std::u16string_view name = {}) {
  const size_t nameAt = 0x18, valueAt = (nameAt + 2 * name.size() + 7) / 8 * 8;
  Bytes a((valueAt + value.size() + 7) / 8 * 8, 0);
  put32(a, 0, type);
  put32(a, 4, static_cast<uint32_t>(a.size()));
  a[9] = static_cast<uint8_t>(name.size());
  put16(a, 10, static_cast<uint16_t>(nameAt));
  for (size_t i = 0; i < name.size(); ++i) put16(a, nameAt + 2 * i, name[i]);
  put32(a, 0x10, static_cast<uint32_t>(value.size()));
  put16(a, 0x14, static_cast<uint16_t>(valueAt));
  if (!value.empty()) std::memcpy(a.data() + valueAt, value.data(), value.size());
  return a;
}

struct NonResident {
  uint64_t lowestVcn = 0, highestVcn = 0;
  uint64_t allocated = 0, dataSize = 0, initialized = 0, compressed = 0;
  uint16_t flags = 0;
  Bytes runs = {0};
};

inline Bytes nonResident(uint32_t type, const NonResident& n, std::u16string_view name = {}) {
  const bool packed = (n.flags & (format::kAttrFlagCompressed | format::kAttrFlagSparse)) != 0;
  const size_t nameAt = packed ? 0x48 : 0x40;
  const size_t runsAt = (nameAt + 2 * name.size() + 7) / 8 * 8;
  Bytes a((runsAt + n.runs.size() + 7) / 8 * 8, 0);
  put32(a, 0, type);
  put32(a, 4, static_cast<uint32_t>(a.size()));
  a[8] = 1;
  a[9] = static_cast<uint8_t>(name.size());
  put16(a, 10, static_cast<uint16_t>(nameAt));
  put16(a, 12, n.flags);
  for (size_t i = 0; i < name.size(); ++i) put16(a, nameAt + 2 * i, name[i]);
  put64(a, 0x10, n.lowestVcn);
  put64(a, 0x18, n.highestVcn);
  put16(a, 0x20, static_cast<uint16_t>(runsAt));
  put64(a, 0x28, n.allocated);
  put64(a, 0x30, n.dataSize);
  put64(a, 0x38, n.initialized);
  if (packed) put64(a, 0x40, n.compressed);
  std::memcpy(a.data() + runsAt, n.runs.data(), n.runs.size());
  return a;
}

inline Bytes standardInfo(uint64_t mtimeFiletime, uint32_t attributes) {
  Bytes v(0x48, 0);
  put64(v, 0x08, mtimeFiletime);
  put32(v, 0x20, attributes);
  return resident(format::kTypeStandardInformation, v);
}

inline Bytes fileName(uint64_t parentRef, std::string_view utf8, uint8_t space = format::kNameWin32,
                      uint64_t sizeCopy = 0, uint32_t reparseTag = 0) {
  const std::u16string n = base::utf8ToUtf16(utf8);
  Bytes v(0x42 + 2 * n.size(), 0);
  put64(v, 0, parentRef);
  put64(v, 0x28, sizeCopy);
  put64(v, 0x30, sizeCopy);
  if (reparseTag) {
    put32(v, 0x38, 0x400);
    put32(v, 0x3C, reparseTag);
  }
  v[0x40] = static_cast<uint8_t>(n.size());
  v[0x41] = space;
  for (size_t i = 0; i < n.size(); ++i) put16(v, 0x42 + 2 * i, n[i]);
  return resident(format::kTypeFileName, v);
}

inline Bytes residentData(size_t size) { return resident(format::kTypeData, Bytes(size, 'x')); }

inline Bytes reparsePoint(uint32_t tag) {
  Bytes v(8, 0);
  put32(v, 0, tag);
  return resident(format::kTypeReparsePoint, v);
}

struct ListEntry {
  uint32_t type;
  uint64_t lowestVcn;
  uint64_t ref;
};
inline Bytes attributeListValue(const std::vector<ListEntry>& entries) {
  Bytes v;
  for (const auto& e : entries) {
    Bytes x(0x20, 0);
    put32(x, 0, e.type);
    put16(x, 4, 0x20);
    x[7] = 0x1A;
    put64(x, 8, e.lowestVcn);
    put64(x, 0x10, e.ref);
    v.insert(v.end(), x.begin(), x.end());
  }
  return v;
}

struct Record {
  uint16_t seq = 1;
  bool inUse = true;
  bool dir = false;
  uint64_t baseRef = 0;
  std::vector<Bytes> attributes;  // in order
};

// A file record of `size` bytes for record number r, fix-ups applied as a writer leaves them.
inline Bytes recordBytes(const Record& rec, uint32_t r, size_t size) {
  Bytes b(size, 0);
  std::memcpy(b.data(), "FILE", 4);
  const size_t strides = size / format::kFixupStride;
  put16(b, 4, 0x30);
  put16(b, 6, static_cast<uint16_t>(strides + 1));
  put16(b, 0x10, rec.seq);
  put16(b, 0x12, 1);
  size_t pos = (0x30 + 2 * (strides + 1) + 7) / 8 * 8;
  put16(b, 0x14, static_cast<uint16_t>(pos));
  put16(b, 0x16,
        static_cast<uint16_t>((rec.inUse ? format::kRecordInUse : 0) | (rec.dir ? format::kRecordIsDirectory : 0)));
  put64(b, 0x20, rec.baseRef);
  put32(b, 0x2C, r);
  for (const Bytes& a : rec.attributes) {
    if (pos + a.size() + 8 > size) throw std::runtime_error("attributes do not fit the record");
    std::memcpy(b.data() + pos, a.data(), a.size());
    pos += a.size();
  }
  put32(b, pos, format::kTypeEnd);
  pos += 8;
  put32(b, 0x18, static_cast<uint32_t>(pos));
  put32(b, 0x1C, static_cast<uint32_t>(size));
  // Fix-ups: the last word of each stride moves into the array, the sequence number takes its place.
  const uint16_t usn = 0x0007;
  put16(b, 0x30, usn);
  for (size_t i = 0; i < strides; ++i) {
    const size_t tail = (i + 1) * format::kFixupStride - 2;
    std::memcpy(b.data() + 0x32 + 2 * i, b.data() + tail, 2);
    put16(b, tail, usn);
  }
  return b;
}

// A volume: boot sector, a file table at the given runs (clusters), and the records put in it.
// Record 0 is made from the runs unless a case puts its own.
class Image {
 public:
  Image(uint32_t clusterSize = 4096, uint32_t recordSize = 1024, uint64_t clusters = 256)
      : cs_(clusterSize), rs_(recordSize), clusters_(clusters) {}

  uint32_t clusterSize() const { return cs_; }
  uint32_t recordSize() const { return rs_; }
  uint64_t clusters() const { return clusters_; }
  std::vector<std::pair<uint64_t, uint64_t>> mftRuns = {{16, 16}};  // (lcn, clusters)
  uint64_t records() const {
    uint64_t c = 0;
    for (auto [l, n] : mftRuns) c += n;
    return c * cs_ / rs_;
  }

  void put(uint32_t r, Record rec) { records_[r] = std::move(rec); }
  Record& at(uint32_t r) { return records_.at(r); }

  // Record 0 as a formatter writes it: one unnamed data attribute over every run.
  Record mftRecord() const {
    Record m;
    m.attributes.push_back(standardInfo(0, 0x6));
    m.attributes.push_back(fileName(ref(5, 5), "$MFT", format::kNameWin32AndDos));
    NonResident d;
    d.highestVcn = records() * rs_ / cs_ - 1;
    d.allocated = d.dataSize = d.initialized = records() * rs_;
    d.runs = encodeRuns(mftRuns);
    m.attributes.push_back(nonResident(format::kTypeData, d));
    return m;
  }
  // The root folder and a file or folder under a parent record, as the common cases need them.
  void addRoot() {
    Record root;
    root.seq = 5;
    root.dir = true;
    root.attributes = {standardInfo(0, 0x6), fileName(ref(5, 5), ".", format::kNameWin32AndDos)};
    put(5, root);
  }
  void addFolder(uint32_t r, uint32_t parent, std::string_view name, uint16_t parentSeq = 0) {
    Record x;
    x.dir = true;
    x.attributes = {standardInfo(0, 0), fileName(ref(parent, parentSeq ? parentSeq : seqOf(parent)), name)};
    put(r, x);
  }
  void addFile(uint32_t r, uint32_t parent, std::string_view name, size_t size = 0, uint16_t parentSeq = 0) {
    Record x;
    x.attributes = {standardInfo(0, 0x20), fileName(ref(parent, parentSeq ? parentSeq : seqOf(parent)), name),
                    residentData(size)};
    put(r, x);
  }
  uint16_t seqOf(uint32_t r) const {
    auto it = records_.find(r);
    return it == records_.end() ? 1 : it->second.seq;
  }

  // Byte offset in the image of a byte of the file table (through its runs).
  uint64_t tableOffset(uint64_t byte) const {
    for (auto [lcn, n] : mftRuns) {
      if (byte < n * cs_) return lcn * cs_ + byte;
      byte -= n * cs_;
    }
    throw std::runtime_error("byte outside the file table");
  }
  // Byte offset of record r's start in the image.
  uint64_t recordOffset(uint32_t r) const { return tableOffset(static_cast<uint64_t>(r) * rs_); }

  Bytes bytes() const {
    Bytes img(clusters_ * cs_, 0);
    std::memcpy(img.data() + 3, "NTFS    ", 8);
    put16(img, 0x0B, 512);
    img[0x0D] = static_cast<uint8_t>(cs_ / 512);
    put64(img, 0x28, clusters_ * cs_ / 512);
    put64(img, 0x30, mftRuns.front().first);
    put64(img, 0x38, 2);
    img[0x40] = static_cast<uint8_t>(-static_cast<int8_t>(std::countr_zero(rs_)));
    put64(img, 0x48, 0x1234ABCD5678EF00ull);
    img[0x1FE] = 0x55;
    img[0x1FF] = 0xAA;
    auto all = records_;
    if (!all.count(0)) all[0] = mftRecord();
    for (const auto& [r, rec] : all) {
      // Byte by byte: a record may continue in the next run.
      const Bytes b = recordBytes(rec, r, rs_);
      for (size_t i = 0; i < b.size(); ++i) img[tableOffset(static_cast<uint64_t>(r) * rs_ + i)] = b[i];
    }
    return img;
  }

 private:
  uint32_t cs_, rs_;
  uint64_t clusters_;
  std::map<uint32_t, Record> records_;
};

}  // namespace kelvaro::ntfs::fixture
