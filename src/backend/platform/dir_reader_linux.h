// Linux-only: a folder's raw entries read with getdents64 straight into one large buffer. A DIR
// stream would cost an fstat and an fcntl per folder to set up, and a walk opens tens of
// thousands of folders. Blocks on the file system; one reader per descriptor at a time.
#pragma once

#include <dirent.h>

#include <cerrno>

namespace kelvaro::platform::posix {

// Calls each(name, d_type) for every entry of the open folder dfd but "." and "..", in the order
// the file system gives them, from the descriptor's current offset to the end. Returns 0, or the
// errno value of the read that failed (entries before it have been given).
template <typename Each>
int readDirEntriesLinux(int dfd, Each&& each) {
  alignas(struct dirent64) char buf[32768];
  for (;;) {
    const ssize_t n = ::getdents64(dfd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    for (ssize_t off = 0; off < n;) {
      const auto* de = reinterpret_cast<const struct dirent64*>(buf + off);
      off += de->d_reclen;
      const char* name = de->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      each(name, de->d_type);
    }
  }
}

}  // namespace kelvaro::platform::posix
