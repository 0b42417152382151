#include "backend/platform/fs.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <iostream>
#include <cstdlib>
#include <span>
#include <thread>

#ifdef _WIN32
#include <windows.h>
// windows.h first
#include <aclapi.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "backend/base/path.h"
#include "backend/base/strings.h"
#include "testutil/testutil.h"

namespace kelvaro::platform::fs {
namespace {

using testutil::TempDir;

std::vector<std::string> names(const std::vector<FileInfo>& v) {
  std::vector<std::string> out;
  for (const auto& i : v) out.push_back(i.name);
  return out;
}

TEST(Fs, ListDirSortsByUtf8BytesAndDescribesEntries) {
  TempDir d;
  // Upper case sorts before lower case, ASCII before multi-byte, "中" (E4..) before "😀" (F0..).
  for (const char* n : {"b.txt", "C.txt", "a", "中文.log", "😀", "_x", "Z"}) testutil::writeFile(d / n, "12345");
  testutil::makeDirs(d / "dir");
  auto list = listDir(d.path());
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_EQ(names(*list), (std::vector<std::string>{"C.txt", "Z", "_x", "a", "b.txt", "dir", "中文.log", "😀"}));
  for (const auto& e : *list) {
    if (e.name == "dir") {
      EXPECT_EQ(e.kind, FileKind::Directory);
      EXPECT_TRUE(e.attributes & kAttrDirectory);
    } else {
      EXPECT_EQ(e.kind, FileKind::File) << e.name;
      EXPECT_EQ(e.size, 5u) << e.name;
      EXPECT_GT(e.modTime, 1600000000) << e.name;
    }
  }
  auto missing = listDir(d / "nope");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find(d / "nope"), std::string::npos);
}

// A folder whose entries take many reads of the system's listing: none lost, none twice, in order,
// by every listing kind.
TEST(Fs, ListingsOfALargeFolderAreWhole) {
  TempDir d;
  std::vector<std::string> want;
  for (int i = 0; i < 2500; ++i) {
    // Long names: the listing spans several reads.
    want.push_back(base::strf("%05d-%s", i, std::string(60, 'n').c_str()));
    if (i % 500 == 0)
      testutil::makeDirs(d / want.back());
    else
      testutil::writeFile(d / want.back(), std::string(i % 7, 'x'));
  }
  auto full = listDir(d.path());
  auto light = listDir(d.path(), false, ListDetail::FilesOnly);
  auto named = listNames(d.path());
  ASSERT_TRUE(full && light && named);
  describeFiles(*named, named->entries);
  for (const auto* list : {&*full, &*light, &named->entries}) {
    ASSERT_EQ(names(*list), want);
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ((*list)[i].isDir(), i % 500 == 0) << want[i];
      if (i % 500 != 0) {
        EXPECT_EQ((*list)[i].size, i % 7) << want[i];
      }
    }
  }
}

// Listings are in name-byte order where names tie on their first bytes, one is the start of
// another, or bytes above 0x7f come in.
TEST(Fs, ListingsSortByNameBytes) {
  TempDir d;
  std::vector<std::string> want = {"abcdefgh-2", "abcdefgh-10", "abcdefgh",         "abcdefg",           "abc",
                                   "a",          "B",           "abcdefgh\xc3\xa9", "\xc3\xa9t\xc3\xa9", "\xe6\x96\x87",
                                   "abcdefgi",   "abcdefgh-1"};
  for (const auto& n : want) testutil::writeFile(d / n, "x");
  std::sort(want.begin(), want.end());
  auto full = listDir(d.path());
  auto named = listNames(d.path());
  ASSERT_TRUE(full && named);
  EXPECT_EQ(names(*full), want);
  EXPECT_EQ(names(named->entries), want);
}

