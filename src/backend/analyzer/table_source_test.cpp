// The file-table source on small volumes written record by record: every kind of entry a real
// volume can hold, including those a test cannot make on the machine's own file system
// (junctions, cloud placeholder folders with content, deleted records).
#include "backend/analyzer/table_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "backend/base/path.h"
#include "backend/ntfs/mft_reader.h"
#include "backend/analyzer/cache.h"
#include "backend/analyzer/tree.h"
#include "backend/platform/fs.h"
#include "testutil/testutil.h"
#include "backend/ntfs/testdata/hostile_images.h"
#include "backend/ntfs/testdata/image_builder.h"
#include "backend/ntfs/testdata/memory_meter.h"

namespace kelvaro::analyzer {
namespace {

using ::testing::HasSubstr;
namespace fx = ntfs::fixture;

constexpr uint32_t kJunction = 0xA0000003, kSymlink = 0xA000000C, kCloud = 0x9000001A;

// A volume written record by record; folders are named by their path below the root.
struct Volume {
  fx::Image img{4096, 1024, 512};
  uint32_t next = 16;
  std::map<std::string, uint32_t> folders{{"", 5}};

  Volume() {
    img.mftRuns = {{16, 64}};
    img.addRoot();
  }
  uint64_t parentRef(const std::string& path) { return fx::ref(folders.at(path), img.seqOf(folders.at(path))); }
  void folder(const std::string& parent, const std::string& name) {
    img.addFolder(next, folders.at(parent), name);
    folders[parent.empty() ? name : parent + "/" + name] = next++;
  }
  uint32_t file(const std::string& parent, const std::string& name, size_t size) {
    img.addFile(next, folders.at(parent), name, size);
    return next++;
  }
  // A reparse point; a folder one may hold entries of its own (a cloud placeholder does).
  void reparse(const std::string& parent, const std::string& name, uint32_t tag, bool dir) {
    fx::Record r;
    r.dir = dir;
    r.attributes = {fx::standardInfo(0, dir ? 0x410 : 0x420),
                    fx::fileName(parentRef(parent), name, ntfs::format::kNameWin32, 0, tag), fx::reparsePoint(tag)};
    img.put(next, r);
    folders[parent + "/" + name] = next++;
  }
  std::shared_ptr<const ntfs::Table> table() {
    ntfs::MemorySource src(img.bytes());
    auto t = ntfs::readVolume(src);
    EXPECT_TRUE(t) << (t ? "" : t.error().text());
    return t ? std::make_shared<const ntfs::Table>(std::move(*t)) : nullptr;
  }
};

// The volume as the reader would give it for the root, and what measure() was asked for.
TableSource::Reader serve(std::shared_ptr<const ntfs::Table> table, std::string* asked = nullptr) {
  return [table, asked](const std::string& folder, const ntfs::ReadOptions&) -> base::Result<ntfs::VolumeTree> {
    if (asked) *asked = folder;
    return ntfs::VolumeTree{table, 0};
  };
}

struct Measured {
  base::Status status;
  RunCounters counters;
  DirAccMap map;
};

const std::string kRoot = std::string("V:") + base::path::kSeparator;

std::string at(std::string_view rel) {
  std::string p = kRoot;
  for (char c : rel) p.push_back(c == '/' ? base::path::kSeparator : c);
  return p;
}

std::unique_ptr<Measured> measure(TableSource& source, std::vector<std::string> tops, int64_t minBytes = 0,
                                  std::stop_token token = {}) {
  auto m = std::make_unique<Measured>();
  SharedAccumulator acc;
  for (auto& t : tops) t = at(t);
  SourceRun run{token, kRoot, std::move(tops), minBytes, m->counters, acc};
  m->status = source.measure(run);
  m->map = acc.take();
  return m;
}

// Every node of a tree list with its path, in path order.
std::vector<DirEntry> entriesOf(const TreeList& list) {
  std::vector<DirEntry> out;
  for (uint32_t i = 0; i < list.size(); ++i) out.push_back(list.entry(i, list.path(i)));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Path < b.Path; });
  return out;
}

