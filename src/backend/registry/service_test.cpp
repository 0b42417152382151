#include "backend/registry/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/base/log.h"
#include "backend/base/path.h"
#include "backend/base/strings.h"
#include "backend/base/timefmt.h"
#include "backend/base/utf.h"
#include "backend/platform/fs.h"
#include "backend/platform/shell.h"
#include "backend/platform/system.h"
#include "testutil/test_registry.h"
#include "testutil/testutil.h"

#ifdef _WIN32
#include <sddl.h>
#endif

namespace kelvaro::registry {
namespace {

namespace fs = platform::fs;
namespace preg = platform::registry;
using Json = nlohmann::json;
using testing::HasSubstr;
using testing::StartsWith;

// Writes each UTF-16 unit low byte first, so "[" becomes 5B 00, and a character outside the basic
// plane becomes a surrogate pair of four bytes. No byte-order mark is added; callers that need one
// put kBom in front.
std::string u16le(std::string_view utf8) {
  std::string out;
  for (char16_t u : base::utf8ToUtf16(utf8)) {
    out.push_back(static_cast<char>(u & 0xff));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

// The reverse of u16le. A byte-order mark is not removed here, so callers cut the first two bytes
// of a file before passing it.
std::string fromU16le(std::string_view bytes) {
  std::u16string text;
  // The condition i + 1 < size drops an odd last byte instead of reading past the end. The casts
  // to uint8_t matter where char is signed: a byte such as 0xFF would otherwise widen to a
  // negative number and spoil the other half of the unit.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
  return base::utf16ToUtf8(text);
}

// These are raw bytes, already in file order, so they are joined in front of u16le's result and
// must not go through u16le themselves.
const std::string kBom = "\xFF\xFE";

// What reg writes for a key: a byte-order mark, its header, the key and its values.
std::string regFile(const std::string& longPath, const std::string& values) {
  // Each line in `values` brings its own line end; the last CRLF here adds the empty line after
  // the block. With no values the text ends "[KEY]\r\n\r\n".
  return kBom + u16le("Windows Registry Editor Version 5.00\r\n\r\n[" + longPath + "]\r\n" + values + "\r\n");
}

// Collects the log lines written while it lives. The sink is one for the process and holds a
// pointer to this object, so two captures must not overlap; the mutex member also keeps the object
// from being copied or moved away from that pointer.
class LogCapture {
 public:
  LogCapture() {
    base::setLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // The body runs before the members are destroyed, so the sink is gone while mu_ and lines_ still
  // exist. It installs an empty sink and does not bring back one that was set earlier.
  ~LogCapture() { base::setLogSink({}); }
  // The messages, without the time prefix ("YYYY/MM/DD HH:MM:SS ").
  std::vector<std::string> messages() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    // The prefix is 10 characters of date, a space, 8 of time and a space, 20 in all. A line of 20
    // characters or fewer is kept whole.
    for (const auto& l : lines_) out.push_back(l.size() > 20 ? l.substr(20) : l);
    return out;
  }

 private:
  std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

// LOCALAPPDATA points at a scratch folder while the object lives.
class ScratchAppData {
 public:
  // Members are initialised in the order they are declared: the folder is made, then the old value
  // is read, and only then does the body overwrite the variable.
  ScratchAppData() : old_(fs::getEnv("LOCALAPPDATA")) { (void)fs::setEnv("LOCALAPPDATA", dir_.path()); }
  // A variable that was unset is given the empty text; backupFolder treats unset and empty alike.
  ~ScratchAppData() { (void)fs::setEnv("LOCALAPPDATA", old_.value_or("")); }
  // The service creates this folder only on the way to writing a backup, so tests check that it is
  // absent to show that no backup was begun.
  std::string kelvaro() const { return dir_ / "Kelvaro"; }

 private:
  // Destroyed after the destructor's body, so the variable no longer names the folder by the time
  // it goes.
  testutil::TempDir dir_;
  std::optional<std::string> old_;
};

// Only the part before the first backslash is looked up, in any case; the rest is copied as it
// stands, with its spaces and even when it is empty ("HKCU\\"). A name that is already long passes
// through, so converting twice gives the same path.
TEST(ConvertToRegPath, GivesTheLongRootNameRegExpects) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"HKCU\\Software\\X", "HKEY_CURRENT_USER\\Software\\X"},
      {"hkcu\\Software", "HKEY_CURRENT_USER\\Software"},
      {"HKLM\\SOFTWARE\\a b\\c", "HKEY_LOCAL_MACHINE\\SOFTWARE\\a b\\c"},
      {"HKU\\S-1-5-18", "HKEY_USERS\\S-1-5-18"},
      {"HkCr\\.txt", "HKEY_CLASSES_ROOT\\.txt"},
      {"HKCU\\", "HKEY_CURRENT_USER\\"},
      {"HKCC\\X", "HKCC\\X"},  // another root
      {"HKEY_CURRENT_USER\\X", "HKEY_CURRENT_USER\\X"},
      {"HKCU", "HKCU"},  // no backslash
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(convertToRegPath(c.in), c.want) << c.in;
}

// Two refusals are told apart. Without a backslash the message quotes the whole path; with an
// unknown root it quotes only the root, in the caller's spelling. The long root name is refused
// too, although convertToRegPath lets it through: deletion takes short names only. Neither case
// needs a registry, so this runs on every platform.
TEST(DeleteRegistryEntry, RefusesAPathItCannotName) {
  struct Case {
    std::string path, error;
  } cases[] = {
      {"HKCU", "无效的注册表路径: HKCU"},
      {"", "无效的注册表路径: "},
      {"hkcc\\Software", "未知的根键: hkcc"},
      {"HKEY_CURRENT_USER\\Software", "未知的根键: HKEY_CURRENT_USER"},
  };
  for (const auto& c : cases) {
    auto st = deleteRegistryEntry(RegIssue{"runmru_a", c.path, "a"});
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().text(), c.error);
  }
}

// The accepted files show what may vary: the case of the key and LF for CRLF. Each rejected file
// breaks one condition, so a failure names the rule that was lost. A sub-key and a parent key are
// both refused, which means the whole bracketed path is compared and not just its beginning.
TEST(ExportBody, TakesWhatFollowsTheHeaderOfTheKeyAskedFor) {
  const std::string key = "HKEY_CURRENT_USER\\Software\\X";
  const std::string values = "\"a\"=\"1\"\r\n";
  struct Case {
    const char* name;
    std::string file;
    bool ok;
  } cases[] = {
      {"reg's own export", regFile(key, values), true},
      {"other case of the key", regFile("HKEY_CURRENT_USER\\SOFTWARE\\x", values), true},
      {"LF line ends", kBom + u16le("Windows Registry Editor Version 5.00\n\n[" + key + "]\n" + values), true},
      {"no byte-order mark", u16le("Windows Registry Editor Version 5.00\r\n\r\n[" + key + "]\r\n"), false},
      {"UTF-8", "Windows Registry Editor Version 5.00\r\n\r\n[" + key + "]\r\n", false},
      {"half a character", regFile(key, values) + "x", false},
      {"old header", kBom + u16le("REGEDIT4\r\n\r\n[" + key + "]\r\n"), false},
      {"no empty line", kBom + u16le("Windows Registry Editor Version 5.00\r\n[" + key + "]\r\n"), false},
      {"another key", regFile(key + "\\Sub", values), false},
      {"a parent key", regFile("HKEY_CURRENT_USER\\Software", values), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    auto body = exportBody(c.file, key);
    EXPECT_EQ(body.has_value(), c.ok) << c.name;
    // The body is read only when there is one. A file accepted against expectation has already
    // failed the check above.
    if (body && c.ok) {
      EXPECT_EQ(fromU16le(*body).substr(0, 1), "[") << c.name;
    }
  }
  // Compares the whole body once: the mark, the header and the empty line are gone, while the key
  // line and the closing empty line stay. exportRegistry can therefore put such bodies one after
  // another behind a single header.
  auto body = exportBody(regFile(key, values), key);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, u16le("[" + key + "]\r\n" + values + "\r\n"));
}

TEST(RegistryRecords, TravelWithTheirJsonKeys) {
  // The size 5 is the length of cmd\1. In the raw JSON text the two backslashes reach the parser,
  // which turns them into one, matching the C++ literal here.
  RegIssue i{"runmru_a", "HKCU\\X", "a", "cmd\\1", "运行对话框历史记录", "safe", 5};
  EXPECT_EQ(Json(i), Json::parse(R"({"id":"runmru_a","path":"HKCU\\X","key":"a","value":"cmd\\1",
                                     "issue":"运行对话框历史记录","severity":"safe","sizeBytes":5})"));
  EXPECT_EQ(Json(i).get<RegIssue>().Value, "cmd\\1");
  // An empty vector must arrive as [] and not as null, since the page is promised a list.
  EXPECT_EQ(Json(RegCleanResult{}),
            Json::parse(R"({"issuesRemoved":0,"issuesSkipped":0,"backupPath":"","errors":[]})"));
  EXPECT_EQ(Json(RegCleanResult{1, 2, "C:\\b.reg", {"x"}})["errors"], Json::array({"x"}));
}

// exportRegistry with a stand-in for reg: one header, then one block per distinct key, in the
// encoding reg imports; a key whose export fails is left out with its reason.
TEST(ExportRegistry, WritesOneHeaderAndEachKeyOnce) {
  // Records the calls in order, which shows both that a key is exported once and that keys go in
  // the order they first appear.
  std::vector<std::string> asked;
  Service::Options o;
  o.exportKey = [&](const std::string& key) -> base::Result<std::string> {
    asked.push_back(key);
    if (key.find("Broken") != std::string::npos) return base::fail("reg export " + key + ": exit status 1");
    if (key.find("Wrong") != std::string::npos) return regFile("HKEY_CURRENT_USER\\Elsewhere", "");
    return regFile(key, "\"v\"=\"" + key.substr(key.size() - 1) + "\"\r\n");
  };
  Service svc(o);
  // Three of the six issues share HKCU\Run\A, and they are not all adjacent, so merging only
  // neighbours would export that key twice.
  const std::vector<RegIssue> issues = {
      {"runmru_a", "HKCU\\Run\\A", "a"}, {"runmru_b", "HKCU\\Run\\A", "b"},     {"shareddll_x", "HKLM\\Dll\\B", "x"},
      {"runmru_c", "HKCU\\Run\\A", "c"}, {"recentdocs_0", "HKCU\\Broken", "0"}, {"muicache_x", "HKCU\\Wrong", "x"},
  };
  testutil::TempDir d;
  const std::string file = d / "backup.reg";
  // Far longer than the backup to come: if the file were overwritten without being cut, the rest
  // of the x's would show in the comparison of the full content below.
  testutil::writeFile(file, std::string(100000, 'x'));  // replaced, not appended to
  auto out = svc.exportRegistry(issues, file);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(asked, (std::vector<std::string>{"HKEY_CURRENT_USER\\Run\\A", "HKEY_LOCAL_MACHINE\\Dll\\B",
                                             "HKEY_CURRENT_USER\\Broken", "HKEY_CURRENT_USER\\Wrong"}));
  EXPECT_EQ(out->saved, (std::set<std::string>{"HKCU\\Run\\A", "HKLM\\Dll\\B"}));
  EXPECT_EQ(out->failed.size(), 2u);
  EXPECT_EQ(out->failed["HKCU\\Broken"], "reg export HKEY_CURRENT_USER\\Broken: exit status 1");
  EXPECT_THAT(out->failed["HKCU\\Wrong"], HasSubstr("does not begin with the key"));
  auto written = fs::readFile(file);
  ASSERT_TRUE(written);
  // After each value come three line ends: the value's own, the empty line that regFile adds, and
  // one that exportRegistry puts after each block. The byte-order mark appears only at the start
  // of the file, and the two failed keys leave no trace in it.
  EXPECT_EQ(*written, kBom + u16le("Windows Registry Editor Version 5.00\r\n\r\n"
                                   "[HKEY_CURRENT_USER\\Run\\A]\r\n\"v\"=\"A\"\r\n\r\n\r\n"
                                   "[HKEY_LOCAL_MACHINE\\Dll\\B]\r\n\"v\"=\"B\"\r\n\r\n\r\n"));
}

// "taken" is a file, so nothing can be created below it. The count of zero pins the order: the
// target is opened before the first export, so an unwritable place costs no reg.exe process.
TEST(ExportRegistry, FailsBeforeAnyExportWhenTheFileCannotBeWritten) {
  int exports = 0;
  Service::Options o;
  o.exportKey = [&](const std::string& key) -> base::Result<std::string> {
    ++exports;
    return regFile(key, "");
  };
  testutil::TempDir d;
  testutil::writeFile(d / "taken", "a file where the folder should be");
  auto out = Service(o).exportRegistry({{"runmru_a", "HKCU\\Run", "a"}}, d / "taken/backup.reg");
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().text(), HasSubstr("backup.reg"));
  EXPECT_EQ(exports, 0);
}

// Two faults are standard exceptions, whose what() text is passed on. The third is a plain int,
// which carries no text and is reported as "unknown fault"; a guard that caught only
// std::exception would let it escape.
TEST(RegistryScan, CatchesAFaultAndRejectsTheCall) {
  struct Case {
    const char* where;
    std::function<void()> fault;
    std::string text;
  } cases[] = {
      {"scanRecentDocs", [] { throw std::runtime_error("boom"); }, "boom"},
      {"scanSharedDLLs", [] { throw std::out_of_range("index 7"); }, "index 7"},
      {"scanMuiCache", [] { throw 42; }, "unknown fault"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    ScratchAppData appData;
    Service::Options o;
    // The service calls this before each scanner, so the fault strikes inside the guarded scan and
    // at a chosen point: first, third or last of the four.
    o.beforeScanner = [&](std::string_view scanner) {
      if (scanner == c.where) c.fault();
    };
    int exports = 0;
    o.exportKey = [&](const std::string&) -> base::Result<std::string> {
      ++exports;
      return base::fail("not reached");
    };
    Service svc(o);
    LogCapture log;
    auto scan = svc.Scan();
    ASSERT_FALSE(scan);
    EXPECT_EQ(scan.error().text(), "扫描注册表时发生内部错误: " + c.text);
    const auto lines = log.messages();
    ASSERT_FALSE(lines.empty());
    // The last line is the one to check, because scanners that finished before the fault may have
    // logged their counts. The message continues on a new line with a stack trace, of which only
    // the first frame's mark is compared.
    EXPECT_THAT(lines.back(), StartsWith("[Registry] Scan panic recovered: " + c.text + "\n#0 "));

    // CleanIssues puts its own prefix before the scan's error, so both appear. A backup is asked
    // for, yet the fault comes before that step: no export runs and no folder is made.
    auto clean = svc.CleanIssues({"runmru_a"}, true);
    ASSERT_FALSE(clean);
    EXPECT_EQ(clean.error().text(), "扫描注册表失败: 扫描注册表时发生内部错误: " + c.text);
    EXPECT_EQ(exports, 0);
    EXPECT_FALSE(fs::exists(appData.kelvaro())) << "nothing is backed up";
  }
}

#ifndef _WIN32

// With the default options and no registry, each list counts as empty and the scan still succeeds.
// The four log lines are expected word for word: the first has no plus sign, and the last says
// "total" where the others say "issues".
TEST(RegistryService, FindsAndRemovesNothingWithoutARegistry) {
  ScratchAppData appData;
  Service svc;
  LogCapture log;
  auto scan = svc.Scan();
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->dump(), "[]");
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"[Registry] scanRecentDocs: 0 issues", "[Registry] +scanRunMRU: 0 issues",
                                      "[Registry] +scanMuiCache: 0 issues", "[Registry] +scanSharedDLLs: 0 total"}));
  // The ids match nothing in the fresh scan. They are neither skipped nor reported as errors, and
  // although a backup was asked for, no folder appears.
  auto clean = svc.CleanIssues({"runmru_a", "recentdocs_0"}, true);
  ASSERT_TRUE(clean);
  EXPECT_EQ(Json(*clean), Json::parse(R"({"issuesRemoved":0,"issuesSkipped":0,"backupPath":"","errors":[]})"));
  EXPECT_FALSE(fs::exists(appData.kelvaro()));
}

