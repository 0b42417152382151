// System statistics for the dashboard: the drives, physical memory, processor times, the time
// since start and the host name. Windows asks the system (GetLogicalDrives, GetDriveTypeW,
// GetVolumeInformationW, GlobalMemoryStatusEx, GetSystemTimes, GetTickCount64); Linux stands in
// with the mount table, /proc/meminfo, /proc/stat and /proc/uptime. A drive's space is
// fs::volumeUsage of driveRoot(mountPoint).
//
// Every call reads afresh and keeps nothing: safe from any thread. partitions() blocks on each
// drive's volume query (a disconnected network drive can take seconds); the others are cheap.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/base/error.h"

namespace kelvaro::platform::sysinfo {

// The mount points of the drives, in letter order ("C:"; Linux: "/", "/home"). Windows lists a
// removable, fixed, network or CD-ROM drive whose volume information can be read; a removable or
// CD-ROM drive without it (no medium) and drives of other types are left out. The listing fails
// as a whole when the drives cannot be enumerated (that error's text), or with listingFailure()
// of its problems: a drive of unknown type, a fixed or network drive whose volume cannot be read.
base::Result<std::vector<std::string>> partitions();

// The path whose volume a mount point names: "C:" → "C:\" (the root, not the drive's current
// folder); other mount points unchanged.
std::string driveRoot(std::string_view mountPoint);

struct Memory {
  uint64_t total = 0;      // physical memory, bytes
  uint64_t available = 0;  // bytes
  uint32_t load = 0;       // whole percent in use, as the system reports it
};
base::Result<Memory> memory();

// The system's processor times over all processors, in 100 ns units. As Windows counts them,
// kernel time includes idle time.
struct CpuTimes {
  uint64_t idle = 0;
  uint64_t kernel = 0;
  uint64_t user = 0;
};
base::Result<CpuTimes> cpuTimes();

// Processor load in percent between two readings: busy = kernel + user - idle, total = kernel +
// user; 0 when busy time did not grow, 100 when total time did not grow, else the busy share of
// the growth, held within 0 to 100.
double cpuLoad(const CpuTimes& before, const CpuTimes& after);

// Milliseconds since the system started.
base::Result<uint64_t> tickCountMs();

base::Result<std::string> hostName();

// How the Windows listing treats one drive.
enum class DriveType { Unknown, NoRootDir, Removable, Fixed, Remote, CdRom, RamDisk };
enum class DriveVerdict {
  List,     // listed
  Skip,     // left out silently
  Problem,  // the listing fails
};
DriveVerdict driveVerdict(DriveType type, bool volumeReadable);
// The listing's failure text: "\tError N: <message>\n" for each problem, numbered from 0.
std::string listingFailure(const std::vector<std::string>& problems);

// The Linux stand-ins' readers of the kernel's texts, exposed for tests.
namespace detail {
// Mount points of real file systems in a mount table (/proc/self/mounts form, octal escapes
// undone), in table order, each once (a later mount on the same point hides the earlier one).
// A file system is real when /proc/filesystems lists it without "nodev", or it is a network
// file system; package images (squashfs, erofs) are not drives.
std::vector<std::string> realMountPoints(std::string_view mounts, std::string_view filesystems);
base::Result<Memory> parseMeminfo(std::string_view text);
// The "cpu" line of /proc/stat; tickHz is the kernel's clock ticks per second.
base::Result<CpuTimes> parseProcStat(std::string_view text, long tickHz);
base::Result<uint64_t> parseUptimeMs(std::string_view text);
}  // namespace detail

}  // namespace kelvaro::platform::sysinfo
