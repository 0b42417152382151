// Whole analyses of a real NTFS volume, once through its file table and once by the folder walk
// of the same volume mounted with ntfs-3g: the ntfs suite's image (ntfs/testdata/make_image.py),
// which its fixture keeps mounted read-only for this suite. The table is read from the image file
// in place of the raw volume; in the Windows build, under Wine, through Wine's drive Z:.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "backend/analyzer/service.h"
#include "backend/analyzer/table_source.h"
#include "backend/base/path.h"
#include "backend/base/strings.h"
#include "backend/ntfs/mft_reader.h"
#include "backend/platform/fs.h"
#include "backend/scanner/test_debug_log.h"
#include "testutil/testutil.h"

namespace kelvaro::analyzer {
namespace {

namespace fs = platform::fs;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testutil::TempDir;

constexpr uint32_t kJunction = 0xA0000003, kSymlink = 0xA000000C;

std::string native(std::string p) {
  for (char& c : p)
    if (c == '/') c = base::path::kSeparator;
  return p;
}

struct LinkEntry {
  std::string path;  // below the volume's root, "/" between names
  uint32_t reparseTag = 0;
};

// The image, its mount, and the reparse points the image holds.
struct Volume {
  std::string images, image, mount;
  std::vector<LinkEntry> links;
};

const Volume& volume() {
  static const Volume v = [] {
    Volume v;
    auto images = fs::getEnv("KELVARO_NTFS_IMAGES");
    auto mount = fs::getEnv("KELVARO_NTFS_MOUNT");
    if (!images || !mount) {
      ADD_FAILURE() << "run through ctest, whose fixtures make the image and mount it";
      return v;
    }
    v.images = native(*images);
    v.image = v.images + base::path::kSeparator + "suite.img";
    v.mount = native(*mount);
    auto manifest = fs::readFile(v.images + base::path::kSeparator + "suite.json");
    if (!manifest) {
      ADD_FAILURE() << "no manifest in " << v.images;
      return v;
    }
    const auto json = nlohmann::json::parse(*manifest);
    for (const auto& e : json["entries"])
      if (e["kind"] == "l") v.links.push_back({e["path"], e["reparseTag"]});
    return v;
  }();
  return v;
}

// The file table of `image`, read as the volume mounted at `mount`: what readVolumeTree gives
// for a folder on a volume that can be opened raw.
TableSource::Reader imageAt(std::string image, std::string mount) {
  return [image, mount](const std::string& folder, const ntfs::ReadOptions& options) -> base::Result<ntfs::VolumeTree> {
    if (folder.compare(0, mount.size(), mount) != 0) return base::fail(folder + " is not on the image's volume");
    return ntfs::readImageTree(image, folder.substr(mount.size()), options);
  };
}

// One finished run as the page sees it: progress, result and the cache file, each list in path
// order (the order among equal sizes is not fixed).
struct Outcome {
  nlohmann::json progress, result;
  std::map<std::string, nlohmann::json> cache;  // path → entry
  std::vector<std::string> log;
};

Outcome analyze(std::vector<std::shared_ptr<TreeSource>> sources, const std::string& root, int64_t minMiB) {
  TempDir dir;
  Service::Config config;
  config.cacheFolder = dir / "cache";
  config.sources = std::move(sources);
  Service svc(std::move(config));
  scanner::testing::DebugLogCapture log;
  svc.StartAnalyze(root, 0, 0, minMiB);
  AnalyzeProgress p;
  EXPECT_TRUE(testutil::eventually([&] { return (p = svc.GetProgress()).Phase != "scanning"; }, 300s));
  Outcome o;
  o.progress = p;
  auto r = svc.GetResult();
  EXPECT_TRUE(r) << r.error().text();
  if (r) {
    std::sort(r->TopDirs.begin(), r->TopDirs.end(), [](const auto& a, const auto& b) { return a.Path < b.Path; });
    o.result = *r;
  }
  // The file as another start of the program reads it.
  TreeCache file(svc.cachePath());
  auto tree = file.load();
  EXPECT_TRUE(tree) << tree.error().text();
  if (tree) {
    const TreeList& list = (*tree)->list();
    for (uint32_t i = 0; i < list.size(); ++i) {
      const std::string path = list.path(i);
      const nlohmann::json e = {{"path", path}, {"size", list[i].size}, {"fileCount", list[i].fileCount}};
      EXPECT_TRUE(o.cache.emplace(path, e).second) << path;
    }
  }
  o.log = log.lines();
  return o;
}

bool logged(const Outcome& o, std::string_view prefix) {
  return std::any_of(o.log.begin(), o.log.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

// What one entry adds to its folder under the run's rules, given how a listing shows it.
std::pair<int64_t, int64_t> counted(fs::FileKind kind, int64_t size, int64_t minBytes) {
  if (kind != fs::FileKind::File && kind != fs::FileKind::Junction && kind != fs::FileKind::OtherReparse) return {};
  if (minBytes > 0 && size < minBytes) return {};
  return {size, 1};
}

// The mount cannot show NTFS's reparse points as a Windows listing does: ntfs-3g turns them into
// POSIX links (a junction to a path outside the volume into a dangling one), and Wine turns
// those into plain files, or folders marked as reparse points without a tag. The table shows
// them as Windows lists them: a junction as an entry of no size, symbolic links as links. The
// walk's figures are moved by exactly that difference, in the folder holding each and upwards.
void countLinksAsWindowsLists(Outcome& walked, const std::string& relRoot, const std::string& root, int64_t minBytes) {
  for (const auto& link : volume().links) {
    SCOPED_TRACE(link.path);
    const size_t cut = link.path.rfind('/');
    const std::string parent = cut == std::string::npos ? "" : link.path.substr(0, cut);
    const std::string name = link.path.substr(cut + 1);
    if (!(relRoot.empty() ? !parent.empty() : parent.starts_with(relRoot + "/"))) continue;  // counted nowhere
    std::pair<int64_t, int64_t> windows{};
    if (link.reparseTag == kJunction)
      windows = counted(fs::FileKind::Junction, 0, minBytes);
    else
      EXPECT_EQ(link.reparseTag, kSymlink);
    std::pair<int64_t, int64_t> mount{};
    auto listing = fs::listDir(native(volume().mount + "/" + parent));
    ASSERT_TRUE(listing) << listing.error().text();
    for (const auto& e : *listing) {
      if (e.name != name) continue;
      ASSERT_FALSE(e.isDir()) << "the walk entered a link";
      mount = counted(e.kind, static_cast<int64_t>(e.size), minBytes);
    }
    const int64_t size = windows.first - mount.first, files = windows.second - mount.second;
    if (!size && !files) continue;
    // The folder holding the link, its ancestors, and the root's own entry.
    std::vector<std::string> folders{root};
    std::string rel = parent.substr(relRoot.empty() ? 0 : relRoot.size() + 1);
    for (size_t at = 0; at != std::string::npos;) {
      at = rel.find('/', at + 1);
      folders.push_back(native(root + "/" + rel.substr(0, at)));
    }
    for (const auto& f : folders) {
      ASSERT_TRUE(walked.cache.count(f)) << f;
      walked.cache[f]["size"] = walked.cache[f]["size"].get<int64_t>() + size;
      walked.cache[f]["fileCount"] = walked.cache[f]["fileCount"].get<int64_t>() + files;
    }
    for (auto& top : walked.result["topDirs"])
      if (top["path"] == folders[1]) {
        top["size"] = top["size"].get<int64_t>() + size;
        top["fileCount"] = top["fileCount"].get<int64_t>() + files;
        walked.result["totalSize"] = walked.result["totalSize"].get<int64_t>() + size;
        walked.result["totalFiles"] = walked.result["totalFiles"].get<int64_t>() + files;
        walked.progress["totalSize"] = walked.progress["totalSize"].get<int64_t>() + size;
        walked.progress["filesScanned"] = walked.progress["filesScanned"].get<int64_t>() + files;
      }
  }
}

void expectSame(const Outcome& table, const Outcome& walked) {
  EXPECT_EQ(table.progress, walked.progress);
  EXPECT_EQ(table.result, walked.result);
  EXPECT_EQ(table.cache.size(), walked.cache.size());
  for (const auto& [path, e] : walked.cache) {
    auto it = table.cache.find(path);
    if (it == table.cache.end())
      ADD_FAILURE() << "only the walk has " << e;
    else
      EXPECT_EQ(it->second, e);
  }
  for (const auto& [path, e] : table.cache)
    if (!walked.cache.count(path)) ADD_FAILURE() << "only the table has " << e;
}

// The same analysis either way: totals, top folders and every folder of the tree, with the skip
// rule, hard links (each name counts), sparse files at their logical size, the minimum size.
TEST(AnalyzerImage, FileTableGivesWhatTheFolderWalkGives) {
  const Volume& v = volume();
  ASSERT_FALSE(v.links.empty());
  struct Case {
    const char* what;
    std::string relRoot;  // below the volume's root
    int64_t minMiB;
    size_t folders;  // at least this many in the tree
  };
  const Case cases[] = {
      {"the whole volume", "", 0, 100},
      {"the whole volume, 1 MiB minimum", "", 1, 3},
      {"a folder with hard links and links", "links", 0, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string root = c.relRoot.empty() ? v.mount : native(v.mount + "/" + c.relRoot);
    Outcome walked = analyze({}, root, c.minMiB);
    const Outcome read = analyze({std::make_shared<TableSource>(imageAt(v.image, v.mount))}, root, c.minMiB);
    EXPECT_TRUE(logged(read, "analyze: NTFS file table served " + root)) << ::testing::PrintToString(read.log);
    EXPECT_TRUE(logged(walked, "analyze: folder walk served " + root));
    EXPECT_EQ(read.progress["phase"], "done");
    EXPECT_GE(read.cache.size(), c.folders);
    countLinksAsWindowsLists(walked, c.relRoot, root, c.minMiB << 20);
    expectSame(read, walked);

    if (c.relRoot.empty() && !c.minMiB) {
      EXPECT_GT(read.result["totalFiles"].get<int64_t>(), 4000);
      // Skipped folders add nothing, at the top or further down.
      for (const auto& [path, e] : read.cache) {
        const std::string rel = base::asciiLower(path.substr(root.size()));
        for (const char* name : {".git", ".hidden", "$", "system volume information", "documents and settings"})
          EXPECT_THAT(rel, ::testing::Not(HasSubstr(name)));
      }
      EXPECT_EQ(read.cache.at(native(root + "/skipped"))["size"], 120);
    }
  }
}

// A table that cannot be read leaves the whole run to the folder walk, with nothing of the
// failed attempt in its figures; the log says what was tried and what served.
TEST(AnalyzerImage, DamagedImageFallsBackToTheFolderWalk) {
  const Volume& v = volume();
  TempDir dir;
  struct Case {
    const char* what;
    std::string image;
    const char* reason;
  };
  const Case cases[] = {
      {"the boot sector overwritten", dir / "boot.img", "not an NTFS volume"},
      {"cut to half its size", dir / "cut.img", "truncated"},
  };
  {
    auto bytes = fs::readFile(v.image);
    ASSERT_TRUE(bytes);
    testutil::writeFile(cases[1].image, std::string_view(*bytes).substr(0, bytes->size() / 2));
    std::fill_n(bytes->begin(), 512, '\xF6');
    testutil::writeFile(cases[0].image, *bytes);
  }

  const Outcome walked = analyze({}, v.mount, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome o = analyze({std::make_shared<TableSource>(imageAt(c.image, v.mount))}, v.mount, 0);
    const std::string failed = "analyze: NTFS file table failed on " + v.mount + ": ";
    ASSERT_TRUE(logged(o, failed)) << ::testing::PrintToString(o.log);
    for (const auto& l : o.log)
      if (l.starts_with(failed)) {
        EXPECT_THAT(l, HasSubstr(c.reason));
      }
    EXPECT_TRUE(logged(o, "analyze: folder walk served " + v.mount));
    expectSame(o, walked);
  }
}

}  // namespace
}  // namespace kelvaro::analyzer
