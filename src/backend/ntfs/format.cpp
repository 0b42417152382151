/*
 * Turns raw NTFS bytes into range-checked values, refusing malformed input with an error before
 * any bad size or offset is used. parseBootSector yields the volume's geometry, whose cluster
 * count serves as the bound for decodeRuns. A file record goes through applyFixups, then
 * parseRecordHeader, and the resulting header sets the limits AttributeWalker relies on. The
 * walker hands out spans into that record, so its buffer must outlive them; the runs span is what
 * decodeRuns expands into cluster ranges. No state is shared between calls except the walker's own
 * position and failure flag.
 */
#include "backend/ntfs/format.h"

#include <bit>

#include "backend/base/strings.h"

namespace kelvaro::ntfs::format {

base::Result<BootSector> parseBootSector(std::span<const uint8_t> s) {
  if (s.size() < 512) return base::fail("boot sector: short read");
  const uint8_t* p = s.data();
  if (std::memcmp(p + 3, "NTFS    ", 8) != 0)
    return base::fail("not an NTFS volume (no NTFS signature in the boot sector)");
  if (p[0x1FE] != 0x55 || p[0x1FF] != 0xAA) return base::fail("boot sector: end marker missing");
  BootSector b;
  b.bytesPerSector = le16(p + 0x0B);
  if (b.bytesPerSector < 512 || b.bytesPerSector > 4096 || !std::has_single_bit(b.bytesPerSector))
    return base::fail(base::strf("boot sector: bad sector size %u", b.bytesPerSector));
  // Sectors per cluster: a power of two up to 128, or 2^(256-v) for the large cluster sizes.
  const uint8_t spc = p[0x0D];
  uint64_t sectorsPerCluster;
  if (spc == 0) return base::fail("boot sector: zero sectors per cluster");
  if (spc <= 0x80) {
    if (!std::has_single_bit(static_cast<unsigned>(spc)))
      return base::fail(base::strf("boot sector: bad cluster factor %u", spc));
    sectorsPerCluster = spc;
  } else {
    // 0xF4 gives 256 - 244 = 12, so 4096 sectors, or 2 MiB with 512-byte sectors. The limit of 12
    // also keeps the shift below 64, since 0x81 would otherwise shift by 127.
    const unsigned shift = 256u - spc;
    if (shift > 12) return base::fail(base::strf("boot sector: bad cluster factor %u", spc));
    sectorsPerCluster = uint64_t{1} << shift;
  }
  const uint64_t cluster = sectorsPerCluster * b.bytesPerSector;
  // Still needed after the shift limit: 4096 sectors of 4096 bytes would be 16 MiB. It also makes
  // the narrowing to 32 bits lossless.
  if (cluster > (2u << 20)) return base::fail("boot sector: clusters larger than 2 MiB");
  b.clusterSize = static_cast<uint32_t>(cluster);

  b.totalSectors = le64(p + 0x28);
  // Dividing the limit rather than multiplying the input avoids overflow here, and caps
  // volumeBytes() at 2^52.
  if (b.totalSectors == 0 || b.totalSectors > (uint64_t{1} << 52) / b.bytesPerSector)
    return base::fail("boot sector: bad volume size");
  // Rounds down, so a partial cluster at the end is not counted. A volume smaller than one cluster
  // gets 0 here and fails the next check, as no cluster number is below 0.
  b.totalClusters = b.totalSectors / sectorsPerCluster;
  b.mftCluster = le64(p + 0x30);
  if (b.mftCluster == 0 || b.mftCluster >= b.totalClusters)
    return base::fail("boot sector: the file table's cluster lies outside the volume");

  // Record size: clusters per record, or 2^-v bytes when negative.
  const auto cpr = static_cast<int8_t>(p[0x40]);
  // The byte is signed: 0xF6 is -10, giving 2^10 = 1024 bytes, while 1 with 4 KiB clusters gives
  // 4096. The floor of -31 keeps the shift in range; sizes that are merely unsuitable fall to the
  // check below.
  uint64_t record;
  if (cpr > 0)
    record = static_cast<uint64_t>(cpr) * cluster;
  else if (cpr < 0 && cpr >= -31)
    record = uint64_t{1} << (-cpr);
  else
    return base::fail("boot sector: bad file record size");
  if (record < 512 || record > 65536 || !std::has_single_bit(record))
    return base::fail(base::strf("boot sector: bad file record size %llu", static_cast<unsigned long long>(record)));
  b.recordSize = static_cast<uint32_t>(record);
  b.serial = le64(p + 0x48);
  return b;
}

// Works in two passes, so a mismatch in a later stride returns with the record untouched. Call it
// once per read: afterwards the tails hold real data and normally no longer match the sequence
// number.
base::Status applyFixups(std::span<uint8_t> rec) {
  if (rec.size() < kFixupStride || rec.size() % kFixupStride != 0)
    return base::fail("record size is not a multiple of 512");
  uint8_t* p = rec.data();
  const size_t usaOffset = le16(p + 4);
  const size_t usaCount = le16(p + 6);
  const size_t strides = rec.size() / kFixupStride;
  // The array holds the sequence number and then one saved word per stride, and must lie in the
  // first stride, ahead of that stride's own protected tail.
  if (usaCount != strides + 1) return base::fail("update sequence: wrong length");
  // A 1024-byte record has two strides and three words; at offset 0x30 the array ends at 54, well
  // under the limit of 510.
  if (usaOffset < 8 || usaOffset % 2 != 0 || usaOffset + 2 * usaCount > kFixupStride - 2)
    return base::fail("update sequence: array out of place");
  const uint8_t* usa = p + usaOffset;
  for (size_t i = 0; i < strides; ++i) {
    uint8_t* tail = p + (i + 1) * kFixupStride - 2;
    if (tail[0] != usa[0] || tail[1] != usa[1]) return base::fail("update sequence mismatch (torn or damaged record)");
  }
  // Word 0 of the array is the sequence number, so stride i takes its saved word from byte 2 + 2 *
  // i.
  for (size_t i = 0; i < strides; ++i) {
    uint8_t* tail = p + (i + 1) * kFixupStride - 2;
    tail[0] = usa[2 + 2 * i];
    tail[1] = usa[3 + 2 * i];
  }
  return {};
}

base::Result<RecordHeader> parseRecordHeader(std::span<const uint8_t> rec) {
  if (rec.size() < 0x30) return base::fail("record too small");
  const uint8_t* p = rec.data();
  if (std::memcmp(p, "FILE", 4) != 0) return base::fail("record has no FILE signature");
  RecordHeader h;
  h.sequence = le16(p + 0x10);
  h.firstAttribute = le16(p + 0x14);
  h.flags = le16(p + 0x16);
  h.bytesInUse = le32(p + 0x18);
  h.baseRef = le64(p + 0x20);
  if (h.bytesInUse > rec.size() || h.bytesInUse < 0x30) return base::fail("record: used size out of range");
  // The + 4 leaves room for at least a type word, which may be the end marker. Starting on a
  // multiple of 8 keeps every later attribute aligned too, because the walker accepts only lengths
  // that are multiples of 8.
  if (h.firstAttribute < 0x28 || h.firstAttribute % 8 != 0 || h.firstAttribute + 4 > h.bytesInUse)
    return base::fail("record: first attribute out of range");
  return h;
}

// The header must come from parseRecordHeader on this same record: next() checks positions against
// bytesInUse and not against the span's size.
AttributeWalker::AttributeWalker(std::span<const uint8_t> record, const RecordHeader& h)
    : rec_(record), pos_(h.firstAttribute), end_(h.bytesInUse) {}

// Returns false both at the end marker and on damage, so callers need failed() to tell them apart.
// Neither case advances the position, and repeated calls keep returning false. After a false
// return the contents of a are not to be used.
bool AttributeWalker::next(Attribute& a) {
  if (failed_) return false;
  auto bad = [&] {
    failed_ = true;
    return false;
  };
  if (pos_ + 4 > end_) return bad();  // no end marker
  const uint8_t* p = rec_.data() + pos_;
  const uint32_t type = le32(p);
  if (type == kTypeEnd) return false;
  if (pos_ + 0x18 > end_) return bad();
  const uint32_t len = le32(p + 4);
  // The minimum length also guarantees progress; a length of 0 would loop on the same attribute
  // forever.
  if (len < 0x18 || len % 8 != 0 || len > end_ - pos_) return bad();
  a = Attribute{};
  a.type = type;
  a.nonResident = p[8] != 0;
  a.nameUnits = p[9];
  const size_t nameOffset = le16(p + 10);
  if (a.nameUnits && (nameOffset < 0x10 || nameOffset + 2 * a.nameUnits > len)) return bad();
  a.flags = le16(p + 12);
  if (!a.nonResident) {
    const size_t vlen = le32(p + 0x10);
    const size_t voff = le16(p + 0x14);
    // The offset is compared first so that len - voff cannot wrap below zero.
    if (voff < 0x18 || voff > len || vlen > len - voff) return bad();
    a.value = std::span<const uint8_t>(p + voff, vlen);
  } else {
    if (len < 0x40) return bad();
    a.lowestVcn = le64(p + 0x10);
    a.highestVcn = le64(p + 0x18);
    const size_t mpo = le16(p + 0x20);
    a.allocatedSize = le64(p + 0x28);
    a.dataSize = le64(p + 0x30);
    a.initializedSize = le64(p + 0x38);
    a.compressedSize = a.allocatedSize;
    // The extra size field is present only in a header of at least 0x48 bytes; otherwise the
    // allocated size stands in for it.
    if ((a.flags & (kAttrFlagCompressed | kAttrFlagSparse)) && len >= 0x48) a.compressedSize = le64(p + 0x40);
    if (mpo < 0x40 || mpo > len) return bad();
    // Extends to the attribute's end, padding included; decodeRuns stops at the zero byte.
    a.runs = std::span<const uint8_t>(p + mpo, len - mpo);
  }
  pos_ += len;
  return true;
}

// Each run begins with a byte whose low half is the width of the length field and whose high half
// is the width of the offset field. 11 04 40 11 02 F0 00 gives 4 clusters at 0x40, then 2 at 0x30,
// as 0xF0 is -16 relative to the previous run. An empty list gives an empty vector.
base::Result<std::vector<Run>> decodeRuns(std::span<const uint8_t> pairs, uint64_t firstVcn, uint64_t totalClusters) {
  std::vector<Run> runs;
  size_t i = 0;
  uint64_t vcn = firstVcn;
  int64_t lcn = 0;
  while (i < pairs.size() && pairs[i] != 0) {
    const unsigned lenSize = pairs[i] & 0x0F;
    const unsigned offSize = pairs[i] >> 4;
    ++i;
    if (lenSize == 0 || lenSize > 8 || offSize > 8) return base::fail("run list: bad run header");
    if (pairs.size() - i < lenSize + offSize) return base::fail("run list: runs past its attribute");
    uint64_t length = 0;
    for (unsigned k = 0; k < lenSize; ++k) length |= static_cast<uint64_t>(pairs[i + k]) << (8 * k);
    i += lenSize;
    if (length == 0 || length > totalClusters) return base::fail("run list: bad run length");
    if (vcn > UINT64_MAX - length) return base::fail("run list: overflow");
    // Stays sparse when the offset width is 0. lcn is then left alone, so the next stored run is
    // relative to the last stored one.
    Run r{vcn, Run::kSparse, length};
    if (offSize > 0) {
      uint64_t raw = 0;
      for (unsigned k = 0; k < offSize; ++k) raw |= static_cast<uint64_t>(pairs[i + k]) << (8 * k);
      i += offSize;
      // Sign-extend the relative offset from its stored width.
      if (offSize < 8 && (raw >> (8 * offSize - 1)) & 1) raw |= ~uint64_t{0} << (8 * offSize);
      const auto delta = static_cast<int64_t>(raw);
      // Tested before adding, because signed overflow is undefined behaviour.
      if ((delta > 0 && lcn > INT64_MAX - delta) || (delta < 0 && lcn < INT64_MIN - delta))
        return base::fail("run list: overflow");
      lcn += delta;
      // The order matters: the sign is checked before the cast, and lcn is known to be below
      // totalClusters before the subtraction.
      if (lcn < 0 || static_cast<uint64_t>(lcn) >= totalClusters || length > totalClusters - static_cast<uint64_t>(lcn))
        return base::fail("run list: run points outside the volume");
      r.lcn = static_cast<uint64_t>(lcn);
    }
    runs.push_back(r);
    vcn += length;
  }
  return runs;
}

// Writes no terminating zero; the returned count is the only mark of where the name ends.
size_t encodeName(const uint8_t* p, size_t units, char* out) {
  char* o = out;
  for (size_t i = 0; i < units; ++i) {
    char32_t c = le16(p + 2 * i);
    if (c < 0x80) {
      *o++ = static_cast<char>(c);
      continue;
    }
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units) {
      const char32_t lo = le16(p + 2 * (i + 1));
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // D83D DE00 becomes 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The low half is then skipped
        // so it is not decoded again.
        c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      } else {
        // Only the high half is replaced; the unit after it is decoded on its own in the next
        // round, so D800 'a' keeps its 'a'.
        c = 0xFFFD;
      }
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // Reached by a low half with no high half before it, or a high half that is the name's last
      // unit.
      c = 0xFFFD;
    }
    // A pair is two units for four bytes, so three bytes a unit always suffice.
    if (c < 0x800) {
      *o++ = static_cast<char>(0xC0 | (c >> 6));
      *o++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *o++ = static_cast<char>(0xE0 | (c >> 12));
      *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *o++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      *o++ = static_cast<char>(0xF0 | (c >> 18));
      *o++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *o++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return static_cast<size_t>(o - out);
}

}  // namespace kelvaro::ntfs::format
