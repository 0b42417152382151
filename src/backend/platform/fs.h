// File system: folder listings and depth-first walks in name order (byte order of the UTF-8
// names, the same on every platform), file information, whole-file reads and atomic writes, and
// the per-user folders. Walks never follow symbolic links or junctions: a reparse point is
// reported and never entered.
//
// Paths are UTF-8; Windows takes "/" or "\\" and long paths. Every failure is an Error whose text
// reads "<op> <path>: <the system's message>" unless a function says otherwise; a path that does
// not exist (or a missing folder on the way to it) gives one with code kNotFound, so callers test
// IsNotFound() instead of reading texts. "Link" means a symbolic link on POSIX and any reparse
// point on Windows (symbolic link, junction, mounted folder).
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
  // Which file it is, where the call learns it without another system call (0: not known):
  // volume serial and file index on Windows, device and inode on POSIX.
  uint64_t volume = 0;
  uint64_t fileId = 0;

  bool isDir() const { return kind == FileKind::Directory; }
  bool isRegular() const { return kind == FileKind::File; }
  bool isLink() const {
    return kind == FileKind::Symlink || kind == FileKind::Junction || kind == FileKind::OtherReparse;
  }
};

// Information about the path itself: a link is described, not followed (Windows: its reparse
// tag read from the point). FileInfo::name is the path's last element. Missing: kNotFound.
Result<FileInfo> lstat(const std::string& path);
// Information about what the path finally names, every link followed; the result is never a
// link. A dangling link is kNotFound, as a missing path is.
Result<FileInfo> stat(const std::string& path);

// How much a listing reads about each entry. Full: size, time and attributes of every entry.
// FilesOnly: regular files in full; folders, links and other entries carry their name, kind and
// kind's attribute bits only, which spares a system call per such entry on POSIX (a walk that
// records files needs nothing more). Windows describes every entry in full either way.
enum class ListDetail { Full, FilesOnly };

// Entries of a folder, without "." and "..", sorted by name bytes; an empty folder (or drive
// root) gives none. Entries are described, not followed: a link inside is reported as a link.
// An entry removed while the folder is read is left out; one that cannot be examined is kept
// with its name and FileKind::Irregular (POSIX; Windows reads every entry with the listing).
// followLink true: a path that is a link to a folder lists that folder.
// followLink false: the path itself is opened without following it (POSIX O_NOFOLLOW; Windows
// FILE_FLAG_OPEN_REPARSE_POINT), checked to be a folder and no link through that handle, and
// listed through the same handle. A link fails ("not a folder (reparse point)" on Windows; the
// text of open's refusal on POSIX); so a folder swapped for a link at any moment is never listed through
// the link, and what is listed is the folder that was checked. The walk relies on this.
// A file fails (not a folder); missing: kNotFound.
Result<std::vector<FileInfo>> listDir(const std::string& path, bool followLink = true,
                                      ListDetail detail = ListDetail::Full);

// A folder's entries as ListDetail::FilesOnly gives them, except that on POSIX the regular
// files are not examined yet: describeFiles does that later, so a large folder's files can be
// examined in parts on several threads. Keeps the folder open until destroyed (POSIX: one
// descriptor, examined relative to it, so a rename of the folder meanwhile changes nothing).
// Windows listings are complete from the start and hold nothing open. followLink and failures
// as listDir.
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

// Depth-first, pre-order, name order, from root itself (depth 0). The visitor sees each entry
// once; a folder that cannot be listed is reported a second time with the error, and a root
// that cannot be examined once, with info null. Links are reported and never entered; each
// folder is listed with followLink false. SkipDir on a folder skips its content (on a file: the
// rest of its folder); Stop ends the walk. Returns false when stopped. Entries added or removed
// during the walk may or may not be seen.
bool walk(const std::string& root, const std::function<WalkAction(const WalkEntry&)>& visit);

