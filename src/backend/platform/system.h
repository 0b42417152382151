// Facts about the machine and the process. Cheap, non-blocking, thread-safe.
#pragma once

#include <string>

#include "backend/base/error.h"

namespace kelvaro::platform::system {

int logicalProcessorCount();
// Full path of the running program.
base::Result<std::string> executablePath();
// The platform's message for an error code. Windows: the system's message in English (United
// States), else in the default language, trailing line breaks removed, else "winapi error #N".
// POSIX: strerror's text.
std::string errorText(unsigned long code);

}  // namespace kelvaro::platform::system
