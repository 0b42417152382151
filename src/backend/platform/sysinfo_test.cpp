/*
 * Checks the sysinfo functions in two ways. Verdicts, drive roots, processor load and the Linux
 * parsers get fixed inputs with exact results, so they do not depend on the machine. One test
 * reads the running system instead and can only check relations that hold on any host, such as
 * available memory not exceeding the total. The parser tests are built only off Windows.
 */
#include "backend/platform/sysinfo.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "backend/platform/fs.h"

namespace kelvaro::platform::sysinfo {
namespace {

// Unknown is a problem and RamDisk is skipped even when readable, so readability decides only for
// the removable, CD-ROM, fixed and network types.
TEST(SysInfo, DriveListingVerdicts) {
  using T = DriveType;
  using V = DriveVerdict;
  struct Case {
    DriveType type;
    bool readable;
    DriveVerdict want;
  };
  for (auto c : std::vector<Case>{
           {T::Fixed, true, V::List},
           {T::Remote, true, V::List},
           {T::Removable, true, V::List},
           {T::CdRom, true, V::List},
           // No medium: simply absent.
           {T::Removable, false, V::Skip},
           {T::CdRom, false, V::Skip},
           // A disk or a disconnected network drive that cannot be read fails the listing.
           {T::Fixed, false, V::Problem},
           {T::Remote, false, V::Problem},
           {T::Unknown, false, V::Problem},
           {T::Unknown, true, V::Problem},
           {T::NoRootDir, false, V::Skip},
           {T::RamDisk, true, V::Skip},
       }) {
    EXPECT_EQ(driveVerdict(c.type, c.readable), c.want) << static_cast<int>(c.type) << " " << c.readable;
  }
  EXPECT_EQ(listingFailure({"The network path was not found.", "Access is denied."}),
            "\tError 0: The network path was not found.\n\tError 1: Access is denied.\n");
  EXPECT_EQ(listingFailure({}), "");
}

TEST(SysInfo, DriveRoot) {
  EXPECT_EQ(driveRoot("C:"), "C:\\");
  EXPECT_EQ(driveRoot("C:\\"), "C:\\");
  EXPECT_EQ(driveRoot("/"), "/");
  // Ends in a colon but is longer than two characters, so it is not taken for a drive letter.
  EXPECT_EQ(driveRoot("/mnt/c:"), "/mnt/c:");
}

TEST(SysInfo, ProcessorLoad) {
  struct Case {
    const char* name;
    // Each reading is idle, kernel, user. In the first case busy goes from 200 + 100 - 100 = 200
    // to 300 + 200 - 150 = 350 and the total from 300 to 500, so 150 of 200 gives 75.
    CpuTimes before, after;
    double want;
  };
  // Idle time running backwards makes the odd cases: in "more busy than total", busy grows by 110
  // while the total grows by 10, and 1100 percent is cut to 100.
  for (const auto& c : std::vector<Case>{
           {"busy 150 of 200", {100, 200, 100}, {150, 300, 200}, 75},
           {"only idle grew", {100, 200, 100}, {200, 300, 100}, 0},
           {"nothing grew", {100, 200, 100}, {100, 200, 100}, 0},
           {"busy grew, total did not", {100, 200, 0}, {50, 200, 0}, 100},
           {"more busy than total is held at 100", {100, 200, 0}, {0, 210, 0}, 100},
           {"all busy", {0, 0, 0}, {0, 40, 60}, 100},
           {"a third", {0, 0, 0}, {200, 200, 100}, 100.0 / 3},
       }) {
    EXPECT_DOUBLE_EQ(cpuLoad(c.before, c.after), c.want) << c.name;
  }
}

TEST(SysInfo, ReadingsOnThisSystem) {
  auto parts = partitions();
  // ASSERT leaves the test here on failure, so the dereferences further down never touch an empty
  // result.
  ASSERT_TRUE(parts) << parts.error().text();
#ifdef _WIN32
  // The system drive is a fixed drive wherever Windows (or Wine: C:, beside Z: for the Linux
  // root) runs; every entry is a letter and a colon, in letter order.
  const std::string systemDrive = fs::getEnv("SystemDrive").value_or("C:");
  EXPECT_NE(std::find(parts->begin(), parts->end(), systemDrive), parts->end()) << systemDrive;
  for (size_t i = 0; i < parts->size(); ++i) {
    const std::string& p = (*parts)[i];
    EXPECT_TRUE(p.size() == 2 && p[0] >= 'A' && p[0] <= 'Z' && p[1] == ':') << p;
    if (i > 0) {
      // Strictly less, so a letter listed twice fails as well as a wrong order.
      EXPECT_LT((*parts)[i - 1], p);
    }
  }
#endif
  for (const auto& p : *parts) EXPECT_FALSE(p.empty());
  auto mem = memory();
  ASSERT_TRUE(mem) << mem.error().text();
  EXPECT_GT(mem->total, 0u);
  EXPECT_LE(mem->available, mem->total);
  EXPECT_LE(mem->load, 100u);
  auto t0 = cpuTimes();
  ASSERT_TRUE(t0) << t0.error().text();
  // Holds because kernel time includes idle time on both platforms; cpuLoad's busy figure relies
  // on it.
  EXPECT_GE(t0->kernel, t0->idle);
  auto ticks = tickCountMs();
  ASSERT_TRUE(ticks);
  EXPECT_GT(*ticks, 0u);
  auto host = hostName();
  ASSERT_TRUE(host) << host.error().text();
  EXPECT_FALSE(host->empty());
}

#ifndef _WIN32
TEST(SysInfoLinux, RealMountPoints) {
  const char* filesystems =
      "nodev\tsysfs\nnodev\tproc\nnodev\ttmpfs\n\text4\n\tvfat\n\tsquashfs\nnodev\tnfs4\nnodev\toverlay\n\tfuseblk\n";
  const char* mounts =
      "proc /proc proc rw 0 0\n"
      "sysfs /sys sysfs rw 0 0\n"
      "/dev/vda / ext4 rw 0 0\n"
      "/dev/vdb1 /tmp ext4 rw 0 0\n"
      "tmpfs /tmp tmpfs rw 0 0\n"  // hides the disk mounted there before
      "/dev/vdc1 /mnt/my\\040disk ext4 rw 0 0\n"
      "/dev/loop0 /snap/core/1 squashfs ro 0 0\n"
      "server:/export /net/share nfs4 rw 0 0\n"
      "/dev/vda15 /boot/efi vfat rw 0 0\n"
      "tmpfs /run tmpfs rw 0 0\n"
      "/dev/sdb1 /media/usb fuseblk rw 0 0\n"
      "overlay /var/lib/docker/x overlay rw 0 0\n"
      "/dev/vdd /weird unknownfs rw 0 0\n"
      "short line\n"
      "\n";
  // /tmp is missing because the later tmpfs hides the ext4 mount, and /weird because its type is
  // not in the list. /net/share stays although nfs4 is marked "nodev", since network types are
  // accepted before that lookup. "short line" has two fields, too few to name a type.
  EXPECT_EQ(detail::realMountPoints(mounts, filesystems),
            (std::vector<std::string>{"/", "/mnt/my disk", "/net/share", "/boot/efi", "/media/usb"}));
}

TEST(SysInfoLinux, Meminfo) {
  auto m = detail::parseMeminfo(
      "MemTotal:        1000 kB\nMemFree:          100 kB\nMemAvailable:     370 kB\nCached: 50 kB\n");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->total, 1024000u);
  // 370 * 1024; MemAvailable wins over the free and cached figures, which would add up to 150.
  EXPECT_EQ(m->available, 378880u);
  EXPECT_EQ(m->load, 63u);
  // Older kernels have no MemAvailable: free, buffers and cache stand in for it.
  auto old = detail::parseMeminfo("MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 200 kB\n");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->available, 350u * 1024);
  // 1000 - 350 leaves 650 of 1000 kB in use.
  EXPECT_EQ(old->load, 65u);
  // Whole percent, rounded: 2/3 used is 67.
  EXPECT_EQ(detail::parseMeminfo("MemTotal: 3 kB\nMemAvailable: 1 kB\n")->load, 67u);
  EXPECT_FALSE(detail::parseMeminfo("MemFree: 100 kB\n"));
  EXPECT_FALSE(detail::parseMeminfo("MemTotal: 0 kB\n"));
}

