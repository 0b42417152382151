#include "backend/sysinfo/collector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "backend/base/path.h"
#include "backend/base/strings.h"
#include "backend/platform/process.h"
#include "backend/platform/system.h"
#include "testutil/testutil.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kelvaro::sysinfo {
namespace {

namespace fs = platform::fs;
namespace psys = platform::sysinfo;
using json = nlohmann::json;

// Each want follows from times 10, round, divide by 10: 0.25 becomes 2.5, then 3, then 0.3, while
// 0.24 becomes 2.4, then 2, then 0.2. The case 99.96 shows that a drive not quite full can still
// read 100, since 999.6 rounds to 1000. The negative case tells rounding away from zero apart from
// rounding up, which would give -0.2.
TEST(Rounding, OneDecimalHalvesAwayFromZero) {
  struct Case {
    double in, want;
  };
  for (auto c : std::vector<Case>{
           {667.0 / 1000 * 100, 66.7},
           {2.0 / 3 * 100, 66.7},
           {1.0 / 3 * 100, 33.3},
           {0.25, 0.3},
           {-0.25, -0.3},
           {0.24, 0.2},
           {0.05, 0.1},
           {99.96, 100},
           {63, 63},
           {0, 0},
       }) {
    EXPECT_DOUBLE_EQ(roundOneDecimal(c.in), c.want) << c.in;
  }
}

TEST(Drives, OneDriveFromItsSpace) {
  struct Case {
    const char* mount;
    uint64_t total, free;
    DriveInfo want;
  };
  for (const auto& c : std::vector<Case>{
           {"C:", 1000, 333, {"C:", 333, 1000, 667, 66.7}},
           {"D:", 3, 1, {"D:", 1, 3, 2, 66.7}},
           {"E:\\", 1000, 1000, {"E:", 1000, 1000, 0, 0}},
           {"F:", 1000, 0, {"F:", 0, 1000, 1000, 100}},
           // One trailing backslash, then one trailing slash, go; nothing more.
           {"G:\\\\", 10, 5, {"G:\\", 5, 10, 5, 50}},
           {"/mnt/data/", 8, 2, {"/mnt/data", 2, 8, 6, 75}},
           {"/mnt/x/\\", 8, 2, {"/mnt/x", 2, 8, 6, 75}},
           // The root of a Linux system keeps its name.
           {"/", 4, 1, {"/", 1, 4, 3, 75}},
           // A volume reporting more free bytes than its size is not negative.
           {"H:", 10, 11, {"H:", 11, 10, 0, 0}},
       }) {
    // The defaulted comparison needs exactly equal doubles. That holds because 667 divided by 10
    // gives the same nearest double as the literal 66.7.
    EXPECT_EQ(driveInfo(c.mount, c.total, c.free), c.want) << c.mount;
  }
}

TEST(Drives, CollectSkipsUnreadableAndEmptyVolumesAndSortsByLetter) {
  std::map<std::string, base::Result<fs::VolumeUsage>> space{
      {"D:\\", fs::VolumeUsage{2000, 500}},
      {"C:", fs::VolumeUsage{1000, 333}},
      {"E:", base::fail("The device is not ready.")},
      {"F:", fs::VolumeUsage{0, 0}},
      {"A:", fs::VolumeUsage{10, 10}},
  };
  std::vector<std::string> asked;
  // The reader holds both containers by reference and records each question, so the order of the
  // queries can be checked apart from the order of the result.
  SpaceReader reader = [&](const std::string& m) -> base::Result<fs::VolumeUsage> {
    asked.push_back(m);
    // A mount point that is not in the map makes at() throw, so a query for an altered name such
    // as "D:" instead of "D:\" ends the test as a failure.
    return space.at(m);
  };
  auto drives = collectDrives(std::vector<std::string>{"D:\\", "C:", "E:", "F:", "A:"}, reader);
  ASSERT_TRUE(drives) << drives.error().text();
  // The space is asked for in listing order, with the mount point unchanged; trimming and sorting
  // show only in the result. This check has to come before the next collectDrives call, which adds
  // to the same record.
  EXPECT_EQ(asked, (std::vector<std::string>{"D:\\", "C:", "E:", "F:", "A:"}));
  EXPECT_EQ(*drives,
            (std::vector<DriveInfo>{{"A:", 10, 10, 0, 0}, {"C:", 333, 1000, 667, 66.7}, {"D:", 500, 2000, 1500, 75}}));

  // Nothing qualifies: an empty list, not a failure.
  auto none = collectDrives(std::vector<std::string>{"E:", "F:"}, reader);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // A failed listing fails with its own text, whatever drives it gathered.
  const std::string text = "\tError 0: The network path was not found.\n";
  auto failed = collectDrives(base::Result<std::vector<std::string>>(base::fail(text)), reader);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), text);
}

