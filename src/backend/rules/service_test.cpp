/*
 * Takes the rules service through the life of a rule file: adding, listing, choosing, scanning,
 * cleaning, removing. The fixture puts fakes around the service: a temporary folder as profile, a
 * string as stored choice, a set as registry, and a list recording the keys handed over for
 * removal. Two tests connect the service by callbacks to a real scanner, one of them also to the
 * cleaner and its history database. On Windows a last test uses the live registry and the real
 * registry cleaner, then restores from the backup.
 */
#include "backend/rules/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <chrono>
#include <optional>
#include <thread>

#include "backend/base/path.h"
#include "backend/cleaner/cleaner.h"
#include "backend/storage/database.h"
#include "backend/platform/fs.h"
#include "testutil/testutil.h"

#ifdef _WIN32
#include "testutil/test_registry.h"
#endif

namespace kelvaro::rules {
namespace {

namespace fs = platform::fs;

constexpr std::string_view kFoo =
    "[Foo *]\n"
    "LangSecRef=3021\n"
    "DetectFile=%AppData%\\Foo\n"
    "Warning=Clears Foo's logs.\n"
    "FileKey1=%AppData%\\Foo\\Logs|*.log|RECURSE\n"
    "ExcludeKey1=FILE|%AppData%\\Foo\\Logs|keep.log\n"
    "FileKey2=%UserProfile%|*.*\n"
    "[Absent *]\n"
    "DetectFile=%AppData%\\Absent\n"
    "FileKey1=%AppData%\\Absent|*.*\n"
    "[Odd *]\n"
    "SpecialDetect=DET_SOMETHING\n"
    "FileKey1=%AppData%\\Odd|*.*\n"
    "Colour=red\n";

class RulesService : public ::testing::Test {
 protected:
  // The callbacks capture this and read the members when called, so a test may change choice or
  // presentKeys after construction and the next call returns the new state.
  RulesService() {
    Service::Config c;
    c.folder = data / "rules";
    c.loadChoice = [this]() -> base::Result<std::string> { return choice; };
    c.saveChoice = [this](const std::string& s) -> base::Status {
      choice = s;
      return {};
    };
    // Both variables point into the temporary profile, so rule paths resolve there and not in the
    // real user's folders. AppData lies below UserProfile, which lets one scan of the profile
    // reach the rule folders.
    c.environment = [this] {
      Environment env;
      env.variables["AppData"] = {profile / "AppData/Roaming"};
      env.variables["UserProfile"] = {profile.path()};
      env.registryKeyExists = [this](const std::string& k) { return presentKeys.contains(k); };
      return env;
    };
    // Removes nothing and reports the keys it was given as removed, so IssuesRemoved in a test
    // equals the number of keys the service let through.
    c.removeRegistryKeys = [this](const std::vector<registry::Service::RuleKey>& keys) {
      for (const auto& k : keys) removedKeys.push_back(k.Path + "|" + k.Value);
      return registry::RegCleanResult{static_cast<int>(keys.size()), 0, "backup.reg", {}};
    };
    svc = std::make_unique<Service>(std::move(c));
  }
  testutil::TempDir data, profile;
  std::string choice;
  // Compared as exact strings, so keys are entered here in the short HKCU form.
  std::set<std::string> presentKeys;
  std::vector<std::string> removedKeys;  // "key|value" as handed to the registry cleaner
  // Declared last so that it is destroyed first, while the members its callbacks refer to still
  // exist.
  std::unique_ptr<Service> svc;
};

TEST_F(RulesService, AddedFilesAreKeptUnderSafeNames) {
  // The folder part goes, and the space and both brackets become underscores: "my rules (1)" turns
  // into "my_rules__1_". The user- prefix is added and the extension lowered.
  auto a = svc->AddRuleFile("C:\\Users\\x\\Downloads\\..\\my rules (1).INI", std::string(kFoo));
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->Name, "user-my_rules__1_.ini");
  EXPECT_EQ(a->Entries, 2);  // Odd has an unknown key
  ASSERT_EQ(a->Problems.size(), 1u);
  EXPECT_EQ(a->Problems[0].line, 14);
  EXPECT_TRUE(fs::exists(data / "rules/user-my_rules__1_.ini"));

