/*
 * Looks folders up in environment variables: the id picks a variable name, and the variable's
 * value is returned as it stands, with no check that the folder exists. Only the profile has a
 * second source, the home directory; other ids without a value end in kNotFound, with the
 * variable's name in the message.
 */
#include "backend/platform/known_folders.h"

#include "backend/platform/fs.h"

namespace kelvaro::platform {

base::Result<std::string> knownFolder(KnownFolder id) {
  const char* name = nullptr;
  switch (id) {
    case KnownFolder::kRoamingAppData: name = "APPDATA"; break;
    case KnownFolder::kLocalAppData: name = "LOCALAPPDATA"; break;
    case KnownFolder::kLocalLowAppData: name = "LOCALLOWAPPDATA"; break;
    case KnownFolder::kProgramData: name = "ProgramData"; break;
    case KnownFolder::kProfile: name = "USERPROFILE"; break;
    case KnownFolder::kDocuments: name = "DOCUMENTS"; break;
    case KnownFolder::kMusic: name = "MUSIC"; break;
    case KnownFolder::kPictures: name = "PICTURES"; break;
    case KnownFolder::kVideos: name = "VIDEOS"; break;
    case KnownFolder::kProgramFiles: name = "ProgramFiles"; break;
    case KnownFolder::kProgramFilesX86: name = "ProgramFiles(x86)"; break;
    case KnownFolder::kProgramFilesCommon: name = "CommonProgramFiles"; break;
    case KnownFolder::kProgramFilesCommonX86: name = "CommonProgramFiles(x86)"; break;
    case KnownFolder::kWindows: name = "windir"; break;
    case KnownFolder::kPublic: name = "PUBLIC"; break;
  }
  // A variable set to "" counts as unset, so it cannot turn into an empty path.
  if (auto v = fs::getEnv(name); v && !v->empty()) return *v;
  if (id == KnownFolder::kProfile) return fs::homeDir();
  return std::unexpected(base::Error(base::ErrorCode::kNotFound, std::string("no such folder here: ") + name));
}

// A constant, the same pair the Windows implementation falls back to.
std::pair<int, int> windowsVersion() { return {10, 0}; }

}  // namespace kelvaro::platform
