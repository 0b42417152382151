#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "backend/base/strings.h"
#include "backend/platform/fs.h"
#include "backend/platform/posix_util.h"
#include "backend/platform/window.h"

namespace kelvaro::platform::window {
namespace {

// The user's private runtime folder: $XDG_RUNTIME_DIR when it is a folder of this user that
// nobody else may enter, else the private temporary folder.
base::Result<std::string> runtimeDir() {
  if (auto x = fs::getEnv("XDG_RUNTIME_DIR"); x && !x->empty() && (*x)[0] == '/') {
    struct stat st;
    if (::lstat(x->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0)
      return *x;
  }
  return fs::tempDir();
}

// "Local\Kelvaro.SingleInstance" gives "Kelvaro.SingleInstance.lock".
std::string lockFileName(std::string_view name) {
  for (std::string_view ns : {"Local\\", "Global\\"})
    if (base::startsWith(name, ns)) name.remove_prefix(ns.size());
  std::string out(name);
  for (char& c : out)
    if (c == '/' || c == '\\') c = '_';
  if (out.empty() || out == "." || out == "..") out = "_" + out;
  return out + ".lock";
}

}  // namespace

// Stands in for a named mutex: an exclusive lock on a file in the private runtime folder. The
// lock belongs to this open file and ends with it (or with the process); the file itself stays,
// since removing it could let two holders lock two different files of the same name.
NamedMutex NamedMutex::create(const std::string& name) {
  NamedMutex m;
  auto dir = runtimeDir();
  if (!dir) {
    m.error_ = ENOENT;
    return m;
  }
  const std::string path = *dir + "/" + lockFileName(name);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    m.error_ = static_cast<unsigned long>(errno);
    m.status_ = (errno == EACCES || errno == EPERM) ? MutexStatus::AccessDenied : MutexStatus::Failed;
    return m;
  }
  int rc;
  do rc = ::flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    m.status_ = MutexStatus::Created;
    m.handle_ = fd;
    return m;
  }
  m.error_ = static_cast<unsigned long>(errno);
  m.status_ = errno == EWOULDBLOCK ? MutexStatus::AlreadyExists : MutexStatus::Failed;
  ::close(fd);
  return m;
}

void NamedMutex::release() {
  if (handle_ != -1) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

int64_t currentProcessId() { return static_cast<int64_t>(::getpid()); }

base::Result<std::string> processImagePath(int64_t pid) {
  if (pid <= 0)
    return base::fail(base::strf("readlink /proc/%lld/exe: %s", static_cast<long long>(pid), std::strerror(ESRCH)));
  const std::string link = base::strf("/proc/%lld/exe", static_cast<long long>(pid));
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 0) return base::fail(posix::posixError("readlink", link, errno));
  if (n == 0 || static_cast<size_t>(n) >= sizeof buf) return base::fail("readlink " + link + ": unusable answer");
  std::string path(buf, static_cast<size_t>(n));
  // A program replaced on disk while it runs still runs under its old name.
  if (base::endsWith(path, " (deleted)")) path.resize(path.size() - 10);
  return path;
}

// No windows to find or raise on Linux: the page opens in a browser the user manages.
WindowId findMainWindow(int64_t) { return 0; }
void activateWindow(WindowId) {}
bool isMinimized(WindowId) { return false; }

}  // namespace kelvaro::platform::window