// The tree list the run makes from what the source measured, in path order.
std::vector<DirEntry> treeList(TableSource& source, std::vector<std::string> tops, int64_t minBytes = 0) {
  RunCounters counters;
  SharedAccumulator acc;
  for (auto& t : tops) t = at(t);
  SourceRun run{{}, kRoot, std::move(tops), minBytes, counters, acc};
  EXPECT_TRUE(source.measure(run));
  auto tree = acc.takeTree();
  if (!tree) return {};
  rollupDirSizes(*tree);
  return entriesOf(buildTreeCache(kRoot, *tree));
}

std::map<std::string, std::pair<int64_t, int64_t>> sums(const DirAccMap& map) {
  std::map<std::string, std::pair<int64_t, int64_t>> out;
  for (const auto& [p, a] : map) out[p] = {a.size, a.fileCount};
  return out;
}

// Everything a listing of the volume would show, under two top folders.
Volume mixedVolume() {
  Volume v;
  v.folder("", "top");
  v.file("top", "a.txt", 100);
  for (const char* skipped : {".git", "$junk", "SYSTEM VOLUME INFORMATION", "documents and settings"}) {
    v.folder("top", skipped);
    v.file(std::string("top/") + skipped, "inside", 99);
  }
  v.folder("top/.git", "objects");  // inside a skipped folder: never met
  v.folder("top", "sub");
  v.file("top/sub", "b.bin", 300);
  v.folder("top/sub", "deeper");
  v.file("top/sub/deeper", "z", 7);
  v.reparse("top", "link.txt", kSymlink, false);
  v.reparse("top", "to-dir", kSymlink, true);
  v.reparse("top", "junction", kJunction, true);
  v.file("top/junction", "behind the junction", 10);  // a junction is never entered
  v.reparse("top", "cloud", kCloud, true);
  v.file("top/cloud", "placeholder.bin", 40);
  // One file under two names: each name counts, as each is listed.
  fx::Record linked;
  linked.attributes = {fx::standardInfo(0, 0x20), fx::fileName(v.parentRef("top"), "orig.bin"),
                       fx::fileName(v.parentRef("top/sub"), "second name.bin"), fx::residentData(50)};
  v.img.put(v.next++, linked);
  fx::Record gone;
  gone.inUse = false;
  gone.attributes = {fx::standardInfo(0, 0x20), fx::fileName(v.parentRef("top"), "deleted.txt"), fx::residentData(5)};
  v.img.put(v.next++, gone);
  v.folder("", "other");
  v.file("other", "x", 1);
  return v;
}

