// win_util.h brings <windows.h>, which <shellapi.h> needs first.
#include "backend/platform/win_util.h"

#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include "backend/base/path.h"
#include "backend/base/strings.h"
#include "backend/platform/process.h"
#include "backend/platform/shell.h"
#include "backend/platform/system.h"

namespace kelvaro::platform::shell {
namespace {

using win::apiError;
using win::longPath;
using win::narrow;
using win::wide;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// UTF-16 for a call that takes a NUL-terminated name: a path holding a NUL cannot be passed.
Result<std::wstring> wideName(const std::string& path) {
  if (path.find('\0') != std::string::npos) return base::fail("invalid argument: path holds a NUL character");
  return wide(path);
}

// "\\?\C:\x" is "C:\x" and "\\?\UNC\srv\share\x" is "\\srv\share\x"; other forms stay.
std::string withoutDevicePrefix(std::wstring w) {
  if (w.rfind(L"\\\\?\\UNC\\", 0) == 0) return narrow(L"\\\\" + w.substr(8));
  if (w.rfind(L"\\\\?\\", 0) == 0 && w.size() >= 6 && w[5] == L':') return narrow(w.substr(4));
  return narrow(w);
}

Result<std::string> finalPathOf(HANDLE h, const std::string& path) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::unexpected(apiError("GetFinalPathNameByHandle", path, GetLastError()));
    if (n < buf.size()) {
      buf.resize(n);
      return withoutDevicePrefix(std::move(buf));
    }
    buf.resize(n + 1);
  }
}

// Opens the path itself for reading its attributes only: such an open conflicts with no other
// opener's sharing, and a link is opened as the link.
win::Handle openForAttributes(const std::wstring& w) {
  return win::Handle(CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// The disposition that removes the file when the handle closes: POSIX semantics (the name goes
// at once, even while others keep it open with delete sharing) where the volume has them, the
// classic form elsewhere. 0 or the system's error; `posix` says which form took.
// Windows 10 1607 and later; the headers show them only to newer targets than ours.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD kDispositionDelete = 0x1, kDispositionPosixSemantics = 0x2;

DWORD setDeleteDisposition(HANDLE h, bool* posix) {
  DWORD flags = kDispositionDelete | kDispositionPosixSemantics;  // FILE_DISPOSITION_INFO_EX
  *posix = true;
  if (SetFileInformationByHandle(h, kFileDispositionInfoEx, &flags, sizeof flags)) return 0;
  const DWORD e = GetLastError();
  if (e != ERROR_INVALID_PARAMETER && e != ERROR_NOT_SUPPORTED && e != ERROR_INVALID_FUNCTION &&
      e != ERROR_CALL_NOT_IMPLEMENTED)
    return e;
  *posix = false;
  FILE_DISPOSITION_INFO classic{};
  classic.DeleteFile = TRUE;
  if (SetFileInformationByHandle(h, FileDispositionInfo, &classic, sizeof classic)) return 0;
  return GetLastError();
}

// Clears the read-only attribute through the handle; false when it was not set or cannot be.
bool clearReadOnlyOf(HANDLE h) {
  FILE_BASIC_INFO bi{};
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &bi, sizeof bi)) return false;
  if (!(bi.FileAttributes & FILE_ATTRIBUTE_READONLY) || (bi.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
  FILE_BASIC_INFO set{};  // zero times: leave them as they are
  set.FileAttributes = bi.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  if (set.FileAttributes == 0) set.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  return SetFileInformationByHandle(h, FileBasicInfo, &set, sizeof set) != 0;
}

// Accounts trusted to change system folders: SYSTEM, Administrators, TrustedInstaller.
bool trustedSid(PSID sid) {
  if (!sid || !IsValidSid(sid)) return false;
  for (WELL_KNOWN_SID_TYPE t : {WinLocalSystemSid, WinBuiltinAdministratorsSid}) {
    BYTE buf[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof buf;
    if (CreateWellKnownSid(t, nullptr, buf, &size) && EqualSid(sid, buf)) return true;
  }
  PSID ti = nullptr;
  if (ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &ti)) {
    const bool same = EqualSid(sid, ti);
    LocalFree(ti);
    if (same) return true;
  }
  return false;
}

bool othersMayChange(PSID owner, PACL dacl, bool present, bool parent) {
  if (!trustedSid(owner)) return true;  // an owner may always rewrite the access list
  if (!present || !dacl) return true;   // no access list: everyone may do everything
  ACCESS_MASK change = FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL | GENERIC_WRITE;
  if (parent) change |= FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(dacl, i, &raw)) return true;
    const auto* head = static_cast<const ACE_HEADER*>(raw);
    if (head->AceFlags & INHERIT_ONLY_ACE) continue;  // applies to what is created inside only
    if (head->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (head->AceType != ACCESS_ALLOWED_ACE_TYPE) return true;  // a kind we do not read: assume the worst
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    if ((ace->Mask & change) && !trustedSid(reinterpret_cast<PSID>(&ace->SidStart))) return true;
  }
  return false;
}

}  // namespace

