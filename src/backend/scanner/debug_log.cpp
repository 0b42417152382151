/*
 * Writes timestamped lines to a log file shared by the whole process. openDebugLog picks the first
 * candidate path that opens; every line then passes through debugLog, which holds one lock while
 * it calls the observer and writes the file. Lines logged before the opening, or when no path
 * opens, reach only the observer.
 */
#include "backend/scanner/debug_log.h"

#include <chrono>
#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "backend/base/path.h"
#include "backend/base/timefmt.h"
#include "backend/platform/fs.h"

namespace kelvaro::scanner {

namespace fs = platform::fs;

namespace {

struct DebugLogFile {
  std::mutex mu;  // guards file and observer; each line is written whole under it
  std::ofstream file;
  std::function<void(std::string_view)> observer;
};

// Built on first use, so it exists even for a caller running during static initialization.
DebugLogFile& debugLogFile() {
  static DebugLogFile d;
  return d;
}

std::once_flag gDebugLogOnce;

// Going through u8string makes the path read the bytes as UTF-8; a plain narrow string would be
// read in the active code page on Windows.
std::filesystem::path fsPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// "HH:MM:SS.uuuuuu" in local time.
std::string clockText() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  // Rounds down for times before 1970 too, keeping the fraction non-negative: -1 microsecond gives
  // second -1 and fraction 999999.
  const int64_t secs = us >= 0 ? us / 1000000 : -((-us + 999999) / 1000000);
  const base::CivilTime c = base::civilFromUnix(secs + base::localOffsetSeconds(secs));
  return base::strf("%02d:%02d:%02d.%06lld", c.hour, c.minute, c.second, static_cast<long long>(us - secs * 1000000));
}

}  // namespace

void openDebugLog() {
  bool opened = false;
  std::call_once(gDebugLogOnce, [&] {
    opened = true;
    std::vector<std::string> candidates;
    if (auto t = fs::tempDir()) candidates.push_back(base::path::join(*t, "kelvaro_debug.log"));
#ifdef _WIN32
    candidates.push_back("C:\\Windows\\Temp\\kelvaro_debug.log");
#endif
    auto& d = debugLogFile();
    std::lock_guard lock(d.mu);
    for (const auto& c : candidates) {
      d.file.open(fsPath(c), std::ios::out | std::ios::trunc | std::ios::binary);
      if (d.file.is_open()) break;
      d.file.clear();
    }
  });
  // Written after call_once because the lambda holds the mutex that debugLog takes, and that mutex
  // is not recursive.
  if (opened) debugLog("=== scanner package initialized ===");
}

void debugLog(std::string_view message) {
  auto& d = debugLogFile();
  std::lock_guard lock(d.mu);
  // Runs under the lock, so an observer must not log or replace the observer itself.
  if (d.observer) d.observer(message);
  if (!d.file.is_open()) return;
  std::string line = "[scanner] " + clockText() + " ";
  line.append(message).push_back('\n');
  d.file.write(line.data(), static_cast<std::streamsize>(line.size()));
  d.file.flush();
}

void debugLogf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = base::vstrf(fmt, ap);
  va_end(ap);
  debugLog(s);
}

// Waits for a line in progress, so the old observer is no longer running once this returns.
void setDebugLogObserver(std::function<void(std::string_view)> observer) {
  auto& d = debugLogFile();
  std::lock_guard lock(d.mu);
  d.observer = std::move(observer);
}

std::string listText(const std::vector<std::string>& items) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) s.push_back(' ');
    s += items[i];
  }
  return s + "]";
}

std::string durationText(double seconds) {
  // The unrounded value picks the unit, so 0.9999996 shows as 1000.000ms.
  if (seconds >= 1) return base::strf("%.3fs", seconds);
  return base::strf("%.3fms", seconds * 1000);
}

}  // namespace kelvaro::scanner
