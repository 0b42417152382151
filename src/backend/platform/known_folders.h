// The current user's and the system's well-known folders, as the shell names them, and the
// running Windows version. Cheap calls (no caching: a folder may be moved by its user), thread-safe.
// POSIX has no such folders: only kProfile is answered (the home folder); every other folder is
// kNotFound, unless the process environment names it under the Windows variable of the same
// meaning (APPDATA, LOCALAPPDATA, ...), which tests use to stand in for a Windows profile.
#pragma once

#include <string>
#include <utility>

#include "backend/base/error.h"

namespace kelvaro::platform {

enum class KnownFolder {
  kRoamingAppData,   // %APPDATA%
  kLocalAppData,     // %LOCALAPPDATA%
  kLocalLowAppData,  // AppData\LocalLow
  kProgramData,      // %ProgramData%
  kProfile,          // %USERPROFILE%
  kDocuments,
  kMusic,
  kPictures,
  kVideos,
  kProgramFiles,  // the native (64-bit) Program Files
  kProgramFilesX86,
  kProgramFilesCommon,
  kProgramFilesCommonX86,
  kWindows,
  kPublic,
};

// The folder's full path (Windows: SHGetKnownFolderPath without creating it). A folder the
// system does not know, or does not have, is kNotFound.
base::Result<std::string> knownFolder(KnownFolder id);

// The running system's version as major.minor, read from the kernel (not the compatibility
// version a manifest can change): 6.1 is Windows 7, 10.0 Windows 10 and 11. POSIX: {10, 0},
// the version the rules of the Windows build are tested against.
std::pair<int, int> windowsVersion();

}  // namespace kelvaro::platform
