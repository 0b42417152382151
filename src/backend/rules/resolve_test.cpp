#include "backend/rules/resolve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "backend/base/path.h"
#include "testutil/testutil.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace kelvaro::rules {
namespace {

Entry entryOf(std::string_view text) {
  auto f = parseWinapp2(text);
  EXPECT_TRUE(f && f->problems.empty()) << (f && !f->problems.empty() ? f->problems[0].text : "");
  return f && !f->entries.empty() ? f->entries[0] : Entry{};
}

// A profile laid out in a test folder: the variables point into it.
class Resolve : public ::testing::Test {
 protected:
  void SetUp() override {
    env.variables["UserProfile"] = {dir / "Users/alice"};
    env.variables["AppData"] = {dir / "Users/alice/AppData/Roaming"};
    env.variables["LocalAppData"] = {dir / "Users/alice/AppData/Local"};
    env.variables["ProgramFiles"] = {dir / "Program Files", dir / "Program Files (x86)"};
    env.registryKeyExists = [this](const std::string& k) { return k == presentKey; };
  }
  std::vector<std::string> folders(const Resolved& r) {
    std::vector<std::string> out;
    for (const auto& t : r.targets) out.push_back(t.folder);
    std::sort(out.begin(), out.end());
    return out;
  }
  testutil::TempDir dir;
  Environment env;
  std::string presentKey = "HKCU\\Software\\Present";
};

TEST_F(Resolve, VariablesExpandToEveryFolderTheyStandFor) {
  auto paths = expandVariables("%ProgramFiles%\\Foo\\bar.exe", env);
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0], base::path::clean(dir / "Program Files/Foo/bar.exe"));
  EXPECT_EQ(paths[1], base::path::clean(dir / "Program Files (x86)/Foo/bar.exe"));
  EXPECT_EQ(expandVariables("%appdata%\\X", env).size(), 1u);   // names without regard to case
  EXPECT_TRUE(expandVariables("%Documents%\\X", env).empty());  // no such folder on this machine
}

TEST_F(Resolve, DetectionByKeyFileOsAndBrowser) {
  testutil::writeFile(dir / "Program Files (x86)/Foo/foo-2.exe", "x");
  testutil::makeDirs(dir / "Users/alice/AppData/Local/Google/Chrome/User Data");
  struct Case {
    const char* keys;
    bool detected;
  };
  const Case cases[] = {
      {"", true},  // nothing to detect by: always there
      {"Detect=HKCU\\Software\\Absent\n", false},
      {"Detect=HKCU\\Software\\Absent\nDetect2=HKCU\\Software\\Present\n", true},
      {"DetectFile=%ProgramFiles%\\Foo\\foo*.exe\n", true},
      {"DetectFile=%ProgramFiles%\\Foo\\bar*.exe\n", false},
      {"DetectFile=%ProgramFiles%\\F?o\n", true},
      {"DetectOS=10.0|\n", true},
      {"DetectOS=|6.3\n", false},
      {"DetectOS=6.1\n", false},
      {"DetectOS=6.1|\nDetect=HKCU\\Software\\Absent\n", false},
      {"SpecialDetect=DET_CHROME\n", true},
      {"SpecialDetect=DET_MOZILLA\n", false},
  };
  for (const auto& c : cases) {
    auto e = entryOf(std::string("[A *]\n") + c.keys + "FileKey1=%AppData%\\A|*.tmp\n");
    auto r = resolve(e, env);
    EXPECT_TRUE(r.available) << c.keys;
    EXPECT_EQ(r.detected, c.detected) << c.keys;
  }
  auto odd = resolve(entryOf("[A *]\nSpecialDetect=DET_WINDOWS\nFileKey1=%AppData%\\A|*.tmp\n"), env);
  EXPECT_FALSE(odd.available);
  EXPECT_NE(odd.reason.find("DET_WINDOWS"), std::string::npos);
}

