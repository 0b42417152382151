// Linux stand-ins: the recycle bin is the user's freedesktop trash, there is no registry of
// deletions at restart, and "elevated" means the effective user is root.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <optional>

#include "backend/base/path.h"
#include "backend/base/strings.h"
#include "backend/platform/fs.h"
#include "backend/platform/process.h"
#include "backend/platform/shell.h"
#include "backend/platform/system.h"
#include "backend/platform/posix_util.h"

namespace kelvaro::platform::shell {
namespace {

using posix::posixError;

// A file descriptor closed on every way out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

bool hasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return base::path::cleanPosix(path);
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return base::path::cleanPosix(path);
  return base::path::cleanPosix(std::string(cwd) + "/" + path);
}

// The trash keeps the original location URL-escaped (every byte but unreserved ones and "/").
std::string escapePath(std::string_view p) {
  std::string out;
  for (unsigned char c : p) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
        c == '_' || c == '.' || c == '~')
      out.push_back(static_cast<char>(c));
    else
      out += base::strf("%%%02X", c);
  }
  return out;
}

Status makeDir(const std::string& dir) {
  if (auto s = fs::createDirs(dir); !s) return s;
  ::chmod(dir.c_str(), 0700);
  return {};
}

// "a.txt", then "a.2.txt", "a.3.txt"...: the trash holds one entry per name.
std::string candidateName(const std::string& name, int n) {
  if (n == 1) return name;
  std::string_view ext = base::path::extension(name);
  if (ext.size() == name.size()) ext = {};  // ".bashrc" is a name, not an extension
  std::string stem = name.substr(0, name.size() - ext.size());
  return base::strf("%s.%d%.*s", stem.c_str(), n, static_cast<int>(ext.size()), ext.data());
}

Result<std::string> readFdLink(int fd) {
  char buf[PATH_MAX + 1];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(proc.c_str(), buf, PATH_MAX);
  if (n < 0) return std::unexpected(posixError("readlink", proc, errno));
  return std::string(buf, static_cast<size_t>(n));
}

