// Test helper for the single-instance guard: plays the program's first and second start.
//   first [--minimized] [--child] --stop=FILE
//       EnsureSingleInstance (exit 3 if another instance runs), then show a window until FILE
//       exists; with --child the window belongs to a child process started for it instead;
//       --delay=MS waits that long before the window appears.
//   window [--minimized] --stop=FILE     only the window, until FILE exists
//   idle --stop=FILE                     no window, no guard, until FILE exists
//   second | legacy                      EnsureSingleInstance / legacyEnsureSingleInstance:
//                                        exit 0 when first, 3 when another instance runs
// Every mode that waits gives up after 60 s, so a failed test leaves nothing behind for long.
// Modes with --stop=FILE note what they did in FILE.log, for the test to show when it fails.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "backend/base/strings.h"
#include "backend/platform/fs.h"
#include "backend/platform/process.h"
#include "backend/platform/system.h"
#include "backend/single_instance.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

using namespace kelvaro;
constexpr auto kMaxLife = std::chrono::seconds(60);

struct Options {
  std::string mode, stop;
  bool minimized = false, child = false;
  int delayMs = 0;
};

bool stopRequested(const Options& o, std::chrono::steady_clock::time_point started) {
  return platform::fs::exists(o.stop) || std::chrono::steady_clock::now() - started > kMaxLife;
}

void note(const Options& o, const std::string& line) {
  std::string log = platform::fs::readFile(o.stop + ".log").value_or("");
  (void)platform::fs::writeFile(o.stop + ".log", log + line + "\n");
}

void idle(const Options& o) {
  const auto started = std::chrono::steady_clock::now();
  while (!stopRequested(o, started)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

#ifdef _WIN32
const Options* g_opts = nullptr;
std::chrono::steady_clock::time_point g_started;

LRESULT CALLBACK wndProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_TIMER && stopRequested(*g_opts, g_started)) {
    DestroyWindow(h);
    return 0;
  }
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(h, msg, wp, lp);
}

int showWindow(const Options& o) {
  g_opts = &o;
  g_started = std::chrono::steady_clock::now();
  WNDCLASSW wc{};
  wc.lpfnWndProc = wndProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"KelvaroGuardTestWindow";
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  if (!RegisterClassW(&wc)) {
    note(o, base::strf("RegisterClass failed: %lu", GetLastError()));
    return 10;
  }
  HWND h = CreateWindowExW(0, wc.lpszClassName, L"Kelvaro", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 480, 320,
                           nullptr, nullptr, wc.hInstance, nullptr);
  if (!h) {
    note(o, base::strf("CreateWindow failed: %lu", GetLastError()));
    return 11;
  }
  ShowWindow(h, o.minimized ? SW_SHOWMINIMIZED : SW_SHOWNORMAL);
  UpdateWindow(h);
  note(o, base::strf("window %p of process %lu: visible %d, minimised %d", static_cast<void*>(h), GetCurrentProcessId(),
                     IsWindowVisible(h), IsIconic(h)));
  SetTimer(h, 1, 50, nullptr);
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  return 0;
}
#else
int showWindow(const Options& o) {
  idle(o);
  return 0;
}
#endif

int windowOrChild(const Options& o) {
  if (!o.child) return showWindow(o);
  auto self = platform::system::executablePath();
  if (!self) return 12;
  std::vector<std::string> args = {"window", "--stop=" + o.stop};
  if (o.minimized) args.push_back("--minimized");
  if (!platform::process::start(*self, args)) return 13;
  idle(o);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // The suite's own desktop (see single_instance_test.cpp), before any window call.
  wchar_t desk[256];
  if (GetEnvironmentVariableW(L"KELVARO_TEST_DESKTOP", desk, 256) - 1 < 255) {
    HDESK d = OpenDesktopW(desk, 0, FALSE, GENERIC_ALL);
    if (!d || !SetThreadDesktop(d)) return 9;
  }
#endif
  Options o;
  if (argc > 1) o.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--minimized") o.minimized = true;
    if (a == "--child") o.child = true;
    if (base::startsWith(a, "--stop=")) o.stop = a.substr(7);
    if (base::startsWith(a, "--delay=")) o.delayMs = std::atoi(a.c_str() + 8);
  }
  if (o.mode == "second") return EnsureSingleInstance() ? 0 : 3;
  if (o.mode == "legacy") return legacyEnsureSingleInstance() ? 0 : 3;
  if (o.stop.empty()) return 2;
  note(o, base::strf("%s started", o.mode.c_str()));
  if (o.mode == "first") {
    if (!EnsureSingleInstance()) {
      note(o, "another instance runs");
      return 3;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(o.delayMs));
    return windowOrChild(o);
  }
  if (o.mode == "window") return showWindow(o);
  if (o.mode == "idle") {
    idle(o);
    return 0;
  }
  return 2;
}