// The lighter listing a walk uses: the same entries and kinds, files still in full.
// FilesOnly, and listNames completed by describeFiles (in two parts, as two threads would), give
// what the full listing gives for every kind that a walk looks at.
TEST(Fs, LightListingsKeepKindsAndDescribeFiles) {
  TempDir d;
  testutil::writeFile(d / "f.txt", "123");
  testutil::writeFile(d / "g.txt", "4567");
  testutil::writeFile(d / "sub/inner.txt", "x");
#ifndef _WIN32
  ASSERT_EQ(::symlink("sub", (d / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
#endif
  auto full = listDir(d.path());
  ASSERT_TRUE(full);
  auto filesOnly = listDir(d.path(), false, ListDetail::FilesOnly);
  auto listing = listNames(d.path(), false);
  ASSERT_TRUE(filesOnly && listing);
  const std::span<FileInfo> all(listing->entries);
  describeFiles(*listing, all.first(2));
  describeFiles(*listing, all.subspan(2));
  for (const auto* light : {&*filesOnly, &listing->entries}) {
    ASSERT_EQ(names(*light), names(*full));
    for (size_t i = 0; i < light->size(); ++i) {
      const FileInfo& a = (*light)[i];
      const FileInfo& b = (*full)[i];
      EXPECT_EQ(a.kind, b.kind) << a.name;
      EXPECT_EQ(a.isLink(), b.isLink()) << a.name;
      EXPECT_EQ(a.attributes & kAttrDirectory, b.attributes & kAttrDirectory) << a.name;
      if (a.isRegular()) {
        EXPECT_EQ(a.size, b.size) << a.name;
        EXPECT_EQ(a.modTime, b.modTime) << a.name;
      }
    }
#ifndef _WIN32
    EXPECT_EQ(names(*light), (std::vector<std::string>{"f.txt", "g.txt", "link", "pipe", "sub"}));
    EXPECT_EQ((*light)[3].kind, FileKind::Irregular);
#endif
  }
#ifndef _WIN32
  EXPECT_FALSE(listDir(d / "link", false, ListDetail::FilesOnly));
  EXPECT_FALSE(listNames(d / "link", false));
  // A file removed between the listing and its description is no file any more (Windows
  // listings are complete: there is nothing left to describe).
  auto later = listNames(d.path(), false);
  ASSERT_TRUE(later);
  ASSERT_TRUE(removeFile(d / "g.txt"));
  describeFiles(*later, later->entries);
  EXPECT_EQ(later->entries[0].kind, FileKind::File);
  EXPECT_EQ(later->entries[0].size, 3u);
  EXPECT_EQ(later->entries[1].name, "g.txt");
  EXPECT_EQ(later->entries[1].kind, FileKind::Irregular);
#endif
}

struct Visit {
  std::string rel;
  int depth;
  bool error;
};

std::vector<Visit> walkAll(const std::string& root, const std::function<WalkAction(const WalkEntry&)>& decide = {}) {
  std::vector<Visit> out;
  walk(root, [&](const WalkEntry& e) {
    std::string rel = e.path.size() > root.size() ? e.path.substr(root.size() + 1) : ".";
    for (char& c : rel)
      if (c == '\\') c = '/';
    out.push_back({rel, e.depth, e.error != nullptr});
    return decide ? decide(e) : WalkAction::Continue;
  });
  return out;
}

std::vector<std::string> rels(const std::vector<Visit>& v) {
  std::vector<std::string> out;
  for (const auto& x : v) out.push_back(x.rel);
  return out;
}

TEST(Fs, WalkIsDepthFirstInNameOrderWithSkipAndStop) {
  TempDir d;
  for (const char* f : {"b/2.txt", "b/1.txt", "a/z/deep.txt", "a.txt", "c/skip/me.txt", "c/x.txt"})
    testutil::writeFile(d / f, "x");
  auto all = walkAll(d.path());
  EXPECT_EQ(rels(all), (std::vector<std::string>{".", "a", "a/z", "a/z/deep.txt", "a.txt", "b", "b/1.txt", "b/2.txt",
                                                 "c", "c/skip", "c/skip/me.txt", "c/x.txt"}));
  EXPECT_EQ(all[3].depth, 3);

  auto skipped = walkAll(d.path(), [](const WalkEntry& e) {
    if (e.info->name == "skip" || e.info->name == "1.txt") return WalkAction::SkipDir;
    return WalkAction::Continue;
  });
  // SkipDir on a folder skips its content; on a file, the rest of its folder.
  EXPECT_EQ(rels(skipped), (std::vector<std::string>{".", "a", "a/z", "a/z/deep.txt", "a.txt", "b", "b/1.txt", "c",
                                                     "c/skip", "c/x.txt"}));

  int seen = 0;
  bool finished =
      walk(d.path(), [&](const WalkEntry&) { return ++seen == 4 ? WalkAction::Stop : WalkAction::Continue; });
  EXPECT_FALSE(finished);
  EXPECT_EQ(seen, 4);
}

TEST(Fs, WalkReportsAMissingRootAsAnError) {
  TempDir d;
  auto v = walkAll(d / "gone");
  ASSERT_EQ(v.size(), 1u);
  EXPECT_TRUE(v[0].error);
}

// Callers act on a missing path by its code, whichever call met it; other failures do not read
// as missing.
TEST(Fs, AMissingPathIsKnownByItsCode) {
  TempDir d;
  testutil::writeFile(d / "file", "x");
  testutil::writeFile(d / "full/x", "x");
  auto err = [](const auto& r) { return r ? base::Error("succeeded") : r.error(); };
  const struct {
    const char* what;
    base::Error e;
    bool notFound;
  } cases[] = {
      {"lstat", err(lstat(d / "gone")), true},
      {"stat", err(fs::stat(d / "gone")), true},
      {"in a missing folder", err(lstat(d / "gone/x")), true},
      {"listDir", err(listDir(d / "gone")), true},
      {"listNames", err(listNames(d / "gone")), true},
      {"readFile", err(readFile(d / "gone")), true},
      {"removeFile", err(removeFile(d / "gone")), true},
      {"renamePath", err(renamePath(d / "gone", d / "to")), true},
      {"a folder that is not empty", err(removeEmptyDir(d / "full")), false},
      {"a file in the way of a folder", err(createDirs(d / "file/sub")), false},
  };
  for (const auto& c : cases) {
    EXPECT_NE(c.e.text(), "succeeded") << c.what;
    EXPECT_EQ(c.e.isNotFound(), c.notFound) << c.what << ": " << c.e.text();
  }
}

TEST(Fs, ReparseKindsFromAttributesAndTags) {
  struct {
    uint32_t attrs, tag;
    FileKind want;
  } cases[] = {
      {kAttrArchive, 0, FileKind::File},
      {kAttrDirectory, 0, FileKind::Directory},
      {kAttrDirectory | kAttrReparsePoint, kReparseTagMountPoint, FileKind::Junction},
      {kAttrDirectory | kAttrReparsePoint, kReparseTagSymlink, FileKind::Symlink},
      {kAttrReparsePoint, kReparseTagSymlink, FileKind::Symlink},
      {kAttrDirectory | kAttrReparsePoint, 0x9000701A /* cloud folder */, FileKind::OtherReparse},
      {kAttrReparsePoint | kAttrRecallOnDataAccess, 0x9000001A /* cloud file */, FileKind::File},
      {kAttrReparsePoint, kReparseTagAfUnix, FileKind::Irregular},
      {kAttrDevice, 0, FileKind::Irregular},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kindFromAttributes(c.attrs, c.tag), c.want) << std::hex << c.attrs << " " << c.tag;
}

#ifndef _WIN32
TEST(Fs, WalkNeverFollowsSymlinks) {
  TempDir d, outside;
  testutil::writeFile(outside / "secret/file.txt", "x");
  testutil::writeFile(d / "real/f.txt", "x");
  ASSERT_EQ(::symlink(outside.path().c_str(), (d / "link").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "secret/file.txt").c_str(), (d / "real/flink").c_str()), 0);
  auto v = walkAll(d.path());
  EXPECT_EQ(rels(v), (std::vector<std::string>{".", "link", "real", "real/f.txt", "real/flink"}));
  auto li = lstat(d / "link");
  ASSERT_TRUE(li);
  EXPECT_EQ(li->kind, FileKind::Symlink);
  EXPECT_TRUE(li->isLink());
  auto si = stat(d / "link");
  ASSERT_TRUE(si);
  EXPECT_EQ(si->kind, FileKind::Directory);
  // A folder swapped for a link is not listed by the walk's listing.
  EXPECT_FALSE(listDir(d / "link", false));
  EXPECT_TRUE(listDir(d / "link", true));
}

TEST(Fs, TempDirIsPrivateToTheUser) {
  auto t = tempDir();
  ASSERT_TRUE(t) << t.error().text();
  struct stat st;
  ASSERT_EQ(::lstat(t->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_NE(*t, "/tmp");
}
#else
TEST(Fs, WindowsFoldersAndEnvironment) {
  auto t = tempDir();
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_NE(t->back(), '\\');
  EXPECT_TRUE(exists(*t));
  auto c = userCacheDir();
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(*c, getEnv("LOCALAPPDATA").value_or("?"));
  ASSERT_TRUE(setEnv("KELVARO_TEST_VAR", "värde 値"));
  EXPECT_EQ(getEnv("KELVARO_TEST_VAR").value_or(""), "värde 値");
  EXPECT_FALSE(getEnv("KELVARO_NO_SUCH_VAR").has_value());
}

TEST(Fs, LongPathsBeyondMaxPath) {
  TempDir d;
  std::string deep = d.path();
  for (int i = 0; i < 12; ++i) deep = base::path::join(deep, std::string(30, char('a' + i)));
  ASSERT_GT(deep.size(), 300u);
  testutil::writeFile(base::path::join(deep, "f.txt"), "hello");
  auto info = lstat(base::path::join(deep, "f.txt"));
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->size, 5u);
  int files = 0;
  walk(d.path(), [&](const WalkEntry& e) {
    EXPECT_EQ(e.error, nullptr) << e.path;
    if (e.info && e.info->isRegular()) ++files;
    return WalkAction::Continue;
  });
  EXPECT_EQ(files, 1);
}
#endif

TEST(Fs, ReadWriteRenameRemove) {
  TempDir d;
  std::string a = d / "ä.bin", b = d / "b.bin";
  std::string data("x\0y\r\n", 5);
  ASSERT_TRUE(writeFile(a, data));
  EXPECT_EQ(readFile(a).value_or(""), data);
  ASSERT_TRUE(renamePath(a, b));
  EXPECT_FALSE(exists(a));
  EXPECT_TRUE(exists(b));
  testutil::makeDirs(d / "sub");
  testutil::writeFile(d / "sub/x", "1");
  EXPECT_FALSE(removeEmptyDir(d / "sub"));  // not empty
  ASSERT_TRUE(removeFile(d / "sub/x"));
  ASSERT_TRUE(removeEmptyDir(d / "sub"));
  EXPECT_FALSE(readFile(d / "sub/x"));
}

#ifdef _WIN32
// The file's access list: whether it is protected and which SIDs its entries name.
struct AccessList {
  bool read = false, isProtected = false;
  std::vector<std::string> sids;
  bool onlyTheUser = false;  // exactly one entry, for this process's user
};

AccessList accessListOf(const std::string& path) {
  AccessList out;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring wpath(static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0)), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, wpath.data(), static_cast<int>(wpath.size()));
  if (GetNamedSecurityInfoW(wpath.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &sd) != ERROR_SUCCESS)
    return out;
  out.read = dacl != nullptr;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  out.isProtected = (control & SE_DACL_PROTECTED) != 0;
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  char buf[256];
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, buf, sizeof buf, &size);
  CloseHandle(token);
  PSID user = reinterpret_cast<TOKEN_USER*>(buf)->User.Sid;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    PSID sid = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    out.sids.push_back(EqualSid(sid, user) ? "user" : "other");
  }
  out.onlyTheUser = out.sids == std::vector<std::string>{"user"};
  LocalFree(sd);
  return out;
}
#endif