TEST_F(Resolve, WildcardFoldersNameRealFoldersOnly) {
  for (const char* p : {"App/1/Cache", "App/2/Cache", "App/skip/Other"})
    testutil::makeDirs(dir / (std::string("Users/alice/AppData/Local/") + p));
  testutil::writeFile(dir / "Users/alice/AppData/Local/App/file/Cache", "a file, not a folder");
  testutil::makeDirs(dir / "Elsewhere/Cache");
#ifndef _WIN32
  // A link among the listed folders is never entered, whatever it points to.
  ASSERT_EQ(::symlink((dir / "Elsewhere").c_str(), (dir / "Users/alice/AppData/Local/App/link").c_str()), 0);
#endif
  auto r = resolve(entryOf("[A *]\nFileKey1=%LocalAppData%\\App\\*\\Cache|*.*|RECURSE\n"), env);
  EXPECT_TRUE(r.refused.empty());
  // Only real folders: not App/skip (no Cache), App/file/Cache (a file) or through the link.
  EXPECT_EQ(folders(r), (std::vector<std::string>{base::path::clean(dir / "Users/alice/AppData/Local/App/1/Cache"),
                                                  base::path::clean(dir / "Users/alice/AppData/Local/App/2/Cache")}));
  EXPECT_TRUE(r.targets[0].recurse);
}

TEST_F(Resolve, KeysNamingForbiddenPlacesAreRefused) {
  testutil::makeDirs(dir / "Users/alice/AppData/Roaming/Fine");
  for (int i = 0; i < 300; ++i) testutil::makeDirs(dir / ("Users/alice/AppData/Roaming/Many/" + std::to_string(i)));
  env.variables["SystemDrive"] = {
      std::string(base::path::volumeName(dir.path()).empty() ? "/" : base::path::volumeName(dir.path()))};
  // ".." never gets this far: it is refused when the file is read.
  auto dots = parseWinapp2("[A *]\nFileKey1=%UserProfile%\\..\\bob|*.*\n");
  ASSERT_TRUE(dots && dots->entries.empty());
  auto e = entryOf(
      "[A *]\n"
      "FileKey1=%AppData%\\Fine|*.log\n"
      "FileKey2=%SystemDrive%\\|*.*\n"
      "FileKey3=%UserProfile%|*.*|RECURSE\n"
      "FileKey4=C:\\Windows\\System32|*.log\n"
      "FileKey5=%AppData%\\Many\\*|*.*\n");
  auto r = resolve(e, env);
  EXPECT_EQ(folders(r), (std::vector<std::string>{base::path::clean(dir / "Users/alice/AppData/Roaming/Fine")}));
  std::vector<int> lines;
  for (const auto& p : r.refused) lines.push_back(p.line);
  EXPECT_EQ(lines, (std::vector<int>{3, 4, 5, 6}));
  for (const auto& p : r.refused) EXPECT_FALSE(p.text.empty());
}

