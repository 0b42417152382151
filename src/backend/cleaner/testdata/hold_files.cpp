// Test helper: another program that keeps files open the way an editor or a running program
// does, without delete sharing.
//   hold_files READY FILE...   opens every FILE (Windows: read sharing only), then creates READY
//                              and waits until it is killed, at most 60 s.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "backend/base/utf.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: hold_files READY FILE...\n");
    return 2;
  }
#ifdef _WIN32
  std::vector<HANDLE> held;
  for (int i = 2; i < argc; ++i) {
    const std::u16string w = kelvaro::base::utf8ToUtf16(argv[i]);
    HANDLE h = CreateFileW(reinterpret_cast<const wchar_t*>(w.c_str()), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      std::fprintf(stderr, "open %s: %lu\n", argv[i], GetLastError());
      return 1;
    }
    held.push_back(h);
  }
#else
  std::vector<FILE*> held;
  for (int i = 2; i < argc; ++i) {
    FILE* f = std::fopen(argv[i], "rb");
    if (!f) return 1;
    held.push_back(f);
  }
#endif
  FILE* ready = std::fopen(argv[1], "wb");
  if (!ready) return 1;
  std::fclose(ready);
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 0;
}
