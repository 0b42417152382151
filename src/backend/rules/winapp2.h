// Reader of community cleaning rule files in the winapp2.ini format: one section per
// application entry, whose keys say how to detect the application (registry keys, files, the
// Windows version) and what to clean (file keys with patterns, exclusions, registry keys).
//
// Reading is pure: no file, registry or environment is touched here (see resolve.h for that).
// The text comes from a file the user picked and is read as hostile: its size, the number of
// sections and the length of every line are bounded before anything is kept, and no exception
// leaves parseWinapp2. Thread-safe (no shared state).
//
// An entry with any problem (an unknown key, a malformed value, an unknown variable, a number
// used twice) is left out whole and each problem is reported with its line number: a rule is
// applied as written or not at all, never half.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/base/error.h"

namespace kelvaro::rules {

inline constexpr size_t kMaxRuleFileBytes = 16u << 20;
inline constexpr size_t kMaxSections = 100000;
inline constexpr size_t kMaxLineBytes = 4096;
// Numbered keys (FileKey1 ...) run from 1 to this.
inline constexpr int kMaxKeyNumber = 9999;

// A folder and what to take from it: FileKeyN=folder|pattern;pattern[|RECURSE|REMOVESELF].
struct FileKey {
  int line = 0;
  std::string folder;                 // as written, variables unexpanded
  std::vector<std::string> patterns;  // non-empty; "*.*" stands for every name
  bool recurse = false;               // sub-folders too (REMOVESELF implies it)
  bool removeSelf = false;            // the folder itself goes when left empty
};

// ExcludeKeyN=FILE|folder|patterns, PATH|folder[|patterns] or REG|key[|value].
struct ExcludeKey {
  enum class Kind : uint8_t { kFile, kPath, kRegistry };
  int line = 0;
  Kind kind = Kind::kFile;
  std::string location;               // the folder (FILE, PATH) or key (REG)
  std::vector<std::string> patterns;  // FILE: required; PATH: empty means the whole folder
  std::string value;                  // REG: a value name, empty means the whole key
};

// RegKeyN=key[|value].
struct RegKey {
  int line = 0;
  std::string key;
  std::string value;  // empty: the whole key
};

// DetectOS=min|max: Windows versions as major.minor, either side may be empty.
struct OsRange {
  std::optional<std::pair<int, int>> min, max;
};

struct Entry {
  int line = 0;                          // of the section's header
  std::string name;                      // the header without its brackets and the trailing " *"
  int langSecRef = 0;                    // 0 when absent
  std::string section;                   // Section=, empty when absent
  std::vector<std::string> detectKeys;   // Detect, DetectN: registry keys
  std::vector<std::string> detectFiles;  // DetectFile, DetectFileN: paths, wildcards allowed
  std::optional<OsRange> detectOs;
  bool defaultOn = false;
  std::string warning;
  std::string specialDetect;         // e.g. "DET_CHROME"; empty when absent
  std::vector<FileKey> fileKeys;     // in key-number order
  std::vector<ExcludeKey> excludes;  // in key-number order
  std::vector<RegKey> regKeys;       // in key-number order
};

struct Problem {
  int line = 0;  // 0: the file as a whole
  std::string text;
};

struct RuleFile {
  std::vector<Entry> entries;     // in file order, only those without problems
  std::vector<Problem> problems;  // in line order
};

// Reads a rule file's text (UTF-8, an optional byte-order mark; CRLF or LF). Fails only for the
// file as a whole: over kMaxRuleFileBytes, over kMaxSections sections, or not UTF-8 text (a
// UTF-16 file is named as such). Everything else is a Problem of its line.
base::Result<RuleFile> parseWinapp2(std::string_view text);

// The registry root a rule's key begins with (HKCU, HKLM, HKCR, HKU or their long names, in any
// case) and the key below it; nullopt when the key begins with none or names the root alone.
enum class Hive : uint8_t { kCurrentUser, kLocalMachine, kClassesRoot, kUsers };
std::optional<std::pair<Hive, std::string_view>> splitHive(std::string_view key);

// The variables a rule may use (%AppData% ...), compared without regard to case.
bool isKnownVariable(std::string_view name);
const std::vector<std::string_view>& knownVariables();

// Windows' wildcard match of one name element: '*' any run, '?' one character, letters
// compared by Unicode simple lower-case; "*.*" matches every name, with a dot or without.
bool wildcardMatch(std::string_view pattern, std::string_view name);

// The group shown for an entry: Section= when given, else the LangSecRef's group.
std::string groupOf(const Entry& e);

}  // namespace kelvaro::rules
