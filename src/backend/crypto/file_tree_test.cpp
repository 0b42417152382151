/*
 * Checks path rules, opening, listing, sub-trees and rejected input of MemoryTree, without any
 * deciphering. Most tests work on the small tree from sample, which is built anew on each call and
 * owns its bytes. Errors are compared by their full text, so rewording a message in the tree means
 * changing it here too.
 */
#include "backend/crypto/file_tree.h"

#include <gtest/gtest.h>

namespace kelvaro::crypto {
namespace {

// The folders "a" and "a/deep" are never listed; they arise from the paths of the files in them.
std::shared_ptr<const MemoryTree> sample() {
  auto t = MemoryTree::copyOf({{"b.txt", "bee"}, {"a/x.js", "xx"}, {"a/deep/y", ""}, {".akey", "k"}});
  EXPECT_TRUE(t) << t.error().text();
  return *t;
}

// Marks folders with a trailing "/" and turns an error into a one-element list, so that entries
// and the end of a listing can be compared in the same way.
std::vector<std::string> names(File& dir, int count) {
  std::vector<std::string> out;
  auto list = dir.Readdir(count);
  if (!list) return {"error: " + list.error().text()};
  for (const auto& e : *list) out.push_back(e->Name() + (e->IsDir() ? "/" : ""));
  return out;
}

TEST(FileTree, ValidPaths) {
  struct {
    const char* name;
    bool ok;
  } cases[] = {
      {".", true},     {"a", true},     {"a/b.txt", true}, {".akey", true},  {"", false},
      {"/a", false},   {"a/", false},   {"a//b", false},   {"./a", false},   {"a/./b", false},
      {"../a", false}, {"a/..", false}, {"..", false},     {"a/.b/c", true},
  };
  // A leading dot is fine, as in ".akey" or "a/.b/c"; only an element that is exactly "." or ".."
  // is refused.
  for (const auto& c : cases) EXPECT_EQ(validPath(c.name), c.ok) << c.name;
}

TEST(MemoryTree, OpensFilesAndFoldersByPath) {
  auto t = sample();
  struct {
    const char* name;
    const char* wantErr;
    bool dir;
    const char* statName;
  } cases[] = {
      {".", nullptr, true, "."},
      {"a", nullptr, true, "a"},
      {"a/deep", nullptr, true, "deep"},
      {"a/x.js", nullptr, false, "x.js"},
      {"missing", "open missing: file does not exist", false, ""},
      {"b.txt/c", "open b.txt/c: file does not exist", false, ""},
      {"a/", "open a/: invalid argument", false, ""},
      {"/b.txt", "open /b.txt: invalid argument", false, ""},
  };
  for (const auto& c : cases) {
    auto f = t->Open(c.name);
    if (c.wantErr) {
      ASSERT_FALSE(f) << c.name;
      EXPECT_EQ(f.error().text(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(f) << c.name << ": " << f.error().text();
    auto info = (*f)->Stat().value();
    // Stat answers the last path element, so "a/deep" is described as "deep".
    EXPECT_EQ(info->Name(), c.statName);
    EXPECT_EQ(info->IsDir(), c.dir);
    EXPECT_EQ(info->Mode(), c.dir ? (kModeDir | 0555) : 0444u);
  }
  auto f = t->Open("a/x.js").value();
  EXPECT_EQ(readAll(*f).value(), "xx");
  EXPECT_EQ(f->Readdir(-1).error().text(), "readdir a/x.js: not a directory");
  auto d = t->Open("a").value();
  char c;
  EXPECT_EQ(d->Read(&c, 1).error().text(), "read a: is a directory");
}

TEST(MemoryTree, ListsFoldersInNameOrderInSteps) {
  auto t = sample();
  auto top = t->Open(".").value();
  EXPECT_EQ(names(*top, -1), (std::vector<std::string>{".akey", "a/", "b.txt"}));
  // Listing continues where the call before stopped, and with a negative count nothing left is an
  // empty list, not an error.
  EXPECT_EQ(names(*top, -1), std::vector<std::string>{});

  auto again = t->Open(".").value();
  // A new Open starts the listing afresh. Three entries in steps of two give 2, then 1, then the
  // end as an error.
  EXPECT_EQ(names(*again, 2), (std::vector<std::string>{".akey", "a/"}));
  EXPECT_EQ(names(*again, 2), (std::vector<std::string>{"b.txt"}));
  EXPECT_EQ(names(*again, 2), (std::vector<std::string>{"error: EOF"}));
}

TEST(MemoryTree, SubTreeSharesTheBytesAndOutlivesItsParent) {
  // Declared outside the block so that it outlives the sub-tree. The parent is a temporary that is
  // gone after the first statement inside.
  std::unique_ptr<File> f;
  {
    auto sub = sample()->Sub("a");
    ASSERT_TRUE(sub) << sub.error().text();
    EXPECT_EQ(names(*(*sub)->Open(".").value(), -1), (std::vector<std::string>{"deep/", "x.js"}));
    f = (*sub)->Open("x.js").value();
  }
  // By now only the opened file keeps the copied bytes alive.
  EXPECT_EQ(readAll(*f).value(), "xx");
  EXPECT_EQ(sample()->Sub("b.txt").error().text(), "sub b.txt: not a directory");
  EXPECT_EQ(sample()->Sub("nope").error().text(), "open nope: file does not exist");
}

TEST(MemoryTree, RejectsContradictoryListings) {
  struct {
    std::vector<std::pair<std::string, std::string>> files;
    const char* wantErr;
  } cases[] = {
      {{{"a", "1"}, {"a", "2"}}, "embedded file a: given twice"},
      {{{"a", "1"}, {"a/b", "2"}}, "embedded file a/b: a file is used as a folder"},
      {{{"a/../b", "1"}}, "embedded file a/../b: invalid path"},
  };
  // The order within a listing matters: "a/b" is refused as using a file as a folder because "a"
  // came first.
  for (const auto& c : cases) {
    auto t = MemoryTree::copyOf(c.files);
    ASSERT_FALSE(t) << c.wantErr;
    EXPECT_EQ(t.error().text(), c.wantErr);
  }
}

}  // namespace
}  // namespace kelvaro::crypto
