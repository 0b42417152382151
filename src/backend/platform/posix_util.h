// POSIX-only helpers for the *_posix.cpp files: errors from errno values.
#pragma once

#include <string_view>

#include "backend/base/error.h"

namespace kelvaro::platform::posix {

// The case an errno value stands for: kNotFound for ENOENT, kInUse for EBUSY and ETXTBSY,
// kOther for the rest.
base::ErrorCode codeOf(int err);
// "op path: message" (strerror's), with codeOf(err).
base::Error posixError(std::string_view op, std::string_view path, int err);

}  // namespace kelvaro::platform::posix
