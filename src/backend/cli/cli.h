// The program's command line: `Kelvaro.exe <command> [options]` runs one job without the window
// and ends with an exit code (options.h). Each command calls the services through the same
// bridge methods the page calls, so a --json answer is the page's record. Jobs that change things
// (clean, registry clean) hold the single-instance guard while they run and refuse while the
// window or another such job holds it; the others run alongside the window, on a scan cache and
// a tree cache of their own. Ctrl+C cancels the job under way.
#pragma once

#include <string>
#include <vector>

namespace kelvaro::cli {

// Runs the command line, the program's own name first; answers the exit code. Call it from main
// before any other thread starts: it installs the stop handlers.
int run(const std::vector<std::string>& argv);

}  // namespace kelvaro::cli
