#include "backend/analyzer/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "backend/analyzer/folder_walk.h"
#include "backend/base/path.h"
#include "backend/base/strings.h"
#include "backend/base/utf.h"
#include "backend/platform/fs.h"
#include "backend/platform/system.h"
#include "testutil/testutil.h"

namespace kelvaro::analyzer {
namespace {

namespace fs = platform::fs;
using namespace std::chrono_literals;
using testutil::TempDir;

constexpr int64_t kMiB = 1 << 20;

// A service whose cache lives in a folder of the test's own.
class AnalyzerTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string root = dir / "root";

  std::unique_ptr<Service> make(Service::Config config = {}) {
    config.cacheFolder = dir / "cache";
    return std::make_unique<Service>(std::move(config));
  }
  void file(std::string_view rel, size_t size) {
    testutil::writeFile(root + base::path::kSeparator + std::string(rel), std::string(size, 'x'));
  }
  std::string at(std::string_view rel) const {
    std::string p = root;
    p.push_back(base::path::kSeparator);
    for (char c : rel) p.push_back(c == '/' ? base::path::kSeparator : c);
    return p;
  }
  // Waits until the run has ended; its last progress.
  static AnalyzeProgress finish(Service& s) {
    AnalyzeProgress p;
    testutil::eventually([&] { return (p = s.GetProgress()).Phase != "scanning"; }, 60s);
    return p;
  }
  static nlohmann::json json(const auto& v) { return nlohmann::json(v); }
};

TEST_F(AnalyzerTest, RunMeasuresTopFoldersAndWritesTheTree) {
  file("docs/a.txt", 100);
  file("docs/deep/b.bin", 300);
  file("docs/deep/.git/objects/c", 999);  // skipped folder: adds nothing
  file("music/s.mp3", 50);
  file("loose.txt", 7000);  // directly in the root: counted nowhere
  testutil::makeDirs(at("empty"));
  testutil::makeDirs(at("$Recycle.Bin/x"));
  file("$Recycle.Bin/x/f", 5000);
  auto svc = make();
  EXPECT_EQ(svc->StartAnalyze(root, 0, 0, 0), "ok");
  auto p = finish(*svc);
  EXPECT_EQ(json(p), nlohmann::json::parse(R"({"phase":"done","filesScanned":3,"dirsScanned":0,
                                               "totalSize":450,"percent":100})"));
  auto r = svc->GetResult();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->RootPath, root);
  ASSERT_EQ(r->TopDirs.size(), 2u);  // "empty" holds no counted file
  EXPECT_EQ(r->TopDirs[0].Path, at("docs"));
  EXPECT_EQ(r->TopDirs[0].Name, "docs");
  EXPECT_EQ(r->TopDirs[0].Size, 400);
  EXPECT_EQ(r->TopDirs[0].FileCount, 2);
  EXPECT_EQ(r->TopDirs[1].Path, at("music"));
  EXPECT_EQ(json(*r)["largestFiles"], nullptr);
  EXPECT_FALSE(json(r->TopDirs[0]).contains("children"));

  // The root node names itself by its whole text and lists its folders, largest first.
  auto tree = svc->GetTree(root, 0);
  ASSERT_TRUE(tree) << tree.error().text();
  EXPECT_EQ(tree->Name, root);
  EXPECT_EQ(tree->Size, 450);
  EXPECT_TRUE(tree->HasChild);
  ASSERT_EQ(tree->Children.size(), 2u);
  EXPECT_TRUE(tree->Children[0].HasChild);  // docs holds deep
  EXPECT_FALSE(tree->Children[1].HasChild);
  // A folder in the tree that holds only files.
  auto deep = svc->GetTree(at("docs/deep"), 0);
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->Size, 300);
  EXPECT_FALSE(deep->HasChild);
  EXPECT_TRUE(deep->Children.empty());
  // The file holds the tree as one compact list of nodes by parent and name, each after its
  // parent, the root first.
  auto text = fs::readFile(svc->cachePath());
  ASSERT_TRUE(text);
  auto j = nlohmann::json::parse(*text);
  EXPECT_EQ(j["version"], TreeCache::kFormatVersion);
  const auto& nodes = j["nodes"];
  ASSERT_EQ(nodes.size(), 4u);  // the root, docs, docs/deep and music
  EXPECT_EQ(nodes[0], nlohmann::json::parse("[-1," + nlohmann::json(root).dump() + ",450,3]"));
  std::set<nlohmann::json> below;
  for (size_t i = 1; i < nodes.size(); ++i) below.insert(nodes[i]);
  const auto docs = std::find(nodes.begin(), nodes.end(), nlohmann::json::parse(R"([0,"docs",400,2])"));
  ASSERT_NE(docs, nodes.end());
  const int docsAt = static_cast<int>(docs - nodes.begin());
  EXPECT_EQ(below, (std::set<nlohmann::json>{nlohmann::json::parse(R"([0,"docs",400,2])"),
                                             nlohmann::json::parse(R"([0,"music",50,1])"),
                                             nlohmann::json::array({docsAt, "deep", 300, 1})}));
  EXPECT_EQ(text->find('\n'), std::string::npos);
}

