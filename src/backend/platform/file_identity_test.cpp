/*
 * Checks file identity, data location, reads at offsets, sharing and volume lookup against real
 * files in a temporary folder. The tests create files through testutil, then compare what a lookup
 * by path reports with what an open handle or a second name of the same file reports. Where the
 * platforms differ by design, in locking and raw volumes, the expectations split on _WIN32. The
 * data-location rule is checked on plain attribute values, so it needs no file that is really
 * stored elsewhere.
 */
#include "backend/platform/file_identity.h"

#include <gtest/gtest.h>

#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

#include "backend/platform/fs.h"
#include "testutil/testutil.h"

namespace kelvaro::platform::fs {
namespace {

using testutil::TempDir;

TEST(FileIdentity, HardLinksAreOneFileAndCopiesAreNot) {
  TempDir d;
  testutil::writeFile(d / "a.bin", "same bytes");
  // Same content as a.bin on purpose: equal bytes and equal size must not make two files count as
  // one.
  testutil::writeFile(d / "copy.bin", "same bytes");
  ASSERT_TRUE(createHardLink(d / "a.bin", d / "link.bin"));

  auto a = identify(d / "a.bin");
  auto link = identify(d / "link.bin");
  auto copy = identify(d / "copy.bin");
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(link) << link.error().text();
  ASSERT_TRUE(copy) << copy.error().text();
  EXPECT_TRUE(a->sameFile(*link));
  EXPECT_FALSE(a->sameFile(*copy));
  EXPECT_EQ(a->links, 2u);
  EXPECT_EQ(copy->links, 1u);
  EXPECT_EQ(a->size, 10u);
  EXPECT_FALSE(dataNotLocal(a->attributes));

  // A second link under a taken name fails and leaves both files as they were.
  EXPECT_FALSE(createHardLink(d / "a.bin", d / "copy.bin"));
  // Still 2: the refused link added no name to a.bin.
  EXPECT_EQ(identify(d / "a.bin")->links, 2u);
}

TEST(FileIdentity, LocalDataIsOpenedWithItsIdentity) {
  TempDir d;
  testutil::writeFile(d / "a.bin", "0123456789");
  auto local = openLocalData(d / "a.bin");
  ASSERT_TRUE(local) << local.error().text();
  ASSERT_TRUE(local->file.has_value());
  EXPECT_TRUE(local->id.sameFile(*identify(d / "a.bin")));
  EXPECT_EQ(local->id.size, 10u);
  char buf[4];
  // Offset 6 plus 4 bytes ends exactly at the file's 10, so the read is full. value_or(0) turns a
  // failed read into a plain mismatch with 4.
  EXPECT_EQ(local->file->readFullAt(6, buf, 4).value_or(0), 4u);
  EXPECT_EQ(std::string(buf, 4), "6789");
  // Asks the open handle, where the check above went by path; both must lead to the same file.
  auto id = local->file->identity();
  ASSERT_TRUE(id);
  EXPECT_TRUE(id->sameFile(local->id));
  EXPECT_FALSE(openLocalData(d / "missing.bin"));
}

TEST(FileIdentity, MissingPathsFailWithThePath) {
  TempDir d;
  auto id = identify(d / "missing.bin");
  ASSERT_FALSE(id);
  EXPECT_NE(id.error().text().find("missing.bin"), std::string::npos) << id.error().text();
  auto f = ReadOnlyFile::open(d / "missing.bin");
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().text().find("missing.bin"), std::string::npos) << f.error().text();
}

// One of the three offline or recall bits is enough to make data not local, and other bits beside
// it change nothing.
TEST(FileIdentity, DataLocationFromAttributes) {
  struct Case {
    uint32_t attributes;
    bool notLocal;
  } cases[] = {
      {kAttrNormal, false},
      {kAttrArchive | kAttrReadOnly | kAttrHidden, false},
      {kAttrSparse | kAttrReparsePoint, false},  // a sparse file or a reparse point alone is local
      {kAttrOffline, true},
      {kAttrRecallOnOpen, true},
      {kAttrRecallOnDataAccess | kAttrReparsePoint | kAttrSparse, true},  // a cloud placeholder
      {kAttrArchive | kAttrOffline, true},
  };
  for (const auto& c : cases) EXPECT_EQ(dataNotLocal(c.attributes), c.notLocal) << std::hex << c.attributes;
}

#ifdef _WIN32
// Wine keeps no offline or recall bits (SetFileAttributesW accepts FILE_ATTRIBUTE_OFFLINE and
// drops it), so the decision is tested on attribute values above; here, that identify() reports
// the file's own attributes through its attributes-only open.
TEST(FileIdentity, AttributesComeFromTheFile) {
  TempDir d;
  testutil::writeFile(d / "marked.bin", "data");
  const std::string path = d / "marked.bin";
  const std::wstring w(path.begin(), path.end());
  ASSERT_TRUE(SetFileAttributesW(w.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
  auto id = identify(path);
  ASSERT_TRUE(id) << id.error().text();
  // Masks the result to the two bits set above, since the system may report others as well, such
  // as the archive bit.
  EXPECT_EQ(id->attributes & (kAttrHidden | kAttrReadOnly), kAttrHidden | kAttrReadOnly) << std::hex << id->attributes;
  EXPECT_FALSE(dataNotLocal(id->attributes));
  // Takes read-only off again, because DeleteFileW refuses a file that carries it.
  ASSERT_TRUE(SetFileAttributesW(w.c_str(), FILE_ATTRIBUTE_NORMAL));
}
#endif

TEST(FileIdentity, ReadsAtOffsetsAndReportsTheSize) {
  TempDir d;
  std::string data;
  // 7 is odd, so the low byte runs through all 256 values before it repeats; a read that starts a
  // few bytes off would not match.
  for (int i = 0; i < 70000; ++i) data.push_back(static_cast<char>(i * 7 + 3));
  testutil::writeFile(d / "f.bin", data);
  auto f = ReadOnlyFile::open(d / "f.bin");
  ASSERT_TRUE(f) << f.error().text();
  auto size = f->size();
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, data.size());

  std::string buf(40000, '\0');
  // Asks for 40000 bytes where 70000 - 35000 = 35000 remain, so the loop in readFullAt() must end
  // on a read of zero bytes.
  auto n = f->readFullAt(35000, buf.data(), buf.size());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 35000u);  // short only at the end
  EXPECT_EQ(buf.substr(0, *n), data.substr(35000));
  // Offset 70000 is the first one past the data, and the next read starts far beyond it. Both must
  // give 0 bytes, not an error.
  auto past = f->readAt(70000, buf.data(), 10);
  ASSERT_TRUE(past);
  EXPECT_EQ(*past, 0u);
  auto beyond = f->readAt(1u << 30, buf.data(), 10);
  ASSERT_TRUE(beyond);
  EXPECT_EQ(*beyond, 0u);

  // Moving hands the handle over; the moved-from object closes nothing.
  ReadOnlyFile g = std::move(*f);
  // Reads the start of the file after reads near and past its end: the offset passed in decides,
  // not a position left by an earlier read.
  ASSERT_TRUE(g.readFullAt(0, buf.data(), 5));
  EXPECT_EQ(buf.substr(0, 5), data.substr(0, 5));
}

TEST(FileIdentity, SharedOpenLetsOthersDeleteAndExclusiveOpenLocksOnWindows) {
  TempDir d;
  testutil::writeFile(d / "shared.bin", "abc");
  testutil::writeFile(d / "locked.bin", "abc");
  {
    auto shared = ReadOnlyFile::open(d / "shared.bin");
    ASSERT_TRUE(shared);
    auto other = ReadOnlyFile::open(d / "shared.bin");
    EXPECT_TRUE(other);
    // Runs while both handles are still open; on Windows this works only because each of them
    // shares delete access.
    EXPECT_TRUE(removeFile(d / "shared.bin")) << "a reading open must not keep others from deleting";
  }
  // Stays open to the end of the test, so the second open meets it. POSIX ignores the share
  // argument, which is why that open succeeds there.
  auto locked = ReadOnlyFile::openExclusive(d / "locked.bin");
  ASSERT_TRUE(locked) << locked.error().text();
  auto second = ReadOnlyFile::open(d / "locked.bin");
#ifdef _WIN32
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().text().find("locked.bin"), std::string::npos) << second.error().text();
  EXPECT_TRUE(identify(d / "locked.bin")) << "attributes stay readable while the data is locked";
#else
  EXPECT_TRUE(second);
#endif
}

