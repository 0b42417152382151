// Turns a rule file's entry into what this machine holds: whether the application is detected,
// and which folders its file keys name once variables and wildcards are expanded, each folder
// checked against the places no rule may clean.
//
// Reads the file system (listing folders to expand '*' in folder names, without following
// links) and asks the registry through the environment given; blocks on both. Thread-safe for
// distinct calls. A rule never widens what it names: a folder element with a wildcard matches
// real sub-folders only (links and junctions are never followed), and ".." was refused already
// when the file was read.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/rules/winapp2.h"

namespace kelvaro::rules {

// What the variables and detections of the rules mean on this machine.
struct Environment {
  // Folders of each variable, by its name in any case (ProgramFiles: both Program Files folders).
  // A variable without folders here has none on this machine: keys using it name nothing.
  std::map<std::string, std::vector<std::string>> variables;
  // The running Windows version as major.minor (6.1 is Windows 7, 10.0 is Windows 10 and 11).
  std::pair<int, int> osVersion{10, 0};
  // Whether a registry key exists ("HKCU\\Software\\X"); null: no key exists.
  std::function<bool(const std::string&)> registryKeyExists;
  // Whether a key holds a value of that name; null: no value exists.
  std::function<bool(const std::string& key, const std::string& value)> registryValueExists;
};

// This machine's environment: known folders of the current user (Windows: the shell's known
// folders; POSIX: only variables set in the process environment under their own names, for
// tests), the system's version and its registry.
Environment currentEnvironment();

// A folder to scan for one file key.
struct ScanTarget {
  int line = 0;  // of the key in its file
  std::string folder;
  std::vector<std::string> patterns;
  bool recurse = false;
  bool removeSelf = false;
};

// A place an exclusion keeps: files of `folder` matching a pattern (`patterns` empty: everything
// in the folder and below it).
struct Exclusion {
  std::string folder;
  std::vector<std::string> patterns;
  bool subtree = false;  // PATH|: sub-folders too
};

// A registry key, or one value of it, that an entry removes and that is on this machine now.
struct RegistryTarget {
  int line = 0;
  std::string key;    // with its short root name: "HKCU\\Software\\X"
  std::string value;  // empty: the whole key with everything below it
  // How the page shows it and names it back: the key, or the key, "|" and the value.
  std::string text() const { return value.empty() ? key : key + "|" + value; }
};

// Rule keys are read from a file anyone may have written: the longest key path and value name
// taken, and how deep below its root a key must lie to be removed whole (Software\Vendor\App;
// a value needs a key of its own below the root). Below HKU the user's own key does not count.
// The machine's own configuration (HKLM's SYSTEM, SAM, SECURITY, HARDWARE, BCD) is never taken.
inline constexpr size_t kMaxRegistryPathBytes = 1024;
inline constexpr size_t kMaxRegistryValueBytes = 1024;
inline constexpr size_t kMinWholeKeyDepth = 3;
// Why a rule's registry key is never removed, or nullopt when it may be.
std::optional<std::string> registryRefusal(const RegKey& k);

struct Resolved {
  bool available = true;  // false: the entry cannot be used here (see reason)
  std::string reason;     // why not available
  bool detected = false;  // the application is on this machine
  std::vector<ScanTarget> targets;
  std::vector<Exclusion> exclusions;
  std::vector<RegistryTarget> registry;  // registry keys and values present now, not excluded
  std::vector<Problem> refused;          // keys refused for this machine, with the line and why
};

// Expands one entry. A key whose folder is a drive root, a protected folder or the user profile
// folder itself is refused (listed in `refused`), the rest of the entry stays usable.
// At most kMaxTargetsPerKey folders come from one key's wildcards; beyond that the key is
// refused, for a pattern like "%UserProfile%\*\*\*" would otherwise name half the disk.
inline constexpr size_t kMaxTargetsPerKey = 256;
Resolved resolve(const Entry& e, const Environment& env);

// Whether a file path (in a folder a target named) is kept by the entry's exclusions. Compared
// as Windows compares names: without regard to case.
bool isExcluded(const Resolved& r, std::string_view filePath);

// The variables of a path expanded to each folder they stand for ("%ProgramFiles%\A" gives one
// path per Program Files folder), separators made native. Empty when a variable has no folder.
std::vector<std::string> expandVariables(std::string_view rulePath, const Environment& env);

}  // namespace kelvaro::rules
