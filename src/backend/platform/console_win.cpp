/*
 * Serves a command-line tool's arguments, paths and console traffic through the wide Windows
 * calls, converting to and from UTF-8 at the edge. handleOf finds the standard handle and
 * isConsole decides what it is. write uses that answer to choose between UTF-16 for a console and
 * raw bytes for a pipe or file, and readLine uses it to refuse input that is not a console.
 */
#include "backend/platform/win_util.h"  // windows.h first: shellapi.h needs it

#include <shellapi.h>

#include <algorithm>

#include "backend/platform/console.h"

namespace kelvaro::platform::console {

namespace {

HANDLE handleOf(Stream s) {
  switch (s) {
    case Stream::In: return GetStdHandle(STD_INPUT_HANDLE);
    case Stream::Out: return GetStdHandle(STD_OUTPUT_HANDLE);
    case Stream::Err: return GetStdHandle(STD_ERROR_HANDLE);
  }
  return nullptr;
}

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  // GetConsoleMode succeeds only on a console handle, so pipes, files and the NUL device all
  // answer false.
  return h && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode);
}

}  // namespace

std::vector<std::string> arguments(int argc, char** argv) {
  int n = 0;
  LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!wargv) {
    std::vector<std::string> out;
    for (int i = 0; i < argc; ++i) out.emplace_back(argv[i] ? argv[i] : "");
    return out;
  }
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(win::narrow(wargv[i]));
  // The pointers and the strings lie in one block, so a single free releases them all.
  LocalFree(wargv);
  return out;
}

std::string absolutePath(const std::string& path) {
  const bool letter =
      path.size() >= 2 && path[1] == ':' && ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'));
  if (path.empty() || (letter && (path.size() == 2 || (path.size() == 3 && (path[2] == '\\' || path[2] == '/')))))
    return path;
  const std::wstring w = win::wide(path);
  // With no buffer the answer counts the terminating null, while the second call returns the
  // length without it: "C:\a" gives 5, then 4. A second answer that does not fit means the working
  // folder changed in between, and the path is returned as it was.
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0 || n > 32768) return path;
  std::wstring out(n, L'\0');
  n = GetFullPathNameW(w.c_str(), static_cast<DWORD>(out.size()), out.data(), nullptr);
  if (n == 0 || n >= out.size()) return path;
  out.resize(n);
  return win::narrow(out);
}

bool isTerminal(Stream s) { return isConsole(handleOf(s)); }

bool write(Stream s, std::string_view utf8) {
  if (s == Stream::In) return false;
  HANDLE h = handleOf(s);
  if (!h || h == INVALID_HANDLE_VALUE) return false;
  if (isConsole(h)) {
    // UTF-16 to the console itself: right whatever code page the console was left in, and
    // without changing it for the programs that share the console after this one.
    const std::wstring w = win::wide(utf8);
    size_t done = 0;
    while (done < w.size()) {
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(w.size() - done, 8192));
      DWORD wrote = 0;
      // No progress is treated as failure, so the loop cannot spin.
      if (!WriteConsoleW(h, w.data() + done, chunk, &wrote, nullptr) || wrote == 0) return false;
      done += wrote;
    }
    return true;
  }
  while (!utf8.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(utf8.size(), 1u << 20));
    DWORD wrote = 0;
    if (!WriteFile(h, utf8.data(), chunk, &wrote, nullptr) || wrote == 0) return false;
    utf8.remove_prefix(wrote);
  }
  return true;
}

std::optional<std::string> readLine() {
  HANDLE h = handleOf(Stream::In);
  if (!isConsole(h)) return std::nullopt;
  std::wstring line;
  // A long line arrives in several reads: 600 characters and the line end take three, of 256, 256
  // and 90 units. Only the newline ends the loop.
  for (;;) {
    wchar_t buf[256];
    DWORD got = 0;
    if (!ReadConsoleW(h, buf, 256, &got, nullptr) || got == 0)
      return line.empty() ? std::nullopt : std::optional<std::string>(win::narrow(line));
    bool end = false;
    for (DWORD i = 0; i < got; ++i) {
      if (buf[i] == L'\n') {
        end = true;
        break;
      }
      if (buf[i] != L'\r' && line.size() < 4096) line.push_back(buf[i]);
    }
    if (end) break;
  }
  return win::narrow(line);
}

}  // namespace kelvaro::platform::console