// The comparison is of the rounded percentages. D: with 2 of 3 and E: with 667 of 1000 both stand
// at 66.7, so D: wins as the earlier one although E: is slightly fuller before rounding. A
// comparison that also accepted equal values would return the last of the tied drives.
TEST(Drives, FullestDrive) {
  struct Case {
    const char* name;
    std::vector<DriveInfo> drives;
    DiskUsage want;
  };
  for (const auto& c : std::vector<Case>{
           {"a tie keeps the earlier letter",
            {{"C:", 600, 1000, 400, 40}, {"D:", 60, 100, 40, 40}},
            {"C:", 400, 1000, 40}},
           {"the highest wins wherever it is",
            {{"C:", 900, 1000, 100, 10}, {"D:", 1, 3, 2, 66.7}, {"E:", 333, 1000, 667, 66.7}},
            {"D:", 2, 3, 66.7}},
           {"all at zero give the empty record", {{"C:", 10, 10, 0, 0}, {"D:", 5, 5, 0, 0}}, {"", 0, 0, 0}},
           {"no drives give the empty record", {}, {"", 0, 0, 0}},
           {"a barely used drive counts", {{"C:", 999, 1000, 1, 0.1}}, {"C:", 1, 1000, 0.1}},
       }) {
    EXPECT_EQ(fullestDrive(c.drives), c.want) << c.name;
  }
}

// The readings are chosen so that each conversion shows: 5999 ms is 5 whole seconds, not 6, and
// 12.345 becomes 12.3. The memory percentage is the reported load of 63, not 500 of 1000, which
// would be 50.
TEST(SystemInfoRecord, FromReadingsAndAsJson) {
  psys::Memory mem{1000, 500, 63};
  std::vector<DriveInfo> drives{{"C:", 600, 1000, 400, 40}, {"D:", 60, 100, 40, 40}};

  SystemInfo s = systemInfoFrom(drives, mem, 12.345, uint64_t{5999});
  EXPECT_EQ(json(s), json::parse(R"({
    "os": "windows", "uptimeSeconds": 5,
    "diskUsage": {"drive": "C:", "used": 400, "total": 1000, "percentage": 40.0},
    "drives": [
      {"letter": "C:", "available": 600, "total": 1000, "used": 400, "percentage": 40.0},
      {"letter": "D:", "available": 60, "total": 100, "used": 40, "percentage": 40.0}],
    "memoryUsage": {"used": 500, "total": 1000, "percentage": 63.0},
    "cpuUsage": 12.3})"));

  // A failed listing: null drives and the empty record. No processor figure: 0. Memory and
  // uptime that cannot be read: zeros.
  SystemInfo failed =
      systemInfoFrom(base::fail("\tError 0: x\n"), base::fail("no memory"), std::nullopt, base::fail("no ticks"));
  // The library compares JSON numbers by value across integer and floating types, so the plain 0
  // here matches a percentage or load held as a double.
  EXPECT_EQ(json(failed), json::parse(R"({
    "os": "windows", "uptimeSeconds": 0,
    "diskUsage": {"drive": "", "used": 0, "total": 0, "percentage": 0},
    "drives": null,
    "memoryUsage": {"used": 0, "total": 0, "percentage": 0},
    "cpuUsage": 0})"));

  // A listing that found nothing is an empty list, as GetDrives answers it.
  EXPECT_EQ(json(systemInfoFrom(std::vector<DriveInfo>{}, mem, 0.0, uint64_t{0}))["drives"], json::array());
}