struct CheckedFile::Impl {
  win::Handle h;
  std::string path;
  std::string place;  // the opening's final path when it was opened
  uint64_t volume = 0, fileId = 0;
};

CheckedFile::CheckedFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CheckedFile::CheckedFile() = default;
CheckedFile::CheckedFile(CheckedFile&&) noexcept = default;
CheckedFile& CheckedFile::operator=(CheckedFile&&) noexcept = default;
CheckedFile::~CheckedFile() = default;

namespace {

// The full form of the path as CreateFileW reads it ("/" as "\", "." and ".." taken out, short
// names expanded), without a device prefix. Short names are expanded from the folders as they
// are now; a link among them leaves its own name in place, so it still differs from where the
// opening lies.
std::string requestedPlace(const std::wstring& w) {
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFullPathNameW(w.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) {
      full = w;
      break;
    }
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n + 1);
  }
  if (full.rfind(L"\\\\.\\", 0) == 0) full[2] = L'?';  // "\\.\C:\x" names what "\\?\C:\x" does
  std::wstring expanded(full.size() + MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetLongPathNameW(full.c_str(), expanded.data(), static_cast<DWORD>(expanded.size()));
    if (n == 0) return withoutDevicePrefix(full);
    if (n < expanded.size()) {
      expanded.resize(n);
      return withoutDevicePrefix(expanded);
    }
    expanded.resize(n + 1);
  }
}

bool samePlace(const std::string& a, const std::string& b) {
  const std::wstring wa = wide(a), wb = wide(b);
  return CompareStringOrdinal(wa.c_str(), static_cast<int>(wa.size()), wb.c_str(), static_cast<int>(wb.size()), TRUE) ==
         CSTR_EQUAL;
}

