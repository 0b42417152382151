// libFuzzer target: the file-table reader on any bytes as a volume, then every walk a caller
// makes of the table it gives. Records whose update sequence a mutation broke are mended first
// when the input's first byte says so, so mutations reach the attributes behind the fix-ups
// (names, attribute lists, runs, extension records) instead of stopping at them.
// Built by scripts/fuzz_ntfs.sh only.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "backend/ntfs/format.h"
#include "backend/ntfs/mft_reader.h"
#include "backend/ntfs/source.h"

namespace {

using namespace kelvaro::ntfs;

// Writes the update sequence into every record of the file table's first run as a writer would:
// each stride's last word moves into the array, the sequence number takes its place.
void mendFixups(std::vector<uint8_t>& img) {
  if (img.size() < 512) return;
  auto boot = format::parseBootSector(std::span<const uint8_t>(img.data(), 512));
  if (!boot) return;
  const uint64_t rs = boot->recordSize, start = boot->mftCluster * boot->clusterSize;
  if (start >= img.size() || rs < 512) return;
  for (uint64_t at = start; at + rs <= img.size(); at += rs) {
    uint8_t* r = img.data() + at;
    if (std::memcmp(r, "FILE", 4) != 0) continue;
    const uint16_t usa = format::le16(r + 4), count = format::le16(r + 6);
    const uint64_t strides = rs / format::kFixupStride;
    if (count != strides + 1 || usa + 2 * uint64_t{count} > rs) continue;
    for (uint64_t i = 0; i < strides; ++i) {
      const uint64_t tail = (i + 1) * format::kFixupStride - 2;
      std::memcpy(r + usa + 2 + 2 * i, r + tail, 2);
      std::memcpy(r + tail, r + usa, 2);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<uint8_t> img(data + 1, data + size);
  if (data[0] & 1) mendFixups(img);
  MemorySource src(std::move(img), "fuzz");
  auto t = readVolume(src);
  if (!t) return 0;
  // What the analyzer, the scan and browsing ask of a table.
  const Table& table = *t;
  uint64_t sum = 0;
  for (uint32_t i = 0; i < table.size(); ++i) {
    const Node& n = table[i];
    if (n.end <= i || n.end > table.size()) __builtin_trap();  // a subtree is a range after its node
    if (i > 0 && (n.parent >= i || table[n.parent].end < n.end)) __builtin_trap();
    sum += table.name(i).size() + table.otherLinks(i).size() + table.damagedWithin(i);
  }
  table.forEachPath(0, "C:\\", '\\', [&](uint32_t i, std::string_view p) {
    sum += p.size();
    if (i == table.size() - 1) sum += table.path(i, "C:\\").size();
  });
  for (uint32_t i = 1; i < table.size() && i < 64; ++i) {
    auto found = table.find(table.path(i, ""));
    sum += found ? *found : 0;
  }
  [[maybe_unused]] static volatile uint64_t sink;
  sink = sum;  // the walks are not optimized away
  return 0;
}