// The inputs hold zero bytes, so their lengths are given; built from the bare literal, the string
// would end at the first zero. Units are low byte first: 8f 5e is U+5E8F. In the 11-byte input the
// last byte, 41, has no partner and is dropped, not read as the letter A.
TEST(DeviceIdText, DecodesWmicUtf16) {
  // Wine's wmic baseboard answer into a pipe, byte for byte.
  const std::string wine("\xff\xfeS\0e\0r\0i\0a\0l\0N\0u\0m\0b\0e\0r\0\r\0\n\0N\0o\0n\0e\0 \0 \0\r\0\n\0", 46);
  EXPECT_EQ(decodeCommandText(wine), "SerialNumber\r\nNone  \r\n");
  // Beyond ASCII, with a stray odd byte at the end.
  EXPECT_EQ(decodeCommandText(std::string("\xff\xfe\x8f\x5e\x17\x52\r\0\n\0\x41", 11)), "序列\r\n");
  // Without the mark the bytes are taken as they are.
  EXPECT_EQ(decodeCommandText("SerialNumber\r\nX1\r\n"), "SerialNumber\r\nX1\r\n");
  EXPECT_EQ(decodeCommandText(""), "");
}

// Lines end at the line feed and are trimmed before they are judged, which is what removes the
// doubled carriage return wmic leaves in "\r\r\n". The heading has to match the whole trimmed
// line, so SerialNumber2 counts as a value. Without a heading the first line that is not blank
// wins, hence ABC and not DEF.
TEST(DeviceIdText, WmicReadingRule) {
  struct Case {
    const char* name;
    std::string text;
    const char* heading;
    std::optional<std::string> want;
  };
  // The text is laid out in memory as wmic sends it, which holds on a little-endian machine: there
  // the leading U+FEFF becomes the bytes ff fe that the decoder looks for.
  const std::u16string u16 = u"\uFEFFSerialNumber  \r\r\n\r\r\nPF0ABCDE  \r\r\n\r\r\n";
  std::string utf16(reinterpret_cast<const char*>(u16.data()), u16.size() * 2);
  for (const auto& c : std::vector<Case>{
           {"heading, blank line, serial, blank lines", "SerialNumber  \r\r\n\r\r\nABC123  \r\r\n\r\r\n",
            "SerialNumber", "ABC123"},
           {"only heading and blank lines", "SerialNumber\r\n\r\n  \r\n", "SerialNumber", std::nullopt},
           {"heading in lower case", "serialnumber\n\nXYZ\n", "SerialNumber", "XYZ"},
           {"heading in upper case alone", "PROCESSORID\r\n", "ProcessorId", std::nullopt},
           {"processor id", "ProcessorId       \r\nBFEBFBFF000906EA  \r\n", "ProcessorId", "BFEBFBFF000906EA"},
           {"inner spaces kept", "SerialNumber\r\n  To be filled by O.E.M.  \r\n", "SerialNumber",
            "To be filled by O.E.M."},
           {"Unicode white space trimmed", "SerialNumber\n\u3000\u00a0ABC\u2003\t\n", "SerialNumber", "ABC"},
           {"no heading at all", "ABC\nDEF\n", "SerialNumber", "ABC"},
           {"empty answer", "", "SerialNumber", std::nullopt},
           {"no final line break", "SerialNumber\r\nLAST", "SerialNumber", "LAST"},
           {"the heading only as part of a value", "SerialNumber\nSerialNumber2\n", "SerialNumber", "SerialNumber2"},
           {"UTF-16 with byte-order mark", decodeCommandText(utf16), "SerialNumber", "PF0ABCDE"},
       }) {
    EXPECT_EQ(wmicValue(c.text, c.heading), c.want) << c.name;
  }
}

// Only the two ends are trimmed. The line break and the space before the second line stay, because
// the text goes into the digest as it is: normalising the inside would change the identifier of a
// machine whose volume text has them.
TEST(DeviceIdText, VolumeFactIsTheTrimmedWholeOutput) {
  struct Case {
    std::string out, want;
  };
  for (const auto& c : std::vector<Case>{
           {"\r\n Volume in drive C is OS\r\n Volume Serial Number is 1234-ABCD\r\n",
            "Volume in drive C is OS\r\n Volume Serial Number is 1234-ABCD"},
           // Wine's cmd prints "Syntax error" to its error stream and nothing here.
           {"", ""},
           {" \r\n\t\r\n", ""},
           {"Volume in drive Z has no label.\r\nVolume Serial Number is 5a00-0000\r\n\r\n",
            "Volume in drive Z has no label.\r\nVolume Serial Number is 5a00-0000"},
           // The console's code page is not UTF-8: such bytes are kept as they came.
           {"\xbe\xed \xc7\xfd\r\n", "\xbe\xed \xc7\xfd"},
       }) {
    EXPECT_EQ(volumeFact(c.out), c.want) << c.out;
  }
}