// A private file is made new, for the user alone; a name already taken (a planted file, or a
// link to someone else's file) fails and leaves what was there untouched.
TEST(Fs, PrivateFilesAreNewAndTheUsersAlone) {
  TempDir d;
  const std::string file = d / "secret.html";
  ASSERT_TRUE(writePrivateFile(file, "token")) << file;
  EXPECT_EQ(readFile(file).value_or(""), "token");
#ifdef _WIN32
  // Wine keeps no access lists of files: it answers one made up from the Unix mode.
  if (testutil::underWine()) {
    std::cout << "[   NOTE   ] Wine keeps no access lists: the private file's list is not checked\n";
  } else {
    AccessList acl = accessListOf(file);
    ASSERT_TRUE(acl.read);
    EXPECT_TRUE(acl.isProtected) << "inherited entries would let others in";
    EXPECT_TRUE(acl.onlyTheUser) << testing::PrintToString(acl.sids);
  }
#else
  struct stat st;
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif

  auto again = writePrivateFile(file, "other");
  EXPECT_FALSE(again) << "an existing file is never overwritten";
  EXPECT_EQ(readFile(file).value_or(""), "token");

  testutil::writeFile(d / "planted", "theirs");
#ifndef _WIN32
  // A link planted under the name, to an existing file or to none.
  ASSERT_EQ(::symlink((d / "planted").c_str(), (d / "link").c_str()), 0);
  ASSERT_EQ(::symlink((d / "nosuch").c_str(), (d / "dangling").c_str()), 0);
  EXPECT_FALSE(writePrivateFile(d / "link", "mine"));
  EXPECT_FALSE(writePrivateFile(d / "dangling", "mine"));
  EXPECT_FALSE(exists(d / "nosuch"));
#endif
  EXPECT_FALSE(writePrivateFile(d / "planted", "mine"));
  EXPECT_EQ(readFile(d / "planted").value_or(""), "theirs");
  EXPECT_FALSE(writePrivateFile(d / "no/such/folder/x", "mine"));
}

