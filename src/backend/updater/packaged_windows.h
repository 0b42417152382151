// Whether the program runs as a store package, which the store updates instead of us.
// Threads: safe from any thread; the system function is looked up once.
#pragma once

#include <optional>

namespace kelvaro::updater {

// Packaged when GetCurrentPackageFullName answers anything but 0 or 15700
// (APPMODEL_ERROR_NO_PACKAGE); a packaged process normally answers 122 (buffer too small). A
// system without the function runs no packages.
bool packagedFrom(std::optional<long> code);
// The answer for this process.
bool isPackaged();

}  // namespace kelvaro::updater