// The accepted form is exactly two characters, an ASCII letter in either case and a colon, and the
// letter's case is kept. The last value is four bytes with a zero after the colon; a check that
// stopped at the zero would see just "C:" and accept it. The full-width C is three bytes in UTF-8
// and so is no letter here.
TEST(DeviceIdText, SystemDriveOnlyAsADriveLetter) {
  struct Case {
    std::optional<std::string> value;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{
           {"C:", "C:\\"},
           {"d:", "d:\\"},
           {"Z:", "Z:\\"},
           {std::nullopt, "\\"},
           {"", "\\"},
           // Anything else could add to cmd's command line: ignored as if unset.
           {"C: & calc.exe", "\\"},
           {"C:&calc", "\\"},
           {"C:\\", "\\"},
           {"C:|x", "\\"},
           {"\"C:\"", "\\"},
           {"1:", "\\"},
           {"CC:", "\\"},
           {"C", "\\"},
           {" C:", "\\"},
           {"\xef\xbc\xa3:", "\\"},  // a full-width C
           {std::string("C:\0x", 4), "\\"},
       }) {
    EXPECT_EQ(volumeArgument(c.value), c.want) << c.value.value_or("(unset)");
  }
}

// The identifier takes the first 16 of the 32 hex digits of an MD5 digest; for "abc" that is
// 900150983cd24fb0. The values are pinned because logins and registrations carry the identifier,
// so a change in order, separator or trimming would give the same machine a new one. A list
// holding one empty fact is digested, whereas an empty list gives the host name form.
TEST(DeviceIdText, DigestAndFallbackForms) {
  struct Case {
    std::vector<std::string> facts;
    const char* host;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{
           {{"abc"}, "PC01", "HW-900150983cd24fb0"},
           {{"a", "b"}, "PC01", "HW-d0726241020676b1"},
           // The volume text alone, with no separator.
           {{"Volume in drive C is OS\r\nVolume Serial Number is 1234-ABCD"}, "PC01", "HW-90bd690c009b2e42"},
           // An empty volume text is still a fact.
           {{""}, "PC01", "HW-d41d8cd98f00b204"},
           {{"ABC123", "BFEBFBFF000906EA", ""}, "PC01", "HW-777cba97cccd797c"},
           // The digest is over the UTF-8 bytes.
           {{"None", "序列"}, "PC01", "HW-92830b5e07de90c1"},
           {{}, "PC01", "PC01-kelvaro-device"},
           {{}, "", "-kelvaro-device"},
       }) {
    EXPECT_EQ(deviceIdFrom(c.facts, c.host), c.want) << c.want;
  }
}

// Sets or removes an environment variable for the test's life.
class ScopedEnv {
 public:
  // The old value is read before put replaces it. name_ is declared ahead of old_ and so is
  // already set when getEnv uses it; swapping the two members would break that.
  ScopedEnv(std::string name, const std::optional<std::string>& value)
      : name_(std::move(name)), old_(fs::getEnv(name_)) {
    put(value);
  }
  // An old value of nullopt takes the removing branch of put, so a variable that was unset before
  // is unset again and not left empty.
  ~ScopedEnv() { put(old_); }

 private:
  void put(const std::optional<std::string>& v) {
    if (v) {
      EXPECT_TRUE(fs::setEnv(name_, *v));
      return;
    }
#ifdef _WIN32
    // The name is widened byte by byte, which is right for ASCII names only; a null value deletes
    // the variable.
    SetEnvironmentVariableW(std::wstring(name_.begin(), name_.end()).c_str(), nullptr);
#else
    ::unsetenv(name_.c_str());
#endif
  }
  std::string name_;
  std::optional<std::string> old_;
};

