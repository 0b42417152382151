/*
 * Makes random file names and reads a program's file version straight from its PE bytes.
 * HeldFile::version() takes its bytes through readAt(), so they come from the file already held
 * and not from a second opening of the path. PeReader::headers() has to run first, because it
 * fills the section table that map() searches. The code then walks down three levels of the
 * resource tree to a data entry, maps that entry's RVA to a file offset and scans the block there
 * for the fixed version part. A program without a version gives an empty optional, a malformed one
 * an error.
 */
#include <algorithm>
#include <cstring>
#include <vector>

#include "backend/base/strings.h"
#include "backend/platform/codesign.h"
#include "backend/platform/crypto.h"

namespace kelvaro::platform::codesign {

namespace detail {
Result<std::string> freshName(const std::string& prefix, const std::string& suffix) {
  uint8_t r[12];
  // Without random bytes there is no name at all: the error goes to the caller instead of a
  // predictable name.
  if (auto st = crypto::randomBytes(r, sizeof r); !st) return std::unexpected(st.error());
  return prefix + crypto::hexEncode(r, sizeof r) + suffix;
}
}  // namespace detail

std::string versionText(const FileVersion& v) { return base::strf("%u.%u.%u.%u", v[0], v[1], v[2], v[3]); }

namespace {

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// The high half is made unsigned before the shift: as an int, 0xFEEF << 16 would overflow.
uint32_t le32(const uint8_t* p) { return le16(p) | static_cast<uint32_t>(le16(p + 2)) << 16; }

// Every offset and count comes from the file: each is checked before it is used, and the
// resource data read is bounded, so a crafted file costs little and reads nothing outside.
constexpr uint32_t kMaxSections = 96;
// Bounds one directory read to 4096 * 8 bytes, 32 KiB.
constexpr uint32_t kMaxEntries = 4096;
// Longer version data is cut to this length, not refused.
constexpr uint32_t kMaxVersionData = 64 * 1024;
constexpr uint32_t kRtVersion = 16;
constexpr uint32_t kFixedInfoSignature = 0xFEEF04BD;

class PeReader {
 public:
  explicit PeReader(const HeldFile& file) : file_(file) {}

  // A short read is an error here, so callers may index all n bytes of the result without checking
  // its size again.
  Result<std::vector<uint8_t>> at(uint64_t offset, size_t n) const {
    std::vector<uint8_t> buf(n);
    auto got = file_.readAt(offset, buf.data(), n);
    if (!got) return std::unexpected(got.error());
    if (*got != n) return base::fail("not a program: the file ends inside its headers");
    return buf;
  }

  struct Section {
    uint32_t rva, size, raw, rawSize;
  };

  // The file offset of an RVA inside the sections, with the bytes left there.
  std::optional<std::pair<uint64_t, uint32_t>> map(uint32_t rva) const {
    for (const auto& s : sections_) {
      // Subtracting after the first comparison avoids the wrap that s.rva + s.rawSize could have.
      // The raw size is the limit because only those bytes exist in the file. With rva 0x1000, raw
      // 0x200 and rawSize 0x200, RVA 0x1060 maps to offset 0x260 with 0x1A0 bytes left.
      if (rva >= s.rva && rva - s.rva < s.rawSize)
        return std::pair{uint64_t{s.raw} + (rva - s.rva), s.rawSize - (rva - s.rva)};
    }
    return std::nullopt;
  }

  // The resource directory's RVA and size; size 0 when there is none.
  Result<std::pair<uint32_t, uint32_t>> headers() {
    auto dos = at(0, 64);
    if (!dos) return std::unexpected(dos.error());
    if ((*dos)[0] != 'M' || (*dos)[1] != 'Z') return base::fail("not a program: no MZ header");
    const uint32_t pe = le32(dos->data() + 0x3C);
    // Four signature bytes and the 20-byte COFF header; the optional header follows at pe + 24.
    auto coff = at(pe, 24);
    if (!coff) return std::unexpected(coff.error());
    if (std::memcmp(coff->data(), "PE\0\0", 4) != 0) return base::fail("not a program: no PE header");
    const uint16_t sections = le16(coff->data() + 6);
    const uint16_t optSize = le16(coff->data() + 20);
    if (sections > kMaxSections) return base::fail("not a program: too many sections");
    auto opt = at(uint64_t{pe} + 24, optSize);
    if (!opt) return std::unexpected(opt.error());
    if (optSize < 2) return base::fail("not a program: no optional header");
    const uint16_t magic = le16(opt->data());
    // The data directories start at byte 112 of a PE32+ optional header (0x20b) and at byte 96 of
    // a PE32 one (0x10b).
    const size_t dirs = magic == 0x20b ? 112 : magic == 0x10b ? 96 : 0;
    if (dirs == 0) return base::fail("not a program: unknown optional header");
    std::pair<uint32_t, uint32_t> resources{0, 0};
    // Resources are directory number 2, so the header must have room for three 8-byte entries and
    // its directory count, the four bytes before them, must exceed 2. Otherwise the size stays 0,
    // which means no resources.
    if (optSize >= dirs + 3 * 8 && le32(opt->data() + dirs - 4) > 2)
      resources = {le32(opt->data() + dirs + 16), le32(opt->data() + dirs + 20)};
    auto table = at(uint64_t{pe} + 24 + optSize, size_t{sections} * 40);
    if (!table) return std::unexpected(table.error());
    for (uint16_t i = 0; i < sections; ++i) {
      const uint8_t* s = table->data() + size_t{i} * 40;
      sections_.push_back({le32(s + 12), le32(s + 8), le32(s + 20), le32(s + 16)});
    }
    return resources;
  }

