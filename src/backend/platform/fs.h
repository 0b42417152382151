// File system: folder listings and depth-first walks in name order (byte order of the UTF-8
// names, the same on every platform), file information, and the per-user folders. Walks never
// follow symbolic links or junctions: a reparse point is reported and never entered.
// Every call blocks on the file system; all are safe to call from many threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/base/error.h"

namespace kelvaro::platform::fs {

using base::Result;
using base::Status;

// Windows file attribute bits; the POSIX side fills the ones that have a meaning there.
enum : uint32_t {
  kAttrReadOnly = 0x1,
  kAttrHidden = 0x2,
  kAttrSystem = 0x4,
  kAttrDirectory = 0x10,
  kAttrArchive = 0x20,
  kAttrDevice = 0x40,
  kAttrNormal = 0x80,
  kAttrTemporary = 0x100,
  kAttrSparse = 0x200,
  kAttrReparsePoint = 0x400,
  kAttrCompressed = 0x800,
  kAttrOffline = 0x1000,
  kAttrRecallOnOpen = 0x40000,
  kAttrRecallOnDataAccess = 0x400000,
};

// Reparse tags that decide how a reparse point is treated.
inline constexpr uint32_t kReparseTagMountPoint = 0xA0000003;  // junction or mounted volume
inline constexpr uint32_t kReparseTagSymlink = 0xA000000C;
inline constexpr uint32_t kReparseTagAfUnix = 0x80000023;

enum class FileKind {
  File,
  Directory,
  Symlink,       // never followed by a walk
  Junction,      // mount point reparse: never entered
  OtherReparse,  // a folder with another reparse tag: never entered
  Irregular,     // device, socket, pipe
};

// The kind from Windows attributes and reparse tag. A file with another reparse tag (cloud
// placeholder, deduplicated data) stays a File: its data is read through the normal open.
FileKind kindFromAttributes(uint32_t attributes, uint32_t reparseTag);

struct FileInfo {
  std::string name;  // last element, as the listing gives it
  uint64_t size = 0;
  int64_t modTime = 0;  // Unix seconds
  uint32_t attributes = 0;
  uint32_t reparseTag = 0;
  FileKind kind = FileKind::File;

  bool isDir() const { return kind == FileKind::Directory; }
  bool isRegular() const { return kind == FileKind::File; }
  bool isLink() const {
    return kind == FileKind::Symlink || kind == FileKind::Junction || kind == FileKind::OtherReparse;
  }
};

// Information about the path itself (a link is described, not followed).
Result<FileInfo> lstat(const std::string& path);
// Information about what the path finally names (links followed).
Result<FileInfo> stat(const std::string& path);

// How much a listing reads about each entry. Full: size, time and attributes of every entry.
// FilesOnly: regular files in full; folders, links and other entries carry their name, kind and
// kind's attribute bits only, which spares a system call per such entry on POSIX (a walk that
// records files needs nothing more). Windows describes every entry in full either way.
enum class ListDetail { Full, FilesOnly };

// Entries of a folder, without "." and "..", sorted by name bytes. Entries are described, not
// followed. With followLink false a path that is itself a link fails instead of being listed
// (the walk uses this so a folder swapped for a link after it was examined is not entered).
Result<std::vector<FileInfo>> listDir(const std::string& path, bool followLink = true,
                                      ListDetail detail = ListDetail::Full);

// A folder's entries as ListDetail::FilesOnly gives them, except that on POSIX the regular
// files are not examined yet: describeFiles does that later, so a large folder's files can be
// examined in parts on several threads. Keeps the folder open until destroyed. Windows
// listings are complete from the start.
class Listing {
 public:
  Listing() = default;
  Listing(Listing&& o) noexcept;
  Listing& operator=(Listing&& o) noexcept;
  ~Listing();
  std::vector<FileInfo> entries;  // sorted by name bytes, as listDir sorts them

 private:
  friend Result<Listing> listNames(const std::string& path, bool followLink);
  friend void describeFiles(const Listing& listing, std::span<FileInfo> entries);
  intptr_t handle_ = -1;
};
Result<Listing> listNames(const std::string& path, bool followLink = true);

// Examines the regular files among entries (a part of listing.entries): size, time and
// attributes as FilesOnly would have given them. An entry gone since the listing, or that
// cannot be examined, becomes FileKind::Irregular. Safe on disjoint parts of one listing from
// several threads at once.
void describeFiles(const Listing& listing, std::span<FileInfo> entries);

enum class WalkAction { Continue, SkipDir, Stop };

struct WalkEntry {
  const std::string& path;
  const FileInfo* info;      // null when the entry itself could not be examined
  const base::Error* error;  // set when examining or listing failed
  int depth;                 // 0 for the root
};

// Depth-first, pre-order, name order. The visitor sees each entry once; a folder that cannot be
// listed is reported a second time with the error. SkipDir on a folder skips its content (on a
// file: the rest of its folder); Stop ends the walk. Returns false when stopped.
bool walk(const std::string& root, const std::function<WalkAction(const WalkEntry&)>& visit);

// Per-user folders. On POSIX tempDir is a private folder (mode 0700) made for this user, never a
// shared one, because the program writes fixed file names there.
Result<std::string> tempDir();
Result<std::string> userCacheDir();
Result<std::string> homeDir();

std::optional<std::string> getEnv(const std::string& name);
Status setEnv(const std::string& name, const std::string& value);

bool exists(const std::string& path);
Status createDirs(const std::string& path);
Status removeFile(const std::string& path);
Status removeEmptyDir(const std::string& path);
Status renamePath(const std::string& from, const std::string& to);
Result<std::string> readFile(const std::string& path);
Status writeFile(const std::string& path, std::string_view data);

// A file written from its start: created, or emptied when it exists, and filled by successive
// writes (a download that arrives in pieces). Readers may open it meanwhile; writers may not.
class NewFile {
 public:
  static Result<NewFile> create(const std::string& path);
  NewFile(NewFile&& o) noexcept : h_(o.h_), path_(std::move(o.path_)) { o.h_ = kNone; }
  NewFile& operator=(NewFile&&) = delete;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile() { (void)close(); }

  // Writes all n bytes ("write <path>: <system message>").
  Status write(const void* data, size_t n);
  // Closes once; later calls do nothing. A failure ("close <path>: ...") may mean lost data.
  Status close();

 private:
  static constexpr intptr_t kNone = -1;
  NewFile(intptr_t h, std::string path) : h_(h), path_(std::move(path)) {}
  intptr_t h_ = kNone;  // file descriptor, or the Windows HANDLE's value
  std::string path_;
};
// Size and free bytes of the volume holding a path.
struct VolumeUsage {
  uint64_t total = 0;
  uint64_t free = 0;
  uint64_t used() const { return total > free ? total - free : 0; }
};
Result<VolumeUsage> volumeUsage(const std::string& path);

// Deletes a tree bottom-up without following links; for test fixtures and caches only.
Status removeTree(const std::string& path);

}  // namespace kelvaro::platform::fs