// Per-user folders, without a trailing separator (but a drive root's).
// tempDir: Windows GetTempPathW. POSIX: <$TMPDIR or /tmp>/kelvaro-<uid>, made here when missing,
// and only answered when it is a folder (not a link) owned by this user; its mode is set to
// 0700. It is never a shared folder, because the program writes fixed file names there.
Result<std::string> tempDir();
// Windows %LocalAppData%; POSIX $XDG_CACHE_HOME, else <home>/.cache. Fails when the variables
// it needs are unset or empty. Neither checked nor created.
Result<std::string> userCacheDir();
// Windows %USERPROFILE%; POSIX $HOME, else the password database's entry. Fails when none is
// known. Not checked.
Result<std::string> homeDir();
// The base of the per-user data folders: %LOCALAPPDATA% when set and not empty; else, on POSIX,
// $XDG_DATA_HOME when set and not empty; else <home>/.local/share, with the home part left
// empty when homeDir fails. Neither checked nor created.
std::string userDataDir();

// The variable's value; nullopt when it is unset (an empty value is ""). Process-wide: not
// safe against a concurrent setEnv on POSIX.
std::optional<std::string> getEnv(const std::string& name);
// Sets the variable for this process and the children it starts afterwards.
Status setEnv(const std::string& name, const std::string& value);

// Whether the path itself can be examined: a dangling link exists; any failure (missing, no
// right to look) answers false.
bool exists(const std::string& path);
// Makes the folder and every missing parent. Succeeds when path already is a folder or a link to
// one; fails when it, or a parent, is something else. Not atomic: a failure part-way leaves the
// parents made so far. Others making the same folders at the same time do not make it fail.
Status createDirs(const std::string& path);
// Removes a file; a link is removed itself, never what it names. A folder fails. Windows: a
// read-only file fails. Missing: kNotFound.
Status removeFile(const std::string& path);
// Removes a folder only when it is empty (a non-empty one fails and is kept). Missing: kNotFound.
Status removeEmptyDir(const std::string& path);
// Renames a file or folder, replacing an existing file at `to` in one step (Windows:
// MoveFileExW with MOVEFILE_REPLACE_EXISTING). A link is renamed itself. Fails across volumes
// (nothing is copied) and onto an existing folder (POSIX lets a folder replace an empty one).
Status renamePath(const std::string& from, const std::string& to);
// The whole content, following links. Unbounded: for files this program sized or wrote itself.
// A folder fails. Windows: opened sharing read, write and delete, so writers and a writeFile
// replacing the file are never stopped by this read (which then sees the old content in full).
Result<std::string> readFile(const std::string& path);
// Replaces the file's content atomically: writes a temporary file beside it (same folder, so the
// same volume), flushes it to the device (fsync; Windows FlushFileBuffers), then renames it over
// path. Any reader sees the old content or the new one in full, never a mix or an empty file,
// and after a crash the file holds one of the two. The folder itself is not flushed: after a
// power loss the rename may be undone, which leaves the old content whole. Flushing before the
// rename costs a device round trip per call; history backups and caches depend on never being
// torn, and no caller writes often.
// Replace: a link at path is replaced itself (its target is left alone); the new file gets the
// default rights (POSIX 0644 less the umask; Windows the folder's inherited ones), not the old
// file's. Windows: the rename goes through the written file's handle (FILE_RENAME_INFO with
// ReplaceIfExists) and succeeds while readers hold the old file open sharing delete, as
// readFile does; a reader that does not share delete makes it fail.
// Failure: the error names path (never the temporary name); the temporary file is removed and
// the old content is untouched. A missing folder: kNotFound; nothing is created.
Status writeFile(const std::string& path, std::string_view data);
// Writes a new file that only the current user may open (POSIX: mode 0600; Windows: a protected
// access list with one entry, for the process's user). Fails when anything already has the name,
// so a file or link planted there beforehand is never written through.
Status writePrivateFile(const std::string& path, std::string_view data);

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
// Size and free bytes of the volume holding a path (Windows: free bytes of the whole volume,
// not only those this user's quota allows).
struct VolumeUsage {
  uint64_t total = 0;
  uint64_t free = 0;
  uint64_t used() const { return total > free ? total - free : 0; }
};
Result<VolumeUsage> volumeUsage(const std::string& path);

// Deletes a tree bottom-up without following links (a link is removed as a file); stops at the
// first failure, leaving the rest. For test fixtures and caches only. Missing: kNotFound.
Status removeTree(const std::string& path);

}  // namespace kelvaro::platform::fs
