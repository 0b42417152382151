#include "backend/rules/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "backend/base/path.h"
#include "backend/platform/fs.h"
#include "testutil/testutil.h"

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
  RulesService() {
    Service::Config c;
    c.folder = data / "rules";
    c.loadChoice = [this]() -> base::Result<std::string> { return choice; };
    c.saveChoice = [this](const std::string& s) -> base::Status {
      choice = s;
      return {};
    };
    c.environment = [this] {
      Environment env;
      env.variables["AppData"] = {profile / "AppData/Roaming"};
      env.variables["UserProfile"] = {profile.path()};
      return env;
    };
    svc = std::make_unique<Service>(std::move(c));
  }
  testutil::TempDir data, profile;
  std::string choice;
  std::unique_ptr<Service> svc;
};

TEST_F(RulesService, AddedFilesAreKeptUnderSafeNames) {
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
  EXPECT_EQ(b->Entries, 1);
  ASSERT_EQ(b->Problems.size(), 1u);
  EXPECT_NE(b->Problems[0].text.find("同名"), std::string::npos);
  auto again = svc->AddRuleFile("my rules (1).ini", "[Qux *]\nFileKey1=%AppData%\\Qux|*.tmp\n");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->Name, "user-my_rules__1_-2.ini");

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
  EXPECT_TRUE(files->empty());
  for (size_t i = 0; i < kMaxRuleFiles; ++i)
    ASSERT_TRUE(svc->AddRuleFile("f.ini", "[E" + std::to_string(i) + " *]\nFileKey1=%AppData%\\E|*.tmp\n"));
  auto over = svc->AddRuleFile("f.ini", "[Last *]\nFileKey1=%AppData%\\E|*.tmp\n");
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().text().find("64"), std::string::npos);
}

TEST_F(RulesService, EntriesShowDetectionFoldersAndTheChoice) {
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

  ASSERT_TRUE(svc->SetRuleEnabled("rule:Foo", true));
  EXPECT_EQ(choice, R"(["rule:Foo"])");
  EXPECT_FALSE(svc->SetRuleEnabled("rule:Nobody", true));
  entries = svc->GetRuleEntries();
  ASSERT_TRUE(entries);
  EXPECT_TRUE(std::any_of(entries->begin(), entries->end(), [](const RuleEntryInfo& e) { return e.Enabled; }));
  // A damaged stored choice reads as none, never as a failure.
  choice = "[[[[";
  EXPECT_TRUE(svc->GetRuleEntries());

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
  for (const char* f : {"AppData/Roaming/Foo/Logs/a.log", "AppData/Roaming/Foo/Logs/deep/b.log",
                        "AppData/Roaming/Foo/Logs/keep.log", "AppData/Roaming/Foo/Logs/c.txt", "Documents/d.log"})
    testutil::writeFile(profile / f, "xx");
  ASSERT_TRUE(svc->AddRuleFile("foo.ini", std::string(kFoo)));
  auto roots = svc->ruleRoots({"rule:Foo", "rule:Absent", "rule:Nobody"});
  ASSERT_EQ(roots.size(), 1u);  // Absent is not detected; the profile key was refused

  testutil::TempDir cache;
  scanner::Service scan(scanner::Service::Config{
      .cacheFolder = cache.path(),
      .duplicatePass = scanner::noDuplicatePass,
      .ruleRoots = [this](const std::vector<std::string>& ids) { return svc->ruleRoots(ids); }});
  ASSERT_TRUE(scan.Scan(scanner::ScanOptions{.Drives = {profile.path()}, .Rules = {"rule:Foo"}}));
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

}  // namespace
}  // namespace kelvaro::rules