#else  // _WIN32: the real registry of the suite's Wine prefix

using testutil::reg::quote;
using testutil::reg::RawValue;
using testutil::reg::rawValue;
using testutil::reg::regImport;
using testutil::reg::regTool;
using testutil::reg::TestKey;

// The four lists as sub-keys of a private test key, so that exact names (0, MRUListEx, ...) can
// be planted without touching the user's own lists.
class RegistryLists : public testing::Test {
 protected:
  RegistryLists() {
    // Four random bytes give eight hex digits, so runs do not share a name. The prefix
    // "C:\\kelvaro-gone-" is 16 characters long, which is why substr(16) elsewhere yields just
    // those digits.
    auto rnd = platform::crypto::randomBytes(4);
    gone_ = "C:\\kelvaro-gone-" + platform::crypto::hexEncode(rnd->data(), rnd->size());
  }

  Service::Options options() const {
    // SharedDlls moves from HKLM to the current user's root, where writing needs no administrator
    // rights. Its issues therefore carry an HKCU path in these tests. exportKey is left alone, so
    // backups go through the real reg.exe unless a test replaces it.
    Service::Options o;
    o.recentDocs = {preg::Root::CurrentUser, key_.path("RecentDocs")};
    o.runMRU = {preg::Root::CurrentUser, key_.path("RunMRU")};
    o.muiCache = {preg::Root::CurrentUser, key_.path("MuiCache")};
    o.sharedDlls = {preg::Root::CurrentUser, key_.path("SharedDlls")};
    return o;
  }
  // The short form is what issues carry and deleteRegistryEntry takes; the long form is what .reg
  // text and the exporter use.
  std::string path(const char* list) const { return key_.shortPath(list); }
  std::string longPath(const char* list) const { return key_.longPath(list); }
  std::optional<RawValue> raw(const char* list, const std::string& name) const {
    return rawValue(HKEY_CURRENT_USER, key_.path(list), name);
  }
  // The value names of a list in the registry's enumeration order.
  std::vector<std::string> names(const char* list) const {
    // A list that cannot be opened or read comes back empty, like one without values. Tests that
    // rely on the names also compare their number with what was planted.
    auto k = preg::open(preg::Root::CurrentUser, key_.path(list), preg::kRead);
    if (!k) return {};
    return k->valueNames().value_or(std::vector<std::string>{});
  }

