/*
 * Gathers the machine's figures for the page (drives, memory, processor load, uptime) and derives
 * a device id from hardware facts. The Service methods take the platform's readings and hand them,
 * failures included, to free functions that do the arithmetic and can be run on made-up readings.
 * In the system summary a failed reading only leaves its own part unset or zero, while GetDrives
 * returns the error. Both Service::GetSystemInfo, which sleeps for a second between two processor
 * readings, and Service::GetDeviceID, which waits for other programs, block their caller.
 */
#include "backend/sysinfo/collector.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "backend/base/log.h"
#include "backend/base/utf.h"
#include "backend/platform/crypto.h"
#include "backend/platform/process.h"
#include "backend/platform/system.h"

namespace kelvaro::sysinfo {

namespace psys = platform::sysinfo;
using json = nlohmann::json;

void to_json(json& j, const DriveInfo& d) {
  j = json{{"letter", d.Letter},
           {"available", d.Available},
           {"total", d.Total},
           {"used", d.Used},
           {"percentage", d.Percentage}};
}

// All five keys are required: at() throws when one is missing, and get_to when a value has the
// wrong type.
void from_json(const json& j, DriveInfo& d) {
  j.at("letter").get_to(d.Letter);
  j.at("available").get_to(d.Available);
  j.at("total").get_to(d.Total);
  j.at("used").get_to(d.Used);
  j.at("percentage").get_to(d.Percentage);
}

void to_json(json& j, const DiskUsage& d) {
  j = json{{"drive", d.Drive}, {"used", d.Used}, {"total", d.Total}, {"percentage", d.Percentage}};
}

void to_json(json& j, const MemoryUsage& m) {
  j = json{{"used", m.Used}, {"total", m.Total}, {"percentage", m.Percentage}};
}

void to_json(json& j, const SystemInfo& s) {
  // Stays null when the drives could not be listed, so the page can tell that from an empty list.
  json drives = nullptr;
  if (s.Drives) {
    // A listing that worked but found nothing is an empty list, not a failure.
    drives = json::array();
    for (const auto& d : *s.Drives) drives.push_back(d);
  }
  j = json{{"os", s.OS},       {"uptimeSeconds", s.Uptime}, {"diskUsage", s.Disk},
           {"drives", drives}, {"memoryUsage", s.Memory},   {"cpuUsage", s.CPUUsage}};
}

// 45.678 becomes 456.78, rounds to 457 and gives 45.7.
double roundOneDecimal(double v) { return std::round(v * 10) / 10; }

// "C:\" gives "C:".
std::string letterOf(std::string_view mountPoint) {
  std::string_view s = mountPoint;
  // A root ("/" on Linux) stays itself rather than becoming an empty name.
  if (s.size() > 1 && s.back() == '\\') s.remove_suffix(1);
  if (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

DriveInfo driveInfo(std::string_view mountPoint, uint64_t total, uint64_t free) {
  DriveInfo d;
  d.Letter = letterOf(mountPoint);
  d.Available = free;
  d.Total = total;
  // The values are unsigned, so a free figure above the total would wrap round to a huge number;
  // it counts as nothing used instead.
  d.Used = total > free ? total - free : 0;
  // A total of 500 with 125 free gives 375 used and 75.0; a zero total would divide by zero.
  d.Percentage = total == 0 ? 0 : roundOneDecimal(static_cast<double>(d.Used) / static_cast<double>(total) * 100);
  return d;
}

base::Result<std::vector<DriveInfo>> collectDrives(const base::Result<std::vector<std::string>>& partitions,
                                                   const SpaceReader& space) {
  if (!partitions) return base::fail(partitions.error());
  std::vector<DriveInfo> out;
  for (const auto& mount : *partitions) {
    auto u = space(mount);
    // A drive that cannot be read or reports no size, such as a reader without a card, is left out
    // rather than failing the list. The result can therefore be empty and still a success.
    if (!u || u->total == 0) continue;
    out.push_back(driveInfo(mount, u->total, u->free));
  }
  // Later steps rely on this order: fullestDrive settles ties by it.
  std::stable_sort(out.begin(), out.end(), [](const DriveInfo& a, const DriveInfo& b) { return a.Letter < b.Letter; });
  return out;
}

base::Result<std::vector<DriveInfo>> collectDrives() {
  // Space is read at the drive's root, while the letter shown is made from the mount name itself.
  return collectDrives(psys::partitions(),
                       [](const std::string& mount) { return platform::fs::volumeUsage(psys::driveRoot(mount)); });
}

DiskUsage fullestDrive(const std::vector<DriveInfo>& drives) {
  DiskUsage best;
  for (const auto& d : drives) {
    // Strictly greater, so the first of equally full drives wins. The percentages are already
    // rounded: 75.01 and 75.04 are a tie at 75.0.
    if (d.Percentage > best.Percentage) best = DiskUsage{d.Letter, d.Used, d.Total, d.Percentage};
  }
  return best;
}

SystemInfo systemInfoFrom(const base::Result<std::vector<DriveInfo>>& drives, const base::Result<psys::Memory>& memory,
                          std::optional<double> cpuLoad, const base::Result<uint64_t>& uptimeMs) {
  SystemInfo s;
  if (drives) {
    s.Drives = *drives;
    s.Disk = fullestDrive(*drives);
  }
  if (memory) {
    s.Memory.Total = memory->total;
    s.Memory.Used = memory->total > memory->available ? memory->total - memory->available : 0;
    // The load comes from the system and is not worked out from the two figures above, so it may
    // differ slightly from their ratio.
    s.Memory.Percentage = roundOneDecimal(memory->load);
  }
  // A failed sample shows as 0, the same as an idle processor.
  s.CPUUsage = roundOneDecimal(cpuLoad.value_or(0));
  // Whole seconds, rounded down: 1999 ms gives 1.
  if (uptimeMs) s.Uptime = *uptimeMs / 1000;
  return s;
}

namespace {

// Processor load over one second of all processors together; nothing when a reading fails.
std::optional<double> sampleCpuLoad() {
  // Load is worked out from the change between two readings, so one alone says nothing. The
  // calling thread sleeps in between.
  auto before = psys::cpuTimes();
  if (!before) return std::nullopt;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto after = psys::cpuTimes();
  if (!after) return std::nullopt;
  return psys::cpuLoad(*before, *after);
}

// A hung WMI must not keep the call from answering.
constexpr std::chrono::seconds kCommandTimeout{30};

// Standard output of a system program that could be started and ended with status 0.
std::optional<std::string> commandOutput(std::string_view program, const std::vector<std::string>& args) {
  auto path = platform::system::programPath(program);
  if (!path) return std::nullopt;
  platform::process::RunOptions opts;
  opts.timeout = kCommandTimeout;
  auto r = platform::process::run(*path, args, opts);
  // Failing to start and ending with another status look the same to the caller, which simply goes
  // without that fact.
  if (!r || r->exitCode != 0) return std::nullopt;
  return std::move(r->out);
}

bool isSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    // The range stops just before the zero-width space 0x200B, which is therefore kept as text.
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

// Output that starts with the bytes FF FE is UTF-16, low byte first, and becomes UTF-8: 41 00 is
// "A". An odd last byte is dropped, and text without that mark passes through unchanged.
std::string decodeCommandText(std::string_view bytes) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    std::u16string u;
    u.reserve(bytes.size() / 2);
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      u.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                        (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    return base::utf16ToUtf8(u);
  }
  return std::string(bytes);
}

// Notes where the first non-space character begins and where the last one ends, so inner spaces
// stay: " a b " gives "a b". The result points into s and lives no longer than its text.
std::string_view trimSpace(std::string_view s) {
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    size_t at = i;
    char32_t c = base::decodeUtf8(s, i);
    if (!isSpace(c)) {
      if (begin == s.size()) begin = at;
      end = i;
    }
  }
  if (begin == s.size()) return {};
  return s.substr(begin, end - begin);
}

// Returns the first line that is neither blank nor the heading, whatever its case. From
// "SerialNumber", a blank line and "ABC123" it gives "ABC123"; trimming also removes the carriage
// returns around each line.
std::optional<std::string> wmicValue(std::string_view text, std::string_view heading) {
  const std::string head = base::lowerUtf8(heading);
  while (true) {
    size_t nl = text.find('\n');
    std::string_view piece = trimSpace(text.substr(0, nl));
    if (!piece.empty() && base::lowerUtf8(piece) != head) return std::string(piece);
    if (nl == std::string_view::npos) return std::nullopt;
    text.remove_prefix(nl + 1);
  }
}

// The whole text is kept, wording included, so any change in what the command prints changes the
// device id.
std::string volumeFact(std::string_view output) { return std::string(trimSpace(output)); }

std::string volumeArgument(const std::optional<std::string>& systemDrive) {
  // The result goes on a cmd.exe command line, so only a single letter and a colon is accepted:
  // "C:" gives "C:\", and anything else falls back to a bare backslash.
  if (systemDrive && systemDrive->size() == 2 && (*systemDrive)[1] == ':') {
    char c = (*systemDrive)[0];
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return *systemDrive + "\\";
  }
  return "\\";
}

std::string deviceIdFrom(const std::vector<std::string>& facts, std::string_view hostName) {
  // Used only when not one fact was found: host "PC1" gives "PC1-kelvaro-device".
  if (facts.empty()) return std::string(hostName) + "-kelvaro-device";
  std::string joined;
  for (size_t i = 0; i < facts.size(); ++i) {
    // The separator keeps "ab", "c" apart from "a", "bc". Order counts as well, so changing either
    // gives existing machines new ids.
    if (i) joined.push_back('|');
    joined += facts[i];
  }
  auto digest = platform::crypto::md5(joined);
  // MD5 gives 32 hex digits, of which the first 16 are kept, so the id is 19 characters long with
  // its prefix.
  return "HW-" + platform::crypto::hexEncode(digest.data(), digest.size()).substr(0, 16);
}

SystemInfo Service::GetSystemInfo() {
  auto drives = collectDrives();
  auto memory = psys::memory();
  if (!memory) base::logf("system information: memory status: %s", memory.error().text().c_str());
  auto cpu = sampleCpuLoad();
  auto uptime = psys::tickCountMs();
  if (!uptime) base::logf("system information: uptime: %s", uptime.error().text().c_str());
  return systemInfoFrom(drives, memory, cpu, uptime);
}

base::Result<json> Service::GetDrives() {
  auto drives = collectDrives();
  if (!drives) return base::fail(drives.error());
  json out = json::array();
  for (const auto& d : *drives) out.push_back(d);
  return out;
}

std::string Service::GetDeviceID() {
  std::vector<std::string> facts;
  // The commands run one after another, each with its own time limit, so slow ones add up. A fact
  // that cannot be had is skipped, and the next one moves up in the joined text.
  if (auto out = commandOutput("wbem\\wmic.exe", {"baseboard", "get", "serialnumber"}))
    if (auto v = wmicValue(decodeCommandText(*out), "SerialNumber")) facts.push_back(std::move(*v));
  if (auto out = commandOutput("wbem\\wmic.exe", {"cpu", "get", "processorid"}))
    if (auto v = wmicValue(decodeCommandText(*out), "ProcessorId")) facts.push_back(std::move(*v));
  if (auto out = commandOutput("cmd.exe", {"/c", "vol", volumeArgument(platform::fs::getEnv("SystemDrive"))}))
    facts.push_back(volumeFact(*out));
  // The host name is read on every call but matters only when no fact was found.
  return deviceIdFrom(facts, platform::sysinfo::hostName().value_or(""));
}

}  // namespace kelvaro::sysinfo