TEST_F(AnalyzerTest, FolderWalkCountsSkippedFoldersAndLeavesThemOut) {
  file("top/.git/HEAD", 10);
  file("top/$Recycle.Bin/x", 10);
  file("top/System Volume Information/y", 10);
  file("top/keep/z", 10);
  RunCounters counters;
  SharedAccumulator acc;
  SourceRun run{std::stop_token{}, root, {at("top")}, 0, counters, acc};
  ASSERT_TRUE(FolderWalkSource{}.measure(run));
  EXPECT_EQ(counters.dirs.load(), 5);  // top, the three skipped ones and keep
  EXPECT_EQ(counters.files.load(), 1);
  EXPECT_EQ(counters.topsDone.load(), 1);
  const DirAccMap map = acc.take();
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.begin()->first, at("top/keep"));
}

// One folder holding many files and sub-folders, split into parts across every lister: each
// file is counted once and every sub-folder is walked.
TEST_F(AnalyzerTest, LargeFolderSplitIntoPartsIsCountedOnce) {
  for (int i = 0; i < 700; ++i) file("one/f" + std::to_string(i), static_cast<size_t>(i % 7));
  for (int i = 0; i < 40; ++i) file("one/d" + std::to_string(i) + "/g", 3);
  Service::Config c;
  c.lister = {.threads = 3, .splitAt = 64, .partSize = 16, .maxAhead = 256};
  auto svc = make(c);
  svc->StartAnalyze(root, 0, 0, 0);
  ASSERT_EQ(finish(*svc).Phase, "done");
  auto r = svc->GetResult();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->TopDirs.size(), 1u);
  int64_t bytes = 40 * 3;
  for (int i = 0; i < 700; ++i) bytes += i % 7;
  EXPECT_EQ(r->TopDirs[0].FileCount, 740);
  EXPECT_EQ(r->TopDirs[0].Size, bytes);
  auto one = svc->AnalyzePath(at("one"), 1000);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 40u);
}

TEST_F(AnalyzerTest, SixtyFoldersWithDefaultTopCountKeepFiftyAndTheirTotals) {
  for (int i = 0; i < 60; ++i) file("d" + std::to_string(i) + "/f", static_cast<size_t>(10 + i));
  auto svc = make();
  svc->StartAnalyze(root, 0, 0, 0);
  ASSERT_EQ(finish(*svc).Phase, "done");
  auto r = svc->GetResult();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->TopDirs.size(), 50u);
  EXPECT_EQ(r->TopDirs.front().Size, 69);
  EXPECT_EQ(r->TopDirs.back().Size, 20);
  EXPECT_EQ(r->TotalFiles, 50);
  EXPECT_EQ(r->TotalSize, (20 + 69) * 50 / 2);
  auto tree = svc->GetTree(root, 0);
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->Size, (10 + 69) * 60 / 2);  // the tree's root holds all sixty
  EXPECT_EQ(tree->Children.size(), 60u);
}

TEST_F(AnalyzerTest, MinimumSizeLeavesSmallerFilesOutOfEverything) {
  file("a/exact", kMiB);
  file("a/below", kMiB - 1);
  file("b/below", kMiB - 1);
  auto svc = make();
  svc->StartAnalyze(root, 0, 0, 1);
  auto p = finish(*svc);
  EXPECT_EQ(p.FilesScanned, 1);
  EXPECT_EQ(p.TotalSize, kMiB);
  auto r = svc->GetResult();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->TopDirs.size(), 1u);
  EXPECT_EQ(r->TopDirs[0].Path, at("a"));
  auto tree = svc->GetTree(root, 0);
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->Children.size(), 1u);  // b holds nothing counted: not in the tree
}