// The executable is looked for beside the test program, so it has to be built into the same
// folder; otherwise the copy in StandIns throws.
std::string standinProgram() {
#ifdef _WIN32
  return base::path::join(testutil::programDir(), "kelvaro_sysinfo_standin.exe");
#else
  return base::path::join(testutil::programDir(), "kelvaro_sysinfo_standin");
#endif
}

// wmic and cmd replaced by the stand-in, in a folder of the test's own; each answer is set per
// command. Restores the system's program folders at the end.
class StandIns {
 public:
  // Each member is built from the one declared before it: the folder, the path of the answers in
  // it, then the variable naming that path. Destruction runs the other way, so the variable is
  // restored before the folder object goes.
  StandIns() : answers_(dir_ / "answers"), env_("KELVARO_STANDIN_ANSWERS", answers_) {
    testutil::makeDirs(answers_);
    // This has to come before the loop, since programPath resolves names against the folder set
    // here and the copies go wherever it points.
    platform::system::setProgramFolderForTesting(dir_ / "system");
    // One executable serves under both names. The wmic copy sits a folder deeper than cmd, which
    // is why the parent folders are created for each target.
    for (const char* name : {"wbem\\wmic.exe", "cmd.exe"}) {
      auto p = platform::system::programPath(name);
      EXPECT_TRUE(p);
      std::filesystem::path target(*p);
      std::filesystem::create_directories(target.parent_path());
      std::filesystem::copy_file(standinProgram(), target);
    }
  }
  ~StandIns() { platform::system::setProgramFolderForTesting(""); }

  // An answer for "baseboard", "cpu" or "vol"; nullopt makes the command fail to run.
  void answer(const std::string& key, const std::optional<std::string>& out, int code = 0) {
    // Removing the old .args file ties what args() returns to runs after this call. Removing .out
    // keeps an earlier case's answer from standing in for a command that is meant to have none.
    std::string base = base::path::join(answers_, key);
    (void)fs::removeFile(base + ".out");
    (void)fs::removeFile(base + ".args");
    // An empty text and nullopt differ: the first writes an empty file, a command that ran and
    // printed nothing, while the second leaves no file at all. For the volume command that decides
    // between an empty fact and no fact.
    if (out) testutil::writeFile(base + ".out", *out);
    testutil::writeFile(base + ".code", std::to_string(code));
  }
  // The fallback text turns up in a failed comparison when the command was not run since its
  // answer was set. Arguments are recorded one to a line, each ended by a line feed.
  std::string args(const std::string& key) {
    return fs::readFile(base::path::join(answers_, key) + ".args").value_or("(not started)");
  }

 private:
  testutil::TempDir dir_;
  std::string answers_;
  ScopedEnv env_;
};

// The bytes are written low half first whatever the machine's own order, so S, U+0053, becomes 53
// 00.
std::string utf16WithMark(std::u16string_view s) {
  std::string out("\xff\xfe");
  for (char16_t c : s) {
    out.push_back(static_cast<char>(c & 0xff));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

// A host name that cannot be read counts as empty here, which leaves just "-kelvaro-device".
std::string hostForm() { return psys::hostName().value_or("") + "-kelvaro-device"; }

TEST(DeviceId, FromTheCommandsAnswers) {
  StandIns s;
  ScopedEnv drive("SystemDrive", "C:");
  const std::string vol = "\r\n Volume in drive C is OS\r\n Volume Serial Number is 1234-ABCD\r\n";
  struct Case {
    const char* name;
    std::optional<std::string> board;
    int boardCode;
    std::optional<std::string> cpu;
    std::optional<std::string> volume;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"all three facts", utf16WithMark(u"SerialNumber  \r\r\nABC123  \r\r\n\r\r\n"), 0,
            utf16WithMark(u"ProcessorId       \r\r\nBFEBFBFF000906EA  \r\r\n"), "", "HW-777cba97cccd797c"},
           {"board without a value, processor failing: the volume alone", "SerialNumber\r\n\r\n", 0, std::nullopt,
            "Volume in drive C is OS\r\nVolume Serial Number is 1234-ABCD\r\n", "HW-90bd690c009b2e42"},
           {"a board answer with a failing exit code counts for nothing", "SerialNumber\r\nABC123\r\n", 5, std::nullopt,
            "Volume in drive C is OS\r\nVolume Serial Number is 1234-ABCD", "HW-90bd690c009b2e42"},
           {"a renamed label changes the identifier", std::nullopt, 0, std::nullopt,
            "Volume in drive C is DATA\r\nVolume Serial Number is 1234-ABCD", "HW-c3f0bf4151c68fd9"},
           {"nothing answers: the host name form", std::nullopt, 0, std::nullopt, std::nullopt, hostForm()},
       }) {
    s.answer("baseboard", c.board, c.boardCode);
    s.answer("cpu", c.cpu);
    s.answer("vol", c.volume);
    EXPECT_EQ(Service().GetDeviceID(), c.want) << c.name;
    // The arguments are checked in the failing cases too, which shows that one command's failure
    // does not keep the following ones from being started.
    EXPECT_EQ(s.args("baseboard"), "baseboard\nget\nserialnumber\n") << c.name;
    EXPECT_EQ(s.args("cpu"), "cpu\nget\nprocessorid\n") << c.name;
    EXPECT_EQ(s.args("vol"), "/c\nvol\nC:\\\n") << c.name;
  }
}