std::deque<std::string> elements(std::string_view p) {
  std::deque<std::string> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

struct CheckedFile::Impl {
  Fd dir;  // the opened folder holding the file
  std::string name;
  std::string path;
  dev_t dev = 0;  // the file as first seen under name
  ino_t ino = 0;
};

CheckedFile::CheckedFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CheckedFile::CheckedFile() = default;
CheckedFile::CheckedFile(CheckedFile&&) noexcept = default;
CheckedFile& CheckedFile::operator=(CheckedFile&&) noexcept = default;
CheckedFile::~CheckedFile() = default;

namespace {

std::atomic<bool> openat2Allowed{true};  // tests turn it off to walk the other way

// The folder `rel` opened from `start` by the kernel in one call that refuses any link on the
// way. Nothing when that fails for any reason (a link, a missing folder, a kernel before 5.6 or
// a sandbox without openat2): the element-by-element walk then refuses or names the case itself.
std::optional<Fd> openNoLinks(int start, const std::string& rel) {
  if (!openat2Allowed.load(std::memory_order_relaxed)) return std::nullopt;
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, start, rel.c_str(), &how, sizeof how);
  if (fd < 0) return std::nullopt;
  return Fd(static_cast<int>(fd));
}

// Walks to the folder holding the last element and opens it, every folder on the way opened
// from the one before and none of them a link: a folder swapped for a link after the scan (or
// between check and act) is refused with kLinkInPath instead of followed elsewhere. ".." is the
// opened folder's own parent. The last element is not opened: it may be a link, removed as one.
Result<std::unique_ptr<CheckedFile::Impl>> walkTo(const std::string& path, const char* op) {
  if (hasNul(path)) return base::fail("invalid argument: path holds a NUL character");
  std::deque<std::string> rest = elements(path);
  if (rest.empty() || rest.back() == "." || rest.back() == "..") return std::unexpected(posixError(op, path, EINVAL));
  auto impl = std::make_unique<CheckedFile::Impl>();
  impl->name = rest.back();
  impl->path = path;
  rest.pop_back();
  Fd cur(::open(!path.empty() && path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (cur.get() < 0) return std::unexpected(posixError(op, path, errno));
  std::string rel;
  for (const auto& e : rest) rel += (rel.empty() ? "" : "/") + e;
  std::optional<Fd> once = rel.empty() ? std::nullopt : openNoLinks(cur.get(), rel);
  if (once) {
    cur = std::move(*once);
  } else {
    for (const auto& e : rest) {
      if (e == ".") continue;
      Fd next(::openat(cur.get(), e.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (next.get() < 0) return std::unexpected(posixError(op, path, errno));
      struct stat st;
      if (::fstat(next.get(), &st) != 0) return std::unexpected(posixError(op, path, errno));
      if (S_ISLNK(st.st_mode)) return std::unexpected(base::Error(std::string(kLinkInPath)));
      if (!S_ISDIR(st.st_mode)) return std::unexpected(posixError(op, path, ENOTDIR));
      cur = std::move(next);
    }
  }
  struct stat st;
  if (::fstatat(cur.get(), impl->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(posixError(op, path, errno));
  impl->dev = st.st_dev;
  impl->ino = st.st_ino;
  impl->dir = std::move(cur);
  return impl;
}

}  // namespace

Result<CheckedFile> CheckedFile::open(const std::string& path) {
  auto impl = walkTo(path, "remove");
  if (!impl) return std::unexpected(impl.error());
  return CheckedFile(std::move(*impl));
}

Result<CheckedFile> CheckedFile::look(const std::string& path) {
  auto impl = walkTo(path, "open");
  if (!impl) return std::unexpected(impl.error());
  return CheckedFile(std::move(*impl));
}

Result<std::string> CheckedFile::finalPath() const {
  if (!impl_ || impl_->dir.get() < 0) return base::fail("final path: the file is no longer open");
  auto dir = readFdLink(impl_->dir.get());
  if (!dir) return dir;
  return base::path::join(*dir, impl_->name);
}

namespace {

// The opened folder's entry under the opened name, which must still be the file first met.
Result<struct stat> statEntry(const CheckedFile::Impl& impl) {
  struct stat st;
  if (::fstatat(impl.dir.get(), impl.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(posixError("stat", impl.path, errno));
  if (st.st_dev != impl.dev || st.st_ino != impl.ino) return base::fail(std::string(kReplaced));
  return st;
}

}  // namespace

Result<fs::FileInfo> CheckedFile::info() const {
  if (!impl_ || impl_->dir.get() < 0) return base::fail("stat: the file is no longer open");
  auto st = statEntry(*impl_);
  if (!st) return std::unexpected(st.error());
  return fs::infoFromStat(impl_->name, *st);
}

Result<std::vector<FolderId>> CheckedFile::folderChain() const {
  if (!impl_ || impl_->dir.get() < 0) return base::fail("folders: the file is no longer open");
  std::vector<FolderId> out;
  Fd cur(::fcntl(impl_->dir.get(), F_DUPFD_CLOEXEC, 0));
  if (cur.get() < 0) return std::unexpected(posixError("folders", impl_->path, errno));
  for (int depth = 0; depth < 4096; ++depth) {
    struct stat st;
    if (::fstat(cur.get(), &st) != 0) return std::unexpected(posixError("folders", impl_->path, errno));
    const FolderId id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    if (!out.empty() && out.back() == id) return out;  // the root is its own parent
    out.push_back(id);
    Fd up(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (up.get() < 0) return std::unexpected(posixError("folders", impl_->path, errno));
    cur = std::move(up);
  }
  return base::fail("folders " + impl_->path + ": too deep");
}

Result<FolderId> folderId(const std::string& path) {
  struct stat st;
  if (hasNul(path) || ::stat(path.c_str(), &st) != 0) return std::unexpected(posixError("stat", path, errno));
  return FolderId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

ProtectedFolders protectedFolders() {
  ProtectedFolders f;
  for (const char* p : {"/bin", "/boot", "/dev", "/etc", "/lib", "/lib32", "/lib64", "/proc", "/run", "/sbin", "/snap",
                        "/sys", "/usr", "/var/lib"})
    f.protect.emplace_back(p);
  return f;
}

Status CheckedFile::remove() {
  if (!impl_ || impl_->dir.get() < 0) return base::fail("remove: the file is no longer open");
  const int dir = impl_->dir.get();
  const char* name = impl_->name.c_str();
  const std::string& path = impl_->path;
  if (auto st = statEntry(*impl_); !st) {
    impl_->dir.reset();
    return std::unexpected(st.error());
  }
  Status out;
  if (::unlinkat(dir, name, 0) != 0) {
    int err = errno;
    if (::unlinkat(dir, name, AT_REMOVEDIR) == 0) {
      err = 0;
    } else if (const int dirErr = errno; err != dirErr) {
      struct stat st;
      if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        err = errno;
      } else if (S_ISDIR(st.st_mode)) {
        err = dirErr;
      } else if (!S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR) &&
                 ::fchmodat(dir, name, (st.st_mode & 07777) | S_IWUSR, AT_SYMLINK_NOFOLLOW) == 0) {
        err = ::unlinkat(dir, name, 0) == 0 ? 0 : errno;
      }
    }
    if (err) out = std::unexpected(posixError("remove", path, err));
  }
  impl_->dir.reset();
  return out;
}

bool sddlLetsOthersChange(const std::string&, bool) { return true; }
bool othersMayRedirect(const std::string&) { return true; }

Status removePath(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int err = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  const int dirErr = errno;
  if (err != dirErr) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      err = errno;
    } else if (S_ISDIR(st.st_mode)) {
      err = dirErr;
    } else if (!S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR)) {
      (void)clearReadOnly(path);
      if (::unlink(path.c_str()) == 0) return {};
      err = errno;
    }
  }
  return std::unexpected(posixError("remove", path, err));
}

Status clearReadOnly(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(posixError("lstat", path, errno));
  // A link has no mode of its own here, and chmod would change what it points to.
  if (S_ISLNK(st.st_mode) || (st.st_mode & S_IWUSR)) return {};
  if (::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0)
    return std::unexpected(posixError("chmod", path, errno));
  return {};
}

bool pathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string trashDir() {
  std::string base;
  if (auto x = fs::getEnv("XDG_DATA_HOME"); x && !x->empty() && (*x)[0] == '/') {
    base = *x;
  } else {
    auto home = fs::homeDir();
    base = (home ? *home : std::string()) + "/.local/share";
  }
  return base::path::cleanPosix(base + "/Trash");
}

namespace {

// The top folder of the mount holding `dir`: the last folder upwards on the same device.
std::string mountTop(const std::string& dir) {
  char buf[PATH_MAX];
  if (!::realpath(dir.c_str(), buf)) return {};
  std::string top = buf;
  struct stat st;
  if (::stat(top.c_str(), &st) != 0) return {};
  const dev_t dev = st.st_dev;
  while (top != "/") {
    const std::string up = base::path::dirName(top);
    if (::stat(up.c_str(), &st) != 0 || st.st_dev != dev) break;
    top = up;
  }
  return top;
}

// Moves the file `name` of the opened folder `dir` (whose real place is `abs`) into one trash
// folder.
Status trashInto(const std::string& trash, int dir, const std::string& name, const std::string& abs,
                 const std::string& path, int* crossDevice, std::string* moved) {
  *crossDevice = 0;
  if (auto s = makeDir(trash + "/files"); !s) return std::unexpected(base::wrap("move to trash", s.error()));
  if (auto s = makeDir(trash + "/info"); !s) return std::unexpected(base::wrap("move to trash", s.error()));

  char date[32];
  const time_t now = ::time(nullptr);
  struct tm local;
  ::localtime_r(&now, &local);
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  const std::string info = "[Trash Info]\nPath=" + escapePath(abs) + "\nDeletionDate=" + date + "\n";

  for (int n = 1; n < 10000; ++n) {
    const std::string entry = candidateName(name, n);
    const std::string infoPath = trash + "/info/" + entry + ".trashinfo";
    // The info file is made first and exclusively: it claims the name against other trashers.
    int raw = ::open(infoPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (raw < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(posixError("move to trash", path, errno));
    }
    {
      Fd fd(raw);
      if (::write(fd.get(), info.data(), info.size()) != static_cast<ssize_t>(info.size())) {
        const int e = errno;
        ::unlink(infoPath.c_str());
        return std::unexpected(posixError("move to trash", path, e ? e : EIO));
      }
    }
    const std::string target = trash + "/files/" + entry;
    if (::renameat2(dir, name.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      if (moved) *moved = target;
      return {};
    }
    const int e = errno;
    ::unlink(infoPath.c_str());
    if (e == EEXIST) continue;  // a stray entry without its info file: take the next name
    if (e == EXDEV) *crossDevice = 1;
    return std::unexpected(posixError("move to trash", path, e));
  }
  return base::fail(base::strf("move to trash %s: no free name in %s", path.c_str(), trash.c_str()));
}

}  // namespace

void prepareRecycle() {}

namespace {

// The file `name` of the opened folder `dir` into the trash: the one of the user's home, else
// that of the file's own file system. Whatever keeps it from the trash leaves it in place and
// is kBinRefused.
Status trashFrom(int dir, const std::string& name, const std::string& path, std::string* moved = nullptr) {
  auto dirPath = readFdLink(dir);
  if (!dirPath) return std::unexpected(dirPath.error());
  const std::string abs = base::path::join(*dirPath, name);
  int crossDevice = 0;
  auto s = trashInto(trashDir(), dir, name, abs, path, &crossDevice, moved);
  if (!s && crossDevice) {
    // A file on another file system goes to that file system's own trash, $topdir/.Trash-$uid.
    const std::string top = mountTop(base::path::dirName(abs));
    if (!top.empty()) {
      const std::string own = base::path::cleanPosix(top + "/.Trash-" + std::to_string(::getuid()));
      s = trashInto(own, dir, name, abs, path, &crossDevice, moved);
    }
  }
  if (s || s.error().isNotFound() || s.error().isInUse()) return s;
  return std::unexpected(base::Error(s.error().text(), base::Error(std::string(kBinRefused))));
}

}  // namespace

Status CheckedFile::recycle() {
  if (!impl_ || impl_->dir.get() < 0) return base::fail("move to trash: the file is no longer open");
  if (auto st = statEntry(*impl_); !st) return std::unexpected(st.error());
  std::string moved;
  if (auto s = trashFrom(impl_->dir.get(), impl_->name, impl_->path, &moved); !s) return s;
  // The name may have been given to another file between the look and the move: then that file
  // went to the trash and the opened one did not.
  struct stat st;
  if (::lstat(moved.c_str(), &st) != 0 || st.st_dev != impl_->dev || st.st_ino != impl_->ino)
    return base::fail(base::strf("move to trash %s: %s; the trash received another file: %s", impl_->path.c_str(),
                                 std::string(kReplaced).c_str(), moved.c_str()));
  return {};
}

Status CheckedFile::closeAndGone() {
  if (!impl_ || impl_->dir.get() < 0) return {};
  struct stat st;
  const bool there = ::fstatat(impl_->dir.get(), impl_->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                     st.st_dev == impl_->dev && st.st_ino == impl_->ino;
  impl_->dir.reset();
  if (there) return base::fail(std::string(kStillThere));
  return {};
}

Status recycleNow(const std::string& path) {
  // Moved from its opened folder: the trash never takes a path cleaned as text.
  auto file = walkTo(path, "move to trash");
  if (!file) return std::unexpected(file.error());
  return trashFrom((*file)->dir.get(), (*file)->name, path);
}

Status deleteAtRestart(const std::string& path) {
  return base::fail(
      base::strf("delete %s at restart: this system keeps no list of deletions at restart", path.c_str()));
}

Result<int64_t> openRecycleBin() {
  const std::string files = trashDir() + "/files";
  (void)makeDir(files);
  auto opener = system::programPath("xdg-open");
  if (!opener) return std::unexpected(opener.error());
  return process::start(*opener, {files});
}

Result<std::string> finalPath(const std::string& path) {
  if (hasNul(path)) return base::fail("invalid argument: path holds a NUL character");
  // O_PATH | O_NOFOLLOW opens a link as the link: its folders are resolved, it is not.
  {
    Fd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() >= 0) {
      if (auto p = readFdLink(fd.get())) return p;
    }
  }
  const int err = errno;
  const std::string dir = base::path::dirName(absolute(path));
  char buf[PATH_MAX];
  if (::realpath(dir.c_str(), buf)) return base::path::join(buf, base::path::baseName(path));
  return std::unexpected(posixError("open", path, err));
}

Result<std::string> shortPath(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(posixError("lstat", path, errno));
  return path;
}

Result<bool> isElevated() { return ::geteuid() == 0; }

void walkElementByElementForTesting(bool on) { openat2Allowed.store(!on, std::memory_order_relaxed); }

}  // namespace kelvaro::platform::shell