  // Files are taken in name order: the second Foo, in a later file, loses to the first.
  auto b = svc->AddRuleFile("z.ini", "[Bar *]\nFileKey1=%AppData%\\Bar|*.tmp\n[Foo *]\nFileKey1=%AppData%\\X|*.*\n");
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->Name, "user-z.ini");
  // Bar alone counts. Foo is reported instead, since user-my_rules__1_.ini sorts before user-z.ini
  // and already defines it; the file is accepted all the same.
  EXPECT_EQ(b->Entries, 1);
  ASSERT_EQ(b->Problems.size(), 1u);
  EXPECT_NE(b->Problems[0].text.find("同名"), std::string::npos);
  // Cleaning gives a name that is taken, so the new file gets -2 before the extension and the
  // first one is not overwritten.
  auto again = svc->AddRuleFile("my rules (1).ini", "[Qux *]\nFileKey1=%AppData%\\Qux|*.tmp\n");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->Name, "user-my_rules__1_-2.ini");

  // A climbing path, a reserved Windows device name, an extension without a stem, and nothing at
  // all. The four files all define Baz, so a repeated entry name does not refuse a file.
  for (const char* name : {"../../etc/passwd", "CON", ".ini", ""}) {
    auto c = svc->AddRuleFile(name, "[Baz *]\nFileKey1=%AppData%\\Baz|*.tmp\n");
    ASSERT_TRUE(c) << name;
    EXPECT_TRUE(c->Name.starts_with("user-")) << name;
    EXPECT_EQ(c->Name.find_first_of("/\\"), std::string::npos) << name;
  }
  auto files = svc->GetRuleFiles();
  ASSERT_TRUE(files);
  EXPECT_EQ(files->size(), 7u);
}

TEST_F(RulesService, UnusableFilesAreRefusedWithTheirReason) {
  struct Case {
    std::string content;
    const char* fragment;
  };
  // The UTF-16 case gives its length because the text holds a NUL byte, where a conversion from
  // the bare literal would stop. The last case is one byte over the limit and fails on size, not
  // on its content.
  const Case cases[] = {
      {"; nothing here\n", "没有可用的条目"},
      {"[Bad *]\nFileKey1=%Nope%\\x|*.*\n", "未知变量"},
      {std::string("\xFF\xFE[\0", 4), "UTF-16"},
      {std::string(kMaxRuleFileBytes + 1, ';'), "16 MiB"},
  };
  for (const auto& c : cases) {
    auto r = svc->AddRuleFile("x.ini", c.content);
    ASSERT_FALSE(r) << c.fragment;
    EXPECT_NE(r.error().text().find(c.fragment), std::string::npos) << r.error().text();
  }
  auto files = svc->GetRuleFiles();
  ASSERT_TRUE(files);
  // A refusal leaves no file behind, so the loop below starts from zero and can fill the folder
  // exactly to the limit.
  EXPECT_TRUE(files->empty());
  for (size_t i = 0; i < kMaxRuleFiles; ++i)
    ASSERT_TRUE(svc->AddRuleFile("f.ini", "[E" + std::to_string(i) + " *]\nFileKey1=%AppData%\\E|*.tmp\n"));
  auto over = svc->AddRuleFile("f.ini", "[Last *]\nFileKey1=%AppData%\\E|*.tmp\n");
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().text().find("64"), std::string::npos);
}