// A reader polling a file (a lock file, a cache) must never make a writer fail, nor the reverse,
// and never sees a mix of two writes, an empty file or a write going backwards: writeFile
// replaces the file whole while the reader holds it open.
TEST(Fs, ReadersPollingAFileSeeEachWriteWholeAndNeverBlockIt) {
  TempDir d;
  const std::string f = d / "shared.txt";
  // Sizes differ from write to write, so a torn or partly written file shows.
  auto content = [](int i) {
    return std::to_string(i) + ":" + std::string(4096 * (1 + i % 3), static_cast<char>('a' + i % 26));
  };
  ASSERT_TRUE(writeFile(f, content(0)));
  std::atomic<bool> done{false};
  std::atomic<int> readFailures{0}, torn{0}, backwards{0};
  std::string firstBad;
  std::thread reader([&] {
    int last = 0;
    while (!done) {
      auto r = readFile(f);
      if (!r) {
        if (readFailures++ == 0) firstBad = r.error().text();
        continue;
      }
      const int n = std::atoi(r->c_str());
      if (*r != content(n)) {
        if (torn++ == 0) firstBad = r->substr(0, 40);
        continue;
      }
      if (n < last) ++backwards;
      last = n;
    }
  });
  int writeFailures = 0;
  std::string firstError;
  for (int i = 1; i < 1000; ++i) {
    if (auto s = writeFile(f, content(i)); !s && writeFailures++ == 0) firstError = s.error().text();
  }
  done = true;
  reader.join();
  EXPECT_EQ(writeFailures, 0) << firstError;
  EXPECT_EQ(readFailures, 0) << firstBad;
  EXPECT_EQ(torn, 0) << firstBad;
  EXPECT_EQ(backwards, 0);
  EXPECT_EQ(readFile(f).value_or(""), content(999));
}

