/*
 * Answers the questions about machine and process through the Win32 API and supplies the win
 * helpers for errors and long paths. The API's wide strings become std::string through
 * win::narrow. Failures go through apiError, which joins the operation, the path if there is one
 * and errorText's message, and takes the error class from codeOf. Where a result's length is
 * unknown, the code asks for it first or grows the buffer until the result fits.
 */
#include "backend/platform/system.h"
#include "backend/platform/win_util.h"

#include <algorithm>

#include "backend/base/strings.h"

namespace kelvaro::platform {

namespace win {

std::string errorText(DWORD code) {
  for (DWORD lang : {DWORD{MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)}, DWORD{0}}) {
    wchar_t* buf = nullptr;
    // ALLOCATE_BUFFER makes the system allocate the text, so buf has to be released with
    // LocalFree. IGNORE_INSERTS leaves placeholders such as %1 in the message, since no arguments
    // are passed to fill them.
    DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, lang, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    if (n > 0 && buf) {
      std::wstring msg(buf, n);
      LocalFree(buf);
      while (!msg.empty() && (msg.back() == L'\r' || msg.back() == L'\n')) msg.pop_back();
      return narrow(msg);
    }
    if (buf) LocalFree(buf);
  }
  return "winapi error #" + std::to_string(code);
}

base::ErrorCode codeOf(DWORD code) {
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return base::ErrorCode::kNotFound;
  if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION) return base::ErrorCode::kInUse;
  return base::ErrorCode::kOther;
}

base::Error apiError(std::string_view op, std::string_view path, DWORD code) {
  std::string t(op);
  if (!path.empty()) t.append(" ").append(path);
  t.append(": ").append(errorText(code));
  return base::Error(codeOf(code), std::move(t));
}

std::wstring longPath(std::string_view path) {
  std::wstring w = wide(path);
  for (auto& c : w)
    if (c == L'/') c = L'\\';
  if (w.size() < 248 || w.rfind(L"\\\\?\\", 0) == 0 || w.rfind(L"\\\\.\\", 0) == 0) return w;
  if (w.size() >= 3 && w[1] == L':' && w[2] == L'\\') return L"\\\\?\\" + w;
  // substr(2) drops the two leading backslashes: \\server\share\x becomes \\?\UNC\server\share\x.
  if (w.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + w.substr(2);
  // A long relative path stays without the prefix, which works only with full paths.
  return w;
}

}  // namespace win

namespace system {

const std::vector<std::string>& machineNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (COMPUTER_NAME_FORMAT f :
         {ComputerNameNetBIOS, ComputerNameDnsHostname, ComputerNameDnsFullyQualified, ComputerNamePhysicalNetBIOS,
          ComputerNamePhysicalDnsHostname, ComputerNamePhysicalDnsFullyQualified}) {
      DWORD n = 0;
      // This call only asks for the size: it fails and leaves the needed length, terminator
      // included, in n.
      GetComputerNameExW(f, nullptr, &n);
      if (n == 0) continue;
      std::wstring buf(n + 1, L'\0');
      n = static_cast<DWORD>(buf.size());
      if (!GetComputerNameExW(f, buf.data(), &n) || n == 0) continue;
      // On success n no longer counts the terminator, so the spare characters are cut before the
      // names are compared.
      buf.resize(n);
      std::string name = base::lowerUtf8(win::narrow(buf));
      // Several formats often give the same name, so a name is added only once and the order of
      // first appearance is kept.
      if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
    }
    return out;
  }();
  return names;
}

int logicalProcessorCount() {
  // Counts across all processor groups; one group holds at most 64 processors, so asking for a
  // single group would fall short on larger machines.
  DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return n > 0 ? static_cast<int>(n) : 1;
}

base::Result<std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::unexpected(win::apiError("GetModuleFileName", "", GetLastError()));
    // A path that was cut returns the buffer's full size, so only a smaller n proves it whole. The
    // buffer otherwise doubles, from 260 to 520 and so on.
    if (n < buf.size()) {
      buf.resize(n);
      return win::narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

std::optional<long> currentPackageFullNameCode() {
  using Fn = LONG(WINAPI*)(UINT32*, PWSTR);
  // Windows 8 and later only, so looked up rather than linked.
  static const Fn fn = [] {
    // kernel32 stays loaded for the life of the process, so the looked-up function pointer can be
    // kept.
    HMODULE k = GetModuleHandleW(L"kernel32.dll");
    return k ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(k, "GetCurrentPackageFullName"))) : nullptr;
  }();
  if (!fn) return std::nullopt;
  UINT32 length = 0;
  return static_cast<long>(fn(&length, nullptr));
}

std::string errorText(unsigned long code) { return win::errorText(static_cast<DWORD>(code)); }

namespace detail {
base::Result<std::string> systemProgramPath(std::string_view name, ProgramFolder folder) {
  wchar_t buf[MAX_PATH + 1];
  UINT n = folder == ProgramFolder::Windows ? GetWindowsDirectoryW(buf, MAX_PATH + 1)
                                            : GetSystemDirectoryW(buf, MAX_PATH + 1);
  // On success n leaves out the terminator. When the buffer is too small, n is the size needed and
  // no last error is promised, so the code is supplied here.
  if (n == 0 || n > MAX_PATH)
    return std::unexpected(
        win::apiError(folder == ProgramFolder::Windows ? "GetWindowsDirectory" : "GetSystemDirectory", "",
                      n == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER));
  std::string dir = win::narrow(std::wstring_view(buf, n));
  std::string file(name);
  for (auto& c : file)
    if (c == '/') c = '\\';
  if (!dir.empty() && dir.back() != '\\') dir.push_back('\\');
  return dir + file;
}
}  // namespace detail

base::Result<std::string> fileManagerPath() { return programPath("explorer.exe", ProgramFolder::Windows); }

std::string defaultScanRoot() { return "C:"; }

bool isOperatingSystemFolder(std::string_view) { return false; }

}  // namespace system
}  // namespace kelvaro::platform
