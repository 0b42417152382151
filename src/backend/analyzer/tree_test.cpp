#include "backend/analyzer/tree.h"

#include <gtest/gtest.h>

#include <algorithm>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "backend/base/path.h"
#include "backend/base/utf.h"
#include "backend/platform/fs.h"
#include "testutil/testutil.h"

namespace kelvaro::analyzer {
namespace {

using testutil::TempDir;

#ifdef _WIN32
const std::string kRoot = "C:\\";
#else
const std::string kRoot = "/";
#endif

// A path below kRoot written with "/".
std::string P(std::string_view rel) {
  std::string p = kRoot;
  for (char c : rel) p.push_back(c == '/' ? base::path::kSeparator : c);
  return p;
}

TEST(TreePaths, ParentsNamesAndTrimming) {
  struct Case {
    std::string path, parent, name;
  };
  const Case cases[] = {
      {P("Users"), std::string(trimSeparators(kRoot)), "Users"},
      {P("Users/me/"), P("Users"), "me"},
      {kRoot, "", kRoot},  // the root is named by its whole text
      {P("a/."), P("a"), P("a/.")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parentPath(c.path), c.parent) << c.path;
    EXPECT_EQ(nodeName(c.path), c.name) << c.path;
  }
}

TEST(Rollup, FillsMissingAncestorsAndSumsWholeSubtrees) {
  DirAccMap map{
      {P("a/b/c"), {10, 1}},
      {P("a"), {5, 1}},
      {P("d/e/f"), {7, 2}},
      {P("d/g"), {1, 1}},
  };
  rollupDirSizes(map, kRoot);
  struct Want {
    std::string key;
    int64_t size, files;
  };
  const Want wants[] = {{P("a"), 15, 2},  {P("a/b"), 10, 1},  {P("a/b/c"), 10, 1}, {P("d"), 8, 3},
                        {P("d/e"), 7, 2}, {P("d/e/f"), 7, 2}, {P("d/g"), 1, 1}};
  EXPECT_EQ(map.size(), std::size(wants));  // the root itself is never added
  for (const auto& w : wants) {
    ASSERT_TRUE(map.contains(w.key)) << w.key;
    EXPECT_EQ(map[w.key].size, w.size) << w.key;
    EXPECT_EQ(map[w.key].fileCount, w.files) << w.key;
  }
}

TEST(Rollup, RootComparedWithoutCaseOrTrailingSeparator) {
  const std::string root = P("Data");
  DirAccMap map{{P("Data/x/y"), {3, 1}}};
  std::string upper = root;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  rollupDirSizes(map, upper + base::path::kSeparator);
  EXPECT_EQ(map.size(), 2u);  // x added, the root not
  EXPECT_EQ(map[P("Data/x")].size, 3);
  EXPECT_EQ(topDirsOf(map, upper, 10).size(), 1u);
}

TEST(TopDirs, KeepsTheLargestAndTheTreeRootSumsThemAll) {
  DirAccMap map;
  for (int i = 0; i < 60; ++i) map[P("t" + std::to_string(i))] = {100 + i, 1};
  map[P("t0/deep")] = {1000, 1};  // not a top folder
  const auto tops = topDirsOf(map, kRoot, 50);
  ASSERT_EQ(tops.size(), 50u);
  EXPECT_EQ(tops.front().Size, 159);
  EXPECT_EQ(tops.back().Size, 110);
  EXPECT_TRUE(std::is_sorted(tops.begin(), tops.end(), [](auto& a, auto& b) { return a.Size > b.Size; }));
  EXPECT_EQ(tops.front().Name, "t59");
  EXPECT_TRUE(tops.front().IsDir);

  const auto list = buildTreeCache(kRoot, map);
  ASSERT_EQ(list.size(), 62u);
  EXPECT_EQ(list.front().Path, kRoot);  // the root is the largest
  EXPECT_EQ(list.front().Name, kRoot);
  EXPECT_EQ(list.front().Size, 60 * 100 + (59 * 60) / 2);
  EXPECT_EQ(list.front().FileCount, 60);
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), [](auto& a, auto& b) { return a.Size > b.Size; }));
}

