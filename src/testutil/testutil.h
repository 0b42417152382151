// Test fixtures shared by every suite: a private scratch folder removed afterwards, small file
// helpers that fail the test on error, unique names, environment variables set for a scope,
// captured log lines, and waiting for a condition.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvaro::testutil {

class TempDir {
 public:
  TempDir();  // a fresh folder under the platform's temp folder
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() joined with a relative path written with "/" (converted to the native separator).
  std::string operator/(std::string_view rel) const;

 private:
  std::string path_;
};

// Writes a file in place (no atomic replace, no flush), creating its folders.
void writeFile(const std::string& path, std::string_view data);
void makeDirs(const std::string& path);
// Marks a file read-only the way its system does (and hidden as well on Windows, when asked:
// an attribute that must survive clearing read-only).
void makeReadOnly(const std::string& path, bool hidden = false);
// Folder holding the running test program (helper programs are built beside it).
std::string programDir();

// True when this Windows build runs under Wine, for the few checks Wine cannot support.
bool underWine();

// A name no other run of any test shares: prefix, 12 random hex digits, suffix.
std::string uniqueName(std::string_view prefix, std::string_view suffix = "");

// The system's error codes that the platform layer's texts quote, as each system numbers them.
#ifdef _WIN32
inline constexpr unsigned long kNotFoundCode = 2;      // ERROR_FILE_NOT_FOUND
inline constexpr unsigned long kPathNotFoundCode = 3;  // ERROR_PATH_NOT_FOUND: a folder on the way is missing
inline constexpr unsigned long kNotEmptyCode = 145;    // ERROR_DIR_NOT_EMPTY
#else
inline constexpr unsigned long kNotFoundCode = 2;      // ENOENT
inline constexpr unsigned long kPathNotFoundCode = 2;  // ENOENT for a missing folder too
inline constexpr unsigned long kNotEmptyCode = 39;     // ENOTEMPTY (Linux)
#endif

// Environment variables set for the life of the object: each gets its old value back, or is
// removed again when it had none.
class EnvScope {
 public:
  EnvScope() = default;
  EnvScope(const std::string& name, const std::string& value) { set(name, value); }
  ~EnvScope();
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;
  void set(const std::string& name, const std::string& value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Lines of a log, collected from any thread.
class LineCapture {
 public:
  void add(std::string_view line);
  std::vector<std::string> lines() const;
  bool has(std::string_view fragment) const;  // some line contains it
  bool hasLine(std::string_view line) const;  // some line is exactly it
  bool hasPrefix(std::string_view prefix) const;

 private:
  mutable std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

// The process log's lines (base::setLogSink) while the object lives, instead of stderr.
class LogCapture : public LineCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
};

// Asks pred every few milliseconds until it holds or limit has passed; its last answer.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

}  // namespace kelvaro::testutil