TEST(SysInfoLinux, ProcStatAndUptime) {
  // At 100 Hz a tick is 100,000 units. Idle is 400 + 50, user is 100 + 20, and the cpu0 line must
  // not be added in.
  auto t = detail::parseProcStat("cpu  100 20 30 400 50 6 7 8 0 0\ncpu0 1 2 3 4 5 6 7 8 0 0\nintr 1\n", 100);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->idle, 450u * 100000);
  EXPECT_EQ(t->user, 120u * 100000);
  EXPECT_EQ(t->kernel, (30u + 6 + 7 + 8 + 450) * 100000);
  // An old kernel's short line.
  auto shortLine = detail::parseProcStat("cpu 1 2 3 4\n", 100);
  ASSERT_TRUE(shortLine);
  // The columns after idle are absent and count as 0, so idle is the fourth counter alone.
  EXPECT_EQ(shortLine->idle, 4u * 100000);
  // A single processor's line does not stand in for the total.
  EXPECT_FALSE(detail::parseProcStat("cpu0 1 2 3 4\n", 100));
  EXPECT_FALSE(detail::parseProcStat("cpu x 2 3 4\n", 100));

  EXPECT_EQ(detail::parseUptimeMs("1900.45 201.58\n").value_or(0), 1900450u);
  // value_or(0) turns a failed parse into a plain mismatch instead of a read from an empty result.
  EXPECT_EQ(detail::parseUptimeMs("12 3\n").value_or(0), 12000u);
  EXPECT_EQ(detail::parseUptimeMs("7.1234 1\n").value_or(0), 7123u);
  EXPECT_FALSE(detail::parseUptimeMs(""));
  EXPECT_FALSE(detail::parseUptimeMs("x.5 1"));
}
#endif

}  // namespace
}  // namespace kelvaro::platform::sysinfo