TEST_F(RulesService, EntriesShowDetectionFoldersAndTheChoice) {
  // Writing the log also creates the Foo folder that DetectFile looks for; nothing creates Absent.
  testutil::writeFile(profile / "AppData/Roaming/Foo/Logs/a.log", "a");
  ASSERT_TRUE(svc->AddRuleFile("foo.ini", std::string(kFoo)));
  auto entries = svc->GetRuleEntries();
  ASSERT_TRUE(entries) << entries.error().text();
  ASSERT_EQ(entries->size(), 2u);
  const RuleEntryInfo& foo = (*entries)[1].Name == "Foo" ? (*entries)[1] : (*entries)[0];
  const RuleEntryInfo& absent = (*entries)[1].Name == "Foo" ? (*entries)[0] : (*entries)[1];
  EXPECT_EQ(foo.ID, "rule:Foo");
  EXPECT_EQ(foo.Group, "应用程序");
  EXPECT_EQ(foo.Warning, "Clears Foo's logs.");
  EXPECT_TRUE(foo.Detected);
  EXPECT_FALSE(foo.Enabled);
  EXPECT_EQ(foo.Folders, std::vector<std::string>{base::path::clean(profile / "AppData/Roaming/Foo/Logs")});
  ASSERT_EQ(foo.Refused.size(), 1u);  // the profile folder itself
  EXPECT_NE(foo.Refused[0].find("第 7 行"), std::string::npos) << foo.Refused[0];
  EXPECT_FALSE(absent.Detected);

  // The choice is stored as a JSON array of entry ids, and an id that no kept file defines is
  // refused.
  ASSERT_TRUE(svc->SetRuleEnabled("rule:Foo", true));
  EXPECT_EQ(choice, R"(["rule:Foo"])");
  EXPECT_FALSE(svc->SetRuleEnabled("rule:Nobody", true));
  entries = svc->GetRuleEntries();
  ASSERT_TRUE(entries);
  EXPECT_TRUE(std::any_of(entries->begin(), entries->end(), [](const RuleEntryInfo& e) { return e.Enabled; }));
  // A damaged stored choice reads as none, never as a failure.
  choice = "[[[[";
  EXPECT_TRUE(svc->GetRuleEntries());

  // Both ids come from the one kept file, so removing it must take them out of the stored choice
  // too. The name with a folder part must fail first and leave the file in place.
  choice = R"(["rule:Foo","rule:Absent"])";
  auto files = svc->GetRuleFiles();
  ASSERT_TRUE(files && files->size() == 1u);
  EXPECT_FALSE(svc->RemoveRuleFile("../foo.ini"));
  ASSERT_TRUE(svc->RemoveRuleFile((*files)[0].Name));
  EXPECT_EQ(choice, "[]");
  entries = svc->GetRuleEntries();
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->empty());
}

// The whole way: a kept file's entry scanned as its own category against a planted profile.
TEST_F(RulesService, AScanTakesTheChosenEntriesFolders) {
  // Two of the five should be found: a.log and, through RECURSE, deep/b.log. keep.log is excluded,
  // c.txt does not match *.log, and Documents/d.log lies outside the rule's folder.
  for (const char* f : {"AppData/Roaming/Foo/Logs/a.log", "AppData/Roaming/Foo/Logs/deep/b.log",
                        "AppData/Roaming/Foo/Logs/keep.log", "AppData/Roaming/Foo/Logs/c.txt", "Documents/d.log"})
    testutil::writeFile(profile / f, "xx");
  ASSERT_TRUE(svc->AddRuleFile("foo.ini", std::string(kFoo)));
  // The unknown id adds no root and causes no failure.
  auto roots = svc->ruleRoots({"rule:Foo", "rule:Absent", "rule:Nobody"});
  ASSERT_EQ(roots.size(), 1u);  // Absent is not detected; the profile key was refused

  testutil::TempDir cache;
  scanner::Service scan(scanner::Service::Config{
      .cacheFolder = cache.path(),
      .duplicatePass = scanner::noDuplicatePass,
      .ruleRoots = [this](const std::vector<std::string>& ids) { return svc->ruleRoots(ids); }});
  ASSERT_TRUE(scan.Scan(scanner::ScanOptions{.Drives = {profile.path()}, .Rules = {"rule:Foo"}}));
  // Scan returns while the work goes on in the background, so results are read once scanRunning
  // turns false.
  ASSERT_TRUE(testutil::eventually([&] { return !scan.scanRunning(); }, std::chrono::seconds(60)));
  auto result = scan.GetScanResult();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->TotalFiles, 2);
  ASSERT_EQ(result->Categories.size(), 1u);
  EXPECT_EQ(result->Categories[0].ID, "rule:Foo");
  EXPECT_EQ(result->Categories[0].Name, "Foo");
  auto page = scan.GetResultPage(0, 100, "rule:Foo");
  ASSERT_TRUE(page && page->Files);
  std::vector<std::string> names;
  for (const auto& f : *page->Files) names.push_back(f.Name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.log", "b.log"}));
}