TEST(Browse, ChildrenIgnoreCaseAndTellWhetherTheyHaveChildren) {
  auto tree = indexTree({
      {.Path = P("Users"), .Name = "Users", .Size = 30, .IsDir = true},
      {.Path = P("Users/me"), .Name = "me", .Size = 20, .IsDir = true},
      {.Path = P("Users/me/docs"), .Name = "docs", .Size = 5, .IsDir = true},
      {.Path = P("Users/you"), .Name = "you", .Size = 10, .IsDir = true},
      {.Path = P("Users/z"), .Name = "z", .Size = 1, .IsDir = true},
  });
  std::string lower = P("users");
  auto kids = getChildren(*tree, lower + base::path::kSeparator, 2);
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_EQ(kids[0].Path, P("Users/me"));
  EXPECT_TRUE(kids[0].HasChild);
  EXPECT_EQ(kids[1].Path, P("Users/you"));
  EXPECT_FALSE(kids[1].HasChild);
  EXPECT_TRUE(getChildren(*tree, P("Users/me/docs"), 10).empty());
  EXPECT_TRUE(tree->childrenOf.contains(base::lowerUtf8(P("Users/me"))));
  std::unordered_set<std::string> parents;
  for (const auto& [parent, kids] : tree->childrenOf) parents.insert(parent);
  EXPECT_EQ(buildParentSet(tree->entries), parents);
}

TEST(Browse, LaterOfTwoEqualPathsWins) {
  auto tree = indexTree({{.Path = P("a"), .Size = 1}, {.Path = P("a"), .Size = 2}});
  EXPECT_EQ(tree->entries[tree->byPath.at(P("a"))].Size, 2);
}

class LiveTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path(std::string_view rel) { return dir / rel; }
  void file(std::string_view rel, size_t size) { testutil::writeFile(dir / rel, std::string(size, 'x')); }
};

TEST_F(LiveTest, FoldersAreMeasuredWholeAndTheNodeSumsOnlyKeptChildren) {
  file("big/a/1", 400);
  file("big/2", 100);
  file(".hidden/3", 300);  // live walks apply no skip rule
  file("small", 50);
  file("tiny", 10);
  auto node = scanPathLive(dir.path(), 3);
  ASSERT_TRUE(node) << node.error().text();
  ASSERT_EQ(node->Children.size(), 3u);
  EXPECT_EQ(node->Children[0].Path, path("big"));
  EXPECT_EQ(node->Children[0].Size, 500);
  EXPECT_EQ(node->Children[0].FileCount, 2);
  EXPECT_TRUE(node->Children[0].IsDir);
  EXPECT_FALSE(node->Children[0].HasChild);
  EXPECT_EQ(node->Children[1].Name, ".hidden");
  EXPECT_EQ(node->Children[2].Name, "small");
  EXPECT_EQ(node->Children[2].FileCount, 1);
  EXPECT_FALSE(node->Children[2].IsDir);
  EXPECT_EQ(node->Size, 850);  // "tiny" was not kept
  EXPECT_EQ(node->FileCount, 4);
  EXPECT_TRUE(node->HasChild);
  EXPECT_EQ(node->Name, base::path::baseName(dir.path()));
}

TEST_F(LiveTest, EmptyUnreadableAndMissingFolders) {
  testutil::makeDirs(path("empty"));
  auto empty = scanDirLive(path("empty"), 100);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto node = scanPathLive(path("empty"), 100);
  ASSERT_TRUE(node);
  EXPECT_FALSE(node->HasChild);
  EXPECT_EQ(dirSize(path("missing")), 0);
  EXPECT_EQ(dirFileCount(path("missing")), 0);
  auto missing = scanDirLive(path("missing"), 100);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("missing"), std::string::npos) << missing.error().text();
}

#ifndef _WIN32
// Wine cannot make links; natively a link is counted at its own size and never followed.
TEST_F(LiveTest, LinksAreCountedNotFollowed) {
  file("target/big", 5000);
  testutil::makeDirs(path("walked"));
  ASSERT_EQ(::symlink(path("target").c_str(), path("walked/link").c_str()), 0);
  EXPECT_EQ(dirFileCount(path("walked")), 1);
  EXPECT_EQ(dirSize(path("walked")), static_cast<int64_t>(path("target").size()));
}
#endif

}  // namespace
}  // namespace kelvaro::analyzer
