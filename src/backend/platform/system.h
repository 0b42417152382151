// Facts about the machine and the process. Cheap, non-blocking, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/base/error.h"

namespace kelvaro::platform::system {

int logicalProcessorCount();
// Full path of the running program.
base::Result<std::string> executablePath();
// What GetCurrentPackageFullName (kernel32, looked up at the first call) answers when called
// with a length of 0 and no buffer: 15700 (APPMODEL_ERROR_NO_PACKAGE) for an ordinary program,
// 122 (the buffer is too small) for a store package. Nothing when the system lacks the function,
// as POSIX always does.
std::optional<long> currentPackageFullNameCode();
// The platform's message for an error code. Windows: the system's message in English (United
// States), else in the default language, trailing line breaks removed, else "winapi error #N".
// POSIX: strerror's text.
std::string errorText(unsigned long code);

// The names this machine answers to in a \\server\share path, lower-cased: its NetBIOS name, its
// DNS host name and fully qualified name (Windows), its host name (POSIX). Read once.
const std::vector<std::string>& machineNames();

// The folders whose programs Kelvaro starts. Every program is started by its full path in one of
// them, never by a bare name: this process runs with administrator rights, and a folder on the
// search path (or the current folder) may be one that other users can write to.
enum class ProgramFolder {
  System,   // Windows: GetSystemDirectoryW (reg.exe, cmd.exe, "wbem\\wmic.exe", rundll32.exe)
  Windows,  // Windows: GetWindowsDirectoryW (explorer.exe)
};
// The full path of `name` (which may hold a sub-folder, "wbem\\wmic.exe") in that folder. The
// file need not exist: starting it then fails with the system's own text. POSIX: /usr/bin/<name>
// stands in for both folders, or /bin/<name> when only that exists.
base::Result<std::string> programPath(std::string_view name, ProgramFolder folder = ProgramFolder::System);
// Tests only: programPath answers paths in this folder instead, for every ProgramFolder, so a
// stand-in program can be started; "" restores the system's folders. Not thread-safe against
// concurrent programPath calls.
void setProgramFolderForTesting(std::string folder);

// The file manager, by full path: explorer.exe in the Windows folder; on POSIX xdg-open as
// programPath finds it. Follows setProgramFolderForTesting.
base::Result<std::string> fileManagerPath();

// What a scan covers when no drive is named: the drive "C:" on Windows, the root "/" elsewhere.
std::string defaultScanRoot();

// Whether a path lies in one of the operating system's own folders that the Windows path tables
// cannot name. Never on Windows (the tables name its folders). On Linux: /bin, /boot, /dev,
// /etc, /lib, /lib32, /lib64, /proc, /run, /sbin, /snap, /sys, /usr, /var/lib, compared as whole
// folders with their case kept, after "." and ".." are resolved; a relative path is never one.
bool isOperatingSystemFolder(std::string_view path);

}  // namespace kelvaro::platform::system