  // Plants a small set of values in every list; `gone_` is a folder that does not exist.
  void plantLists() {
    // A program that is known to exist. MuiCache and SharedDlls each get an entry for it that the
    // scan must leave out.
    const std::string sys = *platform::system::programPath("reg.exe");  // exists
    // In .reg text hex: is binary, hex(b): a 64-bit number and dword: a 32-bit one. The sets mix
    // entries to report with entries to leave out. In SharedDlls only the two number types count
    // as counters, so string.dll and binary.dll are passed over although their files are missing.
    // In MuiCache the name with "<", which Windows does not allow in a file name, is left out,
    // while the relative name without a suffix is reported.
    regImport("[" + longPath("RecentDocs") + "]\r\n" +
              "\"0\"=hex:01,02,03\r\n\"1\"=hex:04\r\n\"MRUListEx\"=hex:01,00,00,00,00,00,00,00,ff,ff,ff,ff\r\n"
              // Value names ignore case: the other spelling needs a list of its own.
              "[" +
              longPath("RecentDocs") +
              "\\lower]\r\n\"mrulistex\"=hex:00\r\n"
              "[" +
              longPath("RunMRU") + "]\r\n" +
              "\"a\"=\"cmd\\\\1\"\r\n\"b\"=\"notepad 数据\"\r\n\"c\"=\"calc\"\r\n\"MRUList\"=\"cba\"\r\n" +
              "\"n\"=dword:00000001\r\n"
              "[" +
              longPath("MuiCache") + "]\r\n" + quote(gone_ + "\\app.exe.FriendlyAppName") + "=\"Gone App\"\r\n" +
              quote(gone_ + "\\app.exe.ApplicationCompany") + "=\"Gone Inc\"\r\n" + quote(sys + ".FriendlyAppName") +
              "=\"Registry\"\r\n" + quote("kelvaro-langid-" + gone_.substr(16)) + "=hex:04,08\r\n" +
              quote(gone_ + "\\a_b.exe.FriendlyAppName") + "=\"ab\"\r\n" + quote(gone_ + "\\a\\b.exe.FriendlyAppName") +
              "=\"a/b\"\r\n" + quote(gone_ + "\\bad<name.exe.FriendlyAppName") + "=\"bad\"\r\n" +
              quote(gone_ + "\\x.exe.ApplicationCompany.FriendlyAppName") + "=\"both\"\r\n" +
              quote(gone_ + "\\x.exe.FriendlyAppName.ApplicationCompany") +
              "=\"order\"\r\n"
              "[" +
              longPath("SharedDlls") + "]\r\n" + quote(gone_ + "\\string.dll") + "=\"1\"\r\n" +
              quote(gone_ + "\\counter.dll") + "=dword:00000003\r\n" + quote(gone_ + "\\wide.dll") +
              "=hex(b):01,00,00,00,00,00,00,00\r\n" + quote(sys) + "=dword:00000001\r\n" +
              quote(gone_ + "\\binary.dll") + "=hex:01,00,00,00\r\n");
  }

