/*
 * Checks the path helpers against tables of input and expected text, and each table loop prints
 * the input with a mismatch. The Windows and POSIX cleaners and the Windows volume parser are
 * called by their explicit names, so those tables run on either platform. Base name, directory
 * name and join have native forms only, which is why their cases are split by _WIN32. The tests
 * work on text alone and share no state.
 */
#include "backend/base/path.h"

#include <gtest/gtest.h>

namespace kelvaro::base::path {
namespace {

// Surplus ".." steps vanish at a root but stay in a relative path: "C:\..\..\x" gives "C:\x",
// while in "a\..\..\b" the first ".." cancels "a" and the second is kept. A bare "C:" must not
// gain a backslash, since that would turn a drive-relative path into the root.
TEST(Path, CleanWindows) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"C:\\", "C:\\"},
      {"C:", "C:"},
      {"c:/", "c:\\"},
      {"C:\\Windows\\", "C:\\Windows"},
      {"C:/Windows/Temp/a", "C:\\Windows\\Temp\\a"},
      {"C:\\\\Users\\\\a\\\\", "C:\\Users\\a"},
      {"C:\\a\\.\\b\\..\\c", "C:\\a\\c"},
      {"C:\\..\\..\\x", "C:\\x"},
      {"C:\\a\\b\\..\\..\\..", "C:\\"},
      {"a\\..\\..\\b", "..\\b"},
      {"a/b/../../..", ".."},
      {".\\", "."},
      {"\\\\server\\share\\dir\\..\\x\\", "\\\\server\\share\\x"},
      {"//server/share/x", "\\\\server\\share\\x"},
      {"\\\\?\\C:\\a\\..\\b", "\\\\?\\C:\\b"},
      {"\\Windows\\System32\\", "\\Windows\\System32"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanWindows(c.in), c.want) << c.in;
}

// A backslash is an ordinary name character here, so "a\b" stays one element. A doubled leading
// slash folds to one, unlike the Windows form, where it starts a share name.
TEST(Path, CleanPosix) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},           {"/", "/"},
      {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"},
      {"/../x", "/x"},     {"a/../../b", "../b"},
      {"./", "."},         {"a\\b", "a\\b"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPosix(c.in), c.want) << c.in;
}

// The volume comes back as written, forward slashes included. A server without a share is no
// volume, and a drive needs a letter, so "1:" gives nothing.
TEST(Path, VolumeNameWindows) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"C:\\x", "C:"},
      {"d:", "d:"},
      {"\\\\server\\share\\x", "\\\\server\\share"},
      {"//server/share", "//server/share"},
      {"\\\\server", ""},
      {"\\x", ""},
      {"x:y", "x:"},
      {"\\\\?\\C:\\x", "\\\\?\\C:"},
      {"\\\\.\\PhysicalDrive0", "\\\\.\\PhysicalDrive0"},
      {"\\\\?\\UNC\\srv\\sh\\x", "\\\\?\\UNC\\srv\\sh"},
      {"1:\\x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(volumeNameWindows(c.in), c.want) << c.in;
}

// Both separators end the search on either platform, so the dot in "dir.d" is not taken for the
// extension of "file".
TEST(Path, ExtensionRule) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"report.TMP", ".TMP"}, {".gitignore", ".gitignore"},
      {"file.", "."},         {"noext", ""},
      {"a.tar.gz", ".gz"},    {"dir.d\\file", ""},
      {"dir.d/file", ""},     {"C:\\x\\a.log", ".log"},
      {"notes.~", ".~"},      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extension(c.in), c.want) << c.in;
}

TEST(Path, BaseDirJoinNative) {
#ifdef _WIN32
  EXPECT_EQ(baseName("C:\\a\\b.txt"), "b.txt");
  EXPECT_EQ(baseName("C:\\a\\b\\"), "b");
  EXPECT_EQ(baseName("C:\\"), "\\");
  EXPECT_EQ(baseName("C:/a/b"), "b");
  EXPECT_EQ(dirName("C:\\a\\b.txt"), "C:\\a");
  EXPECT_EQ(dirName("C:\\a"), "C:\\");
  EXPECT_EQ(join("C:\\a", "b\\..\\c"), "C:\\a\\c");
  EXPECT_EQ(join("C:\\", "Users"), "C:\\Users");
#else
  EXPECT_EQ(baseName("/a/b.txt"), "b.txt");
  EXPECT_EQ(baseName("/a/b/"), "b");
  EXPECT_EQ(baseName("/"), "/");
  EXPECT_EQ(dirName("/a/b.txt"), "/a");
  EXPECT_EQ(dirName("/a"), "/");
  EXPECT_EQ(dirName("a"), ".");
  EXPECT_EQ(join("/a", "b/../c"), "/a/c");
  EXPECT_EQ(join("/", "home"), "/home");
#endif
  // An empty element adds no separator; otherwise joining "" and "x" would make a relative path
  // absolute.
  EXPECT_EQ(baseName(""), ".");
  EXPECT_EQ(join("", "x"), "x");
}

// Folding looks at one character at a time: the last sigma of the Greek word becomes the ordinary
// small sigma, not the word-final form.
TEST(Path, NormalizePathLower) {
  EXPECT_EQ(normalizePathLower("C:/Windows/Temp/A.TMP"), "c:\\windows\\temp\\a.tmp");
  // Non-ASCII letters fold by the simple mapping; bytes count as in UTF-8.
  EXPECT_EQ(normalizePathLower("D:\\ÄÖÜ\\ΣΑΣ\\Дом"), "d:\\äöü\\σασ\\дом");
  EXPECT_EQ(normalizePathLower("C:\\İ"), "c:\\i");
  EXPECT_EQ(normalizePathLower("C:\\用户\\文件"), "c:\\用户\\文件");
}

}  // namespace
}  // namespace kelvaro::base::path