TEST_F(AnalyzerTest, RootWithFilesOnlyEndsDoneWithAnEmptyTree) {
  file("only.txt", 10);
  auto svc = make();
  svc->StartAnalyze(root, 0, 0, 0);
  EXPECT_EQ(finish(*svc).Phase, "done");
  auto r = svc->GetResult();
  ASSERT_TRUE(r);
  EXPECT_EQ(
      json(*r),
      nlohmann::json(
          {{"rootPath", root}, {"totalSize", 0}, {"totalFiles", 0}, {"topDirs", nullptr}, {"largestFiles", nullptr}}));
  EXPECT_EQ(fs::readFile(svc->cachePath()).value_or(""), R"({"version":2,"nodes":[]})");
  // Browsing then measures live.
  auto tree = svc->GetTree(root, 0);
  ASSERT_TRUE(tree) << tree.error().text();
  ASSERT_EQ(tree->Children.size(), 1u);
  EXPECT_EQ(tree->Children[0].Name, "only.txt");
  EXPECT_EQ(tree->Size, 10);
}

TEST_F(AnalyzerTest, BareDriveGetsItsRootAndAFailedRunKeepsItsErrorUntilASuccess) {
  auto svc = make();
  EXPECT_EQ(json(svc->GetProgress()), nlohmann::json::parse(R"({"phase":"idle","filesScanned":0,"dirsScanned":0,
                                                                "totalSize":0,"percent":0})"));
  ASSERT_FALSE(svc->GetResult());
  EXPECT_EQ(svc->GetResult().error().text(), "no analysis result available");

  svc->StartAnalyze("Q:", 0, 0, 0);  // no such drive: the run fails on "Q:\"
  EXPECT_EQ(json(finish(*svc)), nlohmann::json::parse(R"({"phase":"error","filesScanned":0,"dirsScanned":0,
                                                          "totalSize":0,"percent":0})"));
  auto err = svc->GetResult();
  ASSERT_FALSE(err);
  EXPECT_THAT(err.error().text(), ::testing::HasSubstr("Q:\\"));

  file("a/f", 5);
  svc->StartAnalyze(root + base::path::kSeparator, 0, 0, 0);  // a trailing separator stays
  ASSERT_EQ(finish(*svc).Phase, "done");
  auto ok = svc->GetResult();
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->RootPath, root + base::path::kSeparator);
  EXPECT_EQ(ok->TopDirs.at(0).Path, at("a"));
}

// A source that steps aside (fails, so the folder walk serves) unless armed; armed, it counts
// what it is told, then holds the run until released (or cancelled, if it obeys) and answers
// `size` bytes in the first top folder.
class HeldSource : public TreeSource {
 public:
  std::string_view name() const override { return "held"; }
  base::Status measure(SourceRun& run) override {
    if (!armed) return base::fail("not armed");
    const int call = ++calls;
    started = true;
    run.counters.files = files.load();
    run.counters.topsDone = static_cast<int64_t>(run.topDirs.size());
    const bool holds = call == 1 || !onlyFirstHolds;
    while (holds && !released && !(obeysCancel && run.token.stop_requested())) std::this_thread::sleep_for(5ms);
    DirAccMap part{{run.topDirs.front(), {call == 1 ? size.load() : secondSize.load(), 1}}};
    run.acc.merge(part);
    ended = true;
    ++endedCount;
    return {};
  }
  std::atomic<bool> armed{true}, obeysCancel{true}, onlyFirstHolds{false};
  std::atomic<int64_t> files{1}, size{1234}, secondSize{1234};
  std::atomic<int> calls{0}, endedCount{0};
  std::atomic<bool> started{false}, released{false}, ended{false};
};

TEST_F(AnalyzerTest, PercentStaysBelowOneHundredWhileScanning) {
  file("a/f", 1);
  auto held = std::make_shared<HeldSource>();
  held->files = 5 * kFullDriveFiles;
  auto svc = make({.sources = {held}});
  svc->StartAnalyze(root, 0, 0, 0);
  ASSERT_TRUE(testutil::eventually([&] { return svc->GetProgress().FilesScanned > 0; }));
  EXPECT_EQ(svc->GetProgress().Percent, 99);
  EXPECT_EQ(svc->GetProgress().Phase, "scanning");
  held->released = true;
  auto p = finish(*svc);
  EXPECT_EQ(p.Phase, "done");
  EXPECT_EQ(p.Percent, 100);
  EXPECT_EQ(p.TotalSize, 1234);  // the source's answer served the run
}

