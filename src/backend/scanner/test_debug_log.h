// Test fixture: the lines of the scanner's debug log (the text after the prefix) while the
// object lives, whichever thread wrote them.
#pragma once

#include <string_view>

#include "backend/scanner/debug_log.h"
#include "testutil/testutil.h"

namespace kelvaro::scanner::testing {

class DebugLogCapture : public testutil::LineCapture {
 public:
  DebugLogCapture() {
    setDebugLogObserver([this](std::string_view line) { add(line); });
  }
  ~DebugLogCapture() { setDebugLogObserver({}); }
  DebugLogCapture(const DebugLogCapture&) = delete;
  DebugLogCapture& operator=(const DebugLogCapture&) = delete;
};

}  // namespace kelvaro::scanner::testing
