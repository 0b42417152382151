// POSIX-only helpers for the *_posix.cpp files: errors from errno values.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "backend/base/error.h"
#include "backend/platform/fs.h"

namespace kelvaro::platform::posix {

// The case an errno value stands for: kNotFound for ENOENT, kInUse for EBUSY and ETXTBSY,
// kOther for the rest.
base::ErrorCode codeOf(int err);
// "op path: message" (strerror's), with codeOf(err).
base::Error posixError(std::string_view op, std::string_view path, int err);

}  // namespace kelvaro::platform::posix

namespace kelvaro::platform::fs {

// A FileInfo named `name` from what stat or fstatat gave (a link described as the link).
FileInfo infoFromStat(std::string name, const struct stat& st);

}  // namespace kelvaro::platform::fs