// What writeFile leaves: only the file, whether it succeeded or failed; a failure names the
// target and keeps the old content.
TEST(Fs, WriteFileLeavesNoTemporaryFilesAndNamesTheTargetOnFailure) {
  TempDir d;
  ASSERT_TRUE(writeFile(d / "a.txt", "old"));
  ASSERT_TRUE(writeFile(d / "a.txt", "new"));
  ASSERT_TRUE(writeFile(d / "empty.txt", ""));
  EXPECT_EQ(readFile(d / "empty.txt").value_or("x"), "");
  auto list = listDir(d.path());
  ASSERT_TRUE(list);
  EXPECT_EQ(names(*list), (std::vector<std::string>{"a.txt", "empty.txt"}));
  EXPECT_EQ(readFile(d / "a.txt").value_or(""), "new");

  auto missing = writeFile(d / "gone/x.txt", "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotFound()) << missing.error().text();
  EXPECT_TRUE(base::startsWith(missing.error().text(), "open " + (d / "gone/x.txt") + ": ")) << missing.error().text();
  EXPECT_FALSE(exists(d / "gone"));

  // A folder in the file's place: the rename fails, the folder stays, nothing is left beside it.
  testutil::makeDirs(d / "dir");
  auto onFolder = writeFile(d / "dir", "x");
  ASSERT_FALSE(onFolder);
  EXPECT_NE(onFolder.error().text().find(d / "dir"), std::string::npos) << onFolder.error().text();
  EXPECT_TRUE(lstat(d / "dir").value_or(FileInfo{}).isDir());
  list = listDir(d.path());
  ASSERT_TRUE(list);
  EXPECT_EQ(names(*list), (std::vector<std::string>{"a.txt", "dir", "empty.txt"}));
}

#ifndef _WIN32
// A link planted where the program writes is replaced itself; what it names is never written.
TEST(Fs, WriteFileReplacesALinkInsteadOfWritingThroughIt) {
  TempDir d, outside;
  testutil::writeFile(outside / "victim.txt", "keep");
  ASSERT_EQ(::symlink((outside / "victim.txt").c_str(), (d / "cache.json").c_str()), 0);
  ASSERT_TRUE(writeFile(d / "cache.json", "mine"));
  EXPECT_EQ(readFile(outside / "victim.txt").value_or(""), "keep");
  EXPECT_EQ(lstat(d / "cache.json").value_or(FileInfo{}).kind, FileKind::File);
  EXPECT_EQ(readFile(d / "cache.json").value_or(""), "mine");
}
#endif

TEST(Fs, VolumeUsageOfAFolderAndOfAMissingPath) {
  TempDir d;
  auto u = volumeUsage(d.path());
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_GT(u->total, 0u);
  EXPECT_LE(u->free, u->total);
  EXPECT_EQ(u->used(), u->total - u->free);
  EXPECT_FALSE(volumeUsage(d / "missing/deeper"));
}

}  // namespace
}  // namespace kelvaro::platform::fs