// The whole way from a scan to the history: the files of a REMOVESELF entry are recorded under
// the entry, and the folders their removal emptied go, the rule's folder last; the profile
// folders above it stay.
TEST_F(RulesService, ACleanupRecordsTheEntryAndRemovesTheFoldersItEmptied) {
  for (const char* f : {"AppData/Roaming/Cache/App/a.tmp", "AppData/Roaming/Cache/App/sub/b.tmp"})
    testutil::writeFile(profile / f, "xx");
  // REMOVESELF implies recursion, which is why sub/b.tmp is found without RECURSE.
  ASSERT_TRUE(svc->AddRuleFile("cache.ini", "[Cache *]\nFileKey1=%AppData%\\Cache\\App|*.tmp|REMOVESELF\n"));
  testutil::TempDir cache;
  scanner::Service scan(scanner::Service::Config{
      .cacheFolder = cache.path(),
      .duplicatePass = scanner::noDuplicatePass,
      .ruleRoots = [this](const std::vector<std::string>& ids) { return svc->ruleRoots(ids); }});
  ASSERT_TRUE(scan.Scan(scanner::ScanOptions{.Drives = {profile.path()}, .Rules = {"rule:Cache"}}));
  ASSERT_TRUE(testutil::eventually([&] { return !scan.scanRunning(); }, std::chrono::seconds(60)));
  auto page = scan.GetResultPage(0, 100, "rule:Cache");
  ASSERT_TRUE(page && page->Files && page->Files->size() == 2u);
  std::vector<std::string> paths;
  for (const auto& f : *page->Files) paths.push_back(f.Path);

  auto db = storage::Database::InitializeAt(data / "history.db");
  ASSERT_TRUE(db) << db.error().text();
  cleaner::Service::Options opts;
  // The cleaner gets the category of a path from the scan, not from the request. The
  // emptiedFolders callback then turns categories into the folders that may go and those to keep.
  opts.scanned = [&](const std::vector<std::string>& p) { return scan.scannedAs(p); };
  opts.emptiedFolders = [this](const std::vector<std::string>& categories) {
    auto f = svc->removeSelfFolders(categories);
    return cleaner::EmptiedFolderRules{std::move(f.roots), std::move(f.keep)};
  };
  cleaner::Service cleaner(*db, opts);
  const auto r = cleaner.ExecuteClean(cleaner::CleanRequest{"rules", paths, false});
  EXPECT_EQ(r.FilesCount, 2) << r.ErrorMsg;
  auto rows = (*db)->GetTaskFiles(r.TaskID);
  ASSERT_TRUE(rows && rows->size() == 2u);
  for (const auto& row : *rows) EXPECT_EQ(row.Category, "rule:Cache") << row.Path;
  // App is the folder the rule names and goes with its emptied sub folder. Cache is empty now as
  // well, but the rule does not name it as its folder.
  EXPECT_FALSE(fs::exists(profile / "AppData/Roaming/Cache/App"));
  EXPECT_TRUE(fs::exists(profile / "AppData/Roaming/Cache"));
  (void)(*db)->Close();
}

