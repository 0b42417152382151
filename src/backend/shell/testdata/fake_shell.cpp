// Test helper standing in for the desktop shell (Explorer) where there is none, as under Wine:
// makes a window, registers it as the shell window and waits to be ended: up to the seconds
// given as its argument, 60 by default.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

// Exported by user32 but not declared by the SDK headers.
extern "C" __declspec(dllimport) BOOL WINAPI SetShellWindow(HWND);

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  HWND w = CreateWindowExW(0, L"STATIC", L"fake shell", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
  if (!w) return 2;
  if (!SetShellWindow(w)) {
    std::printf("SetShellWindow failed: %lu, current shell window %p\n", GetLastError(), (void*)GetShellWindow());
    return 3;
  }
  std::puts("ready");
  std::fflush(stdout);
  Sleep(static_cast<DWORD>(seconds > 0 ? seconds : 60) * 1000);
  return 0;
}