Result<CheckedFile::Impl> openChecked(const std::string& path, DWORD access, const char* op) {
  if (path.find('\0') != std::string::npos) return base::fail("invalid argument: path holds a NUL character");
  const std::wstring w = longPath(path);
  win::Handle h(CreateFileW(w.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return std::unexpected(apiError(op, path, GetLastError()));
  // CreateFileW follows every junction and link before the last element: the opening lies
  // where the path's text says only when none was on the way.
  auto real = finalPathOf(h.get(), path);
  if (!real) return std::unexpected(real.error());
  if (!samePlace(*real, requestedPlace(w))) return base::fail(std::string(kLinkInPath));
  BY_HANDLE_FILE_INFORMATION bi{};
  if (!GetFileInformationByHandle(h.get(), &bi))
    return std::unexpected(apiError("GetFileInformationByHandle", path, GetLastError()));
  return CheckedFile::Impl{std::move(h), path, std::move(*real), bi.dwVolumeSerialNumber,
                           (uint64_t{bi.nFileIndexHigh} << 32) | bi.nFileIndexLow};
}

}  // namespace

Result<CheckedFile> CheckedFile::open(const std::string& path) {
  auto impl = openChecked(path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, "remove");
  if (!impl) return std::unexpected(impl.error());
  return CheckedFile(std::make_unique<Impl>(std::move(*impl)));
}

Result<CheckedFile> CheckedFile::look(const std::string& path) {
  auto impl = openChecked(path, FILE_READ_ATTRIBUTES, "open");
  if (!impl) return std::unexpected(impl.error());
  return CheckedFile(std::make_unique<Impl>(std::move(*impl)));
}

Result<std::string> CheckedFile::finalPath() const {
  if (!impl_ || !impl_->h) return base::fail("final path: the file is no longer open");
  return finalPathOf(impl_->h.get(), impl_->path);
}

Result<fs::FileInfo> CheckedFile::info() const {
  if (!impl_ || !impl_->h) return base::fail("stat: the file is no longer open");
  HANDLE h = impl_->h.get();
  BY_HANDLE_FILE_INFORMATION bi{};
  if (!GetFileInformationByHandle(h, &bi))
    return std::unexpected(apiError("GetFileInformationByHandle", impl_->path, GetLastError()));
  fs::FileInfo i;
  i.name = base::path::baseName(impl_->place);
  i.attributes = bi.dwFileAttributes;
  if (bi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    FILE_ATTRIBUTE_TAG_INFO ti{};
    if (GetFileInformationByHandleEx(h, FileAttributeTagInfo, &ti, sizeof ti)) i.reparseTag = ti.ReparseTag;
  }
  i.kind = fs::kindFromAttributes(i.attributes, i.reparseTag);
  if (!(bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) i.size = (uint64_t{bi.nFileSizeHigh} << 32) | bi.nFileSizeLow;
  i.modTime = win::unixFromFiletime(bi.ftLastWriteTime.dwHighDateTime, bi.ftLastWriteTime.dwLowDateTime);
  i.volume = bi.dwVolumeSerialNumber;
  i.fileId = (uint64_t{bi.nFileIndexHigh} << 32) | bi.nFileIndexLow;
  return i;
}

Result<std::vector<FolderId>> CheckedFile::folderChain() const {
  if (!impl_ || !impl_->h) return base::fail("folders: the file is no longer open");
  auto real = finalPathOf(impl_->h.get(), impl_->path);
  if (!real) return std::unexpected(real.error());
  std::vector<FolderId> out;
  std::string dir = base::path::dirName(*real);
  for (int depth = 0; depth < 4096; ++depth) {
    win::Handle h = openForAttributes(longPath(dir));
    BY_HANDLE_FILE_INFORMATION bi{};
    if (!h || !GetFileInformationByHandle(h.get(), &bi)) return std::unexpected(apiError("open", dir, GetLastError()));
    out.push_back(FolderId{bi.dwVolumeSerialNumber, (uint64_t{bi.nFileIndexHigh} << 32) | bi.nFileIndexLow});
    const std::string up = base::path::dirName(dir);
    if (up == dir || up == "." || up.empty()) return out;
    dir = up;
  }
  return base::fail("folders " + impl_->path + ": too deep");
}

Result<FolderId> folderId(const std::string& path) {
  win::Handle h(CreateFileW(longPath(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION bi{};
  if (!h || !GetFileInformationByHandle(h.get(), &bi)) return std::unexpected(apiError("open", path, GetLastError()));
  return FolderId{bi.dwVolumeSerialNumber, (uint64_t{bi.nFileIndexHigh} << 32) | bi.nFileIndexLow};
}

ProtectedFolders protectedFolders() {
  ProtectedFolders f;
  std::wstring win(MAX_PATH, L'\0');
  const UINT n = GetWindowsDirectoryW(win.data(), static_cast<UINT>(win.size()));
  if (n > 0 && n < win.size()) {
    win.resize(n);
    const std::string w = narrow(win);
    f.protect.push_back(w);
    for (const char* e : {"Temp", "Prefetch", "Logs", "Minidump", "LiveKernelReports", "SystemTemp", "CbsTemp"})
      f.except.push_back(base::path::join(w, e));
  }
  for (const KNOWNFOLDERID* id : {&FOLDERID_ProgramFiles, &FOLDERID_ProgramFilesX86}) {
    PWSTR p = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(*id, KF_FLAG_DONT_VERIFY, nullptr, &p)) && p) f.protect.push_back(narrow(p));
    CoTaskMemFree(p);
  }
  return f;
}

Status CheckedFile::remove() {
  if (!impl_ || !impl_->h) return base::fail("remove: the file is no longer open");
  HANDLE h = impl_->h.get();
  const std::string& path = impl_->path;
  // Where the name lies, for telling afterwards whether it went.
  auto real = finalPathOf(h, path);
  bool posix = false;
  DWORD err = setDeleteDisposition(h, &posix);
  if (err == ERROR_ACCESS_DENIED && clearReadOnlyOf(h)) err = setDeleteDisposition(h, &posix);
  impl_->h.reset();
  if (err) return std::unexpected(apiError("remove", path, err));
  // The classic disposition waits for every other opener to close; until then the name stays.
  if (!posix && real && GetFileAttributesW(longPath(*real).c_str()) != INVALID_FILE_ATTRIBUTES)
    return base::fail("remove 返回成功但文件仍然存在");
  return {};
}

bool sddlLetsOthersChange(const std::string& sddl, bool parent) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wide(sddl).c_str(), SDDL_REVISION_1, &sd, nullptr))
    return true;
  PSID owner = nullptr;
  BOOL ownerDefaulted = FALSE, present = FALSE, daclDefaulted = FALSE;
  PACL dacl = nullptr;
  bool result = true;
  if (GetSecurityDescriptorOwner(sd, &owner, &ownerDefaulted) &&
      GetSecurityDescriptorDacl(sd, &present, &dacl, &daclDefaulted))
    result = othersMayChange(owner, dacl, present != 0, parent);
  LocalFree(sd);
  return result;
}

