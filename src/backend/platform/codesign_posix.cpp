/*
 * Holds, copies, hashes and creates files through descriptors and prepares folders with a set
 * owner and mode, using POSIX calls and OpenSSL. HeldFile and FreshFile keep their descriptor in
 * an Impl behind a unique_ptr, so a move hands it over and a moved-from object must not be used
 * except to assign or destroy it. A FreshFile is created, written and then kept; if it is
 * destroyed before that, its file goes too. Reads and writes of files start again when a signal
 * interrupts them.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>

#include "backend/base/path.h"

#include "backend/platform/codesign.h"
#include "backend/platform/posix_fd.h"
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
  // The Impl owns the descriptor from the moment it is opened, so the failing returns below close
  // it too.
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (impl->fd < 0) return std::unexpected(posixError("open", path, errno));
  struct stat st;
  // Asks the descriptor, not the path, so the answer is about the very file that is held.
  if (::fstat(impl->fd, &st) != 0) return std::unexpected(posixError("stat", path, errno));
  // A directory can be opened read-only as well, so it has to be turned away here.
  if (!S_ISREG(st.st_mode)) return base::fail("open " + path + ": not a regular file");
  return HeldFile(std::move(impl));
}

Result<Signature> HeldFile::verify() const { return base::fail("code signatures can be verified only on Windows"); }

Status HeldFile::copyTo(const std::string& to) const {
  // O_NOFOLLOW makes the open fail when the last part of the path is a link, instead of emptying
  // the link's target.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (out < 0) return std::unexpected(posixError("create", to, errno));
  char buf[1 << 16];
  off_t at = 0;
  // Holds the first error while control still reaches the close below; a failed copy leaves the
  // target as far as it was written.
  Status st;
  for (;;) {
    // pread takes its own offset and leaves the descriptor's position alone, so the same held file
    // can be copied or read again from any place.
    ssize_t got = ::pread(impl_->fd, buf, sizeof buf, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      st = std::unexpected(posixError("read", impl_->path, errno));
      break;
    }
    if (got == 0) break;
    at += got;
    // A write may take less than it was given: after 40000 of 65536 bytes, the next one starts at
    // 40000 with 25536 left.
    for (ssize_t done = 0; done < got;) {
      ssize_t put = ::write(out, buf + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) {
        st = std::unexpected(posixError("write", to, errno));
        break;
      }
      done += put;
    }
    // The break after a failed write leaves only the inner loop; this one ends the copy.
    if (!st) break;
  }
  if (st && ::fsync(out) != 0) st = std::unexpected(posixError("flush", to, errno));
  ::close(out);
  return st;
}

Result<size_t> HeldFile::readAt(uint64_t offset, void* buffer, size_t n) const {
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(impl_->fd, static_cast<char*>(buffer) + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(posixError("read", impl_->path, errno));
    // The end of the file is no error: the caller sees it as a count below n, which PeReader::at()
    // relies on.
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr); }
Sha256::~Sha256() = default;
void Sha256::update(const void* data, size_t n) { EVP_DigestUpdate(impl_->ctx, data, n); }
// Finalizing ends the digest, so neither update() nor a second finish() may follow.
std::array<uint8_t, 32> Sha256::finish() {
  std::array<uint8_t, 32> out{};
  unsigned n = 0;
  EVP_DigestFinal_ex(impl_->ctx, out.data(), &n);
  return out;
}

Status makePrivateFolder(const std::string& path) {
  // An existing folder is accepted at first and then has to pass the same checks as a new one.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(posixError("mkdir", path, errno));
  // Checked and changed through the opened folder, so a link put in its place is never followed.
  posix::Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    // Opening a link with these flags can report either code, and a plain file gives ENOTDIR.
    if (errno == ELOOP || errno == ENOTDIR) return base::fail("mkdir " + path + ": a file or link is in the folder's place");
    return std::unexpected(posixError("open", path, errno));
  }
  struct stat st;
  if (::fstat(dir.get(), &st) != 0) return std::unexpected(posixError("stat", path, errno));
  // Another owner could change the mode back at will, so setting it would not be enough.
  if (st.st_uid != ::geteuid()) return base::fail("mkdir " + path + ": the folder belongs to another user");
  // The mask takes in the set-id and sticky bits, so 01700 is also put back to 0700.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0)
    return std::unexpected(posixError("chmod", path, errno));
  return {};
}

struct FreshFile::Impl {
  std::string path;
  posix::Fd fd;
  bool kept = false;
  ~Impl() {
    // When the exclusive open in create() failed, fd is empty and nothing is unlinked: the name
    // may belong to a file that was there before.
    if (!kept && fd) {
      fd.reset();
      ::unlink(path.c_str());
    }
  }
};

FreshFile::FreshFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FreshFile::FreshFile(FreshFile&&) noexcept = default;
FreshFile& FreshFile::operator=(FreshFile&&) noexcept = default;
FreshFile::~FreshFile() = default;
const std::string& FreshFile::path() const { return impl_->path; }

Result<FreshFile> FreshFile::create(const std::string& folder, const std::string& prefix, const std::string& suffix) {
  auto name = detail::freshName(prefix, suffix);
  if (!name) return std::unexpected(name.error());
  auto impl = std::make_unique<Impl>();
  impl->path = base::path::join(folder, *name);
  impl->fd.reset(::open(impl->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!impl->fd) return std::unexpected(posixError("create", impl->path, errno));
  return FreshFile(std::move(impl));
}

Status FreshFile::write(const void* data, size_t n) {
  auto p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t put = ::write(impl_->fd.get(), p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return std::unexpected(posixError("write", impl_->path, errno));
    p += put;
    n -= static_cast<size_t>(put);
  }
  return {};
}

Status FreshFile::keep() {
  // The order matters: kept is set only after flush and close succeed, so a file whose flush
  // failed is still removed on destruction.
  if (::fsync(impl_->fd.get()) != 0) return std::unexpected(posixError("flush", impl_->path, errno));
  if (impl_->fd.close() != 0) return std::unexpected(posixError("close", impl_->path, errno));
  impl_->kept = true;
  return {};
}

Status makeAdminOnlyFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0) return {};
  if (errno != EEXIST) return std::unexpected(posixError("mkdir", path, errno));
  struct stat st;
  // lstat looks at the link itself, so a link to a folder is refused by the next check.
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(posixError("stat", path, errno));
  if (!S_ISDIR(st.st_mode)) return base::fail("mkdir " + path + ": a file or link is in the folder's place");
  if (st.st_uid != ::geteuid()) return base::fail("mkdir " + path + ": the folder belongs to another user");
  if ((st.st_mode & 07777) != 0755 && ::chmod(path.c_str(), 0755) != 0)
    return std::unexpected(posixError("chmod", path, errno));
  return {};
}

}  // namespace kelvaro::platform::codesign
