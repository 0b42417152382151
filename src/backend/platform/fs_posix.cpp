#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "backend/base/path.h"
#include "backend/base/strings.h"
#include "backend/platform/fs.h"
#include "backend/platform/posix_util.h"

namespace kelvaro::platform::fs {
namespace {

using posix::posixError;

FileInfo infoFromStat(std::string name, const struct stat& st) {
  FileInfo i;
  i.name = std::move(name);
  i.modTime = st.st_mtim.tv_sec;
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
Result<int> openFolder(const std::string& path, bool followLink) {
  const int dfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
  if (dfd < 0) return std::unexpected(posixError("open", path, errno));
  return dfd;
}

// Calls each(name, d_type) for every entry of an open folder but "." and "..". The raw entries
// go straight into a large buffer: a DIR stream would cost an fstat and an fcntl per folder to
// set up, and a walk opens tens of thousands of folders.
template <typename Each>
Status readEntries(int dfd, const std::string& path, Each each) {
  alignas(struct dirent64) char buf[32768];
  for (;;) {
    const ssize_t n = ::getdents64(dfd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(posixError("readdirent", path, errno));
    }
    if (n == 0) return {};
    for (ssize_t off = 0; off < n;) {
      const auto* de = reinterpret_cast<const struct dirent64*>(buf + off);
      off += de->d_reclen;
      const char* name = de->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      each(name, de->d_type);
    }
  }
}

void sortByName(std::vector<FileInfo>& entries) {
  std::sort(entries.begin(), entries.end(), [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
}

}  // namespace

Result<std::vector<FileInfo>> listDir(const std::string& path, bool followLink, ListDetail detail) {
  auto dfd = openFolder(path, followLink);
  if (!dfd) return std::unexpected(dfd.error());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{*dfd};
  std::vector<FileInfo> out;
  auto read = readEntries(*dfd, path, [&](const char* name, unsigned char type) {
    if (detail == ListDetail::FilesOnly && type != DT_REG && type != DT_UNKNOWN) {
      out.push_back(infoFromType(name, type));
      return;
    }
    struct stat st;
    if (::fstatat(*dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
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
  out.handle_ = *dfd;  // closed with the listing from here on
  auto read = readEntries(*dfd, path, [&](const char* name, unsigned char type) {
    if (type != DT_REG && type != DT_UNKNOWN) {
      out.entries.push_back(infoFromType(name, type));
      return;
    }
    // Left for describeFiles; an unknown type counts as a file to examine.
    FileInfo i;
    i.name = name;
    i.kind = FileKind::File;
    out.entries.push_back(std::move(i));
  });
  if (!read) return std::unexpected(read.error());
  sortByName(out.entries);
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
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) return base::fail(base::strf("setenv %s: %s", name.c_str(), std::strerror(errno)));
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

// Stands in for the Windows per-user temp folder: <TMPDIR or /tmp>/kelvaro-<uid>, mode 0700,
// owned by this user and not a link, so nobody else can plant files under our fixed names.
Result<std::string> tempDir() {
  std::string base = "/tmp";
  if (auto t = getEnv("TMPDIR"); t && !t->empty()) base = base::path::clean(*t);
  std::string dir = base + "/kelvaro-" + std::to_string(::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(posixError("mkdir", dir, errno));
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
    return base::fail(base::Error(posix::codeOf(errno), base::strf("rename %s %s: %s", from.c_str(), to.c_str(), std::strerror(errno))));
  return {};
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(posixError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(posixError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status writeFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(posixError("open", path, errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(posixError("write", path, e));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return std::unexpected(posixError("close", path, errno));
  return {};
}

Result<VolumeUsage> volumeUsage(const std::string& path) {
  struct statvfs v;
  if (::statvfs(path.c_str(), &v) != 0) return std::unexpected(posixError("statvfs", path, errno));
  return VolumeUsage{static_cast<uint64_t>(v.f_blocks) * v.f_frsize, static_cast<uint64_t>(v.f_bfree) * v.f_frsize};
}

}  // namespace kelvaro::platform::fs