bool othersMayRedirect(const std::string& finalPath) {
  std::string dir = base::path::dirName(finalPath);
  for (int depth = 0; depth < 512; ++depth) {
    const bool parent = depth == 0;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    std::wstring w = longPath(dir);
    if (GetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
      return true;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    const bool present = GetSecurityDescriptorControl(sd, &control, &revision) && (control & SE_DACL_PRESENT);
    const bool open = othersMayChange(owner, dacl, present, parent);
    LocalFree(sd);
    if (open) return true;
    const std::string up = base::path::dirName(dir);
    if (up == dir || up == ".") return false;
    dir = up;
  }
  return true;
}

Status removePath(const std::string& path) {
  const std::wstring w = longPath(path);
  if (DeleteFileW(w.c_str())) return {};
  DWORD err = GetLastError();
  if (RemoveDirectoryW(w.c_str())) return {};
  const DWORD dirErr = GetLastError();
  if (err != dirErr) {
    const DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
      err = GetLastError();
    } else if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
      err = dirErr;
    } else if (attrs & FILE_ATTRIBUTE_READONLY) {
      (void)clearReadOnly(path);
      if (DeleteFileW(w.c_str())) return {};
      err = GetLastError();
    }
  }
  return std::unexpected(apiError("remove", path, err));
}

Status clearReadOnly(const std::string& path) {
  // Through a handle on the path itself: SetFileAttributesW would not say whether it changes a
  // link or what the link points to.
  const std::wstring w = longPath(path);
  win::Handle h(CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return std::unexpected(apiError("open", path, GetLastError()));
  FILE_BASIC_INFO bi{};
  if (!GetFileInformationByHandleEx(h.get(), FileBasicInfo, &bi, sizeof bi))
    return std::unexpected(apiError("GetFileInformationByHandleEx", path, GetLastError()));
  if (!(bi.FileAttributes & FILE_ATTRIBUTE_READONLY)) return {};
  FILE_BASIC_INFO set{};  // zero times: leave them as they are
  set.FileAttributes = bi.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  if (set.FileAttributes == 0) set.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!SetFileInformationByHandle(h.get(), FileBasicInfo, &set, sizeof set))
    return std::unexpected(apiError("SetFileInformationByHandle", path, GetLastError()));
  return {};
}