// The rules every source follows: skipped folders are met but not entered, links count nothing,
// a junction or other reparse folder counts as one file of its listed size (none) and is not
// entered, each name of a hard link counts, files below the minimum count nothing.
TEST(TableSource, MeasuresAsAListingOfTheVolumeWould) {
  Volume v = mixedVolume();
  auto table = v.table();
  ASSERT_TRUE(table);
  struct Case {
    const char* what;
    int64_t minBytes;
    std::map<std::string, std::pair<int64_t, int64_t>> want;  // folder → (size, files)
    int64_t files, bytes;
  };
  const Case cases[] = {
      {"every file",
       0,
       {{at("top"), {150, 4}}, {at("top/sub"), {350, 2}}, {at("top/sub/deeper"), {7, 1}}, {at("other"), {1, 1}}},
       8,
       508},
      {"a minimum of 50 bytes", 50, {{at("top"), {150, 2}}, {at("top/sub"), {350, 2}}}, 4, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string asked;
    TableSource source(serve(table, &asked));
    auto m = measure(source, {"top", "other"}, c.minBytes);
    ASSERT_TRUE(m->status) << m->status.error().text();
    EXPECT_EQ(asked, kRoot);
    EXPECT_EQ(sums(m->map), c.want);
    EXPECT_EQ(m->counters.files.load(), c.files);
    EXPECT_EQ(m->counters.bytes.load(), c.bytes);
    EXPECT_EQ(m->counters.dirs.load(), 8);  // top, four skipped, sub, deeper; other
    EXPECT_EQ(m->counters.topsDone.load(), 2);

    // The folders kept by parent and name give the list that the same sums by path give.
    DirAccMap byPath = m->map;
    rollupDirSizes(byPath, kRoot);
    const auto want = entriesOf(buildTreeCache(kRoot, byPath));
    EXPECT_EQ(treeList(source, {"top", "other"}, c.minBytes), want);
  }
}

// A source that cannot serve says why, before counting anything; the run then falls back.
TEST(TableSource, FailsWhereTheTableDoesNotMatchTheListing) {
  Volume v = mixedVolume();
  auto table = v.table();
  ASSERT_TRUE(table);
  // The same volume with one file below "top" cut off from it: its size would go missing.
  Volume cut = mixedVolume();
  cut.img.addFile(cut.next++, cut.folders.at("top"), "filed under an older top", 70, /*parentSeq=*/9);
  auto damaged = cut.table();
  ASSERT_TRUE(damaged);
  struct Case {
    const char* what;
    TableSource::Reader read;
    std::vector<std::string> tops;
    const char* error;
  };
  const Case cases[] = {
      {"the reader fails",
       [](const std::string&, const ntfs::ReadOptions&) -> base::Result<ntfs::VolumeTree> {
         return base::fail("V:\\ holds FAT32, not NTFS");
       },
       {"top"},
       "V:\\ holds FAT32, not NTFS"},
      {"the reader runs out of memory",
       [](const std::string&, const ntfs::ReadOptions&) -> base::Result<ntfs::VolumeTree> { throw std::bad_alloc(); },
       {"top"},
       "not enough memory"},
      {"a file below the root is lost from the tree", serve(damaged), {"top", "other"}, "damaged below"},
      {"a top folder the table does not hold", serve(table), {"top", "new since"}, "holds no folder"},
      {"a top folder that the table holds as a junction", serve(table), {"top/junction"}, "holds no folder"},
      {"the root is a file in the table",
       [table](const std::string&, const ntfs::ReadOptions&) -> base::Result<ntfs::VolumeTree> {
         return ntfs::VolumeTree{table, *table->find("top/a.txt")};
       },
       {"top"},
       "holds no folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TableSource source(c.read);
    auto m = measure(source, c.tops);
    ASSERT_FALSE(m->status);
    EXPECT_THAT(m->status.error().text(), HasSubstr(c.error));
    EXPECT_TRUE(m->map.empty());
    EXPECT_EQ(m->counters.files.load() + m->counters.dirs.load() + m->counters.topsDone.load(), 0);
  }
}

// A stop during the read or after it ends the measuring at once with nothing counted, and as
// success: the run sees its token and ends cancelled instead of falling back.
TEST(TableSource, StopsWhenTheRunIsCancelled) {
  Volume v = mixedVolume();
  auto table = v.table();
  ASSERT_TRUE(table);
  for (bool duringRead : {true, false}) {
    SCOPED_TRACE(duringRead ? "read cancelled" : "stopped after the read");
    std::stop_source stop;
    TableSource source([&](const std::string&, const ntfs::ReadOptions& o) -> base::Result<ntfs::VolumeTree> {
      stop.request_stop();
      EXPECT_TRUE(o.stop.stop_requested());  // the run's token reaches the reader
      if (duringRead) return base::fail(base::canceledError());
      return ntfs::VolumeTree{table, 0};
    });
    auto m = measure(source, {"top", "other"}, 0, stop.get_token());
    EXPECT_TRUE(m->status);
    EXPECT_TRUE(m->map.empty());
    EXPECT_EQ(m->counters.files.load(), 0);
  }
  // Cancelled is only success while the run's own token is stopped.
  TableSource source([](const std::string&, const ntfs::ReadOptions&) -> base::Result<ntfs::VolumeTree> {
    return base::fail(base::canceledError());
  });
  EXPECT_FALSE(measure(source, {"top"})->status);
}

// Sizes no disk holds are held at the largest figure through every sum, never wrapped (the
// sanitizer build reports any signed overflow).
TEST(TableSource, HugeSizesSaturateEverySum) {
  ntfs::MemorySource src(ntfs::fixture::hugeSizesImage().bytes());
  auto t = ntfs::readVolume(src);
  ASSERT_TRUE(t) << t.error().text();
  TableSource source(serve(std::make_shared<const ntfs::Table>(std::move(*t))));
  auto m = measure(source, {"big"});
  ASSERT_TRUE(m->status) << m->status.error().text();
  EXPECT_EQ(m->counters.bytes.load(), INT64_MAX);
  EXPECT_EQ(m->counters.files.load(), 4);
  EXPECT_EQ(sums(m->map)[at("big")], std::make_pair(INT64_MAX, int64_t{4}));
  m->map[at("big/more")] = {INT64_MAX, 1};  // a second folder as large, below the first
  rollupDirSizes(m->map, kRoot);
  const auto tree = entriesOf(buildTreeCache(kRoot, m->map));
  ASSERT_EQ(tree.size(), 3u);
  for (const auto& e : tree) EXPECT_EQ(e.Size, INT64_MAX) << e.Path;
}

// Folders past Windows' path limit are met but not entered, as a listing of them would fail:
// the paths the walk builds stay within the limit however deep the table's chain goes.
TEST(TableSource, FoldersPastThePathLimitAreUnreadable) {
  struct Case {
    uint32_t depth;
    int64_t files, dirs;
  };
  // Each level adds 101 units to the 103 of the top folder's path: 324 levels fit in 32 767.
  const Case cases[] = {{300, 1, 300}, {4000, 0, 325}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    ntfs::MemorySource src(ntfs::fixture::deepChainImage(c.depth, 100).bytes());
    auto t = ntfs::readVolume(src);
    ASSERT_TRUE(t) << t.error().text();
    TableSource source(serve(std::make_shared<const ntfs::Table>(std::move(*t))));
    auto m = measure(source, {std::string(100, 'a')});
    ASSERT_TRUE(m->status) << m->status.error().text();
    EXPECT_EQ(m->counters.files.load(), c.files);
    EXPECT_EQ(m->counters.dirs.load(), c.dirs);
    for (const auto& [path, acc] : m->map) EXPECT_LE(base::path::utf16Units(path), base::path::kMaxPathUnits);
  }
}

// Folders are kept by parent and name from the table to the cache file and back, so a chain of
// 4 000 one-letter folders costs what its folders do at every step. Kept by path, every folder
// on the way down is a copy of its whole path: depth² / 2 letters more (16 MB here), in the
// list, the browsing index and the file alike.
TEST(TableSource, ADeepChainCostsItsFoldersNotItsPaths) {
  constexpr uint32_t kDepth = 4000;
  ntfs::MemorySource src(ntfs::fixture::deepChainImage(kDepth, 1).bytes());
  auto t = ntfs::readVolume(src);
  ASSERT_TRUE(t) << t.error().text();
  TableSource source(serve(std::make_shared<const ntfs::Table>(std::move(*t))));

  ntfs::fixture::MemoryMeter measuring;
  RunCounters counters;
  SharedAccumulator acc;
  SourceRun run{{}, kRoot, {at("a")}, 0, counters, acc};
  ASSERT_TRUE(source.measure(run));
  auto tree = acc.takeTree();
  ASSERT_TRUE(tree);
  rollupDirSizes(*tree);
  EXPECT_LT(measuring.peak(), uint64_t{kDepth} * 256) << "bytes held to measure and roll up";

  ntfs::fixture::MemoryMeter listing;
  TreeList list = buildTreeCache(kRoot, *tree);
  EXPECT_LT(listing.peak(), uint64_t{kDepth} * 64) << "bytes held to make the list";
  ASSERT_EQ(list.size(), kDepth + 1);
  for (uint32_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].fileCount, 1) << i;
  const std::string deepest = list.path(kDepth);
  EXPECT_EQ(deepest.size(), kRoot.size() + 2 * kDepth - 1);

  testutil::TempDir dir;
  ntfs::fixture::MemoryMeter saving;
  {
    TreeCache cache(dir / "tree.json");
    cache.save(std::move(list));
  }
  EXPECT_LT(saving.peak(), uint64_t{kDepth} * 256) << "bytes held to write the file and index it";
  auto size = platform::fs::lstat(dir / "tree.json");
  ASSERT_TRUE(size);
  EXPECT_LT(size->size, uint64_t{kDepth} * 24) << "bytes of the file";

  ntfs::fixture::MemoryMeter loading;
  TreeCache cache(dir / "tree.json");
  auto loaded = cache.load();
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_LT(loading.peak(), uint64_t{kDepth} * 256) << "bytes held to read the file and index it";
  const uint32_t bottom = (*loaded)->find(deepest);
  ASSERT_NE(bottom, TreeIndex::kNone);
  EXPECT_EQ((*loaded)->list().path(bottom), deepest);
  auto kids = getChildren(**loaded, deepest.substr(0, deepest.size() - 2), 10);
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_EQ(kids[0].Path, deepest);
}

}  // namespace
}  // namespace kelvaro::analyzer
