// Linux has no registry: every key fails to open as a missing key would on Windows, so nothing
// is ever listed, read or deleted. File status and the private folder work as on Windows.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "backend/base/path.h"
#include "backend/platform/fs.h"
#include "backend/platform/registry.h"
#include "backend/platform/system.h"

namespace kelvaro::platform::registry {
namespace {
base::Error noRegistry() { return base::Error(system::errorText(ENOENT)); }
}  // namespace

Key::~Key() = default;
Key& Key::operator=(Key&& o) noexcept {
  h_ = o.h_;
  o.h_ = nullptr;
  return *this;
}

base::Result<Key> open(Root, const std::string&, uint32_t) { return std::unexpected(noRegistry()); }
base::Result<std::vector<std::string>> Key::valueNames(size_t) const { return std::unexpected(noRegistry()); }
base::Result<std::string> Key::readString(const std::string&) const { return std::unexpected(noRegistry()); }
base::Result<uint64_t> Key::readInteger(const std::string&) const { return std::unexpected(noRegistry()); }
base::Status Key::deleteValue(const std::string&) const { return std::unexpected(noRegistry()); }
bool Key::hasValue(const std::string&) const { return false; }
base::Status deleteKeyTree(Root, const std::string&) { return std::unexpected(noRegistry()); }

bool pathNotFound(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return false;
  return errno == ENOENT || errno == ENOTDIR;
}

namespace detail {
base::Result<std::string> makePrivateDir() {
  auto tmp = fs::tempDir();
  if (!tmp) return std::unexpected(tmp.error());
  std::string tmpl = base::path::join(*tmp, "kelvaro-reg-XXXXXX");
  if (!::mkdtemp(tmpl.data())) return base::fail("mkdir " + tmpl + ": " + system::errorText(errno));
  return tmpl;  // mode 0700
}
}  // namespace detail

}  // namespace kelvaro::platform::registry