TEST_F(Resolve, ExclusionsKeepFilesAndFolders) {
  auto r = resolve(entryOf("[A *]\nFileKey1=%AppData%\\App|*.*|RECURSE\n"
                           "ExcludeKey1=FILE|%AppData%\\App\\|keep*.log\n"
                           "ExcludeKey2=PATH|%AppData%\\App\\Keep\\\n"
                           "ExcludeKey3=PATH|%AppData%\\App\\Some\\|*.db\n"),
                   env);
  std::string app = dir / "Users/alice/AppData/Roaming/App";
  struct Case {
    std::string rel;
    bool kept;
  };
  const Case cases[] = {
      {"keep1.log", true},      {"KEEP2.LOG", true},       {"other.log", false},    {"sub/keep1.log", false},
      {"Keep/a.txt", true},     {"keep/deep/b.txt", true}, {"Keeper/a.txt", false}, {"Some/x.db", true},
      {"Some/deep/y.DB", true}, {"Some/z.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isExcluded(r, app + "/" + c.rel), c.kept) << c.rel;
}

// A rule's registry keys are hostile text: only keys deep enough below an allowed root, outside
// the system's own hives, bounded and without "." or ".." elements are taken; exclusions keep
// what they name (a whole key holding an excluded one is not taken); only what is here now is
// listed, with its short root name.
TEST_F(Resolve, RegistryKeysTakenRefusedAndExcluded) {
  std::set<std::string> keys = {"HKCU\\Software\\Vendor\\App\\Recent", "HKCU\\Software\\Vendor\\App\\Keep",
                                "HKU\\S-1-5-21-1\\Software\\Vendor\\App", "HKCU\\Software\\Vendor\\App"};
  env.registryKeyExists = [&](const std::string& k) { return keys.contains(k); };
  env.registryValueExists = [&](const std::string& k, const std::string& v) {
    return k == "HKCU\\Software\\Vendor" && (v == "History" || v == "Keep");
  };
  const std::string longValue(kMaxRegistryValueBytes + 1, 'v');
  struct Case {
    std::string line;  // the RegKey's value
    enum { kTaken, kAbsent, kExcluded, kRefused } outcome;
    std::string text = {};  // as listed, when taken
  };
  const Case cases[] = {
      {"HKEY_CURRENT_USER\\Software\\Vendor\\App\\Recent", Case::kTaken, "HKCU\\Software\\Vendor\\App\\Recent"},
      {"HKCU\\Software\\Vendor|History", Case::kTaken, "HKCU\\Software\\Vendor|History"},
      {"HKU\\S-1-5-21-1\\Software\\Vendor\\App", Case::kTaken, "HKU\\S-1-5-21-1\\Software\\Vendor\\App"},
      {"HKCU\\Software\\Vendor\\App\\Gone", Case::kAbsent},
      {"HKCU\\Software\\Vendor|Gone", Case::kAbsent},
      {"HKCU\\Software\\Vendor|Keep", Case::kExcluded},        // the value itself is excluded
      {"HKCU\\Software\\Vendor\\App\\Keep", Case::kExcluded},  // the key itself is excluded
      {"HKCU\\Software\\Vendor\\App", Case::kRefused},         // holds the excluded key
      {"HKCU\\Software\\Vendor", Case::kRefused},              // too near the root to go whole
      {"HKCU\\Software", Case::kRefused},
      {"HKU\\S-1-5-21-1\\Software\\Vendor", Case::kRefused},  // the user's own key does not count
      {"HKLM\\SYSTEM\\CurrentControlSet\\Services\\X", Case::kRefused},
      {"HKLM\\sam\\SAM\\Domains|F", Case::kRefused},
      {"HKCU\\Software\\..\\..\\Vendor\\App", Case::kRefused},
      {"HKCU\\Software\\.\\Vendor\\App", Case::kRefused},
      {"HKCU\\Software\\Vendor\\" + std::string(256, 'k'), Case::kRefused},
      {"HKCU\\Software\\Vendor\\App|" + longValue, Case::kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto f = parseWinapp2(
        "[A *]\nRegKey1=" + c.line +
        "\nExcludeKey1=REG|HKCU\\Software\\Vendor\\App\\Keep\nExcludeKey2=REG|HKCU\\Software\\Vendor|Keep\n");
    ASSERT_TRUE(f && f->problems.empty() && f->entries.size() == 1u);
    const Resolved r = resolve(f->entries[0], env);
    ASSERT_LE(r.registry.size(), 1u);
    EXPECT_EQ(r.refused.size(), c.outcome == Case::kRefused ? 1u : 0u) << (r.refused.empty() ? "" : r.refused[0].text);
    if (c.outcome == Case::kRefused) {
      EXPECT_EQ(r.refused[0].line, 2);
    }
    EXPECT_EQ(r.registry.empty(), c.outcome != Case::kTaken);
    if (!r.registry.empty()) {
      EXPECT_EQ(r.registry[0].text(), c.text);
    }
  }
}

// The real machine's variables, version and registry, as detection and expansion meet them.
TEST(Environment, ThisMachine) {
#ifdef _WIN32
  auto env = currentEnvironment();
  for (const char* v : {"AppData", "LocalAppData", "UserProfile", "WinDir", "SystemDrive", "CommonAppData"})
    EXPECT_EQ(env.variables.count(v), 1u) << v;
  ASSERT_EQ(env.variables.count("ProgramFiles"), 1u);
  EXPECT_EQ(env.variables["ProgramFiles"].size(), 2u);  // the 64-bit and the 32-bit folder
  EXPECT_GE(env.osVersion.first, 6);
  EXPECT_TRUE(env.registryKeyExists("HKCU\\Software"));
  EXPECT_TRUE(env.registryKeyExists("hkey_local_machine\\SOFTWARE\\Microsoft"));
  EXPECT_FALSE(env.registryKeyExists("HKCU\\Software\\" + testutil::uniqueName("kelvaro-absent-")));
  auto e = entryOf("[A *]\nDetect=HKCU\\Software\\Microsoft\nFileKey1=%WinDir%\\Temp|*.tmp\n");
  EXPECT_TRUE(resolve(e, env).detected);
#else
  // No registry and no Windows folders here; the process environment stands in for tests.
  testutil::TempDir dir;
  testutil::EnvScope scope("APPDATA", dir.path());
  auto env = currentEnvironment();
  ASSERT_EQ(env.variables.count("AppData"), 1u);
  EXPECT_EQ(env.variables["AppData"], std::vector<std::string>{dir.path()});
  EXPECT_FALSE(env.registryKeyExists("HKCU\\Software"));
#endif
}

}  // namespace
}  // namespace kelvaro::rules
