// Other processes' windows, and the named mutex that keeps one instance per logon session.
// Windows: CreateMutexW, OpenProcess + QueryFullProcessImageNameW, EnumWindows and the
// activation calls of user32. Linux stand-in: the mutex is an exclusive lock (flock) on a file in
// the user's private runtime folder, held while the NamedMutex lives; there are no windows to
// find or raise, so findMainWindow answers 0 and activateWindow does nothing.
// Nothing here blocks for long; every call is safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "backend/base/error.h"

namespace kelvaro::platform::window {

// A top-level window (the HWND's value on Windows); 0 is no window.
using WindowId = uint64_t;

enum class MutexStatus {
  Created,        // this process holds the mutex now
  AlreadyExists,  // another holder has it; nothing is held
  AccessDenied,   // it exists under another security context; nothing is held
  Failed,         // it could not be made at all; see error()
};

// A named mutex that is never owned, only held open: it exists while some process holds it, and
// the system removes it when the last holder ends. Move-only; destroying it lets go.
class NamedMutex {
 public:
  // "Local\Name" is one per logon session on Windows; on Linux the "Local\" prefix is dropped and
  // the rest names the lock file.
  static NamedMutex create(const std::string& name);

  NamedMutex() = default;
  ~NamedMutex();
  NamedMutex(NamedMutex&& o) noexcept;
  NamedMutex& operator=(NamedMutex&& o) noexcept;
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  MutexStatus status() const { return status_; }
  // The system's error code behind AccessDenied or Failed.
  unsigned long error() const { return error_; }
  bool held() const { return status_ == MutexStatus::Created; }

 private:
  void release();

  MutexStatus status_ = MutexStatus::Failed;
  unsigned long error_ = 0;
  intptr_t handle_ = -1;  // HANDLE on Windows, file descriptor on Linux; -1 when nothing is held
};

int64_t currentProcessId();

// Full path of the program that a running process executes. Fails when the process does not
// exist or may not be asked.
base::Result<std::string> processImagePath(int64_t pid);

// The first visible top-level window (Z order) of the process. The program's window may belong to
// a browser it started, so when the process has no such window of its own, the first visible
// top-level window of a process that it started (its direct child) is taken. 0 when none.
WindowId findMainWindow(int64_t pid);

// Restores a minimised window, shows it, lifts it above all others without leaving it always on
// top, and gives it the foreground. Results of the single steps are not looked at.
void activateWindow(WindowId w);

// Whether the window is minimised (false for 0 or a window that no longer exists).
bool isMinimized(WindowId w);

}  // namespace kelvaro::platform::window
