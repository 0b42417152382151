#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "backend/base/path.h"
#include "backend/base/strings.h"
#include "backend/platform/dir_reader_posix.h"
#include "backend/platform/fs.h"
#include "backend/platform/posix_fd.h"
#include "backend/platform/posix_util.h"

namespace kelvaro::platform::fs {

FileInfo infoFromStat(std::string name, const struct stat& st) {
  FileInfo i;
  i.name = std::move(name);
  i.modTime = st.st_mtim.tv_sec;
  i.volume = static_cast<uint64_t>(st.st_dev);
  i.fileId = static_cast<uint64_t>(st.st_ino);
  if (S_ISREG(st.st_mode)) {
    i.kind = FileKind::File;
    i.size = static_cast<uint64_t>(st.st_size);
  } else if (S_ISDIR(st.st_mode)) {
    i.kind = FileKind::Directory;
    i.attributes |= kAttrDirectory;
  } else if (S_ISLNK(st.st_mode)) {
    i.kind = FileKind::Symlink;
    i.attributes |= kAttrReparsePoint;
    i.reparseTag = kReparseTagSymlink;
    i.size = static_cast<uint64_t>(st.st_size);
  } else {
    i.kind = FileKind::Irregular;
    i.attributes |= kAttrDevice;
  }
  if (!(st.st_mode & S_IWUSR)) i.attributes |= kAttrReadOnly;
  if (i.attributes == 0) i.attributes = kAttrNormal;
  return i;
}

namespace {

using posix::Fd;
using posix::posixError;

// An entry described by its directory type alone: a folder, a link or another non-file.
FileInfo infoFromType(std::string name, unsigned char type) {
  FileInfo i;
  i.name = std::move(name);
  if (type == DT_DIR) {
    i.kind = FileKind::Directory;
    i.attributes = kAttrDirectory;
  } else if (type == DT_LNK) {
    i.kind = FileKind::Symlink;
    i.attributes = kAttrReparsePoint;
    i.reparseTag = kReparseTagSymlink;
  } else {
    i.kind = FileKind::Irregular;
    i.attributes = kAttrDevice;
  }
  return i;
}

Result<FileInfo> statImpl(const std::string& path, bool follow) {
  struct stat st;
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return std::unexpected(posixError(follow ? "stat" : "lstat", path, errno));
  return infoFromStat(base::path::baseName(path), st);
}

}  // namespace

Result<FileInfo> lstat(const std::string& path) { return statImpl(path, false); }
Result<FileInfo> stat(const std::string& path) { return statImpl(path, true); }

namespace {

// Opens a folder for listing; with followLink false a path that is itself a link fails.
Result<Fd> openFolder(const std::string& path, bool followLink) {
  Fd dfd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW)));
  if (!dfd) return std::unexpected(posixError("open", path, errno));
  return dfd;
}

// Calls each(name, d_type) for every entry of an open folder but "." and "..".
template <typename Each>
Status readEntries(int dfd, const std::string& path, Each each) {
  if (const int err = posix::readDirEntries(dfd, each); err != 0)
    return std::unexpected(posixError("readdirent", path, err));
  return {};
}

// A name's first eight bytes as a number in byte order (a shorter name padded with zeros, which
// no name holds): sorting by it first, then by the whole name, gives name-byte order while most
// comparisons never reach the names.
uint64_t nameHead(std::string_view name) {
  uint64_t head = 0;
  for (size_t k = 0; k < 8; ++k) head = (head << 8) | (k < name.size() ? static_cast<unsigned char>(name[k]) : 0u);
  return head;
}

// Sorts places rather than entries, then moves each entry once: an entry is several times the
// size of a place and costly to swap.
void sortByName(std::vector<FileInfo>& entries) {
  const size_t n = entries.size();
  if (n < 2) return;
  struct Place {
    uint64_t head;
    uint32_t index;
  };
  std::vector<Place> order(n);
  for (size_t i = 0; i < n; ++i) {
    order[i] = {nameHead(entries[i].name), static_cast<uint32_t>(i)};
  }
  std::sort(order.begin(), order.end(), [&](const Place& a, const Place& b) {
    if (a.head != b.head) return a.head < b.head;
    return entries[a.index].name < entries[b.index].name;
  });
  std::vector<FileInfo> sorted;
  sorted.reserve(n);
  for (const Place& p : order) sorted.push_back(std::move(entries[p.index]));
  entries.swap(sorted);
}

}  // namespace

