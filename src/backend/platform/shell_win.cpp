// win_util.h brings <windows.h>, which <shellapi.h> needs first.
#include "backend/platform/win_util.h"

#include <shellapi.h>

#include "backend/base/path.h"
#include "backend/base/strings.h"
#include "backend/platform/process.h"
#include "backend/platform/shell.h"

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

}  // namespace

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
  win::Handle h(CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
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

Status recycleNow(const std::string& path) {
  auto name = wideName(path);
  if (!name) return std::unexpected(name.error());
  std::wstring from = std::move(*name);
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
  if (code != 0) return base::fail(base::strf("SHFileOperationW 删除失败 (code=%d)", code));
  if (op.fAnyOperationsAborted) return base::fail("SHFileOperationW 操作被中止");
  return {};
}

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
  auto pid = process::start("explorer", {"shell:RecycleBinFolder"});
  return pid;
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

}  // namespace kelvaro::platform::shell