TEST_F(AnalyzerTest, CancelKeepsThePreviousAnswerAndLeavesNoCache) {
  file("a/f", 5);
  auto held = std::make_shared<HeldSource>();
  held->armed = false;  // the folder walk serves the first run
  auto svc = make({.sources = {held}});
  svc->StartAnalyze(root, 0, 0, 0);
  ASSERT_EQ(finish(*svc).Phase, "done");
  ASSERT_TRUE(fs::exists(svc->cachePath()));
  const auto before = json(*svc->GetResult());
  EXPECT_EQ(before["totalSize"], 5);

  held->armed = true;
  svc->StartAnalyze(root, 0, 0, 0);
  EXPECT_FALSE(fs::exists(svc->cachePath()));  // deleted at the start
  auto during = svc->GetTree(root, 0);
  EXPECT_FALSE(during);
  ASSERT_TRUE(testutil::eventually([&] { return held->started.load(); }));
  svc->CancelAnalyze();
  EXPECT_EQ(json(finish(*svc)), nlohmann::json::parse(R"({"phase":"cancelled","filesScanned":0,"dirsScanned":0,
                                                          "totalSize":0,"percent":0})"));
  EXPECT_FALSE(fs::exists(svc->cachePath()));
  EXPECT_EQ(json(*svc->GetResult()), before);
  svc->CancelAnalyze();  // nothing to cancel: nothing happens
  EXPECT_EQ(svc->GetProgress().Phase, "cancelled");
}

TEST_F(AnalyzerTest, FolderWalkStopsWhenCancelled) {
  std::vector<std::string> tops;
  for (int i = 0; i < 20; ++i) {
    file("t" + std::to_string(i) + "/f", 1);
    tops.push_back(at("t" + std::to_string(i)));
  }
  std::stop_source stop;
  stop.request_stop();
  RunCounters counters;
  SharedAccumulator acc;
  SourceRun run{stop.get_token(), root, tops, 0, counters, acc};
  ASSERT_TRUE(FolderWalkSource{}.measure(run));
  EXPECT_EQ(counters.topsDone.load(), 0);
  EXPECT_TRUE(acc.take().empty());
}

// A new start while a run is under way cancels that run and waits for it to end.
TEST_F(AnalyzerTest, StartWaitsForTheRunUnderWayToEnd) {
  file("a/f", 5);
  auto held = std::make_shared<HeldSource>();
  auto svc = make({.sources = {held}});
  svc->StartAnalyze(root, 0, 0, 0);
  ASSERT_TRUE(testutil::eventually([&] { return held->started.load(); }));
  svc->StartAnalyze(root, 0, 0, 0);
  EXPECT_TRUE(held->ended.load());                  // the first run had ended before the second began
  EXPECT_EQ(svc->GetProgress().Phase, "scanning");  // not the first run's "cancelled"
  ASSERT_TRUE(testutil::eventually([&] { return held->calls.load() == 2; }));
  held->released = true;
  EXPECT_EQ(finish(*svc).Phase, "done");
}

// A run that ignores its cancel outlives the wait: the new run starts anyway, and the old one,
// when it ends, publishes nothing: progress, result and cache stay the new run's.
TEST_F(AnalyzerTest, RunThatOutlivesTheWaitPublishesNothing) {
  file("a/f", 5);
  auto stubborn = std::make_shared<HeldSource>();
  stubborn->obeysCancel = false;
  stubborn->onlyFirstHolds = true;
  stubborn->size = 1111;
  stubborn->secondSize = 2222;
  Service::Config c;
  c.sources = {stubborn};
  c.startWait = 100ms;
  auto svc = make(c);
  svc->StartAnalyze(root, 0, 0, 0);
  ASSERT_TRUE(testutil::eventually([&] { return stubborn->started.load(); }));
  svc->StartAnalyze(root, 0, 0, 0);
  auto p = finish(*svc);
  ASSERT_EQ(p.Phase, "done");
  EXPECT_EQ(p.TotalSize, 2222);

  stubborn->released = true;  // the old run ends now, with its own answer
  ASSERT_TRUE(testutil::eventually([&] { return stubborn->endedCount.load() == 2; }));
  std::this_thread::sleep_for(300ms);  // time for it to publish, were it allowed to
  EXPECT_EQ(json(svc->GetProgress()), json(p));
  EXPECT_EQ(svc->GetResult()->TotalSize, 2222);
  auto tree = svc->GetTree(root, 0);
  ASSERT_TRUE(tree) << tree.error().text();
  EXPECT_EQ(tree->Size, 2222);
}

