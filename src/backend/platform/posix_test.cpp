// The POSIX-only pieces under the fs calls: the owned descriptor and the two folder readers.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "backend/platform/dir_reader_posix.h"
#include "backend/platform/posix_fd.h"
#include "testutil/testutil.h"

namespace kelvaro::platform::posix {
namespace {

using testutil::TempDir;

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(PosixFd, OwnsOneDescriptorAcrossMovesAndClosesIt) {
  TempDir d;
  testutil::writeFile(d / "f", "x");
  int raw = -1;
  {
    Fd a(::open((d / "f").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(a);
    raw = a.get();
    Fd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    Fd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), raw);
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw));  // closed once, by the last holder

  Fd failed(::open((d / "missing").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.get(), -1);
  EXPECT_EQ(failed.close(), 0);

  Fd kept(::open((d / "f").c_str(), O_RDONLY | O_CLOEXEC));
  const int released = kept.release();
  EXPECT_FALSE(kept);
  EXPECT_TRUE(isOpen(released));
  Fd again(released);
  EXPECT_EQ(again.close(), 0);
  EXPECT_FALSE(isOpen(released));
}

using Entries = std::vector<std::pair<std::string, unsigned char>>;

template <typename Reader>
Entries readAll(const std::string& dir, Reader reader) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Entries out;
  EXPECT_TRUE(fd) << dir;
  EXPECT_EQ(reader(fd.get(), [&](const char* name, unsigned char type) { out.emplace_back(name, type); }), 0);
  std::sort(out.begin(), out.end());
  return out;
}

// The getdents64 reader and the portable one give the same entries, without "." and "..", over
// more entries than one read of the large buffer holds.
TEST(DirReader, LinuxAndPortableReadersAgree) {
  TempDir d;
  for (int i = 0; i < 600; ++i) testutil::writeFile(d / ("file-" + std::string(60, 'n') + std::to_string(i)), "");
  testutil::makeDirs(d / "sub");
  ASSERT_EQ(::symlink("sub", (d / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
  auto chosen = readAll(d.path(), [](int fd, auto each) { return readDirEntries(fd, each); });
  auto portable = readAll(d.path(), [](int fd, auto each) { return readDirEntriesPortable(fd, each); });
  ASSERT_EQ(chosen.size(), 603u);
  EXPECT_EQ(chosen, portable);
  for (const auto& [name, type] : chosen) {
    ASSERT_NE(name, ".");
    ASSERT_NE(name, "..");
    if (type == DT_UNKNOWN) continue;  // some file systems do not say
    if (name == "sub") EXPECT_EQ(type, DT_DIR);
    if (name == "link") EXPECT_EQ(type, DT_LNK);
    if (name == "pipe") EXPECT_EQ(type, DT_FIFO);
  }
  // The portable reader leaves the caller's descriptor usable: a second read gives it all again.
  Fd fd(::open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int first = 0, second = 0;
  EXPECT_EQ(readDirEntriesPortable(fd.get(), [&](const char*, unsigned char) { ++first; }), 0);
  EXPECT_EQ(readDirEntriesPortable(fd.get(), [&](const char*, unsigned char) { ++second; }), 0);
  EXPECT_EQ(first, 603);
  EXPECT_EQ(second, 603);
  EXPECT_TRUE(isOpen(fd.get()));
}

TEST(DirReader, AFileIsNoFolderToRead) {
  TempDir d;
  testutil::writeFile(d / "f", "x");
  Fd fd(::open((d / "f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  EXPECT_EQ(readDirEntries(fd.get(), [](const char*, unsigned char) {}), ENOTDIR);
  EXPECT_EQ(readDirEntriesPortable(fd.get(), [](const char*, unsigned char) {}), ENOTDIR);
}

}  // namespace
}  // namespace kelvaro::platform::posix
#endif
