// One instance per logon session. The first start holds the named mutex
// "Local\Kelvaro.SingleInstance" open until the process ends and writes its process id into the
// lock file <data folder>/Kelvaro/.instance.lock; a second start reads that id, brings the first
// instance's window to the front and ends. The lock file alone serves when the mutex cannot be
// made. Runs once, first thing, on the starting thread; a second start blocks up to 2 s while it
// waits for the first one's window. Lock-file failures are silent: the file is only a hint.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvaro {

inline constexpr const char* kInstanceMutexName = "Local\\Kelvaro.SingleInstance";

// True: this process is the first instance and goes on. False: another one runs (its window has
// been brought forward as far as possible) and the caller ends the process.
bool EnsureSingleInstance();

// The lock-file-only variant of EnsureSingleInstance, with the same answer.
bool legacyEnsureSingleInstance();

// "Kelvaro/.instance.lock" under LOCALAPPDATA when set and not empty, else under the user's
// cache folder, else under the temporary folder. Empty when none of them is known.
std::string lockFilePath();
// The process id in the lock file: a decimal number between optional white space; 0 when the
// file cannot be read or holds anything else.
int64_t readLockPID();
// Writes this process's id (decimal, no line end), creating the folder; errors are ignored.
void writeLockPID();

// Whether the process runs a program of the same file name as this one (the last path element,
// compared case-insensitively).
bool isProcessRunning(int64_t pid);
// Whether two program paths end in the same file name, ignoring case (Unicode simple folding).
bool sameProgramName(std::string_view a, std::string_view b);

// Waits up to 2 s for the window of the process named in the lock file and activates it.
// The window lookup and activation are platform::window::findMainWindow and activateWindow.
void focusExistingInstance();

}  // namespace kelvaro
