// The stand-in for Windows' per-user data protection (see protect.h for what it is worth).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "backend/base/path.h"
#include "backend/base/strings.h"
#include "backend/platform/protect.h"

namespace kelvaro::platform::protect {
namespace {

// The characters are listed singly, so there is no terminating NUL and sizeof gives 4, the length
// that sealing writes and opening skips.
constexpr char kMagic[4] = {'K', 'V', 'P', '1'};
// Bound into the GCM tag but not stored in the output. Both calls must pass the same text:
// changing it makes everything sealed before fail to open.
constexpr std::string_view kAad = "kelvaro user data";
constexpr const char* kKeyName = "user.key";

base::Error posixError(const char* op, const std::string& path, int err) {
  return base::Error(base::strf("%s %s: %s", op, path.c_str(), std::strerror(err)));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads the key, refusing a file that is not the user's own or that others could read: such a
// key may be known to someone else.
base::Result<crypto::Bytes> readKey(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. The checks
  // below use fstat on this descriptor, so the file that is checked is the file that is read.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(posixError("open", path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(posixError("stat", path, errno));
  // 077 covers every group and other permission bit: 0600 & 077 is 0 and passes, 0644 & 077 is 044
  // and is refused.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return base::fail(base::strf("user key %s is not a file that only this user can read", path.c_str()));
  if (st.st_size != static_cast<off_t>(crypto::kKeySize))
    return base::fail(base::strf("user key %s has %lld bytes, not %zu", path.c_str(),
                                 static_cast<long long>(st.st_size), crypto::kKeySize));
  crypto::Bytes key(crypto::kKeySize);
  size_t got = 0;
  while (got < key.size()) {
    ssize_t n = ::read(fd.get(), key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 means the file ended before the whole key was there. That sets no errno, so EIO
    // stands in for it.
    if (n <= 0) return std::unexpected(posixError("read", path, n < 0 ? errno : EIO));
    got += static_cast<size_t>(n);
  }
  return key;
}

// Makes the key when there is none: written whole under a temporary name, then linked to its
// name, which never replaces a key another process made first.
base::Result<crypto::Bytes> loadOrMakeKey(const std::string& folder) {
  const std::string path = base::path::join(folder, kKeyName);
  struct stat st;
  // Only ENOENT leads on to making a key. After any other lstat failure readKey runs into the
  // trouble itself and reports it.
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return readKey(path);
  auto key = crypto::randomBytes(crypto::kKeySize);
  if (!key) return key;
  std::string tmpl = base::path::join(folder, ".user.key.XXXXXX");
  int raw = ::mkstemp(tmpl.data());  // mode 0600
  if (raw < 0) return std::unexpected(posixError("create", tmpl, errno));
  {
    Fd fd(raw);
    if (::write(fd.get(), key->data(), key->size()) != static_cast<ssize_t>(key->size()) || ::fsync(fd.get()) != 0) {
      int e = errno;
      ::unlink(tmpl.c_str());
      return std::unexpected(posixError("write", tmpl, e));
    }
  }
  const int linked = ::link(tmpl.c_str(), path.c_str());
  // Saved at once, because the unlink below may overwrite errno.
  const int e = errno;
  ::unlink(tmpl.c_str());
  if (linked != 0 && e != EEXIST) return std::unexpected(posixError("link", path, e));
  // Read back from the file instead of returning the key made above: when the link failed with
  // EEXIST, the file holds another process's key and ours is dropped.
  return readKey(path);
}

}  // namespace

base::Result<crypto::Bytes> forUser(std::string_view plain, const std::string& keyFolder) {
  auto key = loadOrMakeKey(keyFolder);
  if (!key) return std::unexpected(key.error());
  // The key stays the same from call to call, and GCM loses its protection when a nonce repeats
  // under one key, so each seal draws a new one.
  auto nonce = crypto::randomBytes(crypto::kNonceSize);
  if (!nonce) return nonce;
  auto sealed = crypto::aesGcmSeal(*key, *nonce, plain, kAad);
  if (!sealed) return sealed;
  // Layout: the 4 magic bytes, the nonce, then the output of aesGcmSeal. openForUser cuts the
  // parts at these same offsets.
  crypto::Bytes out(kMagic, kMagic + sizeof kMagic);
  out.insert(out.end(), nonce->begin(), nonce->end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

base::Result<std::string> openForUser(const crypto::Bytes& sealed, const std::string& keyFolder) {
  // The smallest valid size counts no ciphertext, so a sealed empty string still passes. The check
  // must come before the iterator arithmetic below, which relies on these lengths.
  if (sealed.size() < sizeof kMagic + crypto::kNonceSize + crypto::kTagSize ||
      std::memcmp(sealed.data(), kMagic, sizeof kMagic) != 0)
    return base::fail("not data protected for this user");
  // Opening never makes a key: a new one could not open older data, so a missing key file is
  // reported as an error.
  auto key = readKey(base::path::join(keyFolder, kKeyName));
  if (!key) return std::unexpected(key.error());
  const auto nonceAt = sealed.begin() + sizeof kMagic;
  crypto::Bytes nonce(nonceAt, nonceAt + crypto::kNonceSize);
  crypto::Bytes body(nonceAt + crypto::kNonceSize, sealed.end());
  auto plain = crypto::aesGcmOpen(*key, nonce, body, kAad);
  if (!plain) return std::unexpected(plain.error());
  return std::string(plain->begin(), plain->end());
}

}  // namespace kelvaro::platform::protect
