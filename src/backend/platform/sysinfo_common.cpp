#include "backend/base/strings.h"
#include "backend/platform/sysinfo.h"

namespace kelvaro::platform::sysinfo {

std::string driveRoot(std::string_view mountPoint) {
  std::string root(mountPoint);
  if (root.size() == 2 && root[1] == ':') root.push_back('\\');
  return root;
}

double cpuLoad(const CpuTimes& before, const CpuTimes& after) {
  // Wrapping arithmetic is harmless here: the growth is what counts, and it is checked before use.
  const uint64_t busy0 = before.kernel + before.user - before.idle;
  const uint64_t busy1 = after.kernel + after.user - after.idle;
  const uint64_t total0 = before.kernel + before.user;
  const uint64_t total1 = after.kernel + after.user;
  if (busy1 <= busy0) return 0;
  if (total1 <= total0) return 100;
  double load = static_cast<double>(busy1 - busy0) / static_cast<double>(total1 - total0) * 100;
  if (load < 0) return 0;
  if (load > 100) return 100;
  return load;
}

DriveVerdict driveVerdict(DriveType type, bool volumeReadable) {
  switch (type) {
    case DriveType::Unknown: return DriveVerdict::Problem;
    case DriveType::Removable:
    case DriveType::CdRom:
      // No medium in the drive: nothing to show, nothing wrong.
      return volumeReadable ? DriveVerdict::List : DriveVerdict::Skip;
    case DriveType::Fixed:
    case DriveType::Remote:
      // A disconnected network drive or a failing disk is worth reporting.
      return volumeReadable ? DriveVerdict::List : DriveVerdict::Problem;
    case DriveType::NoRootDir:
    case DriveType::RamDisk: break;
  }
  return DriveVerdict::Skip;
}

std::string listingFailure(const std::vector<std::string>& problems) {
  std::string out;
  for (size_t i = 0; i < problems.size(); ++i) out += base::strf("\tError %zu: %s\n", i, problems[i].c_str());
  return out;
}

}  // namespace kelvaro::platform::sysinfo