TEST_F(AnalyzerTest, BrowsingBeforeAnyRun) {
  file("a/f", 5);
  testutil::makeDirs(at("empty"));
  auto svc = make();
  auto tree = svc->GetTree(root, 0);
  ASSERT_FALSE(tree);
  EXPECT_THAT(tree.error().text(), ::testing::HasSubstr("analyzer_cache.json"));
  auto live = svc->AnalyzePath(root, 0);
  ASSERT_TRUE(live) << live.error().text();
  ASSERT_EQ(live->size(), 2u);
  EXPECT_EQ((*live)[0].Path, at("a"));
  EXPECT_EQ((*live)[0].Size, 5);
  auto empty = svc->AnalyzePath(at("empty"), 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());  // reaches the page as null
  EXPECT_FALSE(svc->AnalyzePath(at("missing"), 0));
}

// GetTree finds a node by its exact text and otherwise measures live; AnalyzePath finds
// children ignoring case. A file added after the run tells live answers from the tree's.
TEST_F(AnalyzerTest, GetTreeNeedsTheExactPathWhileAnalyzePathIgnoresCase) {
  file("Users/me/f", 100);
  file("Users/you/g", 10);
  auto svc = make();
  svc->StartAnalyze(root, 0, 0, 0);
  ASSERT_EQ(finish(*svc).Phase, "done");
  file("Users/me/late", 1000);

  const std::string exact = at("Users");
  const std::string other = at("users");
  auto inTree = svc->GetTree(exact, 0);
  ASSERT_TRUE(inTree);
  EXPECT_EQ(inTree->Size, 110);
  auto kids = svc->AnalyzePath(other, 0);
  ASSERT_TRUE(kids);
  ASSERT_EQ(kids->size(), 2u);
  EXPECT_EQ((*kids)[0].Size, 100);  // from the tree, without the late file
  auto live = svc->GetTree(other, 0);
#ifdef _WIN32
  ASSERT_TRUE(live) << live.error().text();  // the same folder, measured now
  EXPECT_EQ(live->Size, 1110);
  EXPECT_EQ(live->Path, other);
#else
  EXPECT_FALSE(live);  // a name in another case is another folder here, and there is none
#endif
  // A path outside the tree: a live node summing only the children kept.
  file("Users/me/x/h", 1);
  auto outside = svc->GetTree(at("Users/me/x"), 0);
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->Size, 1);
  auto limited = svc->GetTree(at("Users/me"), 1);  // in the tree: its children from the tree
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->Size, 100);
  EXPECT_FALSE(limited->HasChild);
}

#ifndef _WIN32
// Wine cannot make links; natively a link to a large folder adds nothing to a run.
TEST_F(AnalyzerTest, LinkToALargeFolderAddsNothing) {
  file("big/data", 50000);
  file("top/small", 10);
  ASSERT_EQ(::symlink(at("big").c_str(), at("top/link").c_str()), 0);
  ASSERT_EQ(::symlink(at("big").c_str(), at("toplink").c_str()), 0);
  auto svc = make();
  svc->StartAnalyze(root, 0, 0, 0);
  ASSERT_EQ(finish(*svc).Phase, "done");
  auto r = svc->GetResult();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->TopDirs.size(), 2u);  // big and top; the link at the root is no folder
  EXPECT_EQ(r->TopDirs[1].Path, at("top"));
  EXPECT_EQ(r->TopDirs[1].Size, 10);
  EXPECT_EQ(r->TotalSize, 50010);
}
#endif