 private:
  // A reference, so the HeldFile must outlive the reader.
  const HeldFile& file_;
  std::vector<Section> sections_;
};

}  // namespace

Result<std::optional<FileVersion>> HeldFile::version() const {
  PeReader pe(*this);
  auto dir = pe.headers();
  if (!dir) return std::unexpected(base::wrap("read version of " + path(), dir.error()));
  const auto [rva, size] = *dir;
  if (size == 0) return std::optional<FileVersion>{};
  auto base = pe.map(rva);
  if (!base) return base::fail("read version of " + path() + ": the resources lie outside the file");
  const uint64_t root = base->first;
  // Limits the tree to what both the section and the directory's own size allow; offsets inside
  // the tree count from root.
  const uint32_t span = std::min(base->second, size);
  // One level of the resource tree: the entry with that id (or the first, for any), as the
  // offset of what it points at inside the resources and whether that is another level.
  auto entry = [&](uint32_t dirOffset, std::optional<uint32_t> id) -> Result<std::optional<std::pair<uint32_t, bool>>> {
    // The first test keeps span - dirOffset from wrapping; 16 is the size of a directory's header.
    if (dirOffset > span || span - dirOffset < 16) return base::fail("broken resource directory");
    auto head = pe.at(root + dirOffset, 16);
    if (!head) return std::unexpected(head.error());
    const uint32_t count = uint32_t{le16(head->data() + 12)} + le16(head->data() + 14);
    // Counts how many 8-byte entries fit behind the header: a span of 0x200 at offset 0 leaves
    // room for (512 - 16) / 8 = 62.
    if (count > kMaxEntries || (span - dirOffset - 16) / 8 < count) return base::fail("broken resource directory");
    auto entries = pe.at(root + dirOffset + 16, size_t{count} * 8);
    if (!entries) return std::unexpected(entries.error());
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t name = le32(entries->data() + i * 8), to = le32(entries->data() + i * 8 + 4);
      // A set high bit marks an entry named by a string, which can't match a numeric id.
      if (id && ((name & 0x80000000u) || name != *id)) continue;
      return std::optional{std::pair{to & 0x7FFFFFFFu, (to & 0x80000000u) != 0}};
    }
    return std::optional<std::pair<uint32_t, bool>>{};
  };
  // Type RT_VERSION, then its first name, then its first language.
  uint32_t at = 0;
  // The fixed number of rounds ends the walk even when a directory points back to an earlier one.
  for (int level = 0; level < 3; ++level) {
    auto e = entry(at, level == 0 ? std::optional<uint32_t>(kRtVersion) : std::nullopt);
    if (!e) return std::unexpected(base::wrap("read version of " + path(), e.error()));
    if (!*e) return std::optional<FileVersion>{};
    // The first two levels must lead to another directory and the third to a data entry; a loop in
    // the tree fails here.
    if ((*e)->second != (level < 2)) return base::fail("read version of " + path() + ": broken resource directory");
    at = (*e)->first;
  }
  if (at > span || span - at < 16) return base::fail("read version of " + path() + ": broken resource directory");
  auto data = pe.at(root + at, 16);
  if (!data) return std::unexpected(base::wrap("read version of " + path(), data.error()));
  // Unlike the offsets in the tree, a data entry holds an RVA, so it goes through the sections
  // again.
  auto where = pe.map(le32(data->data()));
  const uint32_t length = std::min({le32(data->data() + 4), kMaxVersionData, where ? where->second : 0u});
  // 92 is the least that can hold the fixed part: 6 header bytes and the 32-byte key make 38,
  // padded to 40, plus 52.
  if (!where || length < 92) return base::fail("read version of " + path() + ": broken version resource");
  auto info = pe.at(where->first, length);
  if (!info) return std::unexpected(base::wrap("read version of " + path(), info.error()));
  // VS_VERSIONINFO starts with its key; the fixed part follows at the next 32-bit boundary.
  for (size_t off = 0; off + 52 <= info->size(); off += 4) {
    if (le32(info->data() + off) != kFixedInfoSignature) continue;
    // Each word holds two numbers, the higher half first: 0x00020006 gives 2 and 6.
    const uint32_t ms = le32(info->data() + off + 8), ls = le32(info->data() + off + 12);
    return std::optional{FileVersion{static_cast<uint16_t>(ms >> 16), static_cast<uint16_t>(ms & 0xFFFF),
                                     static_cast<uint16_t>(ls >> 16), static_cast<uint16_t>(ls & 0xFFFF)}};
  }
  return base::fail("read version of " + path() + ": the version resource has no fixed part");
}

}  // namespace kelvaro::platform::codesign
