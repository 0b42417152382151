/*
 * Carries out file, folder and environment operations on Win32, widening path arguments through
 * longPath for the API and handing most failures back as values instead of throwing. The metadata
 * calls and both listing routes pass their raw fields through infoFrom, so kind, size and time
 * follow the same rules everywhere. Listings end up in listDir, which either walks a handle
 * already checked not to be a link or searches by name. writeFile fills a temporary file and
 * renames it over the target, while writePrivateFile and NewFile write under the final name. A
 * NewFile keeps its handle between calls: create, then write, then close.
 */
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <vector>

#include "backend/base/path.h"
#include "backend/base/strings.h"
#include "backend/platform/fs.h"
#include "backend/platform/win_util.h"

#include <sddl.h>

namespace kelvaro::platform::fs {
namespace {

using win::apiError;
using win::longPath;
using win::narrow;
using win::wide;

// Callers may pass whatever the tag field held: it is dropped unless the attributes mark a reparse
// point, and kind is worked out from the cleaned value. For a directory, size keeps its default.
FileInfo infoFrom(std::string name, DWORD attrs, DWORD sizeHigh, DWORD sizeLow, FILETIME mtime, DWORD tag) {
  FileInfo i;
  i.name = std::move(name);
  i.attributes = attrs;
  i.reparseTag = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) ? tag : 0;
  i.kind = kindFromAttributes(attrs, i.reparseTag);
  i.modTime = win::unixFromFiletime(mtime.dwHighDateTime, mtime.dwLowDateTime);
  // The cast must come before the shift, since shifting a 32-bit DWORD by 32 is undefined. High
  // word 1 and low word 5 give 4294967301.
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) i.size = (static_cast<uint64_t>(sizeHigh) << 32) | sizeLow;
  return i;
}

// The reparse tag of a path, read from the reparse point itself.
DWORD reparseTagOf(const std::wstring& wpath) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens the link instead of its target, and
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory at all.
  win::Handle h(CreateFileW(wpath.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                            nullptr));
  if (h) {
    FILE_ATTRIBUTE_TAG_INFO ti{};
    if (GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &ti, sizeof ti)) return ti.ReparseTag;
  }
  // A search reads the entry from the parent folder, so it can still answer when the item itself
  // refuses to open. dwReserved0 holds a tag just for reparse points, which is why callers test
  // that attribute first. Zero means neither way worked.
  WIN32_FIND_DATAW fd;
  win::FindHandle f(FindFirstFileExW(wpath.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0));
  return f.valid() ? fd.dwReserved0 : 0;
}

}  // namespace

// Describes the link itself, as GetFileAttributesExW does not follow it. The extra lookup for the
// tag is spent on reparse points alone, and volume and fileId are not filled in here.
Result<FileInfo> lstat(const std::string& path) {
  std::wstring w = longPath(path);
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (!GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &d))
    return std::unexpected(apiError("GetFileAttributesEx", path, GetLastError()));
  DWORD tag = (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? reparseTagOf(w) : 0;
  return infoFrom(base::path::baseName(path), d.dwFileAttributes, d.nFileSizeHigh, d.nFileSizeLow, d.ftLastWriteTime,
                  tag);
}

Result<FileInfo> stat(const std::string& path) {
  std::wstring w = longPath(path);
  // Without FILE_FLAG_OPEN_REPARSE_POINT the open follows links, so a link whose target is gone
  // fails here though lstat succeeds. Asking for attributes alone, with full sharing, also works
  // on files that others hold open.
  win::Handle h(CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return std::unexpected(apiError("CreateFile", path, GetLastError()));
  BY_HANDLE_FILE_INFORMATION bi;
  if (!GetFileInformationByHandle(h.get(), &bi))
    return std::unexpected(apiError("GetFileInformationByHandle", path, GetLastError()));
  // What the path finally names is no longer a link, whatever its attributes say.
  DWORD attrs = bi.dwFileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT);
  // The name comes from the path as given, not from the target a link led to.
  FileInfo i = infoFrom(base::path::baseName(path), attrs, bi.nFileSizeHigh, bi.nFileSizeLow, bi.ftLastWriteTime, 0);
  i.volume = bi.dwVolumeSerialNumber;
  // Volume and file index together identify a file, so two paths to the same file can be matched
  // by comparing both fields.
  i.fileId = (static_cast<uint64_t>(bi.nFileIndexHigh) << 32) | bi.nFileIndexLow;
  return i;
}