TEST(DeviceId, SystemDriveReachesCmdOnlyAsADriveLetter) {
  StandIns s;
  s.answer("baseboard", std::nullopt);
  s.answer("cpu", std::nullopt);
  s.answer("vol", "Volume in drive C is OS");
  struct Case {
    std::optional<std::string> value;
    const char* arg;
  };
  for (const auto& c : std::vector<Case>{
           {"D:", "D:\\"},
           {std::nullopt, "\\"},
           {"C: & echo hijacked", "\\"},
           {"C:\\Windows", "\\"},
       }) {
    // The variable is restored at the end of each pass, before the next value is set.
    ScopedEnv drive("SystemDrive", c.value);
    // The volume text is the sole fact, so the host name passed here plays no part. The identifier
    // stays the same for D: because it depends on what the command prints, not on its argument.
    EXPECT_EQ(Service().GetDeviceID(), deviceIdFrom({"Volume in drive C is OS"}, ""));
    EXPECT_EQ(s.args("vol"), std::string("/c\nvol\n") + c.arg + "\n") << c.value.value_or("(unset)");
  }
}

TEST(DeviceId, OnThisSystem) {
  const std::string id = Service().GetDeviceID();
#ifdef _WIN32
  // Wine has wmic and cmd as Windows does. Each fact is read from the real programs' answers:
  // wmic's UTF-16 must arrive decoded, or the heading would be taken for the value.
  namespace proc = platform::process;
  auto wmic = platform::system::programPath("wbem\\wmic.exe");
  ASSERT_TRUE(wmic);
  auto board = proc::run(*wmic, {"baseboard", "get", "serialnumber"});
  ASSERT_TRUE(board) << board.error().text();
  auto boardValue = wmicValue(decodeCommandText(board->out), "SerialNumber");
  ASSERT_TRUE(boardValue);
  // Text left undecoded would carry a zero byte after each ASCII letter, and its heading line
  // would not match the heading. This check and the next catch both signs of that.
  EXPECT_EQ(boardValue->find('\0'), std::string::npos);
  EXPECT_NE(base::asciiLower(*boardValue).find("serial"), 0u) << *boardValue;
  auto cpu = proc::run(*wmic, {"cpu", "get", "processorid"});
  ASSERT_TRUE(cpu);
  auto cpuValue = wmicValue(decodeCommandText(cpu->out), "ProcessorId");
  ASSERT_TRUE(cpuValue);
  EXPECT_EQ(cpuValue->find_first_not_of("0123456789ABCDEFabcdef"), std::string::npos) << *cpuValue;

  // The volume command through the system's own cmd, as the system drive names it. Wine's cmd
  // answers "vol C:\" with "Syntax error" on its error stream and exit code 0: an empty fact.
  auto cmd = platform::system::programPath("cmd.exe");
  ASSERT_TRUE(cmd);
  auto vol = proc::run(*cmd, {"/c", "vol", volumeArgument(fs::getEnv("SystemDrive"))});
  ASSERT_TRUE(vol) << vol.error().text();
  ASSERT_EQ(vol->exitCode, 0);
  const std::string volText = volumeFact(vol->out);
  EXPECT_EQ(volText, trimSpace(vol->out));

  // The facts are gathered again by hand and must lead to the same identifier, which also pins
  // their order. Its length is 3 for "HW-" plus 16 digits, 19 in all.
  EXPECT_EQ(id, deviceIdFrom({*boardValue, *cpuValue, volText}, "")) << id;
  EXPECT_EQ(id.size(), 19u);
  EXPECT_EQ(id.substr(3).find_first_not_of("0123456789abcdef"), std::string::npos) << id;
#else
  // Linux has neither wmic nor cmd.
  EXPECT_EQ(id, hostForm());
  EXPECT_NE(id, "-kelvaro-device");
#endif
  EXPECT_EQ(Service().GetDeviceID(), id) << "the identifier is stable";
}

