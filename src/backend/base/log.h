// The process log: standard error, one line per call, each line "YYYY/MM/DD HH:MM:SS " in local
// time, then an optional tag such as "[cleaner] ", then the message. Lines from many threads
// never interleave (one write per line under a mutex). Never log secrets.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "backend/base/strings.h"

namespace kelvaro::base {

void logLine(std::string_view message);
void logf(const char* fmt, ...) KELVARO_PRINTF(1, 2);

// A log with a fixed tag in front of every message.
class TaggedLog {
 public:
  explicit TaggedLog(std::string tag) : tag_(std::move(tag)) {}
  void line(std::string_view message) const;
  void f(const char* fmt, ...) const KELVARO_PRINTF(2, 3);

 private:
  std::string tag_;
};

// Tests capture the log: each whole line (prefix included, no newline) goes to sink instead of
// stderr. An empty function restores stderr.
void setLogSink(std::function<void(std::string_view)> sink);

}  // namespace kelvaro::base