Result<std::vector<FileInfo>> listDir(const std::string& path, bool followLink, ListDetail detail) {
  auto dfd = openFolder(path, followLink);
  if (!dfd) return std::unexpected(dfd.error());
  std::vector<FileInfo> out;
  auto read = readEntries(dfd->get(), path, [&](const char* name, unsigned char type) {
    if (detail == ListDetail::FilesOnly && type != DT_REG && type != DT_UNKNOWN) {
      out.push_back(infoFromType(name, type));
      return;
    }
    struct stat st;
    if (::fstatat(dfd->get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return;  // vanished between listing and examining
      // Keep the entry so the caller sees it; only its name is known.
      FileInfo i;
      i.name = name;
      i.kind = FileKind::Irregular;
      out.push_back(std::move(i));
      return;
    }
    out.push_back(infoFromStat(name, st));
  });
  if (!read) return std::unexpected(read.error());
  sortByName(out);
  return out;
}

Listing::Listing(Listing&& o) noexcept : entries(std::move(o.entries)), handle_(std::exchange(o.handle_, -1)) {}

Listing& Listing::operator=(Listing&& o) noexcept {
  if (this != &o) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    entries = std::move(o.entries);
    handle_ = std::exchange(o.handle_, -1);
  }
  return *this;
}

Listing::~Listing() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Result<Listing> listNames(const std::string& path, bool followLink) {
  auto dfd = openFolder(path, followLink);
  if (!dfd) return std::unexpected(dfd.error());
  Listing out;
  out.handle_ = dfd->release();  // closed with the listing from here on
  // Names are gathered in a buffer this thread keeps and sorted there, so each entry is built
  // once, in place, in a list of the right size: no regrowth, no moves.
  struct Place {
    uint64_t head;  // nameHead of the name
    size_t offset;
    uint32_t length;
    unsigned char type;
  };
  thread_local std::string names;
  thread_local std::vector<Place> places;
  names.clear();
  places.clear();
  auto read = readEntries(static_cast<int>(out.handle_), path, [&](const char* name, unsigned char type) {
    const std::string_view n(name);
    places.push_back({nameHead(n), names.size(), static_cast<uint32_t>(n.size()), type});
    names.append(n);
  });
  if (!read) return std::unexpected(read.error());
  auto nameOf = [&](const Place& p) { return std::string_view(names).substr(p.offset, p.length); };
  std::sort(places.begin(), places.end(), [&](const Place& a, const Place& b) {
    if (a.head != b.head) return a.head < b.head;
    return nameOf(a) < nameOf(b);
  });
  out.entries.reserve(places.size());
  for (const Place& p : places) {
    const std::string_view name = nameOf(p);
    if (p.type != DT_REG && p.type != DT_UNKNOWN) {
      out.entries.push_back(infoFromType(std::string(name), p.type));
      continue;
    }
    // Left for describeFiles; an unknown type counts as a file to examine.
    FileInfo& i = out.entries.emplace_back();
    i.name = name;
    i.kind = FileKind::File;
  }
  // A huge folder's buffers are not kept for the rest of the thread's life.
  if (names.capacity() > (size_t{1} << 20)) std::string().swap(names);
  if (places.capacity() > (size_t{1} << 16)) std::vector<Place>().swap(places);
  return out;
}

void describeFiles(const Listing& listing, std::span<FileInfo> entries) {
  const int dfd = static_cast<int>(listing.handle_);
  for (FileInfo& e : entries) {
    if (e.kind != FileKind::File) continue;
    struct stat st;
    if (dfd < 0 || ::fstatat(dfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      e = FileInfo{std::move(e.name)};
      e.kind = FileKind::Irregular;
      continue;
    }
    e = infoFromStat(std::move(e.name), st);
  }
}

std::optional<std::string> getEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

Status setEnv(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0)
    return base::fail(base::strf("setenv %s: %s", name.c_str(), std::strerror(errno)));
  return {};
}

Result<std::string> homeDir() {
  if (auto h = getEnv("HOME"); h && !h->empty()) return *h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return std::string(pw->pw_dir);
  return base::fail("$HOME is not defined");
}

Result<std::string> userCacheDir() {
  if (auto x = getEnv("XDG_CACHE_HOME"); x && !x->empty()) return *x;
  auto h = homeDir();
  if (!h) return base::fail("neither $XDG_CACHE_HOME nor $HOME are defined");
  return base::path::join(*h, ".cache");
}