  TestKey key_;
  ScratchAppData appData_;
  std::string gone_;
};

// Moves on by one character after a hit, so overlapping hits count as well: "aa" is found twice in
// "aaa".
size_t count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Starting from an array makes an empty list [] and not null, as Scan promises.
Json issuesJson(const std::vector<RegIssue>& v) {
  Json j = Json::array();
  for (const auto& i : v) j.push_back(i);
  return j;
}

TEST_F(RegistryLists, ScanReportsEachListByItsRules) {
  plantLists();
  const std::string langId = "kelvaro-langid-" + gone_.substr(16);
  // Keyed by value name, which is unique across the planted lists. RecentDocs entries have the
  // fixed size 256; a RunMRU size is the text's length in UTF-8 bytes, so "notepad 数据" counts 8 +
  // 2 * 3 = 14. The number "n" is listed with empty text and size 0. MRUList is listed like any
  // other RunMRU value, whereas MRUListEx in RecentDocs is left out.
  std::map<std::string, RegIssue> want = {
      {"0", {"recentdocs_0", path("RecentDocs"), "0", "(binary data)", "最近文档历史记录", "safe", 256}},
      {"1", {"recentdocs_1", path("RecentDocs"), "1", "(binary data)", "最近文档历史记录", "safe", 256}},
      {"a", {"runmru_a", path("RunMRU"), "a", "cmd\\1", "运行对话框历史记录", "safe", 5}},
      {"b", {"runmru_b", path("RunMRU"), "b", "notepad 数据", "运行对话框历史记录", "safe", 14}},
      {"c", {"runmru_c", path("RunMRU"), "c", "calc", "运行对话框历史记录", "safe", 4}},
      {"MRUList", {"runmru_MRUList", path("RunMRU"), "MRUList", "cba", "运行对话框历史记录", "safe", 3}},
      {"n", {"runmru_n", path("RunMRU"), "n", "", "运行对话框历史记录", "safe", 0}},
  };
  // The id is the prefix plus the name with each backslash turned into an underscore; Key keeps
  // the true name, which is what deletion needs. `program` is the path the scanner should have
  // looked for after cutting the suffixes.
  auto mui = [&](const std::string& name, const std::string& value, const std::string& program) {
    std::string id = "muicache_" + name;
    std::replace(id.begin(), id.end(), '\\', '_');
    want[name] = RegIssue{
        id, path("MuiCache"), name, value, "程序文件已不存在: " + program, "low", static_cast<int64_t>(value.size())};
  };
  mui(gone_ + "\\app.exe.FriendlyAppName", "Gone App", gone_ + "\\app.exe");
  mui(gone_ + "\\app.exe.ApplicationCompany", "Gone Inc", gone_ + "\\app.exe");
  mui(langId, "", langId);  // relative, binary data
  mui(gone_ + "\\a_b.exe.FriendlyAppName", "ab", gone_ + "\\a_b.exe");
  mui(gone_ + "\\a\\b.exe.FriendlyAppName", "a/b", gone_ + "\\a\\b.exe");
  // This pair pins the order in which suffixes are cut: first .FriendlyAppName, then
  // .ApplicationCompany, each once. Here both go and x.exe remains; in the next line the first
  // does not match at the end, so only .ApplicationCompany goes.
  mui(gone_ + "\\x.exe.ApplicationCompany.FriendlyAppName", "both", gone_ + "\\x.exe");
  mui(gone_ + "\\x.exe.FriendlyAppName.ApplicationCompany", "order", gone_ + "\\x.exe.FriendlyAppName");
  // A counter's number is not shown: the 32-bit 3 and the 64-bit 1 both give "(counter)", with the
  // fixed size 512.
  auto dll = [&](const std::string& name) {
    std::string id = "shareddll_" + name;
    std::replace(id.begin(), id.end(), '\\', '_');
    want[name] = RegIssue{id, path("SharedDlls"), name, "(counter)", "共享 DLL 文件已不存在: " + name, "medium", 512};
  };
  dll(gone_ + "\\counter.dll");
  dll(gone_ + "\\wide.dll");

  // Expected: scanner order, and the registry's enumeration order within each list.
  std::vector<RegIssue> expected;
  std::vector<int> totals;
  // The totals run on from list to list, as the log lines do: 2 after RecentDocs, 7 after RunMRU,
  // 14 after MuiCache and 16 after SharedDlls. The path check keeps a name from being taken for
  // the wrong list.
  for (const char* list : {"RecentDocs", "RunMRU", "MuiCache", "SharedDlls"}) {
    for (const auto& n : names(list))
      if (auto it = want.find(n); it != want.end() && it->second.Path == path(list)) expected.push_back(it->second);
    totals.push_back(static_cast<int>(expected.size()));
  }
  // Without this, a value that failed to be planted would drop out of the expectation unnoticed
  // and the comparison below would prove less.
  ASSERT_EQ(expected.size(), want.size()) << "every planted value was enumerated";

  Service svc(options());
  LogCapture log;
  auto scan = svc.Scan();
  ASSERT_TRUE(scan) << scan.error().text();
  EXPECT_EQ(*scan, issuesJson(expected));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                base::strf("[Registry] scanRecentDocs: %d issues", totals[0]),
                                base::strf("[Registry] +scanRunMRU: %d issues", totals[1]),
                                base::strf("[Registry] +scanMuiCache: %d issues", totals[2]),
                                base::strf("[Registry] +scanSharedDLLs: %d total", totals[3]),
                            }));
  // Only the exact name MRUListEx is the order list.
  Service::Options lower = options();
  lower.recentDocs.path = key_.path("RecentDocs\\lower");
  auto other = Service(lower).scanRecentDocs();
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].ID, "recentdocs_mrulistex");

  // The two names that differ only in a backslash share one id and are both listed.
  const std::string shared = "muicache_" + base::strf("%s_a_b.exe.FriendlyAppName",
                                                      [&] {
                                                        // Works on a copy so that gone_ keeps its
                                                        // backslashes. The returned string is a temporary
                                                        // that lasts to the end of the whole expression, so
                                                        // the pointer from c_str() is still valid while strf
                                                        // runs.
                                                        std::string g = gone_;
                                                        std::replace(g.begin(), g.end(), '\\', '_');
                                                        return g;
                                                      }()
                                                          .c_str());
  EXPECT_EQ(std::count_if(scan->begin(), scan->end(), [&](const Json& j) { return j["id"] == shared; }), 2);
}

