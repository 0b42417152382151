/*
 * Checks the NTFS parsers against hand-written bytes and against records and volumes made by the
 * fixture builder. Most tests start from valid input, alter one field and expect a refusal, so
 * each case isolates a single rule. Where several rules could refuse the input, the table usually
 * carries a piece of the expected error text, which shows that the intended check fired. Helpers
 * return fresh buffers, so cases don't affect one another.
 */
#include "backend/ntfs/format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/ntfs/testdata/image_builder.h"

namespace kelvaro::ntfs::format {
namespace {

using fixture::Bytes;
using ::testing::HasSubstr;

TEST(DecodeRuns, Cases) {
  constexpr uint64_t S = Run::kSparse;
  struct Case {
    const char* what;
    Bytes pairs;
    uint64_t firstVcn;
    std::vector<format::Run> want;  // empty with an error text: must fail
    // Decides which branch a case takes: when null, want must match exactly; when set, want is
    // ignored.
    const char* error = nullptr;
  };
  // In the negative-offset case the second run is 0x40 - 0x10 = 0x30. In the sparse case the third
  // run is 0x10 + 2 = 0x12, which shows that the gap did not move the base.
  const Case cases[] = {
      {"one run", {0x11, 0x08, 0x20, 0x00}, 0, {{0, 0x20, 8}}},
      {"relative offsets, one negative", {0x11, 0x04, 0x40, 0x11, 0x02, 0xF0, 0x00}, 0, {{0, 0x40, 4}, {4, 0x30, 2}}},
      {"sparse run keeps the previous base",
       {0x11, 0x02, 0x10, 0x01, 0x05, 0x11, 0x01, 0x02, 0x00},
       0,
       {{0, 0x10, 2}, {2, S, 5}, {7, 0x12, 1}}},
      {"starts at the attribute's lowest VCN", {0x21, 0x03, 0x20, 0x00, 0x00}, 100, {{100, 0x20, 3}}},
      {"two-byte length", {0x12, 0x00, 0x01, 0x30, 0x00}, 0, {{0, 0x30, 0x100}}},
      {"end of bytes without a terminator", {0x11, 0x01, 0x05}, 0, {{0, 5, 1}}},
      {"points past the volume", {0x21, 0x08, 0x00, 0x03, 0x00}, 0, {}, "outside the volume"},
      {"runs over the volume's end", {0x21, 0x08, 0xFC, 0x01, 0x00}, 0, {}, "outside the volume"},
      {"negative cluster", {0x11, 0x01, 0x10, 0x11, 0x01, 0xE0, 0x00}, 0, {}, "outside the volume"},
      {"zero length", {0x11, 0x00, 0x05, 0x00}, 0, {}, "bad run length"},
      {"length field of width zero", {0x10, 0x05, 0x00}, 0, {}, "bad run header"},
      {"fields past the bytes", {0x33, 0x01, 0x02}, 0, {}, "past its attribute"},
      {"offset wider than 8 bytes", {0x91, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x00}, 0, {}, "bad run header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The volume has 0x200 clusters. A run at 0x300 starts outside it, while 8 clusters at 0x1FC
    // start inside but end at 0x204; both must fail.
    auto r = decodeRuns(c.pairs, c.firstVcn, 0x200);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_THAT(r.error().text(), HasSubstr(c.error));
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(*r, c.want);
    }
  }
}

// Covers widths the short table does not: the step from 12 to 5,000,000,000 needs more than four
// bytes, and the last step is -1000. The sparse run sits between stored ones, so the encoder and
// decoder must agree on the base after a gap.
TEST(DecodeRuns, ReadsWhatTheEncoderWrites) {
  const std::vector<std::pair<uint64_t, uint64_t>> runs = {
      {1'000'000, 3}, {Run::kSparse, 70'000}, {12, 1}, {5'000'000'000ull, 300}, {4'999'999'000ull, 2}};
  auto r = decodeRuns(fixture::encodeRuns(runs), 7, 6'000'000'000ull);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_EQ(r->size(), runs.size());
  // Virtual clusters simply accumulate from the starting value, sparse runs included: 7, 10, 70010
  // and so on.
  uint64_t vcn = 7;
  for (size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ((*r)[i], (format::Run{vcn, runs[i].first, runs[i].second}));
    vcn += runs[i].second;
  }
}

// The record number 42 is what the fix-up test later reads back at 0x2C.
Bytes goodRecord(size_t size) {
  fixture::Record rec;
  rec.attributes.push_back(fixture::residentData(10));
  return fixture::recordBytes(rec, 42, size);
}

TEST(Fixups, RestoreEachStrideAndCatchTornOnes) {
  for (size_t size : {512u, 1024u, 4096u}) {
    SCOPED_TRACE(size);
    // The writer put the sequence number at every stride's end; the saved words come back.
    Bytes rec = goodRecord(size);
    // applyFixups edits in place, so it gets a copy and rec stays protected for the torn case
    // below.
    Bytes fixed = rec;
    ASSERT_TRUE(applyFixups(fixed).has_value());
    EXPECT_EQ(le32(fixed.data() + 0x2C), 42u);
    // s counts from 1, so s * 512 - 2 is the last word of each stride. The builder's records hold
    // zeros there before protection.
    for (size_t s = 1; s <= size / 512; ++s) EXPECT_EQ(le16(fixed.data() + s * 512 - 2), 0) << "stride " << s;

    Bytes torn = rec;
    // Only the last stride is damaged. In the larger sizes the earlier ones still match, so the
    // check has to go through all of them to notice.
    torn[size - 2] ^= 0x01;  // the last stride was written by another write than the first
    auto r = applyFixups(torn);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().text(), HasSubstr("mismatch"));
  }
}

TEST(Fixups, RejectArraysThatDoNotFit) {
  struct Case {
    const char* what;
    uint16_t offset, count;
  };
  // A 1024-byte record needs a count of 3: the sequence number and two saved words. A count of 2
  // would suit 512 bytes, and an array at 0x1FC would end at 514, past the limit of 510.
  const Case cases[] = {
      {"count for another size", 0x30, 2},
      {"odd offset", 0x31, 3},
      {"offset inside the header's start", 0x04, 3},
      {"array past the first stride", 0x1FC, 3},
      {"huge count", 0x30, 0xFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes rec = goodRecord(1024);
    fixture::put16(rec, 4, c.offset);
    fixture::put16(rec, 6, c.count);
    EXPECT_FALSE(applyFixups(rec).has_value());
  }
}

// Clusters of 4096 bytes, records of 1024 and 64 clusters in all. Only the first 512 bytes are
// kept, which is all the parser reads.
Bytes bootSector() {
  fixture::Image img(4096, 1024, 64);
  img.addRoot();
  Bytes b = img.bytes();
  b.resize(512);
  return b;
}

TEST(BootSector, ReadsTheGeometry) {
  auto b = parseBootSector(bootSector());
  ASSERT_TRUE(b.has_value()) << b.error().text();
  EXPECT_EQ(b->bytesPerSector, 512u);
  EXPECT_EQ(b->clusterSize, 4096u);
  EXPECT_EQ(b->recordSize, 1024u);
  EXPECT_EQ(b->totalClusters, 64u);
  EXPECT_EQ(b->mftCluster, 16u);
  EXPECT_EQ(b->volumeBytes(), 64u * 4096);

  // Records given in clusters, and the encoding of clusters above 64 KiB.
  Bytes s = bootSector();
  s[0x40] = 1;
  EXPECT_EQ(parseBootSector(s)->recordSize, 4096u);
  s = bootSector();
  s[0x0D] = 0xF4;  // 2^12 sectors: 2 MiB clusters
  // The volume has to grow along with the clusters. Its original 512 sectors would not fill one
  // 4096-sector cluster and would be refused; 409,600 sectors make 100 clusters, so the file table
  // at cluster 16 remains inside.
  fixture::put64(s, 0x28, 4096 * 100);
  EXPECT_EQ(parseBootSector(s)->clusterSize, 2u << 20);
}

TEST(BootSector, RejectsWhatIsNotAUsableNtfsVolume) {
  struct Case {
    const char* what;
    size_t at;
    Bytes bytes;
    const char* error;
  };
  // Several values sit just past a rule: cluster 0x40 is 64, the first one beyond a 64-cluster
  // volume, and -7 means 2^7 = 128 bytes. Three clusters make 12,288 bytes, within the size range
  // but not a power of two.
  const Case cases[] = {
      {"another file system", 3, {'F', 'A', 'T', '3', '2', ' ', ' ', ' '}, "not an NTFS volume"},
      {"no end marker", 0x1FE, {0, 0}, "end marker"},
      {"sector size not a power of two", 0x0B, {0x00, 0x03}, "sector size"},
      {"no sectors per cluster", 0x0D, {0}, "sectors per cluster"},
      {"cluster factor not a power of two", 0x0D, {3}, "cluster factor"},
      {"cluster factor too large", 0x0D, {0xE0}, "cluster factor"},
      {"file table beyond the volume", 0x30, {0x40, 0, 0, 0, 0, 0, 0, 0}, "outside the volume"},
      {"zero-sized volume", 0x28, {0, 0, 0, 0, 0, 0, 0, 0}, "volume size"},
      {"record size zero", 0x40, {0}, "record size"},
      {"record size 128 bytes", 0x40, {static_cast<uint8_t>(-7)}, "record size"},
      {"record size 3 clusters", 0x40, {3}, "record size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes s = bootSector();
    std::copy(c.bytes.begin(), c.bytes.end(), s.begin() + c.at);
    auto b = parseBootSector(s);
    ASSERT_FALSE(b.has_value());
    EXPECT_THAT(b.error().text(), HasSubstr(c.error));
  }
  // Too short to hold the end marker, so it must fail on size before any field is read. The
  // temporary buffer lives until the end of this statement, which keeps the span valid.
  EXPECT_FALSE(parseBootSector(std::span<const uint8_t>(bootSector()).first(100)).has_value());
}

// A record holding the given attribute bytes verbatim after a valid header.
Bytes rawRecord(const Bytes& attrs, uint32_t bytesInUse = 0) {
  // Built without fix-ups, in the state a record has after applyFixups, so it can go straight to
  // parseRecordHeader.
  Bytes rec(1024, 0);
  std::memcpy(rec.data(), "FILE", 4);
  fixture::put16(rec, 0x14, 0x38);
  std::copy(attrs.begin(), attrs.end(), rec.begin() + 0x38);
  // Zero means "exactly the attributes given". With an 8-byte end marker alone that is 0x38 + 8 =
  // 0x40.
  fixture::put32(rec, 0x18, bytesInUse ? bytesInUse : static_cast<uint32_t>(0x38 + attrs.size()));
  return rec;
}

TEST(AttributeWalker, StopsAtMalformedAttributes) {
  const Bytes end = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  // Takes the bytes by value, so data itself is not changed and can be reused by the other cases.
  auto withLength = [](Bytes a, uint32_t len) {
    fixture::put32(a, 4, len);
    return a;
  };
  Bytes data = fixture::residentData(8);
  struct Case {
    const char* what;
    Bytes attrs;
    uint32_t bytesInUse;
    bool ok;
    int count;
  };
  auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  Bytes valueOut = data;
  fixture::put32(valueOut, 0x10, 0x1000);  // value longer than the attribute
  Bytes nameOut = data;
  nameOut[9] = 200;  // name runs past the attribute
  Bytes shortNonResident = data;
  shortNonResident[8] = 1;  // non-resident in a header too small for it
  // 0x1C is above the minimum length of 0x18, so only the multiple-of-8 rule can refuse it. In the
  // last case the count is 1: a sound attribute is still delivered before the walk runs off the
  // used bytes.
  const Case cases[] = {
      {"two attributes and the end", cat(cat(data, data), end), 0, true, 2},
      {"length zero would never advance", cat(withLength(data, 0), end), 0, false, 0},
      {"length not a multiple of 8", cat(withLength(data, 0x1C), end), 0, false, 0},
      {"length past the used bytes", cat(withLength(data, 0x400), end), 0, false, 0},
      {"value past the attribute", cat(valueOut, end), 0, false, 0},
      {"name past the attribute", cat(nameOut, end), 0, false, 0},
      {"non-resident header cut short", cat(shortNonResident, end), 0, false, 0},
      {"no end marker", data, 0, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes rec = rawRecord(c.attrs, c.bytesInUse);
    auto h = parseRecordHeader(rec);
    ASSERT_TRUE(h.has_value()) << h.error().text();
    AttributeWalker w(rec, *h);
    Attribute a;
    int n = 0;
    while (w.next(a)) ++n;
    EXPECT_EQ(n, c.count);
    // The count alone can't separate a clean end from a failure, as next() returns false for both.
    EXPECT_EQ(w.failed(), !c.ok);
  }
}

TEST(RecordHeader, RejectsOffsetsOutsideTheRecord) {
  Bytes rec = rawRecord({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0});
  EXPECT_TRUE(parseRecordHeader(rec).has_value());
  Bytes r = rec;
  fixture::put32(r, 0x18, 2000);
  EXPECT_FALSE(parseRecordHeader(r).has_value()) << "used bytes beyond the record";
  r = rec;
  // 0x3F8 is aligned and lies inside the 1024-byte record, so only the comparison with the 0x40
  // used bytes can refuse it.
  fixture::put16(r, 0x14, 0x3F8);
  EXPECT_FALSE(parseRecordHeader(r).has_value()) << "first attribute beyond the used bytes";
  r = rec;
  r[0] = 'B';
  EXPECT_FALSE(parseRecordHeader(r).has_value()) << "no signature";
}

TEST(EncodeName, DecodesUtf16IncludingBrokenSurrogates) {
  auto name = [](std::u16string_view u) {
    Bytes b(2 * u.size());
    for (size_t i = 0; i < u.size(); ++i) fixture::put16(b, 2 * i, u[i]);
    // The buffer is filled with '#' and is one byte larger than the stated maximum, so a returned
    // length that is too long shows up as stray '#' characters in the comparison.
    std::string out(kMaxUtf8PerUnit * u.size() + 1, '#');
    out.resize(encodeName(b.data(), u.size(), out.data()));
    return "x/" + out;
  };
  EXPECT_EQ(name(u"abc"), "x/abc");
  EXPECT_EQ(name(u"文档 Ä"), "x/文档 Ä");
  // Two units become four bytes, within the six that the buffer rule allows for them.
  EXPECT_EQ(name(u"\U0001F600"), "x/\xF0\x9F\x98\x80");
  // The expected text is split because a hex escape takes in every hex digit after it, so an 'a'
  // directly behind \xBD would be read as part of the escape.
  EXPECT_EQ(name(std::u16string{0xD800, u'a'}),
            "x/\xEF\xBF\xBD"
            "a");
  EXPECT_EQ(name(std::u16string{u'a', 0xDC00}), "x/a\xEF\xBF\xBD");
  // A high half as the last unit: the decoder must not look for a partner beyond the name's end.
  EXPECT_EQ(name(std::u16string{0xD83D}), "x/\xEF\xBF\xBD");
}

}  // namespace
}  // namespace kelvaro::ntfs::format