// The page names the keys it showed; only those the entry still names here go, through the
// registry cleaner, and nothing for an entry that is unknown or not detected here.
TEST_F(RulesService, RegistryKeysGoOnlyAsShownAndThroughTheRegistryCleaner) {
  presentKeys = {"HKCU\\Software\\Vendor\\App\\Recent", "HKCU\\Software\\Vendor\\App\\Cache"};
  ASSERT_TRUE(svc->AddRuleFile("reg.ini",
                               "[Reg *]\nDetect=HKCU\\Software\\Vendor\\App\\Recent\n"
                               "RegKey1=HKEY_CURRENT_USER\\Software\\Vendor\\App\\Recent\n"
                               "RegKey2=HKCU\\Software\\Vendor\\App\\Cache\n"
                               "RegKey3=HKCU\\Software\\Vendor\\App\\Gone\n"
                               "[Undetected *]\nDetect=HKCU\\Software\\Nobody\\Here\\At\n"
                               "RegKey1=HKCU\\Software\\Vendor\\App\\Cache\n"));
  auto entries = svc->GetRuleEntries();
  ASSERT_TRUE(entries);
  auto reg = std::find_if(entries->begin(), entries->end(), [](const RuleEntryInfo& e) { return e.Name == "Reg"; });
  ASSERT_NE(reg, entries->end());
  // RegKey1 was written with HKEY_CURRENT_USER and is shown in the short form. Gone is missing
  // from presentKeys and so is not offered.
  EXPECT_EQ(reg->RegistryKeys,
            (std::vector<std::string>{"HKCU\\Software\\Vendor\\App\\Recent", "HKCU\\Software\\Vendor\\App\\Cache"}));

  // One of three requests passes: Recent is named by the entry and exists, Gone is named but does
  // not exist, and the third is no key of this entry.
  auto r = svc->CleanRuleRegistry("rule:Reg", {"HKCU\\Software\\Vendor\\App\\Recent",
                                               "HKCU\\Software\\Vendor\\App\\Gone", "HKCU\\Software\\Evil\\A\\B"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->IssuesRemoved, 1);
  // Nothing after the bar means no value name was given, so the whole key was handed over.
  EXPECT_EQ(removedKeys, std::vector<std::string>{"HKCU\\Software\\Vendor\\App\\Recent|"});
  auto none = svc->CleanRuleRegistry("rule:Reg", {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->IssuesRemoved, 0);
  // The Cache key exists and the entry names it, so the failed detection alone stops this call.
  EXPECT_FALSE(svc->CleanRuleRegistry("rule:Undetected", {"HKCU\\Software\\Vendor\\App\\Cache"}));
  EXPECT_FALSE(svc->CleanRuleRegistry("rule:Nobody", {"HKCU\\Software\\Vendor\\App\\Cache"}));
  EXPECT_EQ(removedKeys.size(), 1u);
}

#ifdef _WIN32
// Under Wine's registry: a whole key (with a sub-key) and one value of another key that a rule
// names are backed up into a .reg file and removed, the rest stays, and importing the backup
// with reg.exe brings back every value with its type and data. Wine cannot show a key the user
// may not remove (it keeps no registry access rights) nor registry links.
TEST(RuleRegistry, BackedUpRemovedAndRestoredByTheBackup) {
  using testutil::reg::rawValue;
  testutil::reg::TestKey key;
  // The import text needs the full hive name, the rule text below uses the short one, and the raw
  // reads take a path without hive because the hive is a separate argument.
  testutil::reg::regImport("[" + key.longPath("App\\Recent") + "]\r\n\"a\"=\"one\"\r\n\"b\"=dword:00000002\r\n[" +
                           key.longPath("App\\Recent\\Deep") + "]\r\n\"c\"=hex:01,02,03\r\n[" + key.longPath("App") +
                           "]\r\n\"History\"=\"x\"\r\n\"Stay\"=\"y\"\r\n");
  testutil::TempDir data, local;
  const auto oldLocal = fs::getEnv("LOCALAPPDATA");
  ASSERT_TRUE(fs::setEnv("LOCALAPPDATA", local.path()));
  // The destructor puts the old value back even when an ASSERT leaves the test early. Being
  // declared after the temporary folders, it runs before they are deleted.
  struct Restore {
    std::optional<std::string> v;
    ~Restore() { (void)fs::setEnv("LOCALAPPDATA", v.value_or("")); }
  } restore{oldLocal};
  registry::Service registryCleaner;
  Service::Config c;
  c.folder = data / "rules";
  std::string choice;
  c.loadChoice = [&]() -> base::Result<std::string> { return choice; };
  c.saveChoice = [&](const std::string& v) -> base::Status {
    choice = v;
    return {};
  };
  c.removeRegistryKeys = [&](const std::vector<registry::Service::RuleKey>& keys) {
    return registryCleaner.removeRuleKeys(keys);
  };
  Service svc(std::move(c));
  ASSERT_TRUE(svc.AddRuleFile("reg.ini", "[Reg *]\nDetect=" + key.shortPath("App") + "\nRegKey1=" +
                                             key.shortPath("App\\Recent") + "\nRegKey2=" + key.shortPath("App") +
                                             "|History\nRegKey3=" + key.shortPath("App\\Missing") + "\n"));
  auto entries = svc.GetRuleEntries();
  ASSERT_TRUE(entries && entries->size() == 1u);
  // The App\Missing key does not exist and is not shown. A single value is shown as key, bar,
  // value name.
  const std::vector<std::string> shown{key.shortPath("App\\Recent"), key.shortPath("App") + "|History"};
  ASSERT_EQ((*entries)[0].RegistryKeys, shown);
  const std::vector<std::pair<std::string, std::string>> values{
      {"App\\Recent", "a"}, {"App\\Recent", "b"}, {"App\\Recent\\Deep", "c"}, {"App", "History"}};
  std::vector<testutil::reg::RawValue> before;
  for (const auto& [k, v] : values) {
    auto raw = rawValue(HKEY_CURRENT_USER, key.path(k), v);
    ASSERT_TRUE(raw) << k << "|" << v;
    before.push_back(*raw);
  }

  auto r = svc.CleanRuleRegistry("rule:Reg", shown);
  ASSERT_TRUE(r) << r.error().text();
  // Recent counts once although its sub-key goes with it; the History value is the second.
  EXPECT_EQ(r->IssuesRemoved, 2);
  EXPECT_EQ(r->IssuesSkipped, 0);
  // The streamed text is evaluated only when the check fails, that is when a first error exists.
  EXPECT_TRUE(r->Errors.empty()) << r->Errors[0];
  EXPECT_EQ(base::path::dirName(r->BackupPath), registry::Service::backupFolder());
  EXPECT_FALSE(testutil::reg::keyExists(HKEY_CURRENT_USER, key.path("App\\Recent")));
  EXPECT_FALSE(rawValue(HKEY_CURRENT_USER, key.path("App"), "History"));
  EXPECT_TRUE(rawValue(HKEY_CURRENT_USER, key.path("App"), "Stay"));

  ASSERT_EQ(testutil::reg::regTool({"import", r->BackupPath}), 0);
  for (size_t i = 0; i < values.size(); ++i) {
    auto raw = rawValue(HKEY_CURRENT_USER, key.path(values[i].first), values[i].second);
    ASSERT_TRUE(raw) << values[i].second << " is back";
    EXPECT_EQ(*raw, before[i]) << values[i].second;
  }
}
#endif

}  // namespace
}  // namespace kelvaro::rules
