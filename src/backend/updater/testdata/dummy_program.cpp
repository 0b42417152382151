// Stands in for the program an update replaces: appends its version to started.txt beside
// itself, then, given "wait", keeps running for up to a minute (until a test ends it).
#include <windows.h>

#include <cstring>
#include <string>

int main(int argc, char** argv) {
  std::wstring path(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (n == 0 || n >= path.size()) return 2;
  path.resize(n);
  path.erase(path.find_last_of(L'\\') + 1);
  path += L"started.txt";
  HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 3;
  const char line[] = KELVARO_DUMMY_VERSION "\n";
  DWORD put = 0;
  WriteFile(h, line, sizeof line - 1, &put, nullptr);
  CloseHandle(h);
  if (argc > 1 && std::strcmp(argv[1], "wait") == 0) Sleep(60000);
  return 0;
}
