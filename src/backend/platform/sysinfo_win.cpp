/*
 * Answers each statistic from a Win32 call and turns a failed call into an error result. The drive
 * listing takes the most steps: it walks the drive letter mask, asks each drive's type and, where
 * it matters, its volume, and lets driveVerdict choose. One problem drive fails the whole listing,
 * but only after all letters are visited, so the text names every problem.
 */
#include "backend/platform/sysinfo.h"
#include "backend/platform/win_util.h"

namespace kelvaro::platform::sysinfo {
namespace {

DriveType driveTypeOf(UINT t) {
  switch (t) {
    case DRIVE_NO_ROOT_DIR: return DriveType::NoRootDir;
    case DRIVE_REMOVABLE: return DriveType::Removable;
    case DRIVE_FIXED: return DriveType::Fixed;
    case DRIVE_REMOTE: return DriveType::Remote;
    case DRIVE_CDROM: return DriveType::CdRom;
    case DRIVE_RAMDISK: return DriveType::RamDisk;
    default: return DriveType::Unknown;
  }
}

// An empty card reader or disc drive must fail the query quietly, not ask the user to insert a
// medium; the thread's error mode is put back on every way out.
class QuietMediaErrors {
 public:
  // ok_ records whether old_ really holds the earlier mode; without it the destructor could
  // install a mode that was never read.
  QuietMediaErrors() { ok_ = SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &old_); }
  ~QuietMediaErrors() {
    if (ok_) SetThreadErrorMode(old_, nullptr);
  }
  QuietMediaErrors(const QuietMediaErrors&) = delete;
  QuietMediaErrors& operator=(const QuietMediaErrors&) = delete;

 private:
  DWORD old_ = 0;
  BOOL ok_ = FALSE;
};

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
uint64_t ticks(const FILETIME& f) { return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime; }

}  // namespace

base::Result<std::vector<std::string>> partitions() {
  QuietMediaErrors quiet;
  // A zero mask can mean failure or no drives; clearing the error first lets GetLastError tell
  // them apart.
  SetLastError(0);
  DWORD mask = GetLogicalDrives();
  if (mask == 0) {
    if (DWORD e = GetLastError(); e != 0) return base::fail(win::errorText(e));
  }
  std::vector<std::string> out;
  std::vector<std::string> problems;
  for (int i = 0; i < 26; ++i) {
    // Bit 0 is A: and bit 2 is C:, so walking the bits upwards gives letter order.
    if (!(mask & (1u << i))) continue;
    const std::string mount{static_cast<char>('A' + i), ':'};
    const std::wstring root = win::wide(driveRoot(mount));
    SetLastError(0);
    const UINT t = GetDriveTypeW(root.c_str());
    const DriveType type = driveTypeOf(t);
    bool readable = false;
    DWORD err = GetLastError();
    // For the three types left out here the verdict is the same whether or not the volume is
    // readable, so no query is spent on them.
    if (type != DriveType::Unknown && type != DriveType::NoRootDir && type != DriveType::RamDisk) {
      readable = GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0) != 0;
      if (!readable) err = GetLastError();
    }
    switch (driveVerdict(type, readable)) {
      case DriveVerdict::List: out.push_back(mount); break;
      case DriveVerdict::Skip: break;
      case DriveVerdict::Problem: problems.push_back(win::errorText(err)); break;
    }
  }
  if (!problems.empty()) return base::fail(listingFailure(problems));
  return out;
}

base::Result<Memory> memory() {
  MEMORYSTATUSEX m{};
  // GlobalMemoryStatusEx fails unless the size is filled in beforehand.
  m.dwLength = sizeof m;
  if (!GlobalMemoryStatusEx(&m)) return std::unexpected(win::apiError("GlobalMemoryStatusEx", "", GetLastError()));
  return Memory{m.ullTotalPhys, m.ullAvailPhys, m.dwMemoryLoad};
}

base::Result<CpuTimes> cpuTimes() {
  FILETIME idle, kernel, user;
  if (!GetSystemTimes(&idle, &kernel, &user))
    return std::unexpected(win::apiError("GetSystemTimes", "", GetLastError()));
  return CpuTimes{ticks(idle), ticks(kernel), ticks(user)};
}

base::Result<uint64_t> tickCountMs() { return static_cast<uint64_t>(GetTickCount64()); }

base::Result<std::string> hostName() {
  DWORD n = 0;
  // Called without a buffer, this fails by design and only sets n to the size needed, terminator
  // included.
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &n);
  std::wstring buf(n + 1, L'\0');
  n = static_cast<DWORD>(buf.size());
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &n))
    return std::unexpected(win::apiError("GetComputerNameEx", "", GetLastError()));
  // On success n is the length without the terminator, so this trims the spare characters.
  buf.resize(n);
  return win::narrow(buf);
}

}  // namespace kelvaro::platform::sysinfo