// Browsing answers from the file as it is: a new run's tree (kept from the run, so the file is
// not read again), or a file replaced or removed by hand.
TEST_F(AnalyzerTest, BrowsingFollowsTheFileAsItIs) {
  file("a/f", 5);
  auto svc = make();
  svc->StartAnalyze(root, 0, 0, 0);
  ASSERT_EQ(finish(*svc).Phase, "done");
  ASSERT_EQ(svc->GetTree(root, 0)->Size, 5);
  file("a/g", 6);
  svc->StartAnalyze(root, 0, 0, 0);
  ASSERT_EQ(finish(*svc).Phase, "done");
  EXPECT_EQ(svc->GetTree(root, 0)->Size, 11);
  auto kids = svc->AnalyzePath(root, 0);
  ASSERT_TRUE(kids);
  ASSERT_EQ(kids->size(), 1u);
  EXPECT_EQ((*kids)[0].Size, 11);
  EXPECT_EQ(svc->cache().fileReads(), 0u);  // every answer so far came from the runs' own trees

  const nlohmann::json other = {{"version", TreeCache::kFormatVersion}, {"nodes", {{-1, root, 77, 1}}}};
  ASSERT_TRUE(fs::writeFile(svc->cachePath() + ".new", other.dump()));
  ASSERT_TRUE(fs::renamePath(svc->cachePath() + ".new", svc->cachePath()));
  EXPECT_EQ(svc->GetTree(root, 0)->Size, 77);
  EXPECT_EQ(svc->GetTree(root, 0)->Size, 77);
  EXPECT_EQ(svc->cache().fileReads(), 1u);  // read once, then kept while it stays the same file

  ASSERT_TRUE(fs::removeFile(svc->cachePath()));
  EXPECT_FALSE(svc->GetTree(root, 0));
  ASSERT_TRUE(svc->AnalyzePath(root, 0));
  EXPECT_EQ(svc->AnalyzePath(root, 0)->front().Size, 11);  // measured live

  // An earlier release's list of paths, another version, and what is no tree at all.
  const std::string oldList = nlohmann::json(std::vector<DirEntry>{{.Path = root, .Size = 77, .IsDir = true}}).dump();
  for (const std::string bad : {oldList, std::string(R"({"version":3,"nodes":[]})"), std::string("{\"path\":1}"),
                                std::string("[1,2]"), std::string("null"), std::string("not json")}) {
    ASSERT_TRUE(fs::writeFile(svc->cachePath(), bad));
    auto t = svc->GetTree(root, 0);
    EXPECT_FALSE(t) << bad;
    auto live = svc->AnalyzePath(root, 0);  // falls back to measuring
    ASSERT_TRUE(live) << bad;
    EXPECT_EQ(live->size(), 1u);
  }
  svc->ClearCache();
  EXPECT_FALSE(fs::exists(svc->cachePath()));
  svc->ClearCache();  // already gone: nothing happens
}

