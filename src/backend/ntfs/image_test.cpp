// The reader against a real NTFS volume: the image that testdata/make_image.py formats with
// mkntfs and fills through ntfs-3g, and the tree as a folder walk of the mounted image saw it.
// The same image is read natively and, in the Windows build, under Wine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "backend/ntfs/format.h"
#include "backend/ntfs/mft_reader.h"
#include "backend/ntfs/volume_tree.h"
#include "backend/platform/fs.h"
#include "testutil/testutil.h"

namespace kelvaro::ntfs {
namespace {

using base::Result;
using ::testing::HasSubstr;
using Bytes = std::vector<uint8_t>;

void put64(Bytes& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }

// The image with some bytes changed and perhaps cut short, without copying it.
struct Patch {
  std::map<uint64_t, uint8_t> bytes;
  uint64_t size = UINT64_MAX;
};

class Overlay : public Source {
 public:
  Overlay(const Bytes& base, Patch patch, std::string name)
      : base_(base), patch_(std::move(patch)), name_(std::move(name)) {}
  Result<size_t> readAt(uint64_t off, void* buf, size_t n) override {
    if (off >= size()) return size_t{0};
    n = std::min<uint64_t>(n, size() - off);
    std::memcpy(buf, base_.data() + off, n);
    for (auto it = patch_.bytes.lower_bound(off); it != patch_.bytes.end() && it->first < off + n; ++it)
      static_cast<uint8_t*>(buf)[it->first - off] = it->second;
    return n;
  }
  uint64_t size() const override { return std::min<uint64_t>(base_.size(), patch_.size); }
  const std::string& name() const override { return name_; }