bool pathExists(const std::string& path) {
  return GetFileAttributesW(longPath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

namespace {

bool underWine() {
  static const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return wine;
}

std::wstring envVar(const wchar_t* name) {
  std::wstring v(256, L'\0');
  for (;;) {
    const DWORD n = GetEnvironmentVariableW(name, v.data(), static_cast<DWORD>(v.size()));
    if (n == 0) return {};
    if (n < v.size()) {
      v.resize(n);
      return v;
    }
    v.resize(n);
  }
}

// The desktop trash that Wine's shell uses: $XDG_DATA_HOME/Trash of the host (a Linux path),
// else the home folder's .local/share/Trash.
std::wstring wineTrashDir() {
  std::wstring data = envVar(L"WINE_HOST_XDG_DATA_HOME");  // the host's own value, as newer Wine passes it
  if (data.empty()) data = envVar(L"XDG_DATA_HOME");
  std::wstring dir;
  if (!data.empty() && data[0] == L'/') {
    dir = L"\\\\?\\unix" + data + L"/Trash";
  } else {
    dir = envVar(L"WINEHOMEDIR");  // "\??\Z:\home\user"
    if (dir.empty()) return {};
    if (dir.rfind(L"\\??\\", 0) == 0) dir[1] = L'\\';
    dir += L"\\.local\\share\\Trash";
  }
  for (auto& c : dir)
    if (c == L'/') c = L'\\';
  return dir;
}

// Stand-in for what Wine lacks: its shell deletes a file outright, and reports success, where its
// desktop trash cannot take it, so the trash is checked first, the way Wine's shell opens it.
Status wineTrashTakes() {
  const std::wstring trash = wineTrashDir();
  if (trash.empty()) return base::fail("桌面回收站不可用: 找不到用户的主文件夹");
  auto unusable = [&](DWORD err) {
    return base::fail(base::strf("桌面回收站不可用 (%s): %s", narrow(trash).c_str(), win::errorText(err).c_str()));
  };
  (void)SHCreateDirectoryExW(nullptr, trash.c_str(), nullptr);
  for (const wchar_t* sub : {L"\\info", L"\\files"}) {
    const std::wstring d = trash + sub;
    if (!CreateDirectoryW(d.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
      return unusable(GetLastError());
    const DWORD attrs = GetFileAttributesW(d.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return unusable(GetLastError());
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return unusable(ERROR_DIRECTORY);
  }
  // The shell moves the file into files\; a folder that takes no new name makes it delete instead.
  const std::wstring probe = trash + L"\\files\\.kelvaro-probe-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                             std::to_wstring(GetCurrentThreadId());
  win::Handle h(CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  if (!h) return unusable(GetLastError());
  return {};
}

DWORD regDword(HKEY root, const std::wstring& key, const wchar_t* value, DWORD fallback) {
  DWORD v = 0, size = sizeof v;
  if (RegGetValueW(root, key.c_str(), value, RRF_RT_REG_DWORD, nullptr, &v, &size) != ERROR_SUCCESS) return fallback;
  return v;
}

// What stays as it is while a volume is mounted: its drive type, where its bin's settings live,
// its size. Asked of the system (slowly under Wine) once in a while, not for every file of a
// cleanup; a few seconds bound how long a volume swapped under the same letter goes unnoticed.
struct VolumeFacts {
  bool fixed = false;
  std::wstring binKey;  // empty: the volume has no name to keep settings under
  std::optional<uint64_t> bytes;
  std::chrono::steady_clock::time_point at;
};
constexpr std::chrono::seconds kVolumeFactsAge{5};
std::mutex volumesMu;
std::map<std::wstring, VolumeFacts> volumes;  // guarded by volumesMu, keyed by the volume's root

VolumeFacts volumeFacts(const std::wstring& root) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(volumesMu);
    if (auto it = volumes.find(root); it != volumes.end() && now - it->second.at < kVolumeFactsAge) return it->second;
  }
  VolumeFacts v;
  v.at = now;
  v.fixed = GetDriveTypeW(root.c_str()) == DRIVE_FIXED;
  wchar_t guid[64] = {};
  if (GetVolumeNameForVolumeMountPointW(root.c_str(), guid, 64)) {
    // "\\?\Volume{...}\": the bin's settings live under the braced part.
    const std::wstring name = guid;
    const size_t open = name.find(L'{'), close = name.find(L'}');
    if (open != std::wstring::npos && close != std::wstring::npos && close > open)
      v.binKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\BitBucket\\Volume\\" +
                 name.substr(open, close - open + 1);
  }
  ULARGE_INTEGER total{};
  if (GetDiskFreeSpaceExW(root.c_str(), nullptr, &total, nullptr)) v.bytes = total.QuadPart;
  std::lock_guard lock(volumesMu);
  if (volumes.size() > 64) volumes.clear();
  volumes[root] = v;
  return v;
}

// What the volume holding the file says about its recycle bin. The settings themselves are read
// every time: the user may change them during a cleanup.
Result<RecycleBinFacts> binFactsOf(const std::wstring& w, const std::string& path, uint64_t size) {
  RecycleBinFacts f;
  f.fileBytes = size;
  std::wstring root(MAX_PATH + 1, L'\0');
  if (!GetVolumePathNameW(w.c_str(), root.data(), static_cast<DWORD>(root.size())))
    return std::unexpected(apiError("GetVolumePathName", path, GetLastError()));
  root.resize(wcslen(root.c_str()));
  const VolumeFacts v = volumeFacts(root);
  f.fixedDrive = v.fixed;
  f.volumeBytes = v.bytes;
  const std::wstring policies = L"Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer";
  f.turnedOff = regDword(HKEY_CURRENT_USER, policies, L"NoRecycleFiles", 0) == 1 ||
                regDword(HKEY_LOCAL_MACHINE, policies, L"NoRecycleFiles", 0) == 1;
  if (!v.binKey.empty()) {
    if (regDword(HKEY_CURRENT_USER, v.binKey, L"NukeOnDelete", 0) == 1) f.turnedOff = true;
    const DWORD mb = regDword(HKEY_CURRENT_USER, v.binKey, L"MaxCapacity", MAXDWORD);
    if (mb != MAXDWORD) f.capacityBytes = uint64_t{mb} * 1024 * 1024;
  }
  return f;
}

// A refusal by the bin, told apart by Error::is(kBinRefused) and worded by `why`.
base::Error refusal(std::string why) { return base::Error(std::move(why), base::Error(std::string(kBinRefused))); }

// Whether the bin would keep the file; the shell is never handed one it would remove outright.
Status binTakes(const std::wstring& w, const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  uint64_t size = 0;
  if (GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &data))
    size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  auto facts = binFactsOf(w, path, size);
  if (!facts) return std::unexpected(facts.error());
  if (std::string why = recycleBinRefusal(*facts); !why.empty()) return base::fail(refusal(why));
  if (underWine()) {
    if (auto s = wineTrashTakes(); !s) return base::fail(refusal(s.error().text()));
  }
  return {};
}

// Refuses, before the shell acts, every deletion that would not go into the recycle bin: the
// shell flags an item it will recycle with TSF_DELETE_RECYCLE_IF_POSSIBLE. Lives on the stack of
// the one call it serves.
class RecycleOnlySink final : public IFileOperationProgressSink {
 public:
  bool refused = false;
  HRESULT deleted = S_OK;  // the item's own outcome

  IFACEMETHODIMP QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IFileOperationProgressSink)) {
      *out = static_cast<IFileOperationProgressSink*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  IFACEMETHODIMP_(ULONG) AddRef() override { return 2; }
  IFACEMETHODIMP_(ULONG) Release() override { return 1; }

  IFACEMETHODIMP PreDeleteItem(DWORD flags, IShellItem*) override {
    if (flags & TSF_DELETE_RECYCLE_IF_POSSIBLE) return S_OK;
    refused = true;
    return HRESULT_FROM_WIN32(ERROR_CANCELLED);
  }
  IFACEMETHODIMP PostDeleteItem(DWORD, IShellItem*, HRESULT hr, IShellItem*) override {
    if (FAILED(hr)) deleted = hr;
    return S_OK;
  }
  IFACEMETHODIMP StartOperations() override { return S_OK; }
  IFACEMETHODIMP FinishOperations(HRESULT) override { return S_OK; }
  IFACEMETHODIMP PreRenameItem(DWORD, IShellItem*, LPCWSTR) override { return S_OK; }
  IFACEMETHODIMP PostRenameItem(DWORD, IShellItem*, LPCWSTR, HRESULT, IShellItem*) override { return S_OK; }
  IFACEMETHODIMP PreMoveItem(DWORD, IShellItem*, IShellItem*, LPCWSTR) override { return S_OK; }
  IFACEMETHODIMP PostMoveItem(DWORD, IShellItem*, IShellItem*, LPCWSTR, HRESULT, IShellItem*) override { return S_OK; }
  IFACEMETHODIMP PreCopyItem(DWORD, IShellItem*, IShellItem*, LPCWSTR) override { return S_OK; }
  IFACEMETHODIMP PostCopyItem(DWORD, IShellItem*, IShellItem*, LPCWSTR, HRESULT, IShellItem*) override { return S_OK; }
  IFACEMETHODIMP PreNewItem(DWORD, IShellItem*, LPCWSTR) override { return S_OK; }
  IFACEMETHODIMP PostNewItem(DWORD, IShellItem*, LPCWSTR, LPCWSTR, DWORD, HRESULT, IShellItem*) override {
    return S_OK;
  }
  IFACEMETHODIMP UpdateProgress(UINT, UINT) override { return S_OK; }
  IFACEMETHODIMP ResetTimer() override { return S_OK; }
  IFACEMETHODIMP PauseTimer() override { return S_OK; }
  IFACEMETHODIMP ResumeTimer() override { return S_OK; }
};

template <typename T>
struct ComPtr {
  T* p = nullptr;
  ~ComPtr() {
    if (p) p->Release();
  }
};

// "IFileOperation 删除失败 (0x80070020): <the system's message>".
base::Error fileOperationError(HRESULT hr) {
  const DWORD code = HRESULT_FACILITY(hr) == FACILITY_WIN32 ? HRESULT_CODE(hr) : static_cast<DWORD>(hr);
  return base::Error(win::codeOf(code), base::strf("IFileOperation 删除失败 (0x%08lX): %s",
                                                   static_cast<unsigned long>(hr), win::errorText(code).c_str()));
}

// The shell's newer file operation with the sink above. Nothing when the system does not carry it
// out (Wine answers E_NOTIMPL to every method), so the caller falls back to SHFileOperationW.
std::atomic<bool> noFileOperation{false};  // set once the system has said it lacks IFileOperation
std::once_flag fileOperationProbed;

// Creates the operation object once and asks it for the flags recycleNow sets; a system without
// it (Wine answers E_NOTIMPL) is remembered, so the bounded calls never pay the first activation.
void probeFileOperation() {
  const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  {
    ComPtr<IFileOperation> op;
    HRESULT hr = CoCreateInstance(CLSID_FileOperation, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&op.p));
    if (SUCCEEDED(hr)) hr = op.p->SetOperationFlags(FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI | FOF_ALLOWUNDO);
    if (hr == E_NOTIMPL || hr == REGDB_E_CLASSNOTREG) noFileOperation.store(true, std::memory_order_relaxed);
  }
  if (SUCCEEDED(init)) CoUninitialize();
}

std::optional<Status> recycleWithSink(const std::wstring& path) {
  if (noFileOperation.load(std::memory_order_relaxed)) return std::nullopt;
  auto lacking = []() -> std::optional<Status> {
    noFileOperation.store(true, std::memory_order_relaxed);
    return std::nullopt;
  };
  auto unusable = [&](HRESULT hr) -> std::optional<Status> {
    if (hr == E_NOTIMPL) return lacking();
    return std::nullopt;
  };
  const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  struct Uninit {
    bool on;
    ~Uninit() {
      if (on) CoUninitialize();
    }
  } uninit{SUCCEEDED(init)};
  ComPtr<IFileOperation> op;
  if (HRESULT hr = CoCreateInstance(CLSID_FileOperation, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&op.p)); FAILED(hr))
    return unusable(hr == REGDB_E_CLASSNOTREG ? E_NOTIMPL : hr);
  if (HRESULT hr = op.p->SetOperationFlags(FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI | FOF_ALLOWUNDO |
                                           FOFX_RECYCLEONDELETE);
      FAILED(hr))
    return unusable(hr);
  ComPtr<IShellItem> item;
  if (HRESULT hr = SHCreateItemFromParsingName(path.c_str(), nullptr, IID_PPV_ARGS(&item.p)); FAILED(hr))
    return base::fail(fileOperationError(hr));
  RecycleOnlySink sink;
  DWORD cookie = 0;
  if (HRESULT hr = op.p->Advise(&sink, &cookie); FAILED(hr)) return unusable(hr);
  struct Unadvise {
    IFileOperation* op;
    DWORD cookie;
    ~Unadvise() { op->Unadvise(cookie); }
  } unadvise{op.p, cookie};
  if (HRESULT hr = op.p->DeleteItem(item.p, nullptr); FAILED(hr)) return unusable(hr);
  const HRESULT hr = op.p->PerformOperations();
  if (sink.refused) return base::fail(refusal("回收站不会保留此文件（系统会直接删除它）"));
  if (FAILED(sink.deleted)) return base::fail(fileOperationError(sink.deleted));
  if (FAILED(hr)) return base::fail(fileOperationError(hr));
  BOOL aborted = FALSE;
  if (SUCCEEDED(op.p->GetAnyOperationsAborted(&aborted)) && aborted) return base::fail("IFileOperation 操作被中止");
  return Status{};
}

}  // namespace

