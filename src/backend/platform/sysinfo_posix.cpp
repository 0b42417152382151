// Linux stand-ins: the mounted real file systems play the drives, /proc gives memory, processor
// times and uptime.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>

#include "backend/base/strings.h"
#include "backend/platform/fs.h"
#include "backend/platform/sysinfo.h"

namespace kelvaro::platform::sysinfo {
namespace detail {
namespace {

// Splits at runs of blanks, so leading, trailing and doubled ones yield no empty field. The
// results are views into the line and must not outlive its text.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t b = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > b) out.push_back(line.substr(b, i - b));
  }
  return out;
}

// A final newline adds no empty last line, but blank lines in between reach f: "a\n\nb\n" gives
// "a", "" and "b". A return inside f ends only that line, not the walk.
template <typename F>
void eachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// The kernel writes space, tab, newline and backslash in mount table fields as \ooo.
std::string unescapeMount(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Needs three characters after the backslash; a shorter tail is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size()) {
      int v = 0;
      bool ok = true;
      for (size_t k = 1; k <= 3; ++k) {
        char c = s[i + k];
        if (c < '0' || c > '7') {
          ok = false;
          break;
        }
        v = v * 8 + (c - '0');
      }
      // "\040" gives 4 * 8 + 0 = 32, a space. Values from \400 up don't fit a byte, so their
      // backslash is kept literally.
      if (ok && v < 256) {
        out.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// The whole of s must be a number: "" and "12x" both fail. With trailing characters v has already
// been written, so it counts only when the result is true.
bool parseU64(std::string_view s, uint64_t& v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// Sorts the file system types first, then walks the mount table keeping one verdict per mount
// point, and filters by verdict only at the end.
std::vector<std::string> realMountPoints(std::string_view mounts, std::string_view filesystems) {
  std::map<std::string, bool, std::less<>> blockBacked;
  eachLine(filesystems, [&](std::string_view line) {
    auto f = fields(line);
    // A line without "nodev" starts with a tab, so "\text4" splits into one field and
    // "nodev\tproc" into two.
    if (f.size() == 1)
      blockBacked[std::string(f[0])] = true;
    else if (f.size() == 2 && f[0] == "nodev")
      blockBacked[std::string(f[1])] = false;
  });
  auto real = [&](std::string_view type) {
    // Network shares play the mapped network drives.
    for (std::string_view net : {"nfs", "nfs4", "cifs", "smb3", "smbfs"})
      if (type == net) return true;
    // Read-only package images (snaps and the like) are not drives.
    if (type == "squashfs" || type == "erofs") return false;
    // A type the kernel does not list counts as not real. The map's std::less<> lets find take the
    // string_view without building a string.
    auto it = blockBacked.find(type);
    return it != blockBacked.end() && it->second;
  };
  std::vector<std::pair<std::string, bool>> points;  // in table order, the last mount's verdict
  eachLine(mounts, [&](std::string_view line) {
    auto f = fields(line);
    if (f.size() < 3) return;
    std::string point = unescapeMount(f[1]);
    bool isReal = real(f[2]);
    // Mounts that are not real are recorded too, because they can hide a real one: ext4 and then
    // tmpfs on /tmp leaves no /tmp in the result. Erasing before appending also moves the point to
    // its last mount's place in the order. The erase invalidates the iterator, hence the break.
    for (auto it = points.begin(); it != points.end(); ++it) {
      if (it->first == point) {
        points.erase(it);
        break;
      }
    }
    points.emplace_back(std::move(point), isReal);
  });
  std::vector<std::string> out;
  for (auto& [p, r] : points)
    if (r) out.push_back(std::move(p));
  return out;
}

// Works in kB up to the final conversion to bytes. With 1000 kB in total and 370 available, the
// load is 630 * 100 / 1000 = 63.
base::Result<Memory> parseMeminfo(std::string_view text) {
  std::map<std::string, uint64_t, std::less<>> kb;
  eachLine(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    auto f = fields(line.substr(colon + 1));
    uint64_t v = 0;
    if (!f.empty() && parseU64(f[0], v)) kb[std::string(line.substr(0, colon))] = v;
  });
  auto get = [&](std::string_view key) -> std::optional<uint64_t> {
    auto it = kb.find(key);
    if (it == kb.end()) return std::nullopt;
    return it->second;
  };
  auto total = get("MemTotal");
  // A total of zero is refused because the load below divides by it.
  if (!total || *total == 0) return base::fail("meminfo: no MemTotal");
  uint64_t avail = 0;
  if (auto a = get("MemAvailable"))
    avail = *a;
  else
    avail = get("MemFree").value_or(0) + get("Buffers").value_or(0) + get("Cached").value_or(0);
  // Keeps the unsigned total - avail from wrapping to a huge number when the estimate exceeds the
  // total.
  if (avail > *total) avail = *total;
  Memory m;
  m.total = *total * 1024;
  m.available = avail * 1024;
  // The used share in whole percent, as Windows reports its memory load.
  m.load =
      static_cast<uint32_t>(std::lround(static_cast<double>(*total - avail) * 100.0 / static_cast<double>(*total)));
  return m;
}

base::Result<CpuTimes> parseProcStat(std::string_view text, long tickHz) {
  // Also catches the -1 that sysconf returns on failure, and protects the division by tickHz
  // below.
  if (tickHz <= 0) return base::fail("stat: unknown clock tick rate");
  std::optional<CpuTimes> out;
  eachLine(text, [&](std::string_view line) {
    // The first line that parses wins; later ones are ignored.
    if (out) return;
    auto f = fields(line);
    if (f.empty() || f[0] != "cpu") return;
    // user nice system idle iowait irq softirq steal (guest time is already inside user).
    uint64_t v[8] = {};
    // Columns absent at the end of the line stay 0. One that is not a number drops the whole line,
    // which then ends as "no cpu line".
    for (size_t i = 0; i < 8 && i + 1 < f.size(); ++i)
      if (!parseU64(f[i + 1], v[i])) return;
    // The label and four counters are the minimum, since idle is the fourth counter.
    if (f.size() < 5) return;
    // At 100 ticks per second, one tick is 10,000,000 / 100 = 100,000 units of 100 ns.
    const uint64_t per = 10'000'000 / static_cast<uint64_t>(tickHz);
    const uint64_t idle = v[3] + v[4];
    CpuTimes t;
    t.idle = idle * per;
    t.user = (v[0] + v[1]) * per;
    // Kernel time includes idle time, as Windows counts it.
    t.kernel = (v[2] + v[5] + v[6] + v[7] + idle) * per;
    out = t;
  });
  if (!out) return base::fail("stat: no cpu line");
  return *out;
}

base::Result<uint64_t> parseUptimeMs(std::string_view text) {
  auto f = fields(text.substr(0, text.find('\n')));
  if (f.empty()) return base::fail("uptime: empty");
  std::string_view s = f[0];
  size_t dot = s.find('.');
  uint64_t secs = 0;
  // Without a dot, dot is npos and substr takes the whole field, so "12" reads as 12 seconds.
  if (!parseU64(s.substr(0, dot), secs)) return base::fail("uptime: unreadable: " + std::string(s));
  uint64_t ms = 0;
  if (dot != std::string_view::npos) {
    std::string_view frac = s.substr(dot + 1);
    // Exactly three decimals are used, padded with zeros or cut without rounding: ".45" becomes
    // 450 and ".1234" becomes 123.
    for (size_t i = 0; i < 3; ++i) {
      char c = i < frac.size() ? frac[i] : '0';
      if (c < '0' || c > '9') return base::fail("uptime: unreadable: " + std::string(s));
      ms = ms * 10 + static_cast<uint64_t>(c - '0');
    }
  }
  return secs * 1000 + ms;
}

}  // namespace detail

base::Result<std::vector<std::string>> partitions() {
  auto mounts = fs::readFile("/proc/self/mounts");
  if (!mounts) return std::unexpected(mounts.error());
  auto filesystems = fs::readFile("/proc/filesystems");
  if (!filesystems) return std::unexpected(filesystems.error());
  return detail::realMountPoints(*mounts, *filesystems);
}

base::Result<Memory> memory() {
  auto t = fs::readFile("/proc/meminfo");
  if (!t) return std::unexpected(t.error());
  return detail::parseMeminfo(*t);
}

base::Result<CpuTimes> cpuTimes() {
  auto t = fs::readFile("/proc/stat");
  if (!t) return std::unexpected(t.error());
  return detail::parseProcStat(*t, ::sysconf(_SC_CLK_TCK));
}

base::Result<uint64_t> tickCountMs() {
  auto t = fs::readFile("/proc/uptime");
  if (!t) return std::unexpected(t.error());
  return detail::parseUptimeMs(*t);
}

base::Result<std::string> hostName() {
  char buf[256];
  if (::gethostname(buf, sizeof buf) != 0) return base::fail(std::string("gethostname: ") + std::strerror(errno));
  // gethostname may leave a truncated name without a terminator, and the string constructor below
  // needs one.
  buf[sizeof buf - 1] = '\0';
  return std::string(buf);
}

}  // namespace kelvaro::platform::sysinfo
