// The reader over small volumes written record by record (testdata/image_builder.h): each case
// holds exactly the records that show one rule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "backend/ntfs/mft_reader.h"
#include "backend/ntfs/volume_tree.h"
#include "backend/ntfs/testdata/image_builder.h"
#include "backend/platform/fs.h"
#include "testutil/testutil.h"

namespace kelvaro::ntfs {
namespace {

using namespace fixture;  // the image builder
using namespace format;
using base::Result;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Serves the image from memory under the name "img", with no stop token and no progress callback.
// The source dies on return while the tests go on using the table, so a table must not lean on the
// source it was read from.
Result<Table> read(const Image& img) {
  MemorySource src(img.bytes(), "img");
  return readVolume(src);
}

// A failed read marks the test as failed and hands back an empty table, so the caller runs on to
// its own checks. The error text is only evaluated when the expectation fails, which matters
// because a successful result holds no error.
Table readOk(const Image& img) {
  auto t = read(img);
  EXPECT_TRUE(t.has_value()) << t.error().text();
  return t ? std::move(*t) : Table{};
}

// Every node's path with "/", folders marked by a trailing "/".
std::vector<std::string> paths(const Table& t) {
  std::vector<std::string> out;
  // The walk starts at node 0 with an empty prefix, so the paths come out relative to the volume's
  // root.
  t.forEachPath(0, "", '/', [&](uint32_t i, std::string_view p) {
    // Node 0 is the root and is left out, so a volume with no entries gives an empty list. The
    // trailing slash lets one matcher check both the name and the folder flag.
    if (i != 0) out.push_back(std::string(p) + (t[i].isFolder() ? "/" : ""));
  });
  return out;
}

// Gives a reference into the table, so the table must outlive it; do not pass a temporary. A path
// that is not found fails the test and yields a blank node, static so that the reference stays
// valid after the return.
const Node& nodeAt(const Table& t, std::string_view path) {
  auto i = t.find(path);
  EXPECT_TRUE(i.has_value()) << path;
  static const Node none{};
  return i ? t[*i] : none;
}

// The usual small volume: a root and a few entries, leaving records 16 and up to each case.
Image smallVolume() {
  Image img;
  img.addRoot();
  return img;
}

TEST(Reader, RebuildsTheTreeInPreOrderWithSubtreeRanges) {
  // The tree has two levels of folders, a file beside a subfolder, and a folder with no children,
  // so both nested and empty subtree ranges occur.
  Image img = smallVolume();
  img.addFolder(16, 5, "docs");
  img.addFolder(17, 16, "inner");
  img.addFile(18, 17, "deep.txt", 30);
  img.addFile(19, 16, "a.txt", 10);
  img.addFile(20, 5, "top.txt", 5);
  img.addFolder(21, 5, "empty");
  Table t = readOk(img);
  EXPECT_THAT(paths(t),
              UnorderedElementsAre("docs/", "docs/inner/", "docs/inner/deep.txt", "docs/a.txt", "top.txt", "empty/"));
  // Six entries and the root. This asserts rather than expects because the loop below relies on
  // the table's shape.
  ASSERT_EQ(t.size(), 7u);
  // Pre-order: every parent before its children, each subtree one contiguous range.
  for (uint32_t i = 1; i < t.size(); ++i) {
    const Node& n = t[i];
    // Stops the test on a bad parent index, since that index is used to reach the parent's node
    // two lines further down.
    ASSERT_LT(n.parent, i);
    // The end is exclusive: docs holds four nodes counting itself, so its end is its own index
    // plus 4, and that of inner is its index plus 2.
    EXPECT_GT(n.end, i);
    EXPECT_LE(n.end, t[n.parent].end) << "subtree of " << t.path(i, "", '/') << " leaves its parent's";
    if (!n.isFolder()) {
      EXPECT_EQ(n.end, i + 1);
    }
  }
  auto docs = t.find("docs");
  ASSERT_TRUE(docs.has_value());
  std::set<std::string> under;
  // A node does not hold its own index here, so it is worked out as the distance from node 0. That
  // only works while subtree() hands out the elements of the table's own contiguous array. The
  // range begins with the folder itself, hence "docs" in the expected set.
  for (const Node& n : t.subtree(*docs)) under.insert(std::string(t.name(static_cast<uint32_t>(&n - &t[0]))));
  EXPECT_EQ(under, (std::set<std::string>{"docs", "inner", "deep.txt", "a.txt"}));

  EXPECT_EQ(nodeAt(t, "docs/inner/deep.txt").size, 30u);
  // Lookup takes either separator, while building a path uses a backslash unless told otherwise. A
  // prefix that already ends in one gets no second ("C:\"), and one that does not gets it added
  // ("D:\Mount").
  EXPECT_EQ(t.path(*t.find("docs\\inner\\deep.txt"), "C:\\"), "C:\\docs\\inner\\deep.txt");
  EXPECT_EQ(t.path(*t.find("docs/inner"), "D:\\Mount"), "D:\\Mount\\docs\\inner");
  EXPECT_EQ(t.path(0, "C:\\"), "C:\\");
  // NTFS keeps the root folder in record 5, yet the table puts it at index 0: record numbers and
  // node indexes are different things.
  EXPECT_EQ(t[0].record(), 5u);
  EXPECT_TRUE(t[0].isFolder());
  EXPECT_TRUE(t.stats().clean());
}

TEST(Reader, FindsPathsWithoutRegardToCase) {
  Image img = smallVolume();
  img.addFolder(16, 5, "Programme Files");
  // The name starts with a letter outside ASCII, so a lookup that folds only A to Z would miss it.
  img.addFile(17, 16, "Ärger.TXT", 1);
  img.addFile(18, 5, "file", 2);
  Table t = readOk(img);
  struct Case {
    const char* path;
    // The stored name the lookup must end at, in its stored case; "." stands for the root.
    const char* want;  // null: not found
  };
  // Covers the empty path, doubled, leading and trailing separators, both slashes mixed, a mere
  // prefix of a name, and a path that tries to go on below a file.
  const Case cases[] = {
      {"", "."},
      {"\\", "."},
      {"programme files", "Programme Files"},
      {"PROGRAMME FILES/ärger.txt", "Ärger.TXT"},
      {"/Programme Files\\\\ÄRGER.txt/", "Ärger.TXT"},
      {"Programme", nullptr},
      {"file/below", nullptr},
      {"missing/a", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto i = t.find(c.path);
    if (!c.want) {
      EXPECT_FALSE(i.has_value());
      continue;
    }
    ASSERT_TRUE(i.has_value()) << i.error().text();
    EXPECT_EQ(*i == 0 ? std::string(".") : std::string(t.name(*i)), c.want);
  }
}

TEST(Reader, PrefersWin32NamesAndKeepsEveryHardLink) {
  Image img = smallVolume();
  img.addFolder(16, 5, "a");
  img.addFolder(17, 5, "b");
  // A long name and its 8.3 alias: one entry, under the long name.
  Record longName;
  // The DOS alias comes first in the record, so keeping whichever name is met first would give the
  // wrong one.
  longName.attributes = {standardInfo(0, 0x20), fileName(ref(16, 1), "LONGNA~1.TXT", kNameDos),
                         fileName(ref(16, 1), "long name.txt", kNameWin32), residentData(4)};
  img.put(18, longName);
  // Only an alias, as a damaged or odd record may have: still shown.
  Record aliasOnly;
  aliasOnly.attributes = {fileName(ref(16, 1), "ONLY~1", kNameDos), residentData(1)};
  img.put(19, aliasOnly);
  // Three names in two folders: three entries of one file, each with the file's size.
  Record linked;
  // A sequence number other than 1 shows that the node's id carries the record's real sequence,
  // checked below against ref(20, 9).
  linked.seq = 9;
  // A name marked as both Win32 and DOS is one link, not two, so these three attributes make a
  // link count of 3.
  linked.attributes = {fileName(ref(16, 1), "one", kNamePosix), fileName(ref(17, 1), "two", kNameWin32AndDos),
                       fileName(ref(17, 1), "three", kNamePosix), residentData(7)};
  img.put(20, linked);
  Table t = readOk(img);
  EXPECT_THAT(paths(t), UnorderedElementsAre("a/", "b/", "a/long name.txt", "a/ONLY~1", "a/one", "b/two", "b/three"));
  const Node& one = nodeAt(t, "a/one");
  EXPECT_EQ(one.linkCount, 3u);
  EXPECT_EQ(one.size, 7u);
  EXPECT_EQ(one.id, ref(20, 9));
  std::vector<std::string> others;
  // The entry asked about is not among its own other links: three names give two here, and a file
  // with a single name gives none.
  for (uint32_t i : t.otherLinks(*t.find("a/one"))) others.push_back(t.path(i, "", '/'));
  EXPECT_THAT(others, UnorderedElementsAre("b/two", "b/three"));
  EXPECT_EQ(nodeAt(t, "a/long name.txt").linkCount, 1u);
  EXPECT_TRUE(t.otherLinks(*t.find("a/long name.txt")).empty());
}

TEST(Reader, SizesComeFromTheUnnamedDataStream) {
  Image img = smallVolume();
  // Writes a file in the root with the given data attributes in the given order; an attribute that
  // carries a stream name is not the file's own content.
  auto file = [&](uint32_t r, std::string_view name, std::vector<Bytes> data) {
    Record x;
    x.attributes = {standardInfo(0, 0x20), fileName(ref(5, 5), name)};
    for (auto& d : data) x.attributes.push_back(d);
    img.put(r, x);
  };
  NonResident plain;
  // Cluster numbers within a stream count from 0 and the highest is inclusive, so 2 means three
  // clusters: 12288 bytes allocated, of which 10000 are data.
  plain.highestVcn = 2;
  plain.allocated = 3 * 4096;
  plain.dataSize = 10000;
  plain.initialized = 10000;
  plain.runs = encodeRuns({{40, 3}});
  // 999 clusters of hole and one real cluster make 1000, numbered 0 to 999. The allocated field
  // covers the holes too, while the compressed field holds the 4096 bytes really on disk, and that
  // is the figure the table must report.
  NonResident sparse = plain;
  sparse.flags = kAttrFlagSparse;
  sparse.highestVcn = 999;
  sparse.allocated = 1000 * 4096;
  sparse.dataSize = 1000 * 4096 - 5;
  sparse.compressed = 4096;
  sparse.runs = encodeRuns({{Run::kSparse, 999}, {41, 1}});
  // Becomes the named stream "extra" below. Its size is unlike the others, so it would stand out
  // if it were taken for the file's.
  NonResident stream = plain;
  stream.dataSize = 123456;
  file(16, "resident", {residentData(321)});
  file(17, "non-resident", {nonResident(kTypeData, plain)});
  file(18, "sparse", {nonResident(kTypeData, sparse)});
  file(19, "with stream", {residentData(5), nonResident(kTypeData, stream, u"extra")});
  file(20, "stream only", {resident(kTypeData, Bytes(9, 1), u"alt")});
  file(21, "empty", {residentData(0)});
  Table t = readOk(img);
  struct Want {
    const char* name;
    // Allocated is 0 for resident data, which lies inside the record and takes no clusters of its
    // own. A file with only a named stream has size 0 as well.
    uint64_t size, allocated;
  };
  const Want wants[] = {
      {"resident", 321, 0},
      {"non-resident", 10000, 3 * 4096},
      {"sparse", 1000 * 4096 - 5, 4096},
      {"with stream", 5, 0},
      {"stream only", 0, 0},
      {"empty", 0, 0},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.name);
    const Node& n = nodeAt(t, w.name);
    EXPECT_EQ(n.size, w.size);
    EXPECT_EQ(n.allocated, w.allocated);
  }
}

TEST(Reader, ReadsFlagsTimesAndReparseTags) {
  Image img = smallVolume();
  Record link;
  // 2001-02-03 04:05:06 UTC as a FILETIME.
  const uint64_t ft = (981173106ull + 11644473600ull) * 10000000ull;
  // 0x2 is the hidden bit and 0x400 the reparse point bit.
  link.attributes = {standardInfo(ft, 0x2 | 0x400), fileName(ref(5, 5), "link"),
                     reparsePoint(platform::fs::kReparseTagSymlink)};
  img.put(16, link);
  Record junction;
  // The folder flag lives in the record's header. The attribute bits written on the next line hold
  // only 0x400, so isFolder() cannot be answered from them alone.
  junction.dir = true;
  junction.attributes = {standardInfo(ft, 0x400), fileName(ref(5, 5), "junction"),
                         reparsePoint(platform::fs::kReparseTagMountPoint)};
  img.put(17, junction);
  img.addFile(18, 5, "plain", 1);
  // A link whose reparse data lies outside its record: the tag comes from its file name.
  Record longLink;
  NonResident data;
  data.allocated = 4096;
  data.dataSize = data.initialized = 2000;
  data.runs = encodeRuns({{90, 1}});
  longLink.attributes = {standardInfo(ft, 0x400),
                         fileName(ref(5, 5), "long link", kNameWin32, 0, platform::fs::kReparseTagSymlink),
                         nonResident(kTypeReparsePoint, data)};
  img.put(19, longLink);
  Table t = readOk(img);
  EXPECT_EQ(nodeAt(t, "long link").reparseTag, platform::fs::kReparseTagSymlink);
  const Node& l = nodeAt(t, "link");
  EXPECT_TRUE(l.isReparse());
  EXPECT_FALSE(l.isFolder());
  EXPECT_EQ(l.reparseTag, platform::fs::kReparseTagSymlink);
  EXPECT_EQ(l.modTime, 981173106);
  EXPECT_EQ(l.attributes & 0x2, 0x2u) << "hidden bit kept";
  EXPECT_EQ(platform::fs::kindFromAttributes(l.attributes, l.reparseTag), platform::fs::FileKind::Symlink);
  const Node& j = nodeAt(t, "junction");
  EXPECT_TRUE(j.isFolder());
  EXPECT_EQ(platform::fs::kindFromAttributes(j.attributes, j.reparseTag), platform::fs::FileKind::Junction);
  const Node& p = nodeAt(t, "plain");
  EXPECT_FALSE(p.isReparse());
  EXPECT_EQ(p.attributes, 0x20u);
}

// A file whose names and data continue in extension records, listed by its attribute list.
Image spilledFile(uint16_t claimedSeq, bool listIt, uint16_t baseSeqInExtension) {
  // Record 17 (sequence 3) is the base and record 18 (sequence 4) its extension. The link between
  // them is stated twice, by the base's list and by the extension's base reference, and the
  // parameters let a caller break either side. Calling it with (4, true, 3) makes both agree.
  Image img = smallVolume();
  img.addFolder(16, 5, "dir");
  Record base;
  base.seq = 3;
  // Each entry gives an attribute's type, the first cluster number it covers, and the record that
  // holds it. The first two point back at the base itself.
  std::vector<ListEntry> list = {{kTypeStandardInformation, 0, ref(17, 3)}, {kTypeFileName, 0, ref(17, 3)}};
  if (listIt) list.push_back({kTypeData, 0, ref(18, claimedSeq)});
  // The list must stay second: ReadsAnAttributeListStoredOutsideItsRecord replaces it by its
  // index, 1.
  base.attributes = {standardInfo(0, 0x20), resident(kTypeAttributeList, attributeListValue(list)),
                     fileName(ref(16, 1), "spilled.bin")};
  img.put(17, base);
  Record ext;
  ext.seq = 4;
  ext.baseRef = ref(17, baseSeqInExtension);
  NonResident d;
  // Clusters 0 to 9, ten in all, hence 40960 bytes and a run of length 10.
  d.highestVcn = 9;
  d.allocated = d.dataSize = d.initialized = 40960;
  d.runs = encodeRuns({{100, 10}});
  // The extension brings a second name and the only data stream, so a merge shows in the paths,
  // the link count and the size alike.
  ext.attributes = {fileName(ref(16, 1), "second name.bin"), nonResident(kTypeData, d)};
  img.put(18, ext);
  return img;
}

TEST(Reader, MergesExtensionRecordsOnlyWhereTheBaseClaimsThem) {
  struct Case {
    const char* what;
    uint16_t listedSeq;
    bool listed;
    uint16_t baseSeq;
    bool merged;
  };
  const Case cases[] = {
      {"listed, sequences match", 4, true, 3, true},
      {"not in the base's list", 4, false, 3, false},
      {"listed under an older sequence", 2, true, 3, false},
      {"names a base that was reused", 4, true, 2, false},
  };
  // Both directions must agree, sequence numbers included. If record 18 was reused, or names an
  // earlier life of record 17, its name and data belong to some other file, and merging them would
  // give this one a false size and link.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Table t = readOk(spilledFile(c.listedSeq, c.listed, c.baseSeq));
    const Node& n = nodeAt(t, "dir/spilled.bin");
    if (c.merged) {
      EXPECT_THAT(paths(t), UnorderedElementsAre("dir/", "dir/spilled.bin", "dir/second name.bin"));
      EXPECT_EQ(n.size, 40960u);
      EXPECT_EQ(n.linkCount, 2u);
      EXPECT_EQ(t.stats().extensions, 1u);
      EXPECT_EQ(t.stats().strayExtensions, 0u);
    } else {
      EXPECT_THAT(paths(t), UnorderedElementsAre("dir/", "dir/spilled.bin"));
      EXPECT_EQ(n.size, 0u) << "the stray record's data is not this file's";
      EXPECT_EQ(t.stats().strayExtensions, 1u);
    }
  }
}

TEST(Reader, ReadsAnAttributeListStoredOutsideItsRecord) {
  Image img = spilledFile(4, true, 3);
  // Move the list into cluster 60, as NTFS does with lists too long for the record.
  Record& base = img.at(17);
  const Bytes list = attributeListValue(
      {{kTypeStandardInformation, 0, ref(17, 3)}, {kTypeFileName, 0, ref(17, 3)}, {kTypeData, 0, ref(18, 4)}});
  NonResident nr;
  nr.allocated = 4096;
  nr.dataSize = nr.initialized = list.size();
  nr.runs = encodeRuns({{60, 1}});
  base.attributes[1] = nonResident(kTypeAttributeList, nr);
  // The bytes are built after the base record was changed, and the list is copied in after that,
  // because the image does not know of the loose content of cluster 60.
  Bytes bytes = img.bytes();
  std::copy(list.begin(), list.end(), bytes.begin() + 60 * 4096);
  MemorySource src(bytes);
  auto t = readVolume(src);
  ASSERT_TRUE(t.has_value()) << t.error().text();
  EXPECT_EQ(nodeAt(*t, "dir/spilled.bin").size, 40960u);
  EXPECT_EQ(t->stats().extensions, 1u);

  // The same list pointing outside the volume: the extension is not trusted, nothing breaks.
  nr.runs = encodeRuns({{600, 1}});
  base.attributes[1] = nonResident(kTypeAttributeList, nr);
  // With no readable list the base claims nothing, so the extension counts as stray, although its
  // own reference to the base is right. The read as a whole still succeeds.
  Table bad = readOk(img);
  EXPECT_EQ(bad.stats().strayExtensions, 1u);
  EXPECT_THAT(paths(bad), UnorderedElementsAre("dir/", "dir/spilled.bin"));
}

TEST(Reader, DropsNamesWhoseParentIsGoneOrReused) {
  Image img = smallVolume();
  img.addFolder(16, 5, "live");
  // Set before the next file is added, since that file's parent reference copies the sequence the
  // folder has at that moment.
  img.at(16).seq = 7;
  img.addFile(17, 16, "current", 1);  // parent reference carries sequence 7
  Record stale;
  stale.attributes = {fileName(ref(16, 6), "left from the folder's previous life"), residentData(1)};
  img.put(18, stale);
  Record intoFile;
  intoFile.attributes = {fileName(ref(17, 1), "under a file"), residentData(1)};
  img.put(19, intoFile);
  Record freed;
  freed.inUse = false;
  freed.dir = true;
  freed.attributes = {fileName(ref(5, 5), "freed folder")};
  img.put(20, freed);
  Record inFreed;
  inFreed.attributes = {fileName(ref(20, 1), "in a freed folder"), residentData(1)};
  img.put(21, inFreed);
  Record beyond;
  beyond.attributes = {fileName(ref(9999, 1), "parent past the table"), residentData(1)};
  img.put(22, beyond);
  Record unchecked;
  unchecked.attributes = {fileName(ref(16, 0), "sequence zero is not checked"), residentData(1)};
  img.put(23, unchecked);
  Record deleted;
  deleted.inUse = false;
  deleted.attributes = {fileName(ref(16, 7), "deleted file"), residentData(1)};
  img.put(24, deleted);
  Table t = readOk(img);
  EXPECT_THAT(paths(t), UnorderedElementsAre("live/", "live/current", "live/sequence zero is not checked"));
  // Records 18, 19, 21 and 22: an old sequence, a parent that is a file, a freed parent, and a
  // parent past the table. Record 24 is not in use, so its name is not counted at all.
  EXPECT_EQ(t.stats().staleNames, 4u);
  EXPECT_FALSE(t.stats().clean());
}

TEST(Reader, ParentLoopsAndOrphansAreLeftOutNotFollowed) {
  Image img = smallVolume();
  img.addFolder(16, 5, "kept");
  // 17 and 18 hold each other; 19 holds itself; 20 lies inside the loop.
  img.addFolder(17, 18, "loop a");
  img.addFolder(18, 17, "loop b");
  img.addFolder(19, 19, "self");
  img.addFile(20, 17, "inside the loop", 1);
  // A folder with a second name inside its own subtree: entered once only.
  Record twice;
  twice.dir = true;
  twice.attributes = {fileName(ref(16, 1), "twice"), fileName(ref(21, 1), "again inside itself")};
  img.put(21, twice);
  img.addFile(22, 21, "f", 1);
  Table t = readOk(img);
  EXPECT_THAT(paths(t), UnorderedElementsAre("kept/", "kept/twice/", "kept/twice/f"));
  // Records 17 to 20. Their parents exist under the right sequence, so the names are not stale;
  // there is just no way to them from the root.
  EXPECT_EQ(t.stats().unreachable, 4u);
  // The second name of "twice", whose parent is the folder itself. It is dropped as a name, while
  // the folder keeps its place under "kept".
  EXPECT_EQ(t.stats().staleNames, 1u);
}

TEST(Reader, LeavesOutNtfsOwnFiles) {
  Image img = smallVolume();
  const char* meta[] = {"$MFT",    "$MFTMirr", "$LogFile", "$Volume", "$AttrDef", nullptr,
                        "$Bitmap", "$Boot",    "$BadClus", "$Secure", "$UpCase",  "$Extend"};
  // Record 5 is the root, already written, hence the null in the list. Record 0 comes from the
  // image builder, and record 11 must be a folder so that the entries below can lie in it.
  for (uint32_t r = 1; r < 12; ++r)
    if (meta[r]) r == 11 ? img.addFolder(r, 5, meta[r]) : img.addFile(r, 5, meta[r], 100);
  img.addFile(24, 11, "$Quota", 10);
  img.addFile(25, 11, "$ObjId", 10);
  img.addFolder(26, 11, "$RmMetadata");
  // Two levels below $Extend, so being NTFS's own has to pass down the whole subtree and not only
  // to direct children.
  img.addFile(27, 26, "$Repair", 10);
  img.addFile(30, 5, "user.txt", 1);
  Table t = readOk(img);
  EXPECT_THAT(paths(t), ElementsAre("user.txt"));
  EXPECT_EQ(t.stats().metadata, 15u);  // $MFT, nine more files, $Extend and its four entries
  // Entries left out on purpose are counted as metadata and must not look like orphans.
  EXPECT_EQ(t.stats().unreachable, 0u);
}

TEST(Reader, SkipsDamagedRecordsAndCountsThem) {
  Image img = smallVolume();
  img.addFolder(16, 5, "dir");
  img.addFile(17, 16, "inside", 1);
  img.addFile(18, 5, "torn", 1);
  img.addFile(19, 5, "misplaced", 1);
  img.addFile(20, 5, "broken attribute", 1);
  img.addFile(21, 5, "fine", 1);
  Bytes b = img.bytes();
  auto at = [&](uint32_t r) { return img.recordOffset(r); };
  // The last two bytes of each 512-byte stride hold the update sequence number, which must match
  // the record's header. Bytes 510 and 1022 lie in the first and second stride of a 1024-byte
  // record, so between them the two lines test both.
  b[at(16) + 510] ^= 0xFF;  // fix-up: the folder's first stride torn
  b[at(18) + 1022] ^= 0xFF;
  // This and the next change leave the ends of the strides alone, so the fix-up passes and the
  // check meant here has to catch the record.
  put32(b, at(19) + 0x2C, 77);     // says it is record 77
  // An attribute's length leads to the next one, so a walk that accepted 0 would stay on the same
  // attribute for good.
  put32(b, at(20) + 0x38 + 4, 0);  // first attribute of length 0
  b[at(22)] = 'B';                 // garbage where a free slot should be zeros
  MemorySource src(std::move(b));
  auto t = readVolume(src);
  ASSERT_TRUE(t.has_value()) << t.error().text();
  EXPECT_THAT(paths(*t), ElementsAre("fine"));
  // Records 16, 18, 19, 20 and 22. The free slots that hold zeros are not damage and are not
  // counted.
  EXPECT_EQ(t->stats().damaged, 5u);
  // Record 17 is sound in itself, but its folder was lost with record 16, so its name has no
  // parent to hang on.
  EXPECT_EQ(t->stats().staleNames, 1u) << "the torn folder's file";
}

// Reads the bytes given; the first read covering a chosen record gives it torn, as a volume
// that was written meanwhile would.
class TornOnce : public Source {
 public:
  // Takes the record's byte offset in the volume, not its number.
  TornOnce(Bytes bytes, uint64_t recordAt) : mem_(std::move(bytes)), at_(recordAt) {}
  Result<size_t> readAt(uint64_t off, void* buf, size_t n) override {
    auto r = mem_.readAt(off, buf, n);
    // Acts only if the byte was really delivered, so the count returned is used and not the count
    // asked for. With at_ 8192, a read of 4096 bytes at 8192 covers byte 8702 and has it flipped
    // at index 510 of the buffer.
    if (r && !torn_ && off <= at_ + 510 && at_ + 510 < off + *r) {
      static_cast<uint8_t*>(buf)[at_ + 510 - off] ^= 0xFF;
      torn_ = true;
    }
    return r;
  }
  uint64_t size() const override { return mem_.size(); }
  const std::string& name() const override { return mem_.name(); }