 private:
  const Bytes& base_;
  Patch patch_;
  std::string name_;
};

struct Entry {
  std::string kind;  // "f", "d" or "l" (a link as the mount shows it)
  uint64_t size = 0, record = 0, links = 0, blocks = 0;
  int64_t mtime = 0;
  uint32_t attributes = 0, reparseTag = 0;
};

// The image and the walk of its mount, loaded once for the suite.
struct Fixture {
  std::string image;
  Bytes bytes;
  std::map<std::string, Entry> tree;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture f;
    auto dir = platform::fs::getEnv("KELVARO_NTFS_IMAGES");
    if (!dir) {
      ADD_FAILURE() << "KELVARO_NTFS_IMAGES is not set: run through ctest, whose fixture makes the image";
      return f;
    }
    f.image = *dir + "/suite.img";
    auto img = platform::fs::readFile(f.image);
    auto manifest = platform::fs::readFile(*dir + "/suite.json");
    if (!img || !manifest) {
      ADD_FAILURE() << "image or manifest missing in " << *dir;
      return f;
    }
    f.bytes.assign(img->begin(), img->end());
    const auto json = nlohmann::json::parse(*manifest);
    for (const auto& e : json["entries"]) {
      Entry x;
      x.kind = e["kind"];
      x.size = e["size"];
      x.record = e["record"];
      x.links = e["links"];
      x.blocks = e["blocks"];
      x.mtime = e["mtime"];
      x.attributes = e["attributes"].is_null() ? 0 : e["attributes"].get<uint32_t>();
      x.reparseTag = e["reparseTag"];
      f.tree[e["path"]] = x;
    }
    return f;
  }();
  return f;
}

std::map<std::string, uint32_t> pathsOf(const Table& t, uint32_t top = 0) {
  std::map<std::string, uint32_t> out;
  t.forEachPath(top, "", '/', [&](uint32_t i, std::string_view p) {
    if (i != 0) out.emplace(std::string(p), i);
  });
  return out;
}

// Where the file table's records lie in the image, from record 0's runs.
struct TableMap {
  format::BootSector boot;
  std::vector<format::Run> runs;
  uint64_t offset(uint64_t record) const {
    const uint64_t byte = record * boot.recordSize;
    for (const auto& r : runs) {
      const uint64_t start = r.vcn * boot.clusterSize, len = r.length * boot.clusterSize;
      if (byte >= start && byte < start + len) return r.lcn * boot.clusterSize + (byte - start);
    }
    ADD_FAILURE() << "record " << record << " outside the file table";
    return 0;
  }
};

TableMap tableMap(const Bytes& img) {
  TableMap m;
  m.boot = *format::parseBootSector(img);
  const uint64_t at = m.boot.mftCluster * m.boot.clusterSize;
  Bytes rec(img.begin() + at, img.begin() + at + m.boot.recordSize);
  EXPECT_TRUE(format::applyFixups(rec).has_value());
  auto h = format::parseRecordHeader(rec);
  format::AttributeWalker w(rec, *h);
  format::Attribute a;
  while (w.next(a))
    if (a.type == format::kTypeData && a.nonResident)
      m.runs = *format::decodeRuns(a.runs, a.lowestVcn, m.boot.totalClusters);
  return m;
}

// Lets a case change a record as a writer would: fix-ups undone, edited, fix-ups redone.
void editRecord(const Bytes& img, Patch& patch, const TableMap& m, uint64_t record,
                const std::function<void(Bytes&)>& edit) {
  const uint64_t at = m.offset(record);
  Bytes rec(img.begin() + at, img.begin() + at + m.boot.recordSize);
  ASSERT_TRUE(format::applyFixups(rec).has_value());
  edit(rec);
  const size_t usa = format::le16(rec.data() + 4);
  for (size_t i = 0; i < rec.size() / format::kFixupStride; ++i) {
    const size_t tail = (i + 1) * format::kFixupStride - 2;
    std::memcpy(rec.data() + usa + 2 + 2 * i, rec.data() + tail, 2);
    std::memcpy(rec.data() + tail, rec.data() + usa, 2);
  }
  for (size_t i = 0; i < rec.size(); ++i)
    if (rec[i] != img[at + i]) patch.bytes[at + i] = rec[i];
}

// Offset inside a (fixed-up) record of the first attribute of a type.
size_t attributeAt(const Bytes& rec, uint32_t type) {
  auto h = format::parseRecordHeader(rec);
  format::AttributeWalker w(rec, *h);
  format::Attribute a;
  while (w.next(a)) {
    if (a.type != type) continue;
    const uint8_t* p = a.nonResident ? a.runs.data() : a.value.data();
    return static_cast<size_t>(p - rec.data());
  }
  ADD_FAILURE() << "no attribute " << type;
  return 0;
}

uint64_t recordOf(const Table& t, std::string_view path) {
  auto i = t.find(path);
  EXPECT_TRUE(i.has_value()) << path;
  return i ? t[*i].record() : 0;
}

Table readClean(const Bytes& img) {
  Overlay src(img, {}, "image");
  auto t = readVolume(src);
  EXPECT_TRUE(t.has_value()) << t.error().text();
  return t ? std::move(*t) : Table{};
}

TEST(NtfsImage, MatchesTheTreeWalkedThroughTheMount) {
  const Fixture& f = fixture();
  ASSERT_FALSE(f.tree.empty());
  // Read as the product reads a volume: from the file, through the platform layer.
  auto src = openImage(f.image);
  ASSERT_TRUE(src.has_value()) << src.error().text();
  auto read = readVolume(**src);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  const Table& t = *read;
  const auto paths = pathsOf(t);

  std::vector<std::string> missing, extra;
  for (const auto& [p, e] : f.tree)
    if (!paths.count(p)) missing.push_back(p);
  for (const auto& [p, i] : paths)
    if (!f.tree.count(p)) extra.push_back(p);
  EXPECT_THAT(missing, ::testing::IsEmpty());
  EXPECT_THAT(extra, ::testing::IsEmpty());

  // Which file each name is, as Windows would list it: the boot sector's serial (its low 32
  // bits) and the file reference, whose record number is the inode the mount gives.
  uint64_t serial = 0;
  std::memcpy(&serial, f.bytes.data() + 0x48, 8);
  std::map<uint64_t, std::set<uint64_t>> idsOfRecord;

  size_t files = 0, compared = 0;
  for (const auto& [p, i] : paths) {
    auto it = f.tree.find(p);
    if (it == f.tree.end()) continue;
    SCOPED_TRACE(p);
    const Entry& e = it->second;
    const Node& n = t[i];
    ++compared;
    EXPECT_EQ(n.record(), e.record);
    const FileRef ref = fileRef(t, i);
    EXPECT_EQ(ref.volume, serial & 0xFFFFFFFFu);
    EXPECT_EQ(ref.fileId & 0xFFFFFFFFFFFFull, e.record);
    EXPECT_NE(ref.fileId >> 48, 0u) << "the record's sequence number";
    idsOfRecord[e.record].insert(ref.fileId);
    EXPECT_EQ(n.modTime, e.mtime);
    EXPECT_EQ(n.attributes, e.attributes);
    EXPECT_EQ(n.reparseTag, e.reparseTag);
    if (e.kind == "l") {
      EXPECT_TRUE(n.isReparse());
      continue;
    }
    EXPECT_EQ(n.isFolder(), e.kind == "d");
    EXPECT_FALSE(n.isReparse());
    if (e.kind != "f") continue;
    ++files;
    EXPECT_EQ(n.size, e.size);
    EXPECT_EQ(n.linkCount, e.links);
    if (n.allocated > 0) {
      EXPECT_EQ(n.allocated, e.blocks);
    } else {
      // Data kept in the record: ntfs-3g counts it in 512-byte units.
      EXPECT_LT(n.size, t.volume().recordSize);
      EXPECT_EQ(e.blocks, (n.size + 511) / 512 * 512);
    }
  }
  EXPECT_EQ(compared, f.tree.size());
  EXPECT_GT(files, 3000u);
  for (const auto& [record, ids] : idsOfRecord) EXPECT_EQ(ids.size(), 1u) << "record " << record;

  // What the image was made to contain actually reached the reader.
  EXPECT_GT(t.volume().mftRuns, 10u) << "the file table lies in many pieces";
  EXPECT_GT(t.stats().extensions, 10u) << "attribute lists with extension records were merged";
  EXPECT_GT(t.stats().records, t.stats().inUse + 1000) << "records of deleted files are present, not in use";
  EXPECT_TRUE(t.stats().clean());
  EXPECT_EQ(t[*t.find("links/many/target.txt")].linkCount, 121u);
  EXPECT_EQ(t[*t.find("frag/pieces.bin")].size, 600u * 4096);
  EXPECT_EQ(t[*t.find("sparse/huge.bin")].size, 6ull << 30);
  EXPECT_FALSE(t.find("gone/removed.txt").has_value());
}

TEST(NtfsImage, TakesASubtreeByPathAndRollsItUp) {
  const Fixture& f = fixture();
  ASSERT_FALSE(f.tree.empty());
  Table t = readClean(f.bytes);
  struct Case {
    const char* path;  // as a user may type it
    const char* prefix;
  };
  for (const Case& c : {Case{"LINKS\\Many", "links/many"}, Case{"many/dir07", "many/dir07"}, Case{"/later", "later"},
                        Case{"名字", "名字"}}) {
    SCOPED_TRACE(c.path);
    auto top = t.find(c.path);
    ASSERT_TRUE(top.has_value()) << top.error().text();
    uint64_t wantSize = 0, wantFiles = 0;
    std::set<std::string> want{c.prefix};
    for (const auto& [p, e] : f.tree) {
      if (p.rfind(std::string(c.prefix) + "/", 0) != 0) continue;
      want.insert(p);
      if (e.kind == "f") wantSize += e.size, ++wantFiles;
    }
    std::set<std::string> got;
    uint64_t size = 0, files = 0;
    for (const Node& n : t.subtree(*top)) {
      const auto i = static_cast<uint32_t>(&n - &t[0]);
      got.insert(t.path(i, "", '/'));
      if (!n.isFolder() && !n.isReparse()) size += n.size, ++files;
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(size, wantSize);
    EXPECT_EQ(files, wantFiles);
    // Full paths under the volume's own name.
    t.forEachPath(*top, "E:\\", '\\', [&](uint32_t i, std::string_view p) {
      EXPECT_EQ(p, t.path(i, "E:\\"));
      EXPECT_TRUE(p.starts_with("E:\\")) << p;
    });
  }
}

TEST(NtfsImage, DamagedCopiesFailClearlyOrLoseOnlyTheDamagedRecords) {
  const Fixture& f = fixture();
  ASSERT_FALSE(f.tree.empty());
  const Table whole = readClean(f.bytes);
  const TableMap m = tableMap(f.bytes);
  const auto all = pathsOf(whole);
  auto under = [&](std::string_view prefix) {
    size_t n = 0;
    for (const auto& [p, i] : all) n += p == prefix || p.starts_with(std::string(prefix) + "/");
    return n;
  };
  const Bytes& img = f.bytes;
  auto flip = [&](uint64_t at) { return Patch{{{at, static_cast<uint8_t>(img[at] ^ 0x5A)}}}; };
  auto edit = [&](uint64_t record, const std::function<void(Bytes&)>& fn) {
    Patch p;
    editRecord(img, p, m, record, fn);
    return p;
  };
  struct Case {
    const char* what;
    std::function<Patch()> damage;
    const char* error;           // the read must fail with this
    const char* lost = nullptr;  // else: only this subtree goes missing
  };
  const Case cases[] = {
      {"a file's record torn", [&] { return flip(m.offset(recordOf(whole, "gone/kept.txt")) + 510); }, nullptr,
       "gone/kept.txt"},
      {"a folder's record torn", [&] { return flip(m.offset(recordOf(whole, "Deep/Level1/Level2/Level3")) + 1022); },
       nullptr, "Deep/Level1/Level2/Level3"},
      {"a loop in the parent chain",
       [&] {
         const uint64_t inner = whole[*whole.find("Deep/Level1/Level2/Level3/Level4/Level5/Level6")].id;
         return edit(recordOf(whole, "Deep/Level1/Level2/Level3"),
                     [&](Bytes& rec) { put64(rec, attributeAt(rec, format::kTypeFileName), inner); });
       },
       nullptr, "Deep/Level1/Level2/Level3"},
      {"an attribute list's runs outside the volume",
       [&] {
         return edit(recordOf(whole, "frag/pieces.bin"), [&](Bytes& rec) {
           const size_t runs = attributeAt(rec, format::kTypeAttributeList);
           const uint8_t far[] = {0x41, 0x01, 0xFF, 0xFF, 0xFF, 0x7F, 0x00};
           std::copy(std::begin(far), std::end(far), rec.begin() + runs);
         });
       },
       nullptr, "frag/pieces.bin"},
      {"the file table's record torn", [&] { return flip(m.offset(0) + 510); }, "update sequence", nullptr},
      {"the file table's runs outside the volume",
       [&] {
         return edit(0, [&](Bytes& rec) {
           // The second run's offset (relative to the first) made far larger.
           size_t p = attributeAt(rec, format::kTypeData);
           p += 1 + (rec[p] & 0x0F) + (rec[p] >> 4);
           rec[p + (rec[p] & 0x0F) + (rec[p] >> 4)] = 0x7F;
         });
       },
       "outside the volume", nullptr},
      {"cut to half its size",
       [&] {
         return Patch{{}, img.size() / 2};
       },
       "truncated", nullptr},
      {"the boot sector overwritten",
       [&] {
         Patch p;
         for (uint64_t i = 0; i < 512; ++i) p.bytes[i] = 0xF6;
         return p;
       },
       "not an NTFS volume", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Overlay src(img, c.damage(), "damaged.img");
    auto t = readVolume(src);
    if (c.error) {
      ASSERT_FALSE(t.has_value());
      EXPECT_THAT(t.error().text(), HasSubstr(c.error));
      EXPECT_THAT(t.error().text(), HasSubstr("damaged.img"));
      continue;
    }
    ASSERT_TRUE(t.has_value()) << t.error().text();
    EXPECT_FALSE(t->stats().clean());
    const auto got = pathsOf(*t);
    EXPECT_FALSE(got.count(c.lost));
    EXPECT_EQ(got.size(), all.size() - under(c.lost));
    for (const auto& [p, i] : got) EXPECT_TRUE(all.count(p)) << p;
  }

  // A truncated image file on disk fails the same way through the file source.
  testutil::TempDir dir;
  const std::string cut = dir / "cut.img";
  testutil::writeFile(cut, std::string_view(reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size() / 3));
  auto src = openImage(cut);
  ASSERT_TRUE(src.has_value());
  auto t = readVolume(**src);
  ASSERT_FALSE(t.has_value());
  EXPECT_THAT(t.error().text(), HasSubstr("truncated"));
}

// Random bytes of the file table changed: the reader fails or skips, never reads outside its
// buffers (the sanitizer build runs this) and never leaves a table that breaks its own order.
TEST(NtfsImage, SurvivesRandomCorruption) {
  const Fixture& f = fixture();
  ASSERT_FALSE(f.tree.empty());
  const TableMap m = tableMap(f.bytes);
  const uint64_t records = (m.runs.back().vcn + m.runs.back().length) * m.boot.clusterSize / m.boot.recordSize;
  std::mt19937_64 rng(20261216);
  int failed = 0, partial = 0;
  for (int round = 0; round < 200; ++round) {
    Patch patch;
    const int changes = 1 + static_cast<int>(rng() % 40);
    for (int k = 0; k < changes; ++k) {
      // Mostly inside records' headers and attributes; sometimes record 0 or the boot sector.
      const uint64_t r = rng() % 8 == 0 ? 0 : rng() % records;
      uint64_t at = m.offset(r) + rng() % m.boot.recordSize;
      if (rng() % 50 == 0) at = rng() % 512;
      patch.bytes[at] = static_cast<uint8_t>(rng());
    }
    Overlay src(f.bytes, std::move(patch), "fuzzed");
    auto t = readVolume(src);
    if (!t) {
      ++failed;
      continue;
    }
    partial += !t->stats().clean();
    for (uint32_t i = 1; i < t->size(); ++i) {
      const Node& n = (*t)[i];
      ASSERT_LT(n.parent, i) << "round " << round;
      ASSERT_LE(n.end, (*t)[n.parent].end) << "round " << round;
      ASSERT_TRUE((*t)[n.parent].isFolder()) << "round " << round;
    }
  }
  // Both ways out were taken: the loop exercised failures and skipped records.
  EXPECT_GT(failed, 0);
  EXPECT_GT(partial, 0);
}

}  // namespace
}  // namespace kelvaro::ntfs
