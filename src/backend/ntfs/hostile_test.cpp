// The reader against volumes crafted to hurt it (testdata/hostile_images.h): each read ends in
// bounded work with an error or a sound table. Work is bounded by counting what the reader asks
// of its source, memory by counting the bytes it holds (testdata/memory_meter.h) or, where an
// unbounded reader would ask for gigabytes and fail or be killed, by the case ending at all.
// Wine runs the same cases with the same meter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/ntfs/mft_reader.h"
#include "backend/ntfs/testdata/hostile_images.h"
#include "backend/ntfs/testdata/memory_meter.h"

namespace kelvaro::ntfs {
namespace {

using namespace fixture;
using namespace format;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

std::vector<std::string> paths(const Table& t) {
  std::vector<std::string> out;
  t.forEachPath(0, "", '/', [&](uint32_t i, std::string_view p) {
    if (i != 0) out.push_back(std::string(p) + (t[i].isFolder() ? "/" : ""));
  });
  return out;
}

TEST(HostileVolume, AttributeListsOverSharedClustersAreBoundedInAll) {
  constexpr uint32_t kFiles = 400;
  struct Case {
    const char* what;
    uint32_t distinct;  // extension records each list names
    const char* error;
  };
  const Case cases[] = {
      {"every list names the same record: the bytes read are bounded", 1,
       "attribute lists stored outside their records add up to more"},
      {"every list names most of the table: the entries kept are bounded", 300,
       "attribute lists name more extension records than the file table holds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EndlessSource src(sharedListsImage(kFiles, c.distinct));
    auto t = readVolume(src);
    ASSERT_FALSE(t.has_value());
    EXPECT_THAT(t.error().text(), HasSubstr(c.error));
    EXPECT_THAT(t.error().text(), HasSubstr("endless"));
    // Unbounded, every list is read: kFiles × 256 KiB = 100 MiB.
    EXPECT_LT(src.bytesRead(), uint64_t{72} << 20);
  }
}

TEST(HostileVolume, AnAttributeListOverNtfsCapDamagesItsRecord) {
  Image img;
  img.addRoot();
  img.addFile(16, 5, "fine", 1);
  NonResident nr;
  nr.allocated = nr.dataSize = nr.initialized = (256 << 10) + 8;
  nr.runs = encodeRuns({{100, 65}});
  Record x;
  x.attributes = {standardInfo(0, 0x20), nonResident(kTypeAttributeList, nr), fileName(ref(5, 5), "listed")};
  img.put(17, x);
  MemorySource src(img.bytes());
  auto t = readVolume(src);
  ASSERT_TRUE(t.has_value()) << t.error().text();
  EXPECT_THAT(paths(*t), UnorderedElementsAre("fine"));
  EXPECT_EQ(t->stats().damaged, 1u);
}

// A terabyte of file table on a device that does not say its size: nothing is reserved for the
// claim (an unbounded reader asks for some 70 GB at once), and a stop ends the read at once.
TEST(HostileVolume, AHugeClaimedTableCostsOnlyWhatIsReadAndStops) {
  EndlessSource src(hugeClaimImage(uint64_t{1} << 28));
  std::stop_source stop;
  ReadOptions o;
  o.stop = stop.get_token();
  uint64_t claimed = 0;
  o.progress = [&](uint64_t done, uint64_t total) {
    claimed = total;
    if (done >= 3 * 4096) stop.request_stop();  // a few pieces in
  };
  auto t = readVolume(src, o);
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(t.error().isCanceled()) << t.error().text();
  EXPECT_EQ(claimed, (uint64_t{1} << 30) - 128);
  EXPECT_LT(src.bytesRead(), uint64_t{64} << 20) << "the read goes on only as far as it was let";

  // A claim read to its end holds only the records written: the zeros cost nothing.
  EndlessSource small(hugeClaimImage(uint64_t{1} << 16));
  auto whole = readVolume(small);
  ASSERT_TRUE(whole.has_value()) << whole.error().text();
  EXPECT_THAT(paths(*whole), UnorderedElementsAre("only.txt"));
  EXPECT_EQ(whole->stats().records, (uint64_t{1} << 18) - 128);
}

// What the reader holds grows with the records present, not with the record numbers claimed:
// one file at the end of a gigabyte of table (a million record numbers) costs what a small
// table costs. The read-ahead buffers (three pieces of 4 MiB) are most of what is left.
TEST(HostileVolume, ARecordAtTheEndOfAHugeClaimCostsOnlyItself) {
  EndlessSource src = hugeClaimWithLastRecord((uint64_t{1} << 18) + 32);
  fixture::MemoryMeter meter;
  auto t = readVolume(src);
  const uint64_t peak = meter.peak();
  ASSERT_TRUE(t.has_value()) << t.error().text();
  EXPECT_THAT(paths(*t), UnorderedElementsAre("only.txt", "last.txt"));
  EXPECT_EQ(t->stats().records, uint64_t{1} << 20);
  EXPECT_EQ(t->stats().inUse, 4u);  // the file table, the root and the two files
  EXPECT_LT(peak, uint64_t{16} << 20) << "peak bytes held: " << peak;
}

// A table bitmap that marks two million records in use, in a table that holds four: the arrays
// grow with the records kept, so nothing is reserved for the claim (believed, it would take
// some 250 MB up front).
TEST(HostileVolume, ABitmapClaimingMillionsOfRecordsReservesNothingForThem) {
  constexpr uint64_t kRecords = uint64_t{1} << 21;
  constexpr uint64_t kTableClusters = kRecords * 1024 / 4096, kBitmapClusters = kRecords / 8 / 4096;
  constexpr uint64_t kBitmapAt = 16 + kTableClusters;
  Image img(4096, 1024, 64);
  img.addRoot();
  img.addFile(16, 5, "only.txt", 3);
  Record m = img.mftRecord();
  NonResident data;
  data.highestVcn = kTableClusters - 1;
  data.allocated = data.dataSize = data.initialized = kRecords * 1024;
  data.runs = encodeRuns({{16, kTableClusters}});
  m.attributes.back() = nonResident(format::kTypeData, data);
  NonResident bitmap;
  bitmap.highestVcn = kBitmapClusters - 1;
  bitmap.allocated = bitmap.dataSize = bitmap.initialized = kRecords / 8;
  bitmap.runs = encodeRuns({{kBitmapAt, kBitmapClusters}});
  m.attributes.push_back(nonResident(format::kTypeBitmap, bitmap));
  img.put(0, m);
  Bytes bytes = img.bytes();
  put64(bytes, 0x28, (kBitmapAt + kBitmapClusters) * 8);  // sectors of the volume
  EndlessSource src(std::move(bytes));
  src.place(kBitmapAt * 4096, Bytes(kRecords / 8, 0xFF));

  fixture::MemoryMeter meter;
  auto t = readVolume(src);
  const uint64_t peak = meter.peak();
  ASSERT_TRUE(t.has_value()) << t.error().text();
  EXPECT_THAT(paths(*t), UnorderedElementsAre("only.txt"));
  EXPECT_EQ(t->stats().records, kRecords);
  EXPECT_LE(t->stats().room, uint64_t{1} << 13) << "records the arrays were sized for";
  EXPECT_LT(peak, uint64_t{16} << 20) << "peak bytes held: " << peak;
}

// Names that would step out of their folder once joined to a path: no listing gives them.
TEST(HostileVolume, NamesAListingCannotGiveDamageTheirRecord) {
  const std::string bad[] = {"..", ".", "a/b", "..\\..\\Windows", std::string("nul\0x", 5), "/", "\\"};
  Image img;
  img.addRoot();
  img.addFolder(16, 5, "Temp");
  uint32_t r = 17;
  for (const auto& name : bad) img.addFile(r++, 16, name, 1);
  // A hard link with a sound name does not save the record its other name damages.
  Record linked;
  linked.attributes = {standardInfo(0, 0x20), fileName(ref(16, 1), "sound.txt"), fileName(ref(16, 1), ".."),
                       residentData(1)};
  img.put(r++, linked);
  img.addFile(r++, 16, "...", 1);  // dots and more: a legal name
  img.addFile(r++, 16, ".hidden", 1);
  MemorySource src(img.bytes());
  auto t = readVolume(src);
  ASSERT_TRUE(t.has_value()) << t.error().text();
  EXPECT_THAT(paths(*t), UnorderedElementsAre("Temp/", "Temp/...", "Temp/.hidden"));
  EXPECT_EQ(t->stats().damaged, std::size(bad) + 1);
}

TEST(HostileVolume, SizesBeyondWhatAListingReportsAreHeldAtTheTop) {
  MemorySource src(hugeSizesImage().bytes());
  auto t = readVolume(src);
  ASSERT_TRUE(t.has_value()) << t.error().text();
  for (uint32_t i = 1; i < t->size(); ++i)
    EXPECT_LE((*t)[i].size, static_cast<uint64_t>(INT64_MAX)) << t->path(i, "", '/');
}

TEST(HostileVolume, ADeepChainOfLongNamesIsReadWhole) {
  MemorySource src(deepChainImage(4000, 100).bytes());
  auto t = readVolume(src);
  ASSERT_TRUE(t.has_value()) << t.error().text();
  ASSERT_EQ(t->size(), 4002u);
  EXPECT_EQ(t->name(4001), "bottom.bin");
  EXPECT_FALSE(t->damagedWithin(0));
}

// Records in use that the tree cannot show are placed under the nearest folder their parents
// lead to, so a caller knows which subtree is short; where the chain breaks, any may be.
TEST(HostileVolume, LossesArePlacedWhereTheParentChainLeads) {
  Image img;
  img.addRoot();
  img.addFolder(16, 5, "a");
  img.addFolder(17, 5, "b");
  img.addFolder(18, 16, "inner");
  img.addFile(19, 18, "kept", 1);
  img.addFile(20, 18, "filed under an older inner", 5, /*parentSeq=*/9);
  MemorySource src(img.bytes());
  auto t = readVolume(src);
  ASSERT_TRUE(t.has_value()) << t.error().text();
  auto node = [&](std::string_view p) { return *t->find(p); };
  EXPECT_TRUE(t->damagedWithin(node("")));
  EXPECT_TRUE(t->damagedWithin(node("a")));
  EXPECT_TRUE(t->damagedWithin(node("a/inner")));
  EXPECT_FALSE(t->damagedWithin(node("b")));

  // A torn folder takes its names along: what lay below it could be anywhere.
  Bytes b = img.bytes();
  b[img.recordOffset(18) + 510] ^= 0xFF;
  MemorySource torn(std::move(b));
  auto u = readVolume(torn);
  ASSERT_TRUE(u.has_value()) << u.error().text();
  EXPECT_THAT(paths(*u), UnorderedElementsAre("a/", "b/"));
  EXPECT_TRUE(u->damagedWithin(*u->find("b")));
}

}  // namespace
}  // namespace kelvaro::ntfs
