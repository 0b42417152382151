// The command line: what a start with arguments asks for, read strictly (an unknown option, a
// missing value or a value out of range is a usage error with a text that says which), the help
// text, and the exit codes every command answers with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backend/base/error.h"

namespace kelvaro::cli {

// Exit codes, as --help states them.
inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitSkipped = 3;  // done, but some items were left alone or failed

enum class Command { Help, Version, Scan, Clean, Duplicates, Analyze, History, RegistryScan, RegistryClean };

// The junk categories a scan can select, in the page's order.
inline const std::vector<std::string> kJunkCategories = {"temp", "cache", "log", "recycle"};

struct Options {
  Command command = Command::Help;
  std::vector<std::string> targets;  // drives or folders, as given
  std::vector<std::string> categories;
  bool full = false;         // scan: every file, not only junk
  int64_t minSizeBytes = 0;  // scan, clean, duplicates
  int64_t top = 20;          // analyze
  int64_t limit = 20;        // history
  bool json = false;
  bool recycle = true;  // clean: into the recycle bin unless --permanent
  bool dryRun = false;
  bool yes = false;
  bool scheduled = false;  // clean: started by the scheduled task
  std::string from;        // clean: a saved selection (selection.h) instead of a new scan
  bool verbose = false;    // the process log on standard error
};

// Reads the arguments after the program's name. Fails with a usage text naming the fault.
base::Result<Options> parseArgs(const std::vector<std::string>& args);

// "500", "500B", "4K", "1.5M", "2G" (binary units, case ignored) as bytes.
base::Result<int64_t> parseSize(std::string_view text);

std::string helpText();

}  // namespace kelvaro::cli
