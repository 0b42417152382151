#include "backend/platform/win_util.h"  // <windows.h> first: <tlhelp32.h> builds on it

#include <tlhelp32.h>

#include <unordered_map>

#include "backend/platform/window.h"

namespace kelvaro::platform::window {
namespace {

HWND toHwnd(WindowId w) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(w)); }

bool validPid(int64_t pid) { return pid > 0 && pid <= 0xFFFFFFFFLL; }

// Creation time of a process as 100 ns ticks, or 0 when it cannot be asked.
uint64_t creationTime(DWORD pid) {
  win::Handle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  FILETIME created, exited, kernel, user;
  if (!h || !GetProcessTimes(h.get(), &created, &exited, &kernel, &user)) return 0;
  return (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// The direct children of one process, from a snapshot of the process list. A recorded parent id
// may belong to an earlier process that has ended and whose id was reused, so a "child" started
// before the parent is not one.
class Children {
 public:
  explicit Children(DWORD parent) : parent_(parent) {}

  bool contains(DWORD pid) {
    if (!loaded_) load();
    auto it = parentOf_.find(pid);
    if (it == parentOf_.end() || it->second != parent_) return false;
    const uint64_t child = creationTime(pid), parent = creationTime(parent_);
    return child == 0 || parent == 0 || child >= parent;
  }

 private:
  void load() {
    loaded_ = true;
    win::Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snap) return;
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    for (BOOL ok = Process32FirstW(snap.get(), &e); ok; ok = Process32NextW(snap.get(), &e))
      parentOf_[e.th32ProcessID] = e.th32ParentProcessID;
  }

  DWORD parent_;
  bool loaded_ = false;
  std::unordered_map<DWORD, DWORD> parentOf_;
};

struct Search {
  DWORD pid;
  Children children;
  HWND own = nullptr;
  HWND child = nullptr;
};

BOOL CALLBACK visit(HWND hwnd, LPARAM param) {
  auto* s = reinterpret_cast<Search*>(param);
  DWORD owner = 0;
  if (GetWindowThreadProcessId(hwnd, &owner) == 0) return TRUE;
  if (!IsWindowVisible(hwnd)) return TRUE;
  if (owner == s->pid) {
    s->own = hwnd;
    return FALSE;
  }
  if (!s->child && s->children.contains(owner)) s->child = hwnd;
  return TRUE;
}

}  // namespace

NamedMutex NamedMutex::create(const std::string& name) {
  NamedMutex m;
  SetLastError(ERROR_SUCCESS);
  HANDLE h = CreateMutexW(nullptr, FALSE, win::wide(name).c_str());
  const DWORD err = GetLastError();
  if (h && err != ERROR_ALREADY_EXISTS) {
    m.status_ = MutexStatus::Created;
    m.handle_ = reinterpret_cast<intptr_t>(h);
  } else if (h) {
    CloseHandle(h);
    m.status_ = MutexStatus::AlreadyExists;
    m.error_ = err;
  } else {
    m.status_ = err == ERROR_ACCESS_DENIED ? MutexStatus::AccessDenied : MutexStatus::Failed;
    m.error_ = err;
  }
  return m;
}

void NamedMutex::release() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

int64_t currentProcessId() { return static_cast<int64_t>(GetCurrentProcessId()); }

base::Result<std::string> processImagePath(int64_t pid) {
  const std::string what = std::to_string(pid);
  if (!validPid(pid)) return std::unexpected(win::apiError("OpenProcess", what, ERROR_INVALID_PARAMETER));
  win::Handle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!h) return std::unexpected(win::apiError("OpenProcess", what, GetLastError()));
  // MAX_PATH covers nearly every program; a longer install path gets a larger buffer.
  for (DWORD cap = MAX_PATH;; cap = 32768) {
    std::wstring buf(cap, L'\0');
    DWORD n = cap;
    if (QueryFullProcessImageNameW(h.get(), 0, buf.data(), &n)) {
      if (n == 0) return base::fail("QueryFullProcessImageName " + what + ": empty image name");
      buf.resize(n);
      return win::narrow(buf);
    }
    const DWORD err = GetLastError();
    if (err != ERROR_INSUFFICIENT_BUFFER || cap == 32768)
      return std::unexpected(win::apiError("QueryFullProcessImageName", what, err));
  }
}

WindowId findMainWindow(int64_t pid) {
  if (!validPid(pid)) return 0;
  Search s{static_cast<DWORD>(pid), Children(static_cast<DWORD>(pid))};
  EnumWindows(visit, reinterpret_cast<LPARAM>(&s));
  HWND found = s.own ? s.own : s.child;
  return static_cast<WindowId>(reinterpret_cast<uintptr_t>(found));
}

void activateWindow(WindowId w) {
  HWND h = toHwnd(w);
  if (!h) return;
  ShowWindow(h, IsIconic(h) ? SW_RESTORE : SW_SHOW);
  // Topmost and back: above every other window now, but not pinned there.
  SetWindowPos(h, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_SHOWWINDOW);
  SetWindowPos(h, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_SHOWWINDOW);
  SetForegroundWindow(h);
  BringWindowToTop(h);
}

bool isMinimized(WindowId w) {
  HWND h = toHwnd(w);
  return h && IsWindow(h) && IsIconic(h);
}

}  // namespace kelvaro::platform::window
