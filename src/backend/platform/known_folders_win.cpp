/*
 * Asks the Windows shell for folder paths and the system library for the Windows version. A lookup
 * maps the id to a shell GUID, then copies the shell's wide string into a narrow one and frees the
 * original.
 */
#include "backend/platform/known_folders.h"

#include <shlobj.h>
#include <windows.h>

#include "backend/platform/win_util.h"

namespace kelvaro::platform {

base::Result<std::string> knownFolder(KnownFolder id) {
  const KNOWNFOLDERID* fid = nullptr;
  switch (id) {
    case KnownFolder::kRoamingAppData: fid = &FOLDERID_RoamingAppData; break;
    case KnownFolder::kLocalAppData: fid = &FOLDERID_LocalAppData; break;
    case KnownFolder::kLocalLowAppData: fid = &FOLDERID_LocalAppDataLow; break;
    case KnownFolder::kProgramData: fid = &FOLDERID_ProgramData; break;
    case KnownFolder::kProfile: fid = &FOLDERID_Profile; break;
    case KnownFolder::kDocuments: fid = &FOLDERID_Documents; break;
    case KnownFolder::kMusic: fid = &FOLDERID_Music; break;
    case KnownFolder::kPictures: fid = &FOLDERID_Pictures; break;
    case KnownFolder::kVideos: fid = &FOLDERID_Videos; break;
    // Names the 64-bit folder outright; FOLDERID_ProgramFiles would follow the bitness of the
    // calling process.
    case KnownFolder::kProgramFiles: fid = &FOLDERID_ProgramFilesX64; break;
    case KnownFolder::kProgramFilesX86: fid = &FOLDERID_ProgramFilesX86; break;
    case KnownFolder::kProgramFilesCommon: fid = &FOLDERID_ProgramFilesCommonX64; break;
    case KnownFolder::kProgramFilesCommonX86: fid = &FOLDERID_ProgramFilesCommonX86; break;
    case KnownFolder::kWindows: fid = &FOLDERID_Windows; break;
    case KnownFolder::kPublic: fid = &FOLDERID_Public; break;
  }
  PWSTR p = nullptr;
  // DONT_VERIFY returns the path even if the folder does not exist; the null token means the
  // current user.
  HRESULT hr = SHGetKnownFolderPath(*fid, KF_FLAG_DONT_VERIFY, nullptr, &p);
  if (FAILED(hr)) {
    // The shell asks callers to free the buffer on failure too, and CoTaskMemFree accepts null.
    CoTaskMemFree(p);
    return std::unexpected(
        base::Error(base::ErrorCode::kNotFound, "known folder: " + win::errorText(static_cast<DWORD>(hr))));
  }
  std::string out = win::narrow(p);
  CoTaskMemFree(p);
  return out;
}

std::pair<int, int> windowsVersion() {
  // RtlGetVersion answers the kernel's version whatever the manifest claims compatibility with.
  using Fn = LONG(WINAPI*)(OSVERSIONINFOW*);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto fn = ntdll ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion"))) : nullptr;
  OSVERSIONINFOW v{};
  // The size must be set before the call, as it tells the function which structure it is filling.
  v.dwOSVersionInfoSize = sizeof(v);
  // 0 is STATUS_SUCCESS. Windows 11 still reports 10.0 here, so this pair cannot tell it from
  // Windows 10.
  if (fn && fn(&v) == 0) return {static_cast<int>(v.dwMajorVersion), static_cast<int>(v.dwMinorVersion)};
  return {10, 0};
}

}  // namespace kelvaro::platform
