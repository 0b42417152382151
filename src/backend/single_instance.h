// One instance per logon session. The first start holds the named mutex
// "Local\Kelvaro.SingleInstance" open until the process ends and writes its process id into the
// lock file <data folder>/Kelvaro/.instance.lock; a second start first offers the first instance
// a hand-over (it opens a new window when it has no page), else reads that id and brings the
// first instance's window to the front, and ends. Only a window of a process that runs this
// program is raised: the id in the file may be stale, or reused by another program. The lock file
// alone serves when the mutex cannot be made. Runs once, first thing, on the starting thread; a
// second start blocks up to 2 s while it waits for the first one's window (plus the hand-over's
// answer). Lock-file failures are silent: the file is only a hint.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kelvaro {

inline constexpr const char* kInstanceMutexName = "Local\\Kelvaro.SingleInstance";

// Offered to the running instance when another runs: true when it is opening a new window itself,
// so there is no window to bring forward.
using HandOver = std::function<bool()>;

// True: this process is the first instance and goes on. False: another one runs (it has taken
// over, or its window has been brought forward as far as possible) and the caller ends the
// process.
bool EnsureSingleInstance(const HandOver& handOver = {});

// The lock-file-only variant of EnsureSingleInstance, with the same answer.
bool legacyEnsureSingleInstance(const HandOver& handOver = {});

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

// Waits up to 2 s for the window of the process named in the lock file, if that process runs this
// program, and activates it. The window lookup and activation are platform::window::findMainWindow
// and activateWindow.
void focusExistingInstance();

}  // namespace kelvaro
