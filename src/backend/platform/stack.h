// The calling thread's stack as text, for the log line of a caught fault: one frame per line,
// "#N module+0xOFFSET", innermost first (addresses relative to the module's load address, so
// addr2line on the shipped binary can name them). Thread-safe; takes a few microseconds.
#pragma once

#include <string>

namespace kelvaro::platform::stack {

// The frames of the caller's stack, leaving out this function itself and `skip` more.
std::string trace(int skip = 0);

}  // namespace kelvaro::platform::stack
