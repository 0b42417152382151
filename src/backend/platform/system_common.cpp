/*
 * Chooses where a program is looked up: in the test folder while one is set, otherwise through the
 * platform's own systemProgramPath.
 */
#include "backend/base/path.h"
#include "backend/platform/system.h"

namespace kelvaro::platform::system {
namespace detail {
base::Result<std::string> systemProgramPath(std::string_view name, ProgramFolder folder);
}  // namespace detail

namespace {
std::string& testFolder() {
  // Built at the first call, so even code running during static initialization finds a constructed
  // string.
  static std::string folder;
  return folder;
}
}  // namespace

base::Result<std::string> programPath(std::string_view name, ProgramFolder folder) {
  if (!testFolder().empty()) return base::path::join(testFolder(), std::string(name));
  return detail::systemProgramPath(name, folder);
}

void setProgramFolderForTesting(std::string folder) { testFolder() = std::move(folder); }

}  // namespace kelvaro::platform::system
