// File identity and side-effect-free reading, for comparing file contents: which file a path
// names (volume and file id, so two hard links are known to be one file), whether its data is
// on this machine at all, and a read-only handle that reads at offsets and lets others keep
// reading, writing and deleting. Every call blocks on the file system; all are safe from many
// threads at once; a ReadOnlyFile belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "backend/base/error.h"

namespace kelvaro::platform::fs {

struct FileIdentity {
  uint64_t volume = 0;      // volume serial number; device number on POSIX
  uint64_t fileId = 0;      // file index within the volume; inode on POSIX
  uint32_t links = 0;       // names the file has (hard links)
  uint32_t attributes = 0;  // Windows attribute bits (fs.h); POSIX fills none of the data-location bits
  uint64_t size = 0;
  int64_t modTime = 0;  // last write, Unix seconds

  // Two names of one file: deleting either frees nothing.
  bool sameFile(const FileIdentity& o) const { return volume == o.volume && fileId == o.fileId; }
};

// True when the attributes say the data is kept elsewhere (offline, or fetched by a storage
// provider on open or on read): reading such a file makes a sync client download it.
bool dataNotLocal(uint32_t attributes);

// The identity of what a path names (links followed), learnt without opening its data: on
// Windows the open asks for attributes only and never recalls a file from remote storage.
base::Result<FileIdentity> identify(const std::string& path);

// Gives a file a second name. Fails when the new name exists or the volume has no hard links.
base::Status createHardLink(const std::string& existing, const std::string& newPath);

// The volume that holds a path, as far as a raw read of it needs to know.
struct VolumeOf {
  std::string root;        // the volume's root folder ("C:\", or the folder it is mounted on)
  std::string device;      // what ReadOnlyFile::openVolume takes ("C:"); empty: no drive letter
  std::string fileSystem;  // as the system names it: "NTFS", "FAT32", ...
  bool fixed = false;      // a fixed local disk (not removable, remote, optical or in memory)
  uint64_t serial = 0;     // as FileIdentity::volume gives it
};
// Windows asks GetVolumePathName, GetDriveType and GetVolumeInformation. Elsewhere there is no
// drive to read raw beneath a folder: it fails.
base::Result<VolumeOf> volumeOf(const std::string& path);

class ReadOnlyFile {
 public:
  // Opens for reading, sharing read, write and delete with every other open.
  static base::Result<ReadOnlyFile> open(const std::string& path);
  // Opens for reading and shares nothing: on Windows every other open of the file fails with a
  // sharing violation until this one closes. POSIX has no such lock; there it is a plain open.
  static base::Result<ReadOnlyFile> openExclusive(const std::string& path);
  // Opens a whole volume for raw reads, sharing read and write with everyone (the volume stays
  // in use). Windows: a drive "X:" or "X:\" opens \\.\X:, which needs administrator rights, and
  // its reads must cover whole sectors at sector offsets. POSIX: a device or image path.
  static base::Result<ReadOnlyFile> openVolume(const std::string& volume);

  ReadOnlyFile(ReadOnlyFile&& o) noexcept : h_(o.h_), path_(std::move(o.path_)) { o.h_ = kNone; }
  ReadOnlyFile& operator=(ReadOnlyFile&& o) noexcept;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile() { close(); }

  // Up to n bytes from offset (one read: may return fewer before the end); 0 at or past the end.
  base::Result<size_t> readAt(uint64_t offset, void* buffer, size_t n);
  // Fills up to n bytes from offset, reading again after short reads; fewer only at the end.
  base::Result<size_t> readFullAt(uint64_t offset, void* buffer, size_t n);
  // The size of the open file now; for a device or volume, its length.
  base::Result<uint64_t> size();
  // The identity of the open file.
  base::Result<FileIdentity> identity();

 private:
  static constexpr intptr_t kNone = -1;
  explicit ReadOnlyFile(intptr_t h) : h_(h) {}
  void close();
  static base::Result<ReadOnlyFile> openImpl(const std::string& path, bool share);

  intptr_t h_ = kNone;  // file descriptor, or the Windows HANDLE's value
  std::string path_;    // for error texts
};

// A file opened for reading only when its data is on this machine.
struct LocalFile {
  FileIdentity id;
  std::optional<ReadOnlyFile> file;  // empty when dataNotLocal(id.attributes)
};
// Windows: the attributes come from an attributes-only, no-recall open, and the data is opened
// only when they say it is local. POSIX: one open, the identity read from the open file (one
// path lookup per file instead of two).
base::Result<LocalFile> openLocalData(const std::string& path);

}  // namespace kelvaro::platform::fs
