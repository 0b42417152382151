/*
 * Answers the questions about machine and process on POSIX from system calls, /proc and fixed
 * paths, and turns errno values into the program's errors. posixError takes the text from strerror
 * and the error class from codeOf. fileManagerPath goes through programPath, so a test folder
 * takes effect before systemProgramPath looks at the disk.
 */
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "backend/base/path.h"
#include "backend/base/strings.h"
#include "backend/base/utf.h"
#include "backend/platform/posix_util.h"
#include "backend/platform/system.h"

namespace kelvaro::platform {

namespace posix {

base::ErrorCode codeOf(int err) {
  if (err == ENOENT) return base::ErrorCode::kNotFound;
  // ETXTBSY is what writing to the file of a running program gives, so it counts as in use just
  // like EBUSY.
  if (err == EBUSY || err == ETXTBSY) return base::ErrorCode::kInUse;
  return base::ErrorCode::kOther;
}

base::Error posixError(std::string_view op, std::string_view path, int err) {
  std::string t(op);
  t.append(" ").append(path).append(": ").append(std::strerror(err));
  return base::Error(codeOf(err), std::move(t));
}

}  // namespace posix

namespace system {

const std::vector<std::string>& machineNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    char buf[256] = {};
    // gethostname need not terminate a name it had to cut; the zeroed buffer and the byte held
    // back guarantee the terminator. A failed call or an empty name leaves the list empty.
    if (::gethostname(buf, sizeof buf - 1) == 0 && buf[0]) out.push_back(base::lowerUtf8(buf));
    return out;
  }();
  return names;
}

int logicalProcessorCount() {
  cpu_set_t set;
  // Counts the processors this process may run on: pinned to 2 of 8, it gets 2. The online count
  // below serves when this call fails.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

base::Result<std::string> executablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf)
    return base::fail(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
  // readlink writes no terminator, so the string is built from the returned length.
  return std::string(buf, static_cast<size_t>(n));
}

// No store packages here: the answer of a system without the function.
std::optional<long> currentPackageFullNameCode() { return std::nullopt; }

std::string errorText(unsigned long code) { return std::strerror(static_cast<int>(code)); }

namespace detail {
// Only the distribution's own folders, which only root can change.
base::Result<std::string> systemProgramPath(std::string_view name, ProgramFolder) {
  const std::string usrBin = "/usr/bin/" + std::string(name);
  // F_OK asks only whether the file exists, so one without execute permission is answered too.
  if (::access(usrBin.c_str(), F_OK) == 0) return usrBin;
  const std::string bin = "/bin/" + std::string(name);
  if (::access(bin.c_str(), F_OK) == 0) return bin;
  return usrBin;
}
}  // namespace detail

base::Result<std::string> fileManagerPath() { return programPath("xdg-open"); }

std::string defaultScanRoot() { return "/"; }  // the system drive of a Linux machine

bool isOperatingSystemFolder(std::string_view path) {
  static constexpr std::string_view kFolders[] = {"/bin",  "/boot", "/dev",  "/etc",  "/lib", "/lib32", "/lib64",
                                                  "/proc", "/run",  "/sbin", "/snap", "/sys", "/usr",   "/var/lib"};
  if (path.empty() || path[0] != '/') return false;
  const std::string c = base::path::cleanPosix(path);
  // A match must end at the end of the path or at a slash: "/usr/local" has '/' after "/usr" and
  // matches, "/usrdata" has 'd' there and does not.
  for (std::string_view f : kFolders)
    if (base::startsWith(c, f) && (c.size() == f.size() || c[f.size()] == '/')) return true;
  return false;
}

}  // namespace system
}  // namespace kelvaro::platform
