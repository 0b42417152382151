/*
 * Turns the system's package-name answer for this process into a yes or no; an absent code counts
 * as unpackaged.
 */
#include "backend/updater/packaged_windows.h"

#include "backend/platform/system.h"

namespace kelvaro::updater {

bool packagedFrom(std::optional<long> code) {
  constexpr long kNoPackage = 15700;  // APPMODEL_ERROR_NO_PACKAGE
  return code && *code != 0 && *code != kNoPackage;
}

bool isPackaged() { return packagedFrom(platform::system::currentPackageFullNameCode()); }

}  // namespace kelvaro::updater
