#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "backend/base/strings.h"
#include "backend/platform/file_identity.h"
#include "backend/platform/posix_util.h"

namespace kelvaro::platform::fs {
namespace {

using posix::posixError;

FileIdentity fromStat(const struct stat& st) {
  FileIdentity id;
  id.volume = static_cast<uint64_t>(st.st_dev);
  id.fileId = static_cast<uint64_t>(st.st_ino);
  id.links = static_cast<uint32_t>(st.st_nlink);
  id.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  id.modTime = st.st_mtim.tv_sec;
  return id;
}

}  // namespace

// POSIX keeps no offline or recall attributes: every file's data counts as local here.
base::Result<FileIdentity> identify(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(posixError("stat", path, errno));
  return fromStat(st);
}

base::Result<LocalFile> openLocalData(const std::string& path) {
  auto f = ReadOnlyFile::open(path);
  if (!f) return std::unexpected(f.error());
  auto id = f->identity();
  if (!id) return std::unexpected(id.error());
  return LocalFile{*id, std::move(*f)};
}

base::Result<FileIdentity> ReadOnlyFile::identity() {
  struct stat st;
  if (::fstat(static_cast<int>(h_), &st) != 0) return std::unexpected(posixError("fstat", path_, errno));
  return fromStat(st);
}

base::Status createHardLink(const std::string& existing, const std::string& newPath) {
  if (::link(existing.c_str(), newPath.c_str()) != 0) return std::unexpected(posixError("link", newPath, errno));
  return {};
}

base::Result<ReadOnlyFile> ReadOnlyFile::openImpl(const std::string& path, bool /*share*/) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(posixError("open", path, errno));
  ReadOnlyFile f(fd);
  f.path_ = path;
  return f;
}

base::Result<VolumeOf> volumeOf(const std::string& path) {
  return base::fail("volume of " + path + ": raw volumes are read by drive letter, on Windows only");
}

// POSIX has no volume namespace: a device such as /dev/sdb1 (or an image) opens as a file.
base::Result<ReadOnlyFile> ReadOnlyFile::openVolume(const std::string& volume) { return openImpl(volume, true); }

void ReadOnlyFile::close() {
  if (h_ != kNone) ::close(static_cast<int>(h_));
  h_ = kNone;
}

base::Result<size_t> ReadOnlyFile::readAt(uint64_t offset, void* buffer, size_t n) {
  for (;;) {
    ssize_t r = ::pread(static_cast<int>(h_), buffer, n, static_cast<off_t>(offset));
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return std::unexpected(posixError("read", path_, errno));
  }
}

base::Result<uint64_t> ReadOnlyFile::size() {
  struct stat st;
  if (::fstat(static_cast<int>(h_), &st) != 0) return std::unexpected(posixError("fstat", path_, errno));
  if (S_ISBLK(st.st_mode)) {
    // A block device's stat size is 0; its end is where a seek to the end lands (pread keeps
    // no file position, so moving it disturbs nothing).
    const off_t end = ::lseek(static_cast<int>(h_), 0, SEEK_END);
    if (end < 0) return std::unexpected(posixError("lseek", path_, errno));
    return static_cast<uint64_t>(end);
  }
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace kelvaro::platform::fs