void prepareRecycle() { std::call_once(fileOperationProbed, probeFileOperation); }

namespace {

// The read-only attribute of a file handed to the shell: cleared for the call, put back when
// the shell leaves the file (through its own handle, so no other file gains it).
class ReadOnlyLifted {
 public:
  explicit ReadOnlyLifted(const std::wstring& w)
      : h_(CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr)) {
    lifted_ = h_ && clearReadOnlyOf(h_.get());
  }
  // The shell left the file in place: it gets its attribute back.
  void restore() {
    if (!lifted_) return;
    FILE_BASIC_INFO bi{};
    if (!GetFileInformationByHandleEx(h_.get(), FileBasicInfo, &bi, sizeof bi)) return;
    FILE_BASIC_INFO set{};
    set.FileAttributes = (bi.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL)) | FILE_ATTRIBUTE_READONLY;
    (void)SetFileInformationByHandle(h_.get(), FileBasicInfo, &set, sizeof set);
  }

 private:
  win::Handle h_;
  bool lifted_ = false;
};

Status shellRecycle(const std::wstring& name);

}  // namespace

Status recycleNow(const std::string& path) {
  auto name = wideName(path);
  if (!name) return std::unexpected(name.error());
  if (auto s = binTakes(longPath(path), path); !s) return s;
  // Cleared only now that the bin will keep the file. The handle shares deletion, so the shell's
  // move goes ahead while it stays open to put the attribute back on the same file.
  ReadOnlyLifted lifted(longPath(path));
  auto s = shellRecycle(*name);
  if (!s) lifted.restore();
  return s;
}