// Listings are complete on Windows (FindFirstFileExW reports size, times and attributes), so a
// Listing holds nothing open and has nothing left to describe.
Listing::Listing(Listing&& o) noexcept : entries(std::move(o.entries)) {}
Listing& Listing::operator=(Listing&& o) noexcept {
  entries = std::move(o.entries);
  return *this;
}
Listing::~Listing() = default;

Result<Listing> listNames(const std::string& path, bool followLink) {
  // FilesOnly changes nothing here: listDir ignores its detail argument and returns full entries,
  // which is why describeFiles can be empty.
  auto list = listDir(path, followLink, ListDetail::FilesOnly);
  if (!list) return std::unexpected(list.error());
  Listing out;
  out.entries = std::move(*list);
  return out;
}

void describeFiles(const Listing&, std::span<FileInfo>) {}

namespace {

// Lists the folder open as h through the handle itself, so the folder listed is the one that
// was opened and checked, whatever its name leads to by now.
Result<std::vector<FileInfo>> listByHandle(HANDLE h, const std::string& path) {
  std::vector<FileInfo> out;
  // The entries' volume, as GetFileInformationByHandle names it for each of them.
  BY_HANDLE_FILE_INFORMATION self{};
  // Zero stands for an unknown volume. Entries then get neither volume nor fileId, because an
  // index means nothing without the volume it belongs to.
  const uint64_t volume = GetFileInformationByHandle(h, &self) ? self.dwVolumeSerialNumber : 0;
  std::vector<LONGLONG> buf(64 * 1024 / sizeof(LONGLONG));  // entries are 8-byte aligned
  const DWORD bytes = static_cast<DWORD>(buf.size() * sizeof(LONGLONG));
  // The restart class makes the first read begin at the top of the folder; later reads go on from
  // the position kept with the handle. Each read fills the buffer with as many entries as fit.
  for (FILE_INFO_BY_HANDLE_CLASS cls = FileIdBothDirectoryRestartInfo;; cls = FileIdBothDirectoryInfo) {
    if (!GetFileInformationByHandleEx(h, cls, buf.data(), bytes)) {
      const DWORD e = GetLastError();
      // An empty drive root has no "." entries: its first read finds nothing.
      if (e == ERROR_NO_MORE_FILES || (e == ERROR_FILE_NOT_FOUND && cls == FileIdBothDirectoryRestartInfo)) break;
      return std::unexpected(apiError("readdir", path, e));
    }
    const auto* p = reinterpret_cast<const std::byte*>(buf.data());
    for (;;) {
      const auto* d = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(p);
      // FileName has no terminator and its length is in bytes: 10 bytes make a name of 5
      // characters.
      const std::wstring_view n(d->FileName, d->FileNameLength / sizeof(wchar_t));
      if (n != L"." && n != L"..") {
        std::string name = narrow(n);
        const DWORD attrs = d->FileAttributes;
        // The listing gives a reparse point's tag in EaSize; ask the point itself where it does not.
        DWORD tag = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) ? d->EaSize : 0;
        if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) && tag == 0)
          tag = reparseTagOf(longPath(base::path::join(path, name)));
        const FILETIME mtime{static_cast<DWORD>(d->LastWriteTime.LowPart),
                             static_cast<DWORD>(d->LastWriteTime.HighPart)};
        // name is moved away here, so the tag lookup above, which joins it to path, has to come
        // first.
        FileInfo& i = out.emplace_back(infoFrom(std::move(name), attrs, static_cast<DWORD>(d->EndOfFile.HighPart),
                                                static_cast<DWORD>(d->EndOfFile.LowPart), mtime, tag));
        if (volume) {
          i.volume = volume;
          i.fileId = static_cast<uint64_t>(d->FileId.QuadPart);
        }
      }
      // The offset is counted in bytes from the start of this entry. Zero marks the last entry in
      // the buffer, not in the folder, so the outer loop reads again.
      if (d->NextEntryOffset == 0) break;
      p += d->NextEntryOffset;
    }
  }
  return out;
}

