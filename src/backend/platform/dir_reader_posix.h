// POSIX-only: every entry of an open folder, by name and d_type (DT_UNKNOWN where the file
// system does not say). Linux reads them with getdents64 (dir_reader_linux.h); other systems
// through a DIR stream on a duplicate of the descriptor. Blocks on the file system; one reader
// per descriptor at a time.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#if defined(__linux__)
#include "backend/platform/dir_reader_linux.h"
#endif

namespace kelvaro::platform::posix {

// readDirEntries through the portable calls: fdopendir on a duplicate (the caller keeps dfd),
// read from the start of the folder. Returns 0 or the errno value of the call that failed.
template <typename Each>
int readDirEntriesPortable(int dfd, Each&& each) {
  const int dup = ::fcntl(dfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return errno;
  DIR* dir = ::fdopendir(dup);
  if (!dir) {
    const int e = errno;
    ::close(dup);
    return e;
  }
  ::rewinddir(dir);  // the duplicate shares the offset of dfd
  int err = 0;
  for (;;) {
    errno = 0;
    const struct dirent* de = ::readdir(dir);
    if (!de) {
      err = errno;
      break;
    }
    const char* name = de->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    each(name, de->d_type);
  }
  ::closedir(dir);
  return err;
}

// Calls each(name, d_type) for every entry of the open folder dfd but "." and "..", in the order
// the file system gives them. Returns 0, or the errno value of the read that failed (entries
// before it have been given). Meant for a folder just opened: Linux reads on from the
// descriptor's offset.
template <typename Each>
int readDirEntries(int dfd, Each&& each) {
#if defined(__linux__)
  return readDirEntriesLinux(dfd, each);
#else
  return readDirEntriesPortable(dfd, each);
#endif
}

}  // namespace kelvaro::platform::posix