namespace {

// Whether the file (volume and file index) is what the place names now, links not followed.
bool sameFileAt(const std::string& place, uint64_t volume, uint64_t fileId) {
  win::Handle h = openForAttributes(longPath(place));
  BY_HANDLE_FILE_INFORMATION bi{};
  if (!h || !GetFileInformationByHandle(h.get(), &bi)) return false;
  return bi.dwVolumeSerialNumber == volume && ((uint64_t{bi.nFileIndexHigh} << 32) | bi.nFileIndexLow) == fileId;
}

// Whether a final path lies in a recycle bin: the "$Recycle.Bin" folder at its volume's root,
// or under Wine the desktop trash's files folder, as the system names it.
bool inRecycleBin(const std::string& place) {
  auto under = [&](const std::string& dir) {
    if (dir.empty() || place.size() <= dir.size()) return false;
    const std::string head = place.substr(0, dir.size());
    return samePlace(head, dir) && (dir.back() == '\\' || place[dir.size()] == '\\');
  };
  if (underWine()) {
    const std::wstring trash = wineTrashDir();
    if (trash.empty()) return false;
    win::Handle h = openForAttributes(trash + L"\\files");
    if (!h) return false;
    auto files = finalPathOf(h.get(), narrow(trash));
    return files && under(*files);
  }
  std::wstring root(MAX_PATH + 1, L'\0');
  if (!GetVolumePathNameW(longPath(place).c_str(), root.data(), static_cast<DWORD>(root.size()))) return false;
  root.resize(wcslen(root.c_str()));
  std::string r = withoutDevicePrefix(root);
  if (r.empty() || r.back() != '\\') r.push_back('\\');
  return under(r + "$Recycle.Bin");
}

}  // namespace

Status CheckedFile::closeAndGone() {
  if (!impl_ || !impl_->h) return {};
  HANDLE h = impl_->h.get();
  FILE_STANDARD_INFO si{};
  const bool deleted = GetFileInformationByHandleEx(h, FileStandardInfo, &si, sizeof si) && si.DeletePending;
  auto now = finalPathOf(h, impl_->path);
  impl_->h.reset();
  if (sameFileAt(impl_->place, impl_->volume, impl_->fileId)) return base::fail(std::string(kStillThere));
  if (deleted || !now || samePlace(*now, impl_->place)) return {};
  if (!inRecycleBin(*now)) return base::fail(std::string(kLeftForElsewhere) + ": " + *now);
  return {};
}

