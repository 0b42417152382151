#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "backend/platform/codesign.h"
#include "backend/platform/posix_util.h"

namespace kelvaro::platform::codesign {

using posix::posixError;

struct HeldFile::Impl {
  std::string path;
  int fd = -1;
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

// No Authenticode on POSIX.
bool supported() { return false; }

HeldFile::HeldFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HeldFile::HeldFile(HeldFile&&) noexcept = default;
HeldFile& HeldFile::operator=(HeldFile&&) noexcept = default;
HeldFile::~HeldFile() = default;

const std::string& HeldFile::path() const { return impl_->path; }

Result<HeldFile> HeldFile::open(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (impl->fd < 0) return std::unexpected(posixError("open", path, errno));
  struct stat st;
  if (::fstat(impl->fd, &st) != 0) return std::unexpected(posixError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::fail("open " + path + ": not a regular file");
  return HeldFile(std::move(impl));
}

Result<Signature> HeldFile::verify() const { return base::fail("code signatures can be verified only on Windows"); }

Status HeldFile::copyTo(const std::string& to) const {
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (out < 0) return std::unexpected(posixError("create", to, errno));
  char buf[1 << 16];
  off_t at = 0;
  Status st;
  for (;;) {
    ssize_t got = ::pread(impl_->fd, buf, sizeof buf, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      st = std::unexpected(posixError("read", impl_->path, errno));
      break;
    }
    if (got == 0) break;
    at += got;
    for (ssize_t done = 0; done < got;) {
      ssize_t put = ::write(out, buf + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) {
        st = std::unexpected(posixError("write", to, errno));
        break;
      }
      done += put;
    }
    if (!st) break;
  }
  if (st && ::fsync(out) != 0) st = std::unexpected(posixError("flush", to, errno));
  ::close(out);
  return st;
}

Status makeAdminOnlyFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0) return {};
  if (errno != EEXIST) return std::unexpected(posixError("mkdir", path, errno));
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(posixError("stat", path, errno));
  if (!S_ISDIR(st.st_mode)) return base::fail("mkdir " + path + ": a file or link is in the folder's place");
  if (st.st_uid != ::geteuid()) return base::fail("mkdir " + path + ": the folder belongs to another user");
  if ((st.st_mode & 07777) != 0755 && ::chmod(path.c_str(), 0755) != 0)
    return std::unexpected(posixError("chmod", path, errno));
  return {};
}

}  // namespace kelvaro::platform::codesign
