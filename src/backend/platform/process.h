// Child processes: run one and capture its standard output and exit code, or start one without
// waiting. Arguments are passed as a list and quoted by the platform's own rules (Windows: the
// rules CommandLineToArgvW and the C runtime parse); no shell is ever involved. run() blocks
// until the child ends or the time-out kills it; both are safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/base/error.h"

namespace kelvaro::platform::process {

struct RunOptions {
  std::chrono::milliseconds timeout{0};  // 0: no limit
  bool hideWindow = true;                // Windows: no console window for console programs
};

struct RunResult {
  int exitCode = 0;
  std::string out;  // standard output; standard error goes to the null device
};

base::Result<RunResult> run(const std::string& program, const std::vector<std::string>& args,
                            const RunOptions& opts = {});
// Starts the program and returns its process id; the child is reaped in the background.
base::Result<int64_t> start(const std::string& program, const std::vector<std::string>& args);

struct StartOptions {
  std::string workingDir;  // "": the caller's
  // Windows: a console window of its own whose input and output are that console (a script
  // that talks to the user). Otherwise, and always on POSIX, the streams are the null device.
  bool console = false;
};
base::Result<int64_t> start(const std::string& program, const std::vector<std::string>& args, const StartOptions& opts);
// Ends the process at once (no clean-up runs in it) and waits up to 10 s until it has ended. A
// process that no longer exists is an error. Meant for children from start(): an id is only
// safe to use while its process (or an unreaped child) still exists.
base::Status kill(int64_t pid);

// One argument quoted for a Windows command line; exposed for tests.
std::string quoteWindowsArg(std::string_view arg);
std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace kelvaro::platform::process