 private:
  MemorySource mem_;
  uint64_t at_;
  bool torn_ = false;
};

TEST(Reader, ReadsATornRecordASecondTime) {
  Image img = smallVolume();
  img.addFile(16, 5, "changing", 1);
  TornOnce src(img.bytes(), img.recordOffset(16));
  auto t = readVolume(src);
  ASSERT_TRUE(t.has_value()) << t.error().text();
  EXPECT_THAT(paths(*t), ElementsAre("changing"));
  // The second read gives the record whole, so the first failure must leave no trace in the stats.
  EXPECT_EQ(t->stats().damaged, 0u);
  // The file table's own record, the root and the file.
  EXPECT_EQ(t->stats().inUse, 3u);
}

// Fails, or ends early, at a chosen byte: a device error or a file cut while it is read.
class BreaksAt : public Source {
 public:
  // Here "at" is the first byte that cannot be read; "fail" chooses between an error and a short
  // count.
  BreaksAt(Bytes bytes, uint64_t at, bool fail) : mem_(std::move(bytes)), at_(at), fail_(fail) {}
  Result<size_t> readAt(uint64_t off, void* buf, size_t n) override {
    // A read that crosses the limit fails as a whole or is cut at it. With the limit at 10000, a
    // read of 4096 bytes at 8192 gives 1808, and one starting at or past the limit gives 0.
    if (off + n > at_) {
      if (fail_) return std::unexpected(base::Error("device gone"));
      n = off < at_ ? at_ - off : 0;
    }
    return mem_.readAt(off, buf, n);
  }
  // With the size unknown the reader cannot refuse the volume up front, so the break is met in the
  // middle of the file table.
  uint64_t size() const override { return 0; }  // as a device that does not say
  const std::string& name() const override { return mem_.name(); }