// Opens path itself (a reparse point is not followed) for listing, and fails unless it is a
// folder that is no link.
Result<win::Handle> openFolderNoFollow(const std::string& path) {
  win::Handle h(CreateFileW(longPath(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return std::unexpected(apiError("open", path, GetLastError()));
  // The checks below query the handle that is returned, so a rename after the open cannot swap in
  // a different folder.
  FILE_ATTRIBUTE_TAG_INFO ti{};
  if (!GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &ti, sizeof ti))
    return std::unexpected(apiError("open", path, GetLastError()));
  const DWORD tag = (ti.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? ti.ReparseTag : 0;
  FileInfo self;
  self.attributes = ti.FileAttributes;
  // Being a reparse point is not enough to be refused: the tag goes into the kind, and a folder
  // whose kind is not a link passes.
  self.kind = kindFromAttributes(ti.FileAttributes, tag);
  if (self.isLink()) return base::fail("open " + path + ": not a folder (reparse point)");
  // No API call has failed at this point, so the error code is supplied by hand.
  if (!self.isDir()) return std::unexpected(apiError("open", path, ERROR_DIRECTORY));
  return h;
}

}  // namespace

// Both routes give names, sizes, times and attributes, but volume and fileId come just from the
// route that does not follow links. A read error partway discards what was gathered.
Result<std::vector<FileInfo>> listDir(const std::string& path, bool followLink, ListDetail) {
  std::vector<FileInfo> out;
  if (!followLink) {
    auto h = openFolderNoFollow(path);
    if (!h) return std::unexpected(h.error());
    auto list = listByHandle(h->get(), path);
    if (!list) return std::unexpected(list.error());
    out = std::move(*list);
  } else {
    std::string pattern = path;
    // "C:\a" becomes "C:\a\*", while "C:\" already ends in a separator and becomes "C:\*".
    if (pattern.empty() || (pattern.back() != '\\' && pattern.back() != '/')) pattern.push_back('\\');
    pattern.push_back('*');
    WIN32_FIND_DATAW fd;
    win::FindHandle f(FindFirstFileExW(longPath(pattern).c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                                       FIND_FIRST_EX_LARGE_FETCH));
    if (!f.valid()) {
      DWORD e = GetLastError();
      if (e == ERROR_FILE_NOT_FOUND) return out;  // an empty drive root has no "." entries
      return std::unexpected(apiError("open", path, e));
    }
    do {
      const wchar_t* n = fd.cFileName;
      // Drops "." and ".." but keeps names such as ".git". In a do-while, continue jumps to the
      // condition, so the search still advances.
      if (n[0] == L'.' && (n[1] == 0 || (n[1] == L'.' && n[2] == 0))) continue;
      out.push_back(infoFrom(narrow(n), fd.dwFileAttributes, fd.nFileSizeHigh, fd.nFileSizeLow, fd.ftLastWriteTime,
                             fd.dwReserved0));
    } while (FindNextFileW(f.get(), &fd));
    // FindNextFileW returns false both at the end and on failure; the error code tells them apart
    // and must be read before another call replaces it.
    DWORD e = GetLastError();
    if (e != ERROR_NO_MORE_FILES) return std::unexpected(apiError("readdir", path, e));
  }
  // File systems differ in the order they list, so it is fixed here. The comparison is by bytes:
  // "B" sorts before "a".
  std::sort(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  return out;
}

std::optional<std::string> getEnv(const std::string& name) {
  std::wstring wn = wide(name);
  // With no buffer the call returns the size including the terminator, and the second call returns
  // the length without it. For "abc" that is 4, then 3, and the resize trims the spare character.
  DWORD n = GetEnvironmentVariableW(wn.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring buf(n, L'\0');
  n = GetEnvironmentVariableW(wn.c_str(), buf.data(), n);
  buf.resize(n);
  return narrow(buf);
}

// The value pointer is not null even for an empty string, so this cannot remove a variable; the
// API does that on a null value.
Status setEnv(const std::string& name, const std::string& value) {
  if (!SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str()))
    return std::unexpected(apiError("setenv", name, GetLastError()));
  return {};
}

Result<std::string> tempDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH + 1) return std::unexpected(apiError("GetTempPath", "", GetLastError()));
  std::string p = narrow(std::wstring_view(buf, n));
  // "C:\Temp\" loses its last separator, but "C:\" keeps it, because "C:" alone means the current
  // folder of that drive.
  if (p.size() > 3 && p.back() == '\\') p.pop_back();
  return p;
}

Result<std::string> userCacheDir() {
  auto v = getEnv("LocalAppData");
  // Unset and empty are treated alike, so a caller does not build paths on an empty base.
  if (!v || v->empty()) return base::fail("%LocalAppData% is not defined");
  return *v;
}

Result<std::string> homeDir() {
  auto v = getEnv("USERPROFILE");
  if (!v || v->empty()) return base::fail("%userprofile% is not defined");
  return *v;
}

std::string userDataDir() {
  // Windows ignores case in variable names, so this is the variable userCacheDir reads. Here a
  // missing value leads to .local\share under the home folder instead of an error.
  if (auto v = getEnv("LOCALAPPDATA"); v && !v->empty()) return *v;
  return base::path::join(base::path::join(homeDir().value_or(""), ".local"), "share");
}

// A link whose target is gone still counts as existing, and every failure, including denied
// access, reads as absent.
bool exists(const std::string& path) { return GetFileAttributesW(longPath(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

Status createDirs(const std::string& path) {
  std::string p = base::path::clean(path);
  DWORD a = GetFileAttributesW(longPath(p).c_str());
  if (a != INVALID_FILE_ATTRIBUTES) {
    if (a & FILE_ATTRIBUTE_DIRECTORY) return {};
    return std::unexpected(apiError("mkdir", p, ERROR_DIRECTORY));
  }
  std::string parent = base::path::dirName(p);
  // CreateDirectoryW makes just the last component, so parents come first. With only C:\a present,
  // C:\a\b\c recurses to C:\a, then makes b, then c. The recursion stops at a root, at "." and at
  // a bare volume name.
  if (parent != p && parent != "." && parent != base::path::volumeName(p))
    if (auto s = createDirs(parent); !s) return s;
  // Another process may create the folder after the check above, so finding it already there
  // counts as success.
  if (!CreateDirectoryW(longPath(p).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    return std::unexpected(apiError("mkdir", p, GetLastError()));
  return {};
}

Status removeFile(const std::string& path) {
  if (!DeleteFileW(longPath(path).c_str())) return std::unexpected(apiError("remove", path, GetLastError()));
  return {};
}

Status removeEmptyDir(const std::string& path) {
  if (!RemoveDirectoryW(longPath(path).c_str())) return std::unexpected(apiError("remove", path, GetLastError()));
  return {};
}

Status renamePath(const std::string& from, const std::string& to) {
  // MOVEFILE_COPY_ALLOWED is left out, so moving a file to another volume fails instead of turning
  // into a copy.
  if (!MoveFileExW(longPath(from).c_str(), longPath(to).c_str(), MOVEFILE_REPLACE_EXISTING))
    return std::unexpected(apiError("rename", from + " " + to, GetLastError()));
  return {};
}

Result<std::string> readFile(const std::string& path) {
  // Sharing delete lets writeFile replace the file while this reads the old one.
  win::Handle h(CreateFileW(longPath(path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return std::unexpected(apiError("open", path, GetLastError()));
  std::string out;
  char buf[65536];
  // A successful read of zero bytes marks the end. The size is not asked for beforehand, so a file
  // that grows meanwhile is still read to its end.
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h.get(), buf, sizeof buf, &got, nullptr))
      return std::unexpected(apiError("read", path, GetLastError()));
    if (got == 0) break;
    out.append(buf, got);
  }
  return out;
}

namespace {

// A name beside the target that no other writer of this process or another picks at once.
std::string tempNameBeside(const std::string& path) {
  // The process id separates processes and the counter separates calls within one, giving names
  // like "a.txt.1234-0.tmp". Staying in the target's folder keeps the later rename on one volume.
  static std::atomic<uint64_t> serial{0};
  return base::strf("%s.%lu-%llu.tmp", path.c_str(), static_cast<unsigned long>(GetCurrentProcessId()),
                    static_cast<unsigned long long>(serial.fetch_add(1)));
}

// Renames the open file over target, replacing what is there. Through the handle, so the file
// renamed is the one written; a reader of the old file that shares delete does not stop it.
bool renameOver(HANDLE h, const std::wstring& target) {
  // The API wants the name length in bytes, so 10 characters count as 20. The handle must have
  // been opened with DELETE access for the rename to be allowed.
  const size_t nameBytes = target.size() * sizeof(wchar_t);
  std::vector<std::byte> buf(sizeof(FILE_RENAME_INFO) + nameBytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(nameBytes);
  std::memcpy(info->FileName, target.data(), nameBytes);
  return SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(buf.size()));
}

}  // namespace

Status writeFile(const std::string& path, std::string_view data) {
  std::wstring temp;
  win::Handle h;
  // Only a name collision is retried, each time with a fresh serial, for at most nine tries. temp
  // keeps the name that worked for the cleanup at the end.
  for (int attempt = 0; !h; ++attempt) {
    temp = longPath(tempNameBeside(path));
    // Others may read the new file from the moment it has its name; nobody writes or moves it.
    h = win::Handle(CreateFileW(temp.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h && (GetLastError() != ERROR_FILE_EXISTS || attempt == 8))
      return std::unexpected(apiError("open", path, GetLastError()));
  }
  // Failures name the target: the temporary file is this function's own affair.
  Status done;
  while (done && !data.empty()) {
    // WriteFile takes a 32-bit count, so larger data goes out in pieces of at most 1 GiB: 3 GiB
    // needs at least three calls.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD put = 0;
    if (!WriteFile(h.get(), data.data(), chunk, &put, nullptr))
      done = std::unexpected(apiError("write", path, GetLastError()));
    data.remove_prefix(put);
  }
  // Flushing comes before the rename so that the target's name does not pass to data that is still
  // just in the cache.
  if (done && !FlushFileBuffers(h.get())) done = std::unexpected(apiError("flush", path, GetLastError()));
  // A reader that does not share delete (Wine's readers never do) holds the old file for a moment:
  // try again briefly rather than fail the write.
  for (int attempt = 0; done; ++attempt) {
    if (renameOver(h.get(), longPath(path))) break;
    const DWORD e = GetLastError();
    // Other errors end the loop at once. These two allow 501 tries: the first 20 waits merely
    // yield the processor, the next 480 sleep about a millisecond each.
    if ((e != ERROR_ACCESS_DENIED && e != ERROR_SHARING_VIOLATION) || attempt == 500)
      done = std::unexpected(apiError("rename", path, e));
    else
      Sleep(attempt < 20 ? 0 : 1);
  }
  // The handle was opened without delete sharing, so DeleteFileW would fail while it is open.
  // After a successful rename the temporary name is gone and nothing needs deleting.
  h.reset();
  if (!done) DeleteFileW(temp.c_str());
  return done;
}

namespace {

// "D:P(A;;FA;;;<user>)": full access for the process's user, nothing inherited, no one else.
Result<std::wstring> userOnlyAccessList() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw))
    return std::unexpected(apiError("OpenProcessToken", "", GetLastError()));
  win::Handle token(raw);
  DWORD size = 0;
  // This call is expected to fail; it is made for the buffer size it reports.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size))
    return std::unexpected(apiError("GetTokenInformation", "", GetLastError()));
  wchar_t* sid = nullptr;
  // The Sid pointer leads into buf, so buf has to live until the conversion is done. The resulting
  // string is copied into sddl before LocalFree releases it.
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid))
    return std::unexpected(apiError("ConvertSidToStringSid", "", GetLastError()));
  std::wstring sddl = std::wstring(L"D:P(A;;FA;;;") + sid + L")";
  LocalFree(sid);
  return sddl;
}

}  // namespace

Status writePrivateFile(const std::string& path, std::string_view data) {
  auto sddl = userOnlyAccessList();
  if (!sddl) return std::unexpected(base::wrap("private file " + path, sddl.error()));
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl->c_str(), SDDL_REVISION_1, &sd, nullptr))
    return std::unexpected(apiError("ConvertStringSecurityDescriptorToSecurityDescriptor", path, GetLastError()));
  // Passing the descriptor at creation means the file has no moment with inherited access. FALSE
  // keeps child processes from inheriting the handle.
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  // CREATE_NEW: whatever already has the name (a planted file or link) makes the call fail.
  win::Handle h(CreateFileW(longPath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  // Saved first, because LocalFree may overwrite the last error.
  const DWORD openError = GetLastError();
  LocalFree(sd);
  if (!h) return std::unexpected(apiError("open", path, openError));
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD put = 0;
    if (!WriteFile(h.get(), data.data(), chunk, &put, nullptr)) {
      const DWORD err = GetLastError();
      // The error is already saved, since closing and deleting can change it. The close comes
      // first because the handle does not share delete access.
      h.reset();
      DeleteFileW(longPath(path).c_str());  // ours: made just now
      return std::unexpected(apiError("write", path, err));
    }
    data.remove_prefix(put);
  }
  return {};
}

Result<NewFile> NewFile::create(const std::string& path) {
  // CREATE_ALWAYS empties an existing file right away, so unlike writeFile the old content is lost
  // even if later writes fail.
  HANDLE h = CreateFileW(longPath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(apiError("open", path, GetLastError()));
  return NewFile(reinterpret_cast<intptr_t>(h), path);
}

Status NewFile::write(const void* data, size_t n) {
  if (h_ == kNone) return std::unexpected(apiError("write", path_, ERROR_INVALID_HANDLE));
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    // A call may take fewer bytes than offered, so pointer and count advance by put. If a later
    // piece fails, the earlier ones stay in the file.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
    DWORD put = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(h_), p, chunk, &put, nullptr))
      return std::unexpected(apiError("write", path_, GetLastError()));
    p += put;
    n -= put;
  }
  return {};
}

Status NewFile::close() {
  if (h_ == kNone) return {};
  HANDLE h = reinterpret_cast<HANDLE>(h_);
  // Cleared before CloseHandle, so a second close cannot hit a handle value the system has since
  // reused. That second call reports success even if the first one failed.
  h_ = kNone;
  if (!CloseHandle(h)) return std::unexpected(apiError("close", path_, GetLastError()));
  return {};
}

Result<VolumeUsage> volumeUsage(const std::string& path) {
  ULARGE_INTEGER avail, total, totalFree;
  if (!GetDiskFreeSpaceExW(longPath(path).c_str(), &avail, &total, &totalFree))
    return std::unexpected(apiError("GetDiskFreeSpaceEx", path, GetLastError()));
  // The result holds the volume's total and free bytes; avail, the share open to the calling user
  // under quotas, is not passed on.
  return VolumeUsage{total.QuadPart, totalFree.QuadPart};
}

}  // namespace kelvaro::platform::fs
