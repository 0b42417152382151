/*
 * Checks how folder sizes become a browsable tree and how folders are measured directly on disk.
 * The stored route starts with a map from path to size and file count: the roll-up adds missing
 * ancestors and sums subtrees, then the largest top folders and a parent-before-child list are
 * taken from that map. An index over such a list answers browsing, which ignores case, and lookup,
 * which does not. The live tests write files of known sizes into a temporary folder and compare
 * the sums.
 */
#include "backend/analyzer/tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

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
// Ends in a separator on both platforms, so P can append a relative path without adding one.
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
  // A trailing separator does not count as an empty last part: "Users/me/" is still "me" below
  // "Users". A last part of "." is no usable name, so the whole text stands in for it.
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
  // Values are {size, file count}. "a/b", "d" and "d/e" are left out on purpose, so the roll-up
  // has to create them.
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
  // "a" keeps its own 5 bytes and gains 10 from "a/b/c", giving 15 in 2 files. "d" had no entry
  // and gets 7 + 1 = 8 bytes in 2 + 1 = 3 files.
  const Want wants[] = {{P("a"), 15, 2},  {P("a/b"), 10, 1},  {P("a/b/c"), 10, 1}, {P("d"), 8, 3},
                        {P("d/e"), 7, 2}, {P("d/e/f"), 7, 2}, {P("d/g"), 1, 1}};
  EXPECT_EQ(map.size(), std::size(wants));  // the root itself is never added
  for (const auto& w : wants) {
    // Must come before the map[] reads below, which would insert a missing key with zeros.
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
  // The keys keep the spelling "Data" while the root arrives in capitals with a separator at its
  // end; a plain text comparison would miss it and climb past the root.
  rollupDirSizes(map, upper + base::path::kSeparator);
  EXPECT_EQ(map.size(), 2u);  // x added, the root not
  EXPECT_EQ(map[P("Data/x")].size, 3);
  EXPECT_EQ(topDirsOf(map, upper, 10).size(), 1u);
}

TEST(TopDirs, KeepsTheLargestAndTheTreeRootSumsThemAll) {
  DirAccMap map;
  // Sizes run from 100 for t0 to 159 for t59, with one file in each folder.
  for (int i = 0; i < 60; ++i) map[P("t" + std::to_string(i))] = {100 + i, 1};
  // Larger than all top folders, so it would lead the result if depth were not checked.
  map[P("t0/deep")] = {1000, 1};  // not a top folder
  const auto tops = topDirsOf(map, kRoot, 50);
  ASSERT_EQ(tops.size(), 50u);
  EXPECT_EQ(tops.front().Size, 159);
  // The limit of 50 drops the ten smallest, 100 to 109.
  EXPECT_EQ(tops.back().Size, 110);
  EXPECT_TRUE(std::is_sorted(tops.begin(), tops.end(), [](auto& a, auto& b) { return a.Size > b.Size; }));
  EXPECT_EQ(tops.front().Name, "t59");
  EXPECT_TRUE(tops.front().IsDir);

  const TreeList list = buildTreeCache(kRoot, map);
  // The root, the 60 top folders and "t0/deep".
  ASSERT_EQ(list.size(), 62u);
  EXPECT_EQ(list.path(0), kRoot);  // node 0 is the root, named by its whole text
  EXPECT_EQ(list.name(0), kRoot);
  // 6000 + 1770 = 7770. The 1000 bytes of "t0/deep" are not added, because the map is taken as
  // already rolled up and a child's size counts as part of its parent's.
  EXPECT_EQ(list[0].size, 60 * 100 + (59 * 60) / 2);
  EXPECT_EQ(list[0].fileCount, 60);
  for (uint32_t i = 1; i < list.size(); ++i) {
    EXPECT_LT(list[i].parent, i);  // after its parent
    // Looks up the path put together from the node's ancestors, so a wrong parent or name makes
    // at() throw or the sizes differ.
    EXPECT_EQ(map.at(list.path(i)).size, list[i].size) << list.path(i);
  }
}

// A tree list made by hand: folder paths below kRoot (written with "/"), each after its parent.
TreeList listOf(std::initializer_list<std::pair<std::string_view, int64_t>> folders) {
  TreeList list(kRoot);
  // Maps a relative path to its node number; the empty path is the root, node 0. A path given
  // twice points to its later node, so children listed afterwards hang below that one.
  std::map<std::string, uint32_t, std::less<>> at{{"", 0}};
  for (const auto& [rel, size] : folders) {
    const size_t cut = rel.rfind('/');
    const std::string parent(cut == std::string_view::npos ? "" : rel.substr(0, cut));
    // at() throws if the parent was not listed earlier. Without a "/", cut is npos and cut + 1
    // wraps to 0, so the whole text becomes the name.
    at[std::string(rel)] = list.add(at.at(parent), rel.substr(cut + 1), {size, 1});
  }
  return list;
}