// LOCALAPPDATA is honoured here too, so one setting moves the data folder on every platform.
std::string userDataDir() {
  for (const char* name : {"LOCALAPPDATA", "XDG_DATA_HOME"})
    if (auto v = getEnv(name); v && !v->empty()) return *v;
  return base::path::join(base::path::join(homeDir().value_or(""), ".local"), "share");
}

// Stands in for the Windows per-user temp folder: <TMPDIR or /tmp>/kelvaro-<uid>, mode 0700,
// owned by this user and not a link, so nobody else can plant files under our fixed names.
Result<std::string> tempDir() {
  std::string base = "/tmp";
  if (auto t = getEnv("TMPDIR"); t && !t->empty()) base = base::path::clean(*t);
  std::string dir = base + "/kelvaro-" + std::to_string(::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(posixError("mkdir", dir, errno));
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(posixError("lstat", dir, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return base::fail("temp folder " + dir + " is not a folder owned by this user");
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(posixError("chmod", dir, errno));
  return dir;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Status createDirs(const std::string& path) {
  std::string p = base::path::clean(path);
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(posixError("mkdir", p, ENOTDIR));
  }
  std::string parent = base::path::dirName(p);
  if (parent != p && parent != "." && parent != "/")
    if (auto s = createDirs(parent); !s) return s;
  if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(posixError("mkdir", p, errno));
  return {};
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(posixError("remove", path, errno));
  return {};
}

Status removeEmptyDir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return std::unexpected(posixError("remove", path, errno));
  return {};
}

Status renamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return base::fail(base::Error(posix::codeOf(errno),
                                  base::strf("rename %s %s: %s", from.c_str(), to.c_str(), std::strerror(errno))));
  return {};
}

Result<std::string> readFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(posixError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(posixError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

namespace {

// A name beside the target that no other writer of this process or another picks at once.
std::string tempNameBeside(const std::string& path) {
  static std::atomic<uint64_t> serial{0};
  return base::strf("%s.%d-%llu.tmp", path.c_str(), static_cast<int>(::getpid()),
                    static_cast<unsigned long long>(serial.fetch_add(1)));
}

// Writes all of data and flushes it to the device.
Status writeAllAndSync(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(posixError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return std::unexpected(posixError("fsync", path, errno));
  return {};
}

}  // namespace

Status writeFile(const std::string& path, std::string_view data) {
  std::string temp;
  Fd fd;
  for (int attempt = 0; !fd; ++attempt) {
    temp = tempNameBeside(path);
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd && (errno != EEXIST || attempt == 8)) return std::unexpected(posixError("open", path, errno));
  }
  // Failures name the target: the temporary file is this function's own affair.
  Status done = writeAllAndSync(fd.get(), path, data);
  if (done && fd.close() != 0) done = std::unexpected(posixError("close", path, errno));
  if (done && ::rename(temp.c_str(), path.c_str()) != 0) done = std::unexpected(posixError("rename", path, errno));
  if (!done) ::unlink(temp.c_str());
  return done;
}

Status writePrivateFile(const std::string& path, std::string_view data) {
  // O_EXCL with O_NOFOLLOW: a name taken by anything, a dangling link included, fails.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(posixError("open", path, errno));
  auto st = writeAllAndSync(fd.get(), path, data);
  if (st && fd.close() != 0) st = std::unexpected(posixError("close", path, errno));
  if (!st) ::unlink(path.c_str());  // ours: made just now by the exclusive open
  return st;
}

Result<NewFile> NewFile::create(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(posixError("open", path, errno));
  return NewFile(fd, path);
}

Status NewFile::write(const void* data, size_t n) {
  if (h_ == kNone) return std::unexpected(posixError("write", path_, EBADF));
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t put = ::write(static_cast<int>(h_), p, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(posixError("write", path_, errno));
    }
    p += put;
    n -= static_cast<size_t>(put);
  }
  return {};
}

Status NewFile::close() {
  if (h_ == kNone) return {};
  int fd = static_cast<int>(h_);
  h_ = kNone;
  if (::close(fd) != 0) return std::unexpected(posixError("close", path_, errno));
  return {};
}

Result<VolumeUsage> volumeUsage(const std::string& path) {
  struct statvfs v;
  if (::statvfs(path.c_str(), &v) != 0) return std::unexpected(posixError("statvfs", path, errno));
  return VolumeUsage{static_cast<uint64_t>(v.f_blocks) * v.f_frsize, static_cast<uint64_t>(v.f_bfree) * v.f_frsize};
}

}  // namespace kelvaro::platform::fs