 private:
  MemorySource mem_;
  uint64_t at_;
  bool fail_;
};

TEST(Reader, AReadErrorInTheFileTableEndsTheRead) {
  Image img(4096, 1024, 3000);
  img.mftRuns = {{16, 2048}};  // 8192 records: the error comes while the read-ahead is busy
  img.addRoot();
  // Pieces are 4096 records long, as StopsWhenAskedAndReportsProgress shows, so record 6000 falls
  // in the second and the first has already been read in full.
  const uint64_t at = img.recordOffset(6000);
  for (bool fail : {true, false}) {
    SCOPED_TRACE(fail ? "error" : "short read");
    BreaksAt src(img.bytes(), at, fail);
    auto t = readVolume(src);
    ASSERT_FALSE(t.has_value());
    EXPECT_THAT(t.error().text(), HasSubstr(fail ? "read file table: device gone" : "past the end"));
  }
}

TEST(Reader, FollowsAFileTableInSeveralRuns) {
  // With 512-byte clusters a record spans two clusters, and record 20 spans the end of the
  // first run and the start of the second.
  for (uint32_t cluster : {512u, 4096u}) {
    SCOPED_TRACE(cluster);
    Image img(cluster, 1024, 4096);
    const uint64_t k = 4096 / cluster;  // clusters per 4 KiB
    // With 512-byte clusters k is 8 and the first run has 41 clusters, or 20.5 records, which
    // splits record 20. The third run lies before the second on disk, so following the runs also
    // means stepping backwards.
    img.mftRuns = {{16 * k, 5 * k + (cluster == 512 ? 1 : 0)}, {300 * k, 3 * k}, {100 * k, 4 * k}};
    img.addRoot();
    img.addFolder(16, 5, "first run");
    // Each file's size is its record number, so a record fetched from the wrong place shows up as
    // a wrong size.
    for (uint32_t r = 17; r < img.records(); ++r) img.addFile(r, 16, "f" + std::to_string(r), r);
    Table t = readOk(img);
    EXPECT_EQ(t.volume().mftRuns, 3u);
    // The files from 17 up, the folder in record 16 and the root; records 0 to 15 add only the
    // root.
    EXPECT_EQ(t.size(), img.records() - 16 + 1);
    for (uint32_t r = 17; r < img.records(); ++r) EXPECT_EQ(nodeAt(t, "first run/f" + std::to_string(r)).size, r);
  }
}

TEST(Reader, FollowsAFileTableWhoseRunsContinueInAnExtensionRecord) {
  Image img;
  img.mftRuns = {{16, 2}, {40, 2}, {80, 4}};  // 8 + 8 + 16 records
  img.addRoot();
  for (uint32_t r = 16; r < img.records(); ++r) img.addFile(r, 5, "f" + std::to_string(r), r);
  // Record 0 holds the first two runs; record 12, inside them, the third.
  Record m;
  m.attributes.push_back(standardInfo(0, 6));
  // The list says that the table's data starts in record 0 and goes on from its cluster 4 in
  // record 12. Record 12 can be found because the first two runs hold records 0 to 15.
  m.attributes.push_back(
      resident(kTypeAttributeList, attributeListValue({{kTypeData, 0, ref(0, 1)}, {kTypeData, 4, ref(12, 2)}})));
  m.attributes.push_back(fileName(ref(5, 5), "$MFT"));
  NonResident head;
  head.highestVcn = 3;
  // The piece that starts at cluster 0 carries the sizes of the whole stream, all 32 records,
  // though its own runs cover just 16. The tail below gives no sizes.
  head.allocated = head.dataSize = head.initialized = img.records() * 1024;
  head.runs = encodeRuns({{16, 2}, {40, 2}});
  m.attributes.push_back(nonResident(kTypeData, head));
  img.put(0, m);
  Record ext;
  ext.seq = 2;
  ext.baseRef = ref(0, 1);
  NonResident tail;
  // Must follow straight on from the head, which ends at cluster 3; 4 to 7 are the four clusters
  // of the third run.
  tail.lowestVcn = 4;
  tail.highestVcn = 7;
  tail.runs = encodeRuns({{80, 4}});
  ext.attributes.push_back(nonResident(kTypeData, tail));
  img.put(12, ext);
  Table t = readOk(img);
  EXPECT_EQ(t.volume().mftRuns, 3u);
  EXPECT_EQ(t.size(), 17u);
  EXPECT_EQ(nodeAt(t, "f31").size, 31u) << "record 31 lies in the third run";
}

TEST(Reader, FailsClearlyWhereTheVolumeCannotBeRead) {
  struct Case {
    const char* what;
    // Works on the finished bytes; the image is passed along only to look up record offsets.
    std::function<void(Image&, Bytes&)> damage;
    const char* error;
  };
  // Records 0 and 5 are the exceptions to skipping damage: without the file table's record nothing
  // can be found, and without the root there is no tree. Both are torn for good here, so a second
  // read does not help.
  const Case cases[] = {
      {"not NTFS", [](Image&, Bytes& b) { std::fill(b.begin(), b.begin() + 512, 0); }, "not an NTFS volume"},
      {"image cut short", [](Image&, Bytes& b) { b.resize(b.size() - 4096); }, "truncated"},
      {"image cut inside the boot sector", [](Image&, Bytes& b) { b.resize(100); }, "past the end"},
      {"file table's record torn", [](Image& i, Bytes& b) { b[i.recordOffset(0) + 510] ^= 1; },
       "record 0: update sequence"},
      {"file table's record not in use", [](Image& i, Bytes& b) { b[i.recordOffset(0) + 0x16] = 0; }, "not in use"},
      {"root folder torn", [](Image& i, Bytes& b) { b[i.recordOffset(5) + 510] ^= 1; }, "root folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Image img = smallVolume();
    img.addFile(16, 5, "x", 1);
    Bytes b = img.bytes();
    c.damage(img, b);
    MemorySource src(std::move(b), "vol.img");
    auto t = readVolume(src);
    ASSERT_FALSE(t.has_value());
    EXPECT_THAT(t.error().text(), HasSubstr(c.error));
    EXPECT_THAT(t.error().text(), HasSubstr("vol.img")) << "names the source";
  }
  // The file table's own runs outside the volume, or covering less than its size.
  struct RunCase {
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    // In bytes. Except in the "less than its size" case it equals what the runs cover, so only the
    // rule named in the error is broken.
    uint64_t dataSize;
    const char* error;
  };
  const RunCase runCases[] = {
      {{{16, 16}, {250, 16}}, 32 * 4096, "outside the volume"},
      {{{16, 16}}, 64 * 4096, "less than its size"},
      {{{16, 8}, {Run::kSparse, 8}}, 16 * 4096, "sparse"},
      {{{16, 200}, {16, 200}}, 400 * 4096, "more than the volume"},  // each run fits, both do not
  };
  for (const auto& c : runCases) {
    SCOPED_TRACE(c.error);
    Image img = smallVolume();
    Record m = img.mftRecord();
    NonResident d;
    d.allocated = d.dataSize = d.initialized = c.dataSize;
    d.runs = encodeRuns(c.runs);
    // Relies on the data attribute being the last one in the image builder's record 0.
    m.attributes.back() = nonResident(kTypeData, d);
    img.put(0, m);
    auto t = read(img);
    ASSERT_FALSE(t.has_value());
    EXPECT_THAT(t.error().text(), HasSubstr(c.error));
  }
}

TEST(Reader, StopsWhenAskedAndReportsProgress) {
  Image img(4096, 1024, 3000);
  img.mftRuns = {{16, 2048}};  // 8192 records: two pieces of the read
  img.addRoot();
  std::vector<uint64_t> seen;
  ReadOptions o;
  o.progress = [&](uint64_t done, uint64_t total) {
    EXPECT_EQ(total, 8192u);
    seen.push_back(done);
  };
  MemorySource src(img.bytes());
  ASSERT_TRUE(readVolume(src, o).has_value());
  // One call per piece with a running count, the last one equal to the total.
  EXPECT_THAT(seen, ElementsAre(4096, 8192));

  std::stop_source stop;
  // Asked for before the read begins, so the result does not hang on timing.
  stop.request_stop();
  ReadOptions c;
  c.stop = stop.get_token();
  auto t = readVolume(src, c);
  ASSERT_FALSE(t.has_value());
  // The text must be exactly kCanceled, with no source name or other context around it, so that a
  // caller can compare it.
  EXPECT_EQ(t.error().text(), base::kCanceled);
}

TEST(FileSource, AlignedReadsGiveTheSameBytes) {
  // A raw volume takes only sector-aligned reads; the source widens any read to them.
  testutil::TempDir dir;
  Image img = smallVolume();
  img.addFile(16, 5, "x", 1);
  const Bytes bytes = img.bytes();
  const std::string path = dir / "vol.img";
  testutil::writeFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  auto f = platform::fs::ReadOnlyFile::open(path);
  ASSERT_TRUE(f.has_value());
  // The last argument is the alignment that reads are widened to.
  FileSource src(std::move(*f), path, bytes.size(), 4096);
  struct Case {
    uint64_t offset;
    size_t n;
  };
  // Inside one sector, across a sector edge (two bytes at 4095 need both sectors), a long read
  // with an unaligned start, and one that runs past the end, where 10 of the 100 bytes are left.
  for (const Case& c : {Case{0, 512}, Case{1, 1}, Case{4095, 2}, Case{5000, 3 << 20}, Case{bytes.size() - 10, 100}}) {
    SCOPED_TRACE(c.offset);
    Bytes got(c.n);
    auto r = src.readAt(c.offset, got.data(), got.size());
    ASSERT_TRUE(r.has_value());
    // A read that reaches the end gives the bytes there are, as a short count and not as an error.
    const size_t want = std::min<uint64_t>(c.n, bytes.size() - c.offset);
    ASSERT_EQ(*r, want);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + want, bytes.begin() + c.offset));
  }
  auto t = readVolume(src);
  ASSERT_TRUE(t.has_value()) << t.error().text();
  EXPECT_THAT(paths(*t), ElementsAre("x"));
}