TEST(Browse, ChildrenIgnoreCaseAndTellWhetherTheyHaveChildren) {
  auto tree = indexTree(listOf({{"Users", 30},
                                {"Users/me", 20},
                                {"Users/me/docs", 5},
                                {"Users/you", 10},
                                {"Users/z", 1},
                                {"USERS", 4},
                                {"USERS/Extra", 3}}));
  std::string lower = P("users");
  // Both spellings together have the children me 20, you 10, Extra 3 and z 1. The limit of 3 is
  // applied after sorting by size, so z falls out.
  auto kids = getChildren(*tree, lower + base::path::kSeparator, 3);
  ASSERT_EQ(kids.size(), 3u);
  EXPECT_EQ(kids[0].Path, P("Users/me"));
  EXPECT_EQ(kids[0].Name, "me");
  EXPECT_EQ(kids[0].Size, 20);
  EXPECT_TRUE(kids[0].HasChild);
  EXPECT_EQ(kids[1].Path, P("Users/you"));
  EXPECT_FALSE(kids[1].HasChild);
  EXPECT_EQ(kids[2].Path, P("USERS/Extra"));  // a folder of the same path in other case shares its children
  // A known folder without children and an unknown path give the same empty answer.
  EXPECT_TRUE(getChildren(*tree, P("Users/me/docs"), 10).empty());
  EXPECT_TRUE(getChildren(*tree, P("Users/nobody"), 10).empty());
  EXPECT_EQ(getChildren(*tree, P("uSERS/ME"), 10).size(), 1u);
  // Folders that differ in case alone stay two entries when their parent is listed.
  EXPECT_EQ(getChildren(*tree, kRoot, 10).size(), 2u);
  EXPECT_TRUE(tree->hasChildren(0));
}

TEST(Browse, FindsTheExactTextOnly) {
  auto tree = indexTree(listOf({{"a", 1}, {"a", 2}, {"A", 3}, {"a/b", 4}}));
  struct Case {
    std::string path;
    int64_t size;  // of the node found; -1: none
  };
  // Unlike getChildren, find does not drop a trailing separator. The root has size 0 here because
  // adding nodes to a list does not sum them upwards.
  const Case cases[] = {
      {P("a"), 2},  // of two equal paths the later wins
      {P("A"), 3},
      {P("a/b"), 4},
      {P("A/b"), -1},  // ignoring case it is there; exactly it is not
      {P("a") + base::path::kSeparator, -1},
      {kRoot, 0},
      {P("c"), -1},
  };
  for (const auto& c : cases) {
    const uint32_t i = tree->find(c.path);
    if (c.size < 0) {
      EXPECT_EQ(i, TreeIndex::kNone) << c.path;
    } else {
      // Has to stop the test, since kNone is no valid position in the list.
      ASSERT_NE(i, TreeIndex::kNone) << c.path;
      EXPECT_EQ(tree->list()[i].size, c.size) << c.path;
      EXPECT_EQ(tree->list().path(i), c.path);
    }
  }
}

// Nodes keep their parent and name: a chain of 3 000 folders costs its folders in the list, its
// index and its browsing, not the 4.5 million letters of its paths.
TEST(Browse, ADeepChainStaysLinear) {
  constexpr uint32_t kDepth = 3000;
  TreeList list(kRoot);
  // The root is node 0, so the folder added in round k becomes node k + 1 and is the parent in the
  // next round; the deepest one is node kDepth.
  for (uint32_t k = 0; k < kDepth; ++k) list.add(k, "d", {1, 1});
  auto tree = indexTree(std::move(list));
  // 96 bytes a folder, 288 000 in all; storing full paths would take millions.
  EXPECT_LT(tree->bytesHeld(), uint64_t{kDepth} * 96);
  std::string deepest = kRoot;
  for (uint32_t k = 0; k < kDepth; ++k) deepest += (k ? std::string(1, base::path::kSeparator) : "") + "d";
  EXPECT_EQ(tree->find(deepest), kDepth);
  EXPECT_EQ(tree->list().path(kDepth), deepest);
  // Cuts one separator and the one-letter name, leaving the path of the folder above.
  const std::string parent = deepest.substr(0, deepest.size() - 2);
  auto kids = getChildren(*tree, parent, 10);
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_EQ(kids[0].Path, deepest);
}

// The test framework builds a new fixture for each test, so no test sees another's files.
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
  // The limit of 3 keeps big (500), .hidden (300) and small (50). Their sum is 850 bytes in 2 + 1
  // + 1 = 4 files.
  auto node = scanPathLive(dir.path(), 3);
  ASSERT_TRUE(node) << node.error().text();
  ASSERT_EQ(node->Children.size(), 3u);
  EXPECT_EQ(node->Children[0].Path, path("big"));
  EXPECT_EQ(node->Children[0].Size, 500);
  EXPECT_EQ(node->Children[0].FileCount, 2);
  EXPECT_TRUE(node->Children[0].IsDir);
  // "big" does hold a folder, yet a live child is reported without that flag.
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
  // The plain measuring calls report a missing folder as 0, while scanDirLive below returns an
  // error whose text has to contain the folder's name.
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
  // A symbolic link's own size is the length of the target path it stores; following it would give
  // 5000.
  EXPECT_EQ(dirSize(path("walked")), static_cast<int64_t>(path("target").size()));
}
#endif

}  // namespace
}  // namespace kelvaro::analyzer