// Only RunMRU is planted, so the keys of the other three lists do not exist. A missing key must
// count as an empty list: were it an error, the scan would fail or stop before reaching RunMRU.
TEST_F(RegistryLists, AMissingListGivesNothingAndTheOthersStillRun) {
  regImport("[" + longPath("RunMRU") + "]\r\n\"a\"=\"x\"\r\n");
  auto scan = Service(options()).scanIssues();
  ASSERT_TRUE(scan);
  ASSERT_EQ(scan->size(), 1u);
  EXPECT_EQ((*scan)[0].ID, "runmru_a");

  Service::Options none = options();
  for (auto* loc : {&none.recentDocs, &none.runMRU, &none.muiCache, &none.sharedDlls}) loc->path = key_.path("none");
  auto empty = Service(none).Scan();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->dump(), "[]");
}

TEST_F(RegistryLists, SharedDllsLooksAtTheFirstHundredNamesOnly) {
  // A string value first, then counters for missing files: 30 in one list, 150 in another.
  std::string lines;
  // Each list holds n counters and one string value, 31 and 151 names in all: one below the limit
  // and one above it.
  for (int n : {30, 150}) {
    lines += "[" + longPath("SharedDlls") + base::strf("\\n%d]\r\n", n);
    lines += quote(gone_ + "\\string.dll") + "=\"1\"\r\n";
    for (int i = 0; i < n; ++i) lines += quote(gone_ + base::strf("\\lib%03d.dll", i)) + "=dword:00000001\r\n";
  }
  regImport(lines);
  for (int n : {30, 150}) {
    SCOPED_TRACE(n);
    const std::string sub = base::strf("SharedDlls\\n%d", n);
    Service::Options o = options();
    o.sharedDlls = {preg::Root::CurrentUser, key_.path(sub)};
    // The names are read back because the limit applies to the registry's own order, which need
    // not be the order of the import.
    auto k = preg::open(preg::Root::CurrentUser, key_.path(sub), preg::kRead);
    ASSERT_TRUE(k);
    auto all = k->valueNames();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), static_cast<size_t>(n + 1));
    std::vector<std::string> expected;
    // The limit counts names looked at, not issues found. If string.dll is among the first hundred
    // it uses up a place, and the longer list then gives 99 issues instead of 100.
    for (size_t i = 0; i < std::min<size_t>(all->size(), 100); ++i)
      if ((*all)[i] != gone_ + "\\string.dll") expected.push_back((*all)[i]);
    std::vector<std::string> got;
    for (const auto& i : Service(o).scanSharedDLLs()) got.push_back(i.Key);
    EXPECT_EQ(got, expected);
    // The short list must yield all 30 counters, which does not depend on how `expected` was
    // computed.
    EXPECT_EQ(got.size(), n == 30 ? 30u : expected.size());
    EXPECT_LE(got.size(), 100u);
  }
}

// Counts the exports and passes them on to reg, or fails those of one key.
struct CountingExport {
  int calls = 0;
  std::string failKey;
  base::Result<std::string> operator()(const std::string& key) {
    ++calls;
    // failKey is compared with the long key path. Left empty it matches no key, so all calls go to
    // reg.
    if (key == failKey) return base::fail("reg export " + key + ": exit status 1");
    return preg::exportKey(key);
  }
};

// std::function would store a copy of the functor, and its count would be lost to the test. The
// lambda holds a reference instead, so `e` must outlive the service, and tests may reset `calls`
// or set failKey between cleans.
Service::Options withExport(Service::Options o, CountingExport& e) {
  o.exportKey = [&e](const std::string& key) { return e(key); };
  return o;
}

TEST_F(RegistryLists, CleanWithoutBackupRemovesOnlyTheChosenValues) {
  plantLists();
  CountingExport exports;
  Service svc(withExport(options(), exports));
  // Six ids give three removals: runmru_a is named twice but counts once, and runmru_gone and
  // shareddll_x match nothing in the fresh scan. Such ids are dropped silently; IssuesSkipped is
  // for values that were found and could not be removed.
  auto r =
      svc.CleanIssues({"runmru_a", "runmru_MRUList", "recentdocs_0", "runmru_a", "runmru_gone", "shareddll_x"}, false);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(Json(*r), Json::parse(R"({"issuesRemoved":3,"issuesSkipped":0,"backupPath":"","errors":[]})"));
  EXPECT_FALSE(raw("RunMRU", "a"));
  EXPECT_FALSE(raw("RunMRU", "MRUList"));
  EXPECT_FALSE(raw("RecentDocs", "0"));
  for (const char* kept : {"b", "c", "n"}) EXPECT_TRUE(raw("RunMRU", kept)) << kept;
  EXPECT_TRUE(raw("RecentDocs", "1"));
  EXPECT_TRUE(raw("RecentDocs", "MRUListEx"));
  EXPECT_EQ(exports.calls, 0) << "no reg process without a backup";
  EXPECT_FALSE(fs::exists(appData_.kelvaro()));

  // Both values behind one shared id go together.
  std::string shared = "muicache_" + gone_ + "\\a_b.exe.FriendlyAppName";
  std::replace(shared.begin(), shared.end(), '\\', '_');
  // One id, two removals: the counts are of values, not of ids.
  auto both = svc.CleanIssues({shared}, false);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->IssuesRemoved, 2);
  EXPECT_FALSE(raw("MuiCache", gone_ + "\\a\\b.exe.FriendlyAppName"));
}

TEST_F(RegistryLists, NothingChosenWritesNothing) {
  plantLists();
  CountingExport exports;
  Service svc(withExport(options(), exports));
  // recentdocs_MRUListEx names a value that does exist, but the scan does not list it, so the id
  // cannot reach it. Only what the fresh scan reports can be removed, whatever the caller sends.
  for (const auto& ids : {std::vector<std::string>{}, std::vector<std::string>{"runmru_zz", "recentdocs_MRUListEx"}}) {
    for (bool backup : {true, false}) {
      auto r = svc.CleanIssues(ids, backup);
      ASSERT_TRUE(r);
      EXPECT_EQ(Json(*r), Json::parse(R"({"issuesRemoved":0,"issuesSkipped":0,"backupPath":"","errors":[]})"));
    }
  }
  EXPECT_EQ(exports.calls, 0);
  EXPECT_FALSE(fs::exists(appData_.kelvaro()));
  EXPECT_EQ(names("RunMRU").size(), 5u);
}