TEST(OpenVolume, TakesOnlyADriveOnWindows) {
#ifdef _WIN32
  // A folder on a drive, a network share, two letters, a digit, a letter without its colon, and
  // nothing at all.
  for (const char* bad : {"C:\\Windows", "\\\\server\\share", "CC:", "1:", "C", ""}) {
    auto v = openVolume(bad);
    ASSERT_FALSE(v.has_value()) << bad;
    EXPECT_THAT(v.error().text(), HasSubstr("not a drive letter"));
  }
#else
  // Natively a device or an image path opens as it is; a missing one fails with its path.
  auto v = openVolume("/nonexistent/device");
  ASSERT_FALSE(v.has_value());
  EXPECT_THAT(v.error().text(), HasSubstr("/nonexistent/device"));
#endif
}

// A folder is taken from the table only when the file there is the one the system named:
// checked by file reference, sequence number included.
TEST(VolumeTree, LocatesAFolderByPathAndFileReference) {
  Image img = smallVolume();
  img.addFolder(16, 5, "Users");
  img.addFolder(17, 16, "Anna");
  img.addFile(18, 17, "notes.txt", 4);
  Record junction;
  junction.dir = true;
  // 0xA0000003 is the mount point tag, which makes this folder a junction. Its path and file
  // reference both match below, yet it must be refused, because its content lies elsewhere.
  junction.attributes = {standardInfo(0, 0x400), fileName(ref(16, 1), "All Users", kNameWin32, 0, 0xA0000003),
                         reparsePoint(0xA0000003)};
  img.put(19, junction);
  Table t = readOk(img);
  const struct {
    const char* relative;
    // The file reference the system gave for the folder: record number and sequence number
    // together.
    uint64_t id;
    const char* error;  // empty: found
  } cases[] = {
      {"", ref(5, 5), ""},
      {"users\\ANNA", ref(17, 1), ""},
      {"Users/Anna/", ref(17, 1), ""},
      {"Users\\Anna", ref(17, 2), "the file table names another folder at Users\\Anna"},  // reused record
      {"Users\\Anna\\notes.txt", ref(18, 1), "not a plain folder"},
      {"Users\\All Users", ref(19, 1), "not a plain folder"},
      {"Users\\Bob", ref(20, 1), "no such file or folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    auto r = locateFolder(t, c.relative, c.id);
    if (!*c.error) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      // The path alone is not enough. In the case with ref(17, 2) it leads to record 17, but the
      // sequence there is 1, so the lookup must fail rather than give another folder's tree.
      EXPECT_EQ(t[*r].id, c.id);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_THAT(r.error().text(), HasSubstr(c.error));
    }
  }
}

// A folder that is not on a local NTFS volume this process may read raw (here: a temporary
// folder, natively no drive at all) fails with its reason, so the caller walks the folders.
TEST(VolumeTree, AFolderWithoutAReadableVolumeFails) {
  testutil::TempDir dir;
  auto r = readVolumeTree(dir.path());
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().text().empty());
}

}  // namespace
}  // namespace kelvaro::ntfs
