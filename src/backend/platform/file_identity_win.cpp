#include "backend/platform/file_identity.h"
#include "backend/platform/win_util.h"
#include <winioctl.h>

namespace kelvaro::platform::fs {
namespace {

using win::apiError;
using win::longPath;
using win::wide;

HANDLE asHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

base::Result<FileIdentity> identityOf(HANDLE h, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION bi{};
  if (!GetFileInformationByHandle(h, &bi))
    return std::unexpected(apiError("GetFileInformationByHandle", path, GetLastError()));
  FileIdentity id;
  id.volume = bi.dwVolumeSerialNumber;
  id.fileId = (static_cast<uint64_t>(bi.nFileIndexHigh) << 32) | bi.nFileIndexLow;
  id.links = bi.nNumberOfLinks;
  id.attributes = bi.dwFileAttributes;
  if (!(bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    id.size = (static_cast<uint64_t>(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow;
  id.modTime = win::unixFromFiletime(bi.ftLastWriteTime.dwHighDateTime, bi.ftLastWriteTime.dwLowDateTime);
  return id;
}

}  // namespace

base::Result<FileIdentity> identify(const std::string& path) {
  // Attributes only, and no recall: opening a placeholder for its data would make the storage
  // provider download it. Backup semantics let the open succeed on folders as well.
  win::Handle h(CreateFileW(longPath(path).c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_NO_RECALL, nullptr));
  if (!h) return std::unexpected(apiError("CreateFile", path, GetLastError()));
  return identityOf(h.get(), path);
}

base::Result<LocalFile> openLocalData(const std::string& path) {
  auto id = identify(path);
  if (!id) return std::unexpected(id.error());
  if (dataNotLocal(id->attributes)) return LocalFile{*id, std::nullopt};
  auto f = ReadOnlyFile::open(path);
  if (!f) return std::unexpected(f.error());
  // Two opens by name: the data opened must be the file whose attributes were read.
  auto opened = f->identity();
  if (!opened) return std::unexpected(opened.error());
  if (!opened->sameFile(*id)) return base::fail("open " + path + ": the file was replaced while it was opened");
  return LocalFile{*opened, std::move(*f)};
}

base::Result<FileIdentity> ReadOnlyFile::identity() { return identityOf(asHandle(h_), path_); }

base::Status createHardLink(const std::string& existing, const std::string& newPath) {
  if (!CreateHardLinkW(longPath(newPath).c_str(), longPath(existing).c_str(), nullptr))
    return std::unexpected(apiError("CreateHardLink", newPath, GetLastError()));
  return {};
}

base::Result<ReadOnlyFile> ReadOnlyFile::openImpl(const std::string& path, bool share) {
  const DWORD mode = share ? (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE) : 0;
  HANDLE h =
      CreateFileW(longPath(path).c_str(), GENERIC_READ, mode, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(apiError("CreateFile", path, GetLastError()));
  ReadOnlyFile f(reinterpret_cast<intptr_t>(h));
  f.path_ = path;
  return f;
}

base::Result<VolumeOf> volumeOf(const std::string& path) {
  wchar_t root[MAX_PATH + 1] = {};
  if (!GetVolumePathNameW(longPath(path).c_str(), root, MAX_PATH))
    return std::unexpected(apiError("GetVolumePathName", path, GetLastError()));
  VolumeOf v;
  v.root = win::narrow(root);
  if (v.root.rfind("\\\\?\\", 0) == 0) v.root.erase(0, 4);  // the long-path prefix given in, taken off
  if (v.root.size() == 3 && v.root[1] == ':' && v.root[2] == '\\') v.device = v.root.substr(0, 2);
  v.fixed = GetDriveTypeW(root) == DRIVE_FIXED;
  wchar_t fsName[MAX_PATH + 1] = {};
  DWORD serial = 0;
  if (!GetVolumeInformationW(root, nullptr, 0, &serial, nullptr, nullptr, fsName, MAX_PATH))
    return std::unexpected(apiError("GetVolumeInformation", v.root, GetLastError()));
  v.fileSystem = win::narrow(fsName);
  v.serial = serial;
  return v;
}

base::Result<ReadOnlyFile> ReadOnlyFile::openVolume(const std::string& volume) {
  // Only a drive letter, with or without its root: anything else would open some other device.
  const bool drive = (volume.size() == 2 || (volume.size() == 3 && (volume[2] == '\\' || volume[2] == '/'))) &&
                     ((volume[0] >= 'A' && volume[0] <= 'Z') || (volume[0] >= 'a' && volume[0] <= 'z')) &&
                     volume[1] == ':';
  if (!drive) return std::unexpected(base::Error("open volume " + volume + ": not a drive letter"));
  const std::string device = std::string("\\\\.\\") + volume.substr(0, 2);
  // Others keep reading and writing the volume meanwhile; the reader copes with records that
  // change under it (their fix-ups no longer match).
  HANDLE h = CreateFileW(wide(device).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(apiError("CreateFile", device, GetLastError()));
  ReadOnlyFile f(reinterpret_cast<intptr_t>(h));
  f.path_ = device;
  return f;
}

void ReadOnlyFile::close() {
  if (h_ != kNone) CloseHandle(asHandle(h_));
  h_ = kNone;
}

base::Result<size_t> ReadOnlyFile::readAt(uint64_t offset, void* buffer, size_t n) {
  // A synchronous handle reads at the offset that the OVERLAPPED names.
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
  DWORD got = 0;
  if (!ReadFile(asHandle(h_), buffer, want, &got, &ov)) {
    DWORD e = GetLastError();
    if (e == ERROR_HANDLE_EOF) return size_t{0};
    return std::unexpected(apiError("ReadFile", path_, e));
  }
  return static_cast<size_t>(got);
}

base::Result<uint64_t> ReadOnlyFile::size() {
  LARGE_INTEGER s{};
  if (GetFileSizeEx(asHandle(h_), &s)) return static_cast<uint64_t>(s.QuadPart);
  const DWORD e = GetLastError();
  // A volume handle has no file size; the disk driver knows its length.
  GET_LENGTH_INFORMATION len{};
  DWORD got = 0;
  if (DeviceIoControl(asHandle(h_), IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &len, sizeof len, &got, nullptr))
    return static_cast<uint64_t>(len.Length.QuadPart);
  return std::unexpected(apiError("GetFileSizeEx", path_, e));
}

}  // namespace kelvaro::platform::fs