// The cache folder is the user's to write while the program runs elevated: a file nested
// without end, a loop of parents, names no listing gives, paths longer than a walk builds, or
// what the format never holds, are refused without harm, and browsing measures live.
TEST_F(AnalyzerTest, HostileTreeFileIsRefusedWithoutHarm) {
  file("a/f", 5);
  auto svc = make();
  const std::string r = nlohmann::json(root).dump();
  auto tree = [&](const std::string& nodes) { return R"({"version":2,"nodes":[[-1,)" + r + ",1,1]" + nodes + "]}"; };
  std::string chain;  // 400 folders of 300 letters: 120 000 bytes of path
  for (int k = 0; k < 400; ++k) chain += base::strf(",[%d,\"%s\",1,1]", k, std::string(300, 'x').c_str());
  struct Case {
    std::string text, why;
  };
  const Case cases[] = {
      {tree(",[0,\"a\",1,1," + std::string(100000, '[') + std::string(100000, ']') + "]"), "nested deeper"},
      {"[{\"path\":" + r + ",\"children\":" + std::string(100000, '[') + std::string(100000, ']') + "}]",
       "another release"},
      {tree(R"(,[2,"a",1,1],[1,"b",1,1])"), "before its parent"},
      {tree(R"(,[1,"a",1,1])"), "before its parent"},
      {tree(R"(,[0,"a/b",1,1])"), "no listing gives"},
      {tree(R"(,[0,"..",1,1])"), "no listing gives"},
      {tree(R"(,[0,"",1,1])"), "no listing gives"},
      {tree(chain), "longer than a walk builds"},
      {tree(R"(,[0,"a",-1,1])"), "negative"},
      {tree(R"(,[0,"a",1])"), "four fields"},
      {R"({"nodes":[]})", "no version"},
      {R"({"nodes":[[-1,"x",1,1]],"version":1})", "another release"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_TRUE(fs::writeFile(svc->cachePath(), c.text));
    auto t = svc->GetTree(root, 0);
    ASSERT_FALSE(t);
    EXPECT_THAT(t.error().text(), ::testing::HasSubstr(c.why));
    auto live = svc->AnalyzePath(root, 0);
    ASSERT_TRUE(live);
    ASSERT_EQ(live->size(), 1u);
    EXPECT_EQ((*live)[0].Size, 5);
  }
}

// A save cut short by a kill leaves its temporary file; the next start removes it, and only it.
TEST_F(AnalyzerTest, CutSaveLeftByAKillIsRemovedAtStart) {
  const std::string folder = dir / "cache";
  testutil::writeFile(base::path::join(folder, "analyzer_cache.json.tmp"), "[{\"path\":\"C:\\\\Us");
  testutil::writeFile(base::path::join(folder, "other.tmp"), "not ours");
  auto svc = make();
  EXPECT_FALSE(fs::exists(svc->cachePath() + ".tmp"));
  EXPECT_TRUE(fs::exists(base::path::join(folder, "other.tmp")));
}

// A run whose tree file could not be put in place leaves nothing to browse, not even the tree
// it built: browsing answers as with no file.
TEST_F(AnalyzerTest, TreeThatCouldNotBeWrittenIsNotBrowsed) {
  file("a/f", 5);
  auto svc = make();
  testutil::makeDirs(svc->cachePath());  // the rename onto it fails
  svc->StartAnalyze(root, 0, 0, 0);
  ASSERT_EQ(finish(*svc).Phase, "done");
  file("a/late", 6);
  EXPECT_FALSE(svc->GetTree(root, 0));
  auto kids = svc->AnalyzePath(root, 0);
  ASSERT_TRUE(kids);
  ASSERT_EQ(kids->size(), 1u);
  EXPECT_EQ((*kids)[0].Size, 11);  // live
  EXPECT_FALSE(fs::exists(svc->cachePath() + ".tmp"));
}

// Names the file must escape, or that are not UTF-8 at all, come back from the file as the
// JSON reader gives them; a name that is not UTF-8 gets replacement characters.
TEST_F(AnalyzerTest, TreeFileKeepsEveryName) {
  struct Case {
    std::string name, read;
  } cases[] = {
      {"plain name", "plain name"},
      {"a \"quoted\" b", "a \"quoted\" b"},
      {"tab\tnew\nline\x01", "tab\tnew\nline\x01"},
      {"\xe6\x96\x87\xe4\xbb\xb6 \xf0\x9f\x93\x81", "\xe6\x96\x87\xe4\xbb\xb6 \xf0\x9f\x93\x81"},  // CJK and an emoji
      {"bad\xff\xc3(", "bad\xef\xbf\xbd\xef\xbf\xbd("},
      {"surrogate\xed\xa0\x80", "surrogate\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  const std::string top = base::path::join(root, "r");
  TreeList list(top);
  for (const auto& c : cases) list.add(0, c.name, {1, 1});
  TreeCache(dir / "tree.json").save(list);
  TreeCache cache(dir / "tree.json");  // another instance: the file is read
  auto back = cache.load();
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_EQ(cache.fileReads(), 1u);
  const TreeList& read = (*back)->list();
  ASSERT_EQ(read.size(), std::size(cases) + 1);
  EXPECT_EQ(read.root(), top);
  for (uint32_t i = 1; i < read.size(); ++i) {
    EXPECT_EQ(read.name(i), cases[i - 1].read) << i;
    EXPECT_EQ(read.path(i), base::path::join(top, cases[i - 1].read)) << i;
    EXPECT_EQ(read[i].size, 1);
    EXPECT_EQ(read[i].parent, 0u);
  }
}

// Another reader of the file, outside the service's lock, only ever sees a whole list: the
// file is written beside and renamed into place, never rewritten where it lies.
TEST_F(AnalyzerTest, CacheFileIsReplacedWhole) {
  auto svc = make();
  auto list = [](int n, int64_t size) {
    TreeList v("C:\\");
    for (int i = 0; i < n; ++i) v.add(0, base::strf("folder %d with a longer name", i), {size, 1});
    return v;
  };
  const auto a = list(4000, 1), b = list(6000, 2);
  svc->cache().save(a);
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, partial{0};
  std::thread reader([&] {
    while (!stop) {
      auto text = fs::readFile(svc->cachePath());
      if (!text) continue;  // between a delete and a rename some systems show no file
      ++reads;
      try {
        auto j = nlohmann::json::parse(*text);
        if (!j["nodes"].is_array() || (j["nodes"].size() != 4001 && j["nodes"].size() != 6001)) ++partial;
      } catch (const nlohmann::json::exception&) {
        ++partial;
      }
    }
  });
  for (int i = 0; i < 12; ++i) svc->cache().save(i % 2 ? a : b);
  stop = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(partial.load(), 0);
  // Nothing is left beside the file.
  int beside = 0;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(svc->cachePath()).parent_path()))
    beside += e.path().filename() != "analyzer_cache.json";
  EXPECT_EQ(beside, 0);
}

// The file manager, played by a stand-in in a system folder of the test's own.
class OpenLocationTest : public AnalyzerTest {
 protected:
  OpenLocationTest() : record_(dir / "started.txt"), env_("KELVARO_TEST_RECORD", record_) {
    platform::system::setProgramFolderForTesting(dir / "system");
#ifdef _WIN32
    auto p = platform::system::programPath("explorer.exe", platform::system::ProgramFolder::Windows);
    const std::string standin = base::path::join(testutil::programDir(), "kelvaro_analyzer_standin.exe");
#else
    auto p = platform::system::programPath("xdg-open");
    const std::string standin = base::path::join(testutil::programDir(), "kelvaro_analyzer_standin");
#endif
    EXPECT_TRUE(p);
    std::filesystem::create_directories(std::filesystem::path(*p).parent_path());
    std::filesystem::copy_file(standin, *p);
  }
  ~OpenLocationTest() override { platform::system::setProgramFolderForTesting(""); }

  // The stand-in's arguments, one per line, once it has written them.
  std::string started() {
    testutil::eventually([&] { return base::endsWith(fs::readFile(record_).value_or(""), "\n"); }, 30s);
    return fs::readFile(record_).value_or("(not started)");
  }

  std::string record_;
  testutil::EnvScope env_;
};

TEST_F(OpenLocationTest, OpensAnExistingFolder) {
  testutil::makeDirs(at("a b"));
  auto svc = make();
  auto s = svc->OpenLocation(at("a b"), true);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(started(), at("a b") + "\n");
}

TEST_F(OpenLocationTest, SelectsAnItemInItsFolder) {
  file("a b.txt", 1);
  auto svc = make();
  auto s = svc->OpenLocation(at("a b.txt"), false);
  ASSERT_TRUE(s) << s.error().text();
#ifdef _WIN32
  EXPECT_EQ(started(), "/select,\n" + at("a b.txt") + "\n");
#else
  EXPECT_EQ(started(), root + "\n");  // xdg-open cannot select: the folder is shown
#endif
}

// Opening a file "as a folder" would run its handler with this process's rights.
TEST_F(OpenLocationTest, AnythingButAFolderIsRefused) {
  file("setup.exe", 1);
  file("folder/x", 1);
  std::vector<std::string> refused = {at("setup.exe"), at("missing"), ""};
#ifndef _WIN32
  ASSERT_EQ(::symlink(at("folder").c_str(), at("link").c_str()), 0);
  refused.push_back(at("link"));
#endif
  auto svc = make();
  for (const auto& path : refused) {
    auto s = svc->OpenLocation(path, true);
    ASSERT_FALSE(s) << path;
    EXPECT_THAT(s.error().text(), ::testing::StartsWith("open location")) << path;
  }
  // What an item's selection opens is its folder: refused where that is no folder.
  std::vector<std::string> noFolder = {at("missing/x"), at("setup.exe") + base::path::kSeparator + "x"};
#ifndef _WIN32
  noFolder.push_back(at("link/x"));
#endif
  for (const auto& path : noFolder) {
    auto s = svc->OpenLocation(path, false);
    ASSERT_FALSE(s) << path;
    EXPECT_THAT(s.error().text(), ::testing::StartsWith("open location")) << path;
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(record_));  // nothing was started
}

}  // namespace
}  // namespace kelvaro::analyzer
