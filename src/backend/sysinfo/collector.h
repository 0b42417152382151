// The system-information service the page's dashboard calls: operating system, time since start,
// the drives and their space, the fullest drive, memory use and processor load, and the device
// identifier that logins and registrations carry. It keeps no state: every call reads afresh.
//
// Threads: any method may run on several threads at once; calls are independent. GetSystemInfo
// holds its thread for the one-second processor sample; GetDrives blocks on one volume query per
// drive; GetDeviceID waits for up to three system programs, one after another.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/base/error.h"
#include "backend/platform/fs.h"
#include "backend/platform/sysinfo.h"

namespace kelvaro::sysinfo {

struct DriveInfo {
  std::string Letter{};    // the mount point less one trailing "\" and then one trailing "/"
  uint64_t Available = 0;  // all free bytes of the volume
  uint64_t Total = 0;
  uint64_t Used = 0;
  double Percentage = 0;  // used share, one decimal

  bool operator==(const DriveInfo&) const = default;
};
void to_json(nlohmann::json& j, const DriveInfo& d);
void from_json(const nlohmann::json& j, DriveInfo& d);

// The fullest drive; all empty when no drive is used at all.
struct DiskUsage {
  std::string Drive{};
  uint64_t Used = 0;
  uint64_t Total = 0;
  double Percentage = 0;

  bool operator==(const DiskUsage&) const = default;
};
void to_json(nlohmann::json& j, const DiskUsage& d);

struct MemoryUsage {
  uint64_t Used = 0;
  uint64_t Total = 0;
  double Percentage = 0;  // the system's memory load

  bool operator==(const MemoryUsage&) const = default;
};
void to_json(nlohmann::json& j, const MemoryUsage& m);

struct SystemInfo {
  std::string OS = "windows";
  uint64_t Uptime = 0;  // whole seconds
  DiskUsage Disk{};
  std::optional<std::vector<DriveInfo>> Drives{};  // null when the drive listing failed
  MemoryUsage Memory{};
  double CPUUsage = 0;
};
void to_json(nlohmann::json& j, const SystemInfo& s);

class Service {
 public:
  SystemInfo GetSystemInfo();
  // The drives in letter order; [] when none qualifies. Rejected with the listing's failure text.
  base::Result<nlohmann::json> GetDrives();
  // "HW-" and 16 hex digits of the hardware facts' digest, or "<host>-kelvaro-device". Never fails.
  std::string GetDeviceID();
};

// The building blocks, exposed for tests.

// Multiply by 10, round half away from zero, divide by 10.
double roundOneDecimal(double v);
std::string letterOf(std::string_view mountPoint);
// Used, percentage and letter of one drive from its space.
DriveInfo driveInfo(std::string_view mountPoint, uint64_t total, uint64_t free);

using SpaceReader = std::function<base::Result<platform::fs::VolumeUsage>(const std::string& mountPoint)>;
// Drives of a partition listing: a drive whose space cannot be read or whose size is 0 is left
// out; the rest sorted by letter. A failed listing fails with its text.
base::Result<std::vector<DriveInfo>> collectDrives(const base::Result<std::vector<std::string>>& partitions,
                                                   const SpaceReader& space);
base::Result<std::vector<DriveInfo>> collectDrives();

// The first drive with the highest percentage above 0; empty when there is none.
DiskUsage fullestDrive(const std::vector<DriveInfo>& drives);

// SystemInfo from its readings: a failed drive listing gives null drives; memory or uptime that
// cannot be read give zeros; a missing processor figure gives 0.
SystemInfo systemInfoFrom(const base::Result<std::vector<DriveInfo>>& drives,
                          const base::Result<platform::sysinfo::Memory>& memory, std::optional<double> cpuLoad,
                          const base::Result<uint64_t>& uptimeMs);

// wmic's answer as text: UTF-16LE after a byte-order mark (its form when writing to a pipe) is
// decoded to UTF-8; anything else is taken as it is.
std::string decodeCommandText(std::string_view bytes);
// White space of every kind (Unicode's, not only ASCII's) trimmed from both ends.
std::string_view trimSpace(std::string_view s);
// The first line of a wmic answer that is neither blank nor the column heading (any case).
std::optional<std::string> wmicValue(std::string_view text, std::string_view heading);
// The volume command's answer, trimmed and otherwise unchanged (possibly empty).
std::string volumeFact(std::string_view output);
// The vol command's argument: the system drive's root when SystemDrive is a drive letter and a
// colon, else a lone "\" (the current drive). Any other value is ignored: it would reach cmd's
// command line in an elevated process, and any user can set it.
std::string volumeArgument(const std::optional<std::string>& systemDrive);
// The identifier from the gathered facts, or the host name form when there are none.
std::string deviceIdFrom(const std::vector<std::string>& facts, std::string_view hostName);

}  // namespace kelvaro::sysinfo