Status CheckedFile::recycle() {
  if (!impl_ || !impl_->h) return base::fail("move to the recycle bin: the file is no longer open");
  auto real = finalPathOf(impl_->h.get(), impl_->path);
  if (!real) return std::unexpected(real.error());
  // The shell takes a name, not a handle: that name must still lead, with no link on the way,
  // to this same file. (Windows keeps a folder from being renamed while a file in it is open;
  // Wine does not.)
  auto again = openChecked(*real, FILE_READ_ATTRIBUTES, "open");
  if (!again) return std::unexpected(again.error());
  BY_HANDLE_FILE_INFORMATION a{}, b{};
  if (!GetFileInformationByHandle(impl_->h.get(), &a) || !GetFileInformationByHandle(again->h.get(), &b))
    return std::unexpected(apiError("GetFileInformationByHandle", impl_->path, GetLastError()));
  if (a.dwVolumeSerialNumber != b.dwVolumeSerialNumber || a.nFileIndexHigh != b.nFileIndexHigh ||
      a.nFileIndexLow != b.nFileIndexLow)
    return base::fail(std::string(kLinkInPath));
  return recycleNow(*real);
}

namespace {

Status shellRecycle(const std::wstring& wname) {
  if (auto done = recycleWithSink(wname)) return *done;
  std::wstring from = wname;
  from.push_back(L'\0');  // a list of one name; c_str() adds the empty name that ends it
  SHFILEOPSTRUCTW op{};
  op.hwnd = nullptr;
  op.wFunc = FO_DELETE;
  op.pFrom = from.c_str();
  op.pTo = nullptr;
  op.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_ALLOWUNDO | FOF_NOERRORUI;
  op.fAnyOperationsAborted = FALSE;
  op.hNameMappings = nullptr;
  op.lpszProgressTitle = nullptr;
  const int code = SHFileOperationW(&op);
  if (code != 0)
    return base::fail(
        base::Error(win::codeOf(static_cast<DWORD>(code)),
                    base::strf("SHFileOperationW 删除失败 (code=%d): %s", code, shellCodeReason(code).c_str())));
  if (op.fAnyOperationsAborted) return base::fail("SHFileOperationW 操作被中止");
  return {};
}

}  // namespace

Status deleteAtRestart(const std::string& path) {
  auto name = wideName(path);
  if (!name) return std::unexpected(name.error());
  if (!MoveFileExW(name->c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
    const DWORD e = GetLastError();
    return base::fail(base::Error(win::codeOf(e), win::errorText(e)));
  }
  return {};
}

Result<int64_t> openRecycleBin() {
  // By its full path: a program of this name elsewhere on the search path is not ours.
  auto explorer = system::programPath("explorer.exe", system::ProgramFolder::Windows);
  if (!explorer) return std::unexpected(explorer.error());
  return process::start(*explorer, {"shell:RecycleBinFolder"});
}

Result<std::string> finalPath(const std::string& path) {
  if (path.find('\0') != std::string::npos) return base::fail("invalid argument: path holds a NUL character");
  if (win::Handle h = openForAttributes(longPath(path))) return finalPathOf(h.get(), path);
  const DWORD err = GetLastError();
  // The file itself may refuse even this open; where its folder leads decides all the same.
  const std::string dir = base::path::dirName(path);
  if (dir != path && dir != ".") {
    if (win::Handle h = openForAttributes(longPath(dir))) {
      auto d = finalPathOf(h.get(), dir);
      if (!d) return d;
      return base::path::join(*d, base::path::baseName(path));
    }
  }
  return std::unexpected(apiError("open", path, err));
}

Result<std::string> shortPath(const std::string& path) {
  auto name = wideName(path);
  if (!name) return std::unexpected(name.error());
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetShortPathNameW(name->c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::unexpected(apiError("GetShortPathName", path, GetLastError()));
    if (n < buf.size()) {
      buf.resize(n);
      return narrow(buf);
    }
    buf.resize(n + 1);
  }
}

Result<bool> isElevated() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw))
    return std::unexpected(apiError("OpenProcessToken", "", GetLastError()));
  win::Handle token(raw);
  TOKEN_ELEVATION te{};
  DWORD got = 0;
  if (!GetTokenInformation(token.get(), TokenElevation, &te, sizeof te, &got))
    return std::unexpected(apiError("GetTokenInformation", "", GetLastError()));
  return te.TokenIsElevated != 0;
}

std::string trashDir() { return {}; }

void walkElementByElementForTesting(bool) {}

}  // namespace kelvaro::platform::shell