TEST_F(RegistryLists, BackupRestoresEveryRemovedValue) {
  plantLists();
  const std::vector<std::pair<const char*, std::string>> chosen = {
      {"RunMRU", "a"},
      {"RunMRU", "b"},
      {"RunMRU", "MRUList"},
      {"RecentDocs", "0"},
      {"MuiCache", gone_ + "\\app.exe.FriendlyAppName"},
      {"SharedDlls", gone_ + "\\counter.dll"},
      {"SharedDlls", gone_ + "\\wide.dll"},
  };
  // Type and data of each chosen value before the clean, under "list|name", to be compared after
  // the import.
  std::map<std::string, RawValue> before;
  std::vector<std::string> ids;
  Service svc(options());
  auto scan = svc.scanIssues();
  ASSERT_TRUE(scan);
  for (const auto& [list, name] : chosen) {
    auto v = raw(list, name);
    ASSERT_TRUE(v) << name;
    before[std::string(list) + "|" + name] = *v;
    // Looks the issue up by its value name and takes the id the scan gave it, so the test does not
    // rebuild ids. The chosen names occur in one list each.
    auto it = std::find_if(scan->begin(), scan->end(), [&](const RegIssue& i) { return i.Key == name; });
    ASSERT_NE(it, scan->end()) << name;
    ids.push_back(it->ID);
  }

  auto r = svc.CleanIssues(ids, true);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->IssuesRemoved, 7);
  EXPECT_EQ(r->IssuesSkipped, 0);
  EXPECT_THAT(r->Errors, testing::IsEmpty());
  // %LOCALAPPDATA%\Kelvaro\backups\registry\YYYYMMDD-HHMMSS.reg, named by the local time.
  EXPECT_EQ(base::path::dirName(r->BackupPath), appData_.kelvaro() + "\\backups\\registry");
  const std::string name = base::path::baseName(r->BackupPath);
  // Eight digits of date, a hyphen, six of time and ".reg" make 19 characters. A name with a
  // number added for a clash would be longer.
  ASSERT_EQ(name.size(), 19u) << name;
  // The clock is read after the clean, so only the date part is compared; the time part is checked
  // for digits alone.
  const int64_t now = base::unixNow();
  const auto c = base::civilFromUnix(now + base::localOffsetSeconds(now));
  EXPECT_EQ(name.substr(0, 8), base::strf("%04d%02d%02d", c.year, c.month, c.day));
  EXPECT_TRUE(name[8] == '-' && name.substr(15) == ".reg" &&
              std::all_of(name.begin() + 9, name.begin() + 15, [](char ch) { return ch >= '0' && ch <= '9'; }))
      << name;
  for (const auto& [list, n] : chosen) EXPECT_FALSE(raw(list, n)) << n << " was removed";
  EXPECT_TRUE(raw("RunMRU", "c"));

  auto file = fs::readFile(r->BackupPath);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->substr(0, 2), kBom);
  const std::string text = fromU16le(file->substr(2));
  EXPECT_THAT(text, StartsWith("Windows Registry Editor Version 5.00\r\n\r\n["));
  // One header shows that each export lost its own before it was added.
  EXPECT_EQ(count(text, "Windows Registry Editor"), 1u);
  EXPECT_EQ(count(text, "[" + longPath("RunMRU") + "]"), 1u) << "three RunMRU values, one export";
  for (const char* list : {"RecentDocs", "MuiCache", "SharedDlls"})
    EXPECT_EQ(count(text, "[" + longPath(list) + "]"), 1u) << list;

  // The real import is the proof that reg.exe accepts the joined file. The comparison then covers
  // type as well as data, so wide.dll must return as a 64-bit number and not as plain binary.
  ASSERT_EQ(regTool({"import", r->BackupPath}), 0);
  for (const auto& [list, n] : chosen) {
    auto v = raw(list, n);
    ASSERT_TRUE(v) << n << " is back";
    EXPECT_EQ(*v, before[std::string(list) + "|" + n]) << n << " has its type and data";
  }
}

TEST_F(RegistryLists, NoValueIsRemovedWithoutTheBackupAskedFor) {
  plantLists();
  CountingExport exports;
  exports.failKey = longPath("RunMRU");
  Service svc(withExport(options(), exports));

  // One key's export fails: its value stays, the other key's value goes.
  auto r = svc.CleanIssues({"runmru_a", "recentdocs_0"}, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->IssuesRemoved, 1);
  EXPECT_EQ(r->IssuesSkipped, 1);
  // The line gives the id, the key that could not be backed up and the exporter's own reason. The
  // failure concerns only the values of that key: the RecentDocs value has its backup and goes.
  EXPECT_EQ(r->Errors, (std::vector<std::string>{"未删除 runmru_a: 备份 " + path("RunMRU") + " 失败: reg export " +
                                                 longPath("RunMRU") + ": exit status 1"}));
  EXPECT_TRUE(raw("RunMRU", "a"));
  EXPECT_FALSE(raw("RecentDocs", "0"));
  auto file = fs::readFile(r->BackupPath);
  ASSERT_TRUE(file);
  EXPECT_EQ(count(fromU16le(file->substr(2)), "[" + longPath("RecentDocs") + "]"), 1u);
  EXPECT_EQ(count(fromU16le(file->substr(2)), "RunMRU"), 0u);

  // The backup folder's name is taken by a file: no backup, so nothing is removed.
  const std::string folder = Service::backupFolder();
  // The first clean created the folder, so it has to go before a file can take its name. The
  // service then cannot create the folder or a backup inside it.
  ASSERT_TRUE(fs::removeTree(folder));
  testutil::writeFile(folder, "not a folder");
  exports.calls = 0;
  r = svc.CleanIssues({"runmru_b", "recentdocs_1"}, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->IssuesRemoved, 0);
  EXPECT_EQ(r->IssuesSkipped, 2);
  EXPECT_EQ(r->BackupPath, "");
  // One line for the backup as a whole and one for each value kept because of it. BackupPath stays
  // empty, since there is no file to point to.
  ASSERT_EQ(r->Errors.size(), 3u);
  EXPECT_THAT(r->Errors[0], StartsWith("备份失败: "));
  EXPECT_THAT(r->Errors[0], HasSubstr(folder)) << "names the file that could not be written";
  // In scan order: RecentDocs before RunMRU.
  EXPECT_EQ(r->Errors[1], "未删除 recentdocs_1: 备份 " + path("RecentDocs") + " 失败: 备份文件未能写入");
  EXPECT_EQ(r->Errors[2], "未删除 runmru_b: 备份 " + path("RunMRU") + " 失败: 备份文件未能写入");
  EXPECT_TRUE(raw("RunMRU", "b"));
  EXPECT_TRUE(raw("RecentDocs", "1"));
  EXPECT_EQ(exports.calls, 0);

  // Without a backup asked for, the same removal goes ahead.
  r = svc.CleanIssues({"runmru_b"}, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->IssuesRemoved, 1);
  EXPECT_FALSE(raw("RunMRU", "b"));
}

// A rule's keys are always backed up first: a whole key or a value whose key's export fails
// stays, the others go; a whole key goes with everything below it.
TEST_F(RegistryLists, RuleKeysGoOnlyOnceTheirKeyIsBackedUp) {
  plantLists();
  CountingExport exports;
  exports.failKey = longPath("RunMRU");
  Service svc(withExport(options(), exports));
  // An empty Value means the whole key, as for RecentDocs and MuiCache; the middle entry names a
  // single value.
  auto r = svc.removeRuleKeys({{path("RecentDocs"), ""}, {path("RunMRU"), "a"}, {path("MuiCache"), ""}});
  // The count is of rule entries: RecentDocs holds several values and a sub-key, yet counts as one
  // removal.
  EXPECT_EQ(r.IssuesRemoved, 2);
  EXPECT_EQ(r.IssuesSkipped, 1);
  EXPECT_EQ(r.Errors, (std::vector<std::string>{"未删除 " + path("RunMRU") + "|a: 备份 " + path("RunMRU") +
                                                " 失败: reg export " + longPath("RunMRU") + ": exit status 1"}));
  EXPECT_FALSE(testutil::reg::keyExists(HKEY_CURRENT_USER, key_.path("RecentDocs")));
  EXPECT_FALSE(testutil::reg::keyExists(HKEY_CURRENT_USER, key_.path("RecentDocs\\lower")));
  EXPECT_FALSE(testutil::reg::keyExists(HKEY_CURRENT_USER, key_.path("MuiCache")));
  EXPECT_TRUE(raw("RunMRU", "a"));
  EXPECT_TRUE(testutil::reg::keyExists(HKEY_CURRENT_USER, key_.path("SharedDlls")));
  // One export for each of the three keys, including the one that fails; a failure does not stop
  // those after it.
  EXPECT_EQ(exports.calls, 3);
  EXPECT_THAT(r.BackupPath, StartsWith(Service::backupFolder()));
}