// The volume beneath a folder: on Windows its root, drive and file system as the system names
// them, its serial the one identify() gives; elsewhere no raw volume is offered.
TEST(FileIdentity, VolumeOfAFolder) {
  TempDir d;
  auto v = volumeOf(d.path());
#ifdef _WIN32
  ASSERT_TRUE(v) << v.error().text();
  // Compares only as many characters as the root has, without regard to case, since the drive
  // letter may be written either way.
  EXPECT_EQ(_strnicmp(v->root.c_str(), d.path().c_str(), v->root.size()), 0) << v->root << " " << d.path();
  EXPECT_EQ(v->root.back(), '\\');
  // A volume mounted on a folder has no drive letter and leaves device empty; otherwise "C:" plus
  // the separator must give "C:\".
  if (!v->device.empty()) EXPECT_EQ(v->device + "\\", v->root);
  EXPECT_FALSE(v->fileSystem.empty());
  auto id = identify(d.path());
  ASSERT_TRUE(id) << id.error().text();
  // The two numbers come from different system calls, one on the volume root and one on an open
  // handle, and must agree for callers to match a file to its volume.
  EXPECT_EQ(v->serial, id->volume);
#else
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().text().find(d.path()), std::string::npos) << v.error().text();
#endif
}

}  // namespace
}  // namespace kelvaro::platform::fs