TEST(Service, SystemInfoOnThisSystem) {
  Service svc;
  const auto start = std::chrono::steady_clock::now();
  SystemInfo s = svc.GetSystemInfo();
  // The limit of 990 ms leaves a little room for timer granularity below the full second.
  const auto took = std::chrono::steady_clock::now() - start;
  // The processor is sampled over a second on the calling thread.
  EXPECT_GE(took, std::chrono::milliseconds(990));

  EXPECT_EQ(s.OS, "windows");
  ASSERT_TRUE(s.Drives) << "the drive listing failed";
#ifdef _WIN32
  // Letter has lost its trailing backslash, so it can be compared directly with the variable's
  // "C:" form.
  const std::string systemDrive = fs::getEnv("SystemDrive").value_or("C:");
  EXPECT_TRUE(
      std::any_of(s.Drives->begin(), s.Drives->end(), [&](const DriveInfo& d) { return d.Letter == systemDrive; }))
      << "the system drive " << systemDrive << " is listed";
#endif
  for (size_t i = 0; i < s.Drives->size(); ++i) {
    const DriveInfo& d = (*s.Drives)[i];
    EXPECT_GT(d.Total, 0u) << d.Letter;
    // The sum holds because used is computed as total less free; it would not for a volume
    // reporting more free bytes than its size, where used is held at 0.
    EXPECT_EQ(d.Used + d.Available, d.Total) << d.Letter;
    EXPECT_EQ(d.Percentage, roundOneDecimal(static_cast<double>(d.Used) / static_cast<double>(d.Total) * 100))
        << d.Letter;
    if (i > 0) {
      // Strictly less also rules out the same letter appearing twice.
      EXPECT_LT((*s.Drives)[i - 1].Letter, d.Letter);
    }
  }
  EXPECT_EQ(s.Disk, fullestDrive(*s.Drives));

  EXPECT_GT(s.Memory.Total, 0u);
  EXPECT_LE(s.Memory.Used, s.Memory.Total);
  EXPECT_GE(s.Memory.Percentage, 0);
  EXPECT_LE(s.Memory.Percentage, 100);
  EXPECT_EQ(s.Memory.Percentage, std::trunc(s.Memory.Percentage)) << "the system's whole-number load";
  EXPECT_GE(s.CPUUsage, 0);
  EXPECT_LE(s.CPUUsage, 100);
  EXPECT_EQ(s.CPUUsage, roundOneDecimal(s.CPUUsage));

  // The clock is read again after the call, so the reported uptime can only be equal or behind;
  // five seconds allow for the processor sample and a slow drive query. Adding 5 on the left
  // avoids an unsigned subtraction that would wrap shortly after start.
  auto ticks = psys::tickCountMs();
  ASSERT_TRUE(ticks);
  EXPECT_GT(s.Uptime, 0u);
  EXPECT_LE(s.Uptime, *ticks / 1000);
  EXPECT_GE(s.Uptime + 5, *ticks / 1000);

  // GetDrives answers the same drives as an array.
  auto drives = svc.GetDrives();
  ASSERT_TRUE(drives) << drives.error().text();
  ASSERT_TRUE(drives->is_array());
  ASSERT_EQ(drives->size(), s.Drives->size());
  // Only the letters are compared, since free space may change between the two readings.
  for (size_t i = 0; i < drives->size(); ++i) EXPECT_EQ((*drives)[i]["letter"], (*s.Drives)[i].Letter);
}

}  // namespace
}  // namespace kelvaro::sysinfo