TEST_F(RegistryLists, ABackupNeverReplacesAnEarlierOne) {
  plantLists();
  const std::string folder = Service::backupFolder();
  testutil::makeDirs(folder);
  // Earlier backups hold the names of this second and the next few.
  std::vector<std::string> earlier;
  const int64_t now = base::unixNow();
  // Takes the names of five seconds, now to now + 4, so that a clean which starts a moment later
  // still meets a name in use. The time offset is worked out for each second separately.
  for (int64_t t = now; t < now + 5; ++t) {
    const auto c = base::civilFromUnix(t + base::localOffsetSeconds(t));
    earlier.push_back(base::path::join(
        folder, base::strf("%04d%02d%02d-%02d%02d%02d.reg", c.year, c.month, c.day, c.hour, c.minute, c.second)));
    testutil::writeFile(earlier.back(), "earlier backup");
  }
  auto r = Service(options()).CleanIssues({"runmru_c"}, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->IssuesRemoved, 1);
  // A name in use gets "-1" before the extension. Cutting those six characters, "-1.reg", and
  // adding ".reg" gives back the plain name that was taken.
  EXPECT_TRUE(base::endsWith(r->BackupPath, "-1.reg")) << r->BackupPath;
  EXPECT_EQ(r->BackupPath.substr(0, r->BackupPath.size() - 6) + ".reg", earlier[0]) << "named by its own second";
  for (const auto& f : earlier) EXPECT_EQ(fs::readFile(f).value_or(""), "earlier backup") << f;
}

// Restricts a key to reading for everyone while it lives, as HKLM is for a process without
// administrator rights.
class ReadOnlyKey {
 public:
  // The access list is protected from inheritance and allows everyone (WD) only to read (KR). The
  // scan can still list the values, but opening the key to delete one is refused.
  explicit ReadOnlyKey(const std::string& path) : path_(path) { set(L"D:P(A;;KR;;;WD)"); }
  // Gives everyone full access again (KA), inherited by sub-keys. The object has to go before the
  // fixture removes the test key; as a local of the test body it does, because the fixture
  // outlives the body.
  ~ReadOnlyKey() { set(L"D:P(A;OICI;KA;;;WD)"); }

 private:
  // ASSERT_ macros return from the function they stand in and so need one that returns void; a
  // constructor or destructor cannot hold them.
  void set(const wchar_t* sddl) {
    HKEY k = nullptr;
    // Asks only for WRITE_DAC, the right to change the access list. Windows grants it to a key's
    // owner even when the list does not, so the destructor can open the key it has locked.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, testutil::reg::wide(path_).c_str(), 0, WRITE_DAC, &k), ERROR_SUCCESS);
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr));
    EXPECT_EQ(RegSetKeySecurity(k, DACL_SECURITY_INFORMATION, sd), ERROR_SUCCESS);
    // The descriptor was allocated by the conversion call, and its caller must release it with
    // LocalFree.
    LocalFree(sd);
    RegCloseKey(k);
  }
  std::string path_;
};

TEST_F(RegistryLists, AFailedDeletionIsSkippedWithItsReason) {
  plantLists();
  std::string dllId = "shareddll_" + gone_ + "\\counter.dll";
  std::replace(dllId.begin(), dllId.end(), '\\', '_');
  ReadOnlyKey locked(key_.path("SharedDlls"));
  auto r = Service(options()).CleanIssues({dllId, "runmru_a"}, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->IssuesRemoved, 1);
  EXPECT_EQ(r->IssuesSkipped, 1);
  // The reason begins with the failure to open the key, so the refusal came before any deletion
  // was tried. The RunMRU value still goes: one failed deletion does not end the clean.
  EXPECT_EQ(r->Errors, (std::vector<std::string>{"删除 " + dllId + " 失败: 无法打开键: " +
                                                 platform::system::errorText(ERROR_ACCESS_DENIED)}));
  EXPECT_TRUE(raw("SharedDlls", gone_ + "\\counter.dll"));
  EXPECT_FALSE(raw("RunMRU", "a"));
}

TEST_F(RegistryLists, DeleteRegistryEntryReportsTheSystemsText) {
  regImport("[" + longPath("RunMRU") + "]\r\n\"a\"=\"x\"\r\n");
  struct Case {
    std::string path, key, error;
  } cases[] = {
      {"hkcu\\" + key_.path("RunMRU"), "a", ""},                                 // the root in any case
      {path("RunMRU"), "a", platform::system::errorText(ERROR_FILE_NOT_FOUND)},  // vanished since the scan
      {path("Absent"), "a", "无法打开键: " + platform::system::errorText(ERROR_FILE_NOT_FOUND)},
  };
  // The order of the cases matters: the first deletes "a", so the second finds the key but no
  // longer the value. That error is the system's text alone, while a key that cannot be opened
  // adds a prefix. An empty expected text stands for success.
  for (const auto& c : cases) {
    auto st = deleteRegistryEntry(RegIssue{"runmru_a", c.path, c.key});
    EXPECT_EQ(st ? "" : st.error().text(), c.error) << c.path;
  }
}

TEST_F(RegistryLists, AFaultInTheFreshScanTouchesNothing) {
  plantLists();
  Service::Options o = options();
  // SharedDlls is the last list scanned, so the other three have been read when the fault strikes.
  // Their results are not used: the clean fails as a whole, with both chosen values in place and
  // no backup folder.
  o.beforeScanner = [](std::string_view s) {
    if (s == "scanSharedDLLs") throw std::runtime_error("boom");
  };
  auto r = Service(o).CleanIssues({"runmru_a", "recentdocs_0"}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "扫描注册表失败: 扫描注册表时发生内部错误: boom");
  EXPECT_TRUE(raw("RunMRU", "a"));
  EXPECT_TRUE(raw("RecentDocs", "0"));
  EXPECT_FALSE(fs::exists(appData_.kelvaro()));
}

// The real lists, with values whose names are this test's own: on a real machine the lists hold
// the user's entries, which the test never changes. Keys that did not exist are removed again.
class PlantedValue {
 public:
  PlantedValue(HKEY root, std::string rootName, std::string path, std::string name, std::vector<std::string> addArgs)
      : root_(root), path_(std::move(path)), name_(std::move(name)) {
    // The highest key this planting creates, if any.
    for (std::string p = path_; !p.empty() && !testutil::reg::keyExists(root_, p);) {
      created_ = p;
      const size_t slash = p.rfind('\\');
      p = slash == std::string::npos ? std::string() : p.substr(0, slash);
    }
    // addArgs holds the type and data; without /t, reg add writes a string. /f makes it overwrite
    // without asking, since a prompt would leave the test waiting.
    std::vector<std::string> args = {"add", rootName + "\\" + path_, "/v", name_};
    args.insert(args.end(), addArgs.begin(), addArgs.end());
    args.push_back("/f");
    ok_ = regTool(args) == 0;
  }
  ~PlantedValue() {
    // The planting made this key, so all of it goes: RegDeleteTreeW clears what is below, and
    // RegDeleteKeyW takes the key itself if it is still there. The results are ignored, as one of
    // the calls may find nothing left.
    if (!created_.empty()) {
      RegDeleteTreeW(root_, testutil::reg::wide(created_).c_str());
      RegDeleteKeyW(root_, testutil::reg::wide(created_).c_str());
      return;
    }
    HKEY k = nullptr;
    // The key was there before, so only the planted value is removed. After a successful clean it
    // is already gone and the call merely fails.
    if (RegOpenKeyExW(root_, testutil::reg::wide(path_).c_str(), 0, KEY_SET_VALUE, &k) == ERROR_SUCCESS) {
      RegDeleteValueW(k, testutil::reg::wide(name_).c_str());
      RegCloseKey(k);
    }
  }
  bool ok() const { return ok_; }
  bool present() const { return rawValue(root_, path_, name_).has_value(); }

 private:
  HKEY root_;
  std::string path_, name_, created_;
  bool ok_ = false;
};

TEST(RegistryRealLists, FindsBacksUpAndRemovesPlantedEntries) {
  ScratchAppData appData;
  auto rnd = platform::crypto::randomBytes(4);
  const std::string tag = "kelvaro-test-" + platform::crypto::hexEncode(rnd->data(), rnd->size());
  const std::string gone = "C:\\" + tag;
  const std::string explorer = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\";
  const std::string muiPath = "Software\\Classes\\Local Settings\\Software\\Microsoft\\Windows\\Shell\\MuiCache";
  const std::string dllPath = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\SharedDlls";

  // Destruction runs in reverse order, which suits the clean-up: if planting `recent` had to
  // create the parent key that RunMRU also uses, `run` found it present and noted only its own
  // key. `run` then tidies up first and `recent` removes the parent.
  PlantedValue recent(HKEY_CURRENT_USER, "HKCU", explorer + "RecentDocs", tag, {"/t", "REG_BINARY", "/d", "0102"});
  PlantedValue run(HKEY_CURRENT_USER, "HKCU", explorer + "RunMRU", tag, {"/d", "cmd /c " + tag});
  PlantedValue mui(HKEY_CURRENT_USER, "HKCU", muiPath, gone + "\\app.exe.FriendlyAppName", {"/d", tag});
  ASSERT_TRUE(recent.ok() && run.ok() && mui.ok());
  // HKLM needs administrator rights, and only the first 100 SharedDlls names are looked at.
  size_t dllsBefore = 0;
  // Counts the names already there. With at most 99, the planted one is within the first hundred
  // wherever the enumeration puts it; otherwise, or without elevation, the SharedDlls part is left
  // out.
  if (auto k = preg::open(preg::Root::LocalMachine, dllPath, preg::kRead))
    dllsBefore = k->valueNames().value_or(std::vector<std::string>{}).size();
  const bool elevated = platform::shell::isElevated().value_or(false);
  std::optional<PlantedValue> dll;
  if (elevated && dllsBefore < 100)
    dll.emplace(HKEY_LOCAL_MACHINE, "HKLM", dllPath, gone + "\\lib.dll",
                std::vector<std::string>{"/t", "REG_DWORD", "/d", "2"});

  // Only backslashes change in an id, so the colon stays: "C:\TAG\app.exe..." becomes
  // "C:_TAG_app.exe...". The 7 in the RunMRU size is the length of "cmd /c ".
  std::vector<RegIssue> want = {
      {"recentdocs_" + tag, "HKCU\\" + explorer + "RecentDocs", tag, "(binary data)", "最近文档历史记录", "safe", 256},
      {"runmru_" + tag, "HKCU\\" + explorer + "RunMRU", tag, "cmd /c " + tag, "运行对话框历史记录", "safe",
       static_cast<int64_t>(7 + tag.size())},
      {"muicache_C:_" + tag + "_app.exe.FriendlyAppName", "HKCU\\" + muiPath, gone + "\\app.exe.FriendlyAppName", tag,
       "程序文件已不存在: " + gone + "\\app.exe", "low", static_cast<int64_t>(tag.size())},
  };
  if (dll && dll->ok())
    want.push_back({"shareddll_C:_" + tag + "_lib.dll", "HKLM\\" + dllPath, gone + "\\lib.dll", "(counter)",
                    "共享 DLL 文件已不存在: " + gone + "\\lib.dll", "medium", 512});

  // Default options: the real lists and the real reg.exe. Only the ids of planted values are
  // handed to CleanIssues below, and the backup goes to the scratch folder.
  Service svc;
  auto scan = svc.scanIssues();
  ASSERT_TRUE(scan) << scan.error().text();
  std::vector<std::string> ids;
  for (const auto& w : want) {
    // Searches by id instead of comparing the whole scan, because the user's own entries may be
    // among the issues.
    auto it = std::find_if(scan->begin(), scan->end(), [&](const RegIssue& i) { return i.ID == w.ID; });
    ASSERT_NE(it, scan->end()) << w.ID;
    EXPECT_EQ(Json(*it), Json(w));
    ids.push_back(w.ID);
  }

  auto r = svc.CleanIssues(ids, true);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->IssuesRemoved, static_cast<int>(want.size()));
  EXPECT_THAT(r->Errors, testing::IsEmpty());
  EXPECT_FALSE(recent.present());
  EXPECT_FALSE(run.present());
  EXPECT_FALSE(mui.present());
  if (dll) {
    EXPECT_FALSE(dll->present());
  }
  // The backup holds each planted value (checked in the file: importing it would rewrite the
  // user's other entries of these keys).
  auto file = fs::readFile(r->BackupPath);
  ASSERT_TRUE(file);
  const std::string text = fromU16le(file->substr(2));
  // The text must match reg's notation: the bytes 0102 become hex:01,02, backslashes inside quotes
  // are doubled, and the counter 2 is written as eight hex digits.
  EXPECT_THAT(text, HasSubstr("\"" + tag + "\"=hex:01,02"));
  EXPECT_THAT(text, HasSubstr("\"" + tag + "\"=\"cmd /c " + tag + "\""));
  EXPECT_THAT(text, HasSubstr("\"C:\\\\" + tag + "\\\\app.exe.FriendlyAppName\"=\"" + tag + "\""));
  if (dll) {
    EXPECT_THAT(text, HasSubstr("\"C:\\\\" + tag + "\\\\lib.dll\"=dword:00000002"));
  }
}

#endif

}  // namespace
}  // namespace kelvaro::registry
