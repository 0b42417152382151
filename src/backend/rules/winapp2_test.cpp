/*
 * Feeds rule texts built in memory to parseWinapp2 and checks which entries are kept, which
 * problems are reported and on which lines. Most texts pass through read, which counts a refusal
 * of the whole file as a test failure, so the tests that expect a refusal call parseWinapp2
 * directly. The wildcard and group tests call their functions without parsing any text. The tests
 * share no state and can run in any order. Many checks look for fragments of the Chinese messages,
 * so rewording a message can break them.
 */
#include "backend/rules/winapp2.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvaro::rules {
namespace {

// A refusal is recorded without stopping the test, and an empty RuleFile comes back. Callers
// therefore assert the number of entries or problems before they index into either list.
RuleFile read(std::string_view text) {
  auto r = parseWinapp2(text);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r ? *r : RuleFile{};
}

TEST(Winapp2, ReadsEveryKeyOfAnEntry) {
  auto f = read(
      "\xEF\xBB\xBF; comment\r\n"
      "[Foo Viewer *]\r\n"
      "LangSecRef=3021\r\n"
      "Detect=HKCU\\Software\\Foo\r\n"
      "Detect2=HKLM\\Software\\Foo\r\n"
      "DetectFile=%ProgramFiles%\\Foo\\foo*.exe\r\n"
      "DetectOS=6.2|\r\n"
      "Default=True\r\n"
      "Warning=Removes the recent list.\r\n"
      "FileKey2=%LocalAppData%\\Foo\\*\\Cache|*.*|RECURSE\r\n"
      "FileKey1=%AppData%\\Foo|*.log;*.tmp\r\n"
      "FileKey3=%AppData%\\Foo\\Old|*.*|REMOVESELF\r\n"
      "ExcludeKey1=FILE|%AppData%\\Foo\\|keep.log\r\n"
      "ExcludeKey2=PATH|%AppData%\\Foo\\Keep\\\r\n"
      "ExcludeKey3=REG|HKCU\\Software\\Foo|Keep\r\n"
      "RegKey1=HKCU\\Software\\Foo\\Recent\r\n"
      "RegKey2=HKCU\\Software\\Foo|LastFile\r\n");
  EXPECT_TRUE(f.problems.empty());
  ASSERT_EQ(f.entries.size(), 1u);
  const Entry& e = f.entries[0];
  EXPECT_EQ(e.name, "Foo Viewer");
  EXPECT_EQ(e.line, 2);
  EXPECT_EQ(groupOf(e), "应用程序");
  EXPECT_EQ(e.detectKeys, (std::vector<std::string>{"HKCU\\Software\\Foo", "HKLM\\Software\\Foo"}));
  EXPECT_EQ(e.detectFiles, (std::vector<std::string>{"%ProgramFiles%\\Foo\\foo*.exe"}));
  // Asserted because the next line dereferences min. "6.2|" sets only the lower bound; the empty
  // right side must leave max unset.
  ASSERT_TRUE(e.detectOs && e.detectOs->min);
  // Two integers, not a decimal: as pairs 6.10 ranks above 6.2, which a decimal number would
  // reverse.
  EXPECT_EQ(*e.detectOs->min, std::make_pair(6, 2));
  EXPECT_FALSE(e.detectOs->max);
  EXPECT_TRUE(e.defaultOn);
  EXPECT_EQ(e.warning, "Removes the recent list.");
  // File keys come in number order, whatever order the file lists them in.
  ASSERT_EQ(e.fileKeys.size(), 3u);
  // FileKey1 stands second in the text yet must come first here; indexes 1 and 2 are then FileKey2
  // and FileKey3.
  EXPECT_EQ(e.fileKeys[0].folder, "%AppData%\\Foo");
  EXPECT_EQ(e.fileKeys[0].patterns, (std::vector<std::string>{"*.log", "*.tmp"}));
  EXPECT_FALSE(e.fileKeys[0].recurse);
  EXPECT_TRUE(e.fileKeys[1].recurse);
  EXPECT_FALSE(e.fileKeys[1].removeSelf);
  // The text says only REMOVESELF, so recurse must have been set by implication.
  EXPECT_TRUE(e.fileKeys[2].removeSelf && e.fileKeys[2].recurse);
  ASSERT_EQ(e.excludes.size(), 3u);
  EXPECT_EQ(e.excludes[0].kind, ExcludeKey::Kind::kFile);
  EXPECT_EQ(e.excludes[0].patterns, (std::vector<std::string>{"keep.log"}));
  EXPECT_EQ(e.excludes[1].kind, ExcludeKey::Kind::kPath);
  EXPECT_TRUE(e.excludes[1].patterns.empty());
  EXPECT_EQ(e.excludes[2].kind, ExcludeKey::Kind::kRegistry);
  EXPECT_EQ(e.excludes[2].value, "Keep");
  ASSERT_EQ(e.regKeys.size(), 2u);
  EXPECT_EQ(e.regKeys[1].value, "LastFile");
}

// Each line below sits in an otherwise sound entry: the entry is left out whole and the problem
// names the line.
TEST(Winapp2, AnEntryWithAnyProblemIsLeftOutWhole) {
  struct Case {
    const char* line;
    const char* fragment;  // of the problem's text
  };
  // Each line must hold exactly one fault, since the loop expects a single problem. New file keys
  // use number 2 because the surrounding entry already has FileKey1; reusing 1 would test the
  // duplicate check instead. In the last case 0xC3 is followed by "(", which is no UTF-8
  // continuation byte, and the problem is expected on that line, not as a refusal of the file.
  const Case cases[] = {
      {"Colour=blue", "未知的键"},
      {"this is no key", "无法识别的行"},
      {"FileKey1=%AppData%\\Foo|*.log", "重复"},  // the sound entry has FileKey1 already
      {"FileKey=%AppData%\\Foo|*.log", "缺少编号"},
      {"FileKey0=%AppData%\\Foo|*.log", "编号"},
      {"FileKey10000=%AppData%\\Foo|*.log", "编号"},
      {"FileKey2=%AppData%\\Foo", "FileKey 应为"},
      {"FileKey2=%AppData%\\Foo|*.log|DEEP", "未知的 FileKey 选项"},
      {"FileKey2=%AppData%\\Foo|*.log|RECURSE|RECURSE|RECURSE|RECURSE|RECURSE|RECURSE|RECURSE", "分隔部分过多"},
      {"FileKey2=%AppData%\\Foo|a\\b.log", "文件名模式"},
      {"FileKey2=%AppData%\\Foo|*.log;;*.tmp", "模式为空"},
      {"FileKey2=%NoSuchFolder%\\Foo|*.*", "未知变量 %NoSuchFolder%"},
      {"FileKey2=%AppData\\Foo|*.*", "结尾的 %"},
      {"FileKey2=%AppData%\\..\\..|*.*", ".."},
      {"FileKey2=%AppData%\\Foo\\.|*.*", ".."},
      {"FileKey2=Foo\\Bar|*.*", "必须以变量或盘符开头"},
      {"FileKey2=\\\\server\\share\\x|*.*", "网络路径"},
      {"FileKey2=%AppData%\\Foo:stream|*.*", "不允许的字符"},
      {"FileKey2=", "值为空"},
      {"ExcludeKey1=FILE|%AppData%\\Foo", "需要文件名模式"},
      {"ExcludeKey1=DIR|%AppData%\\Foo|*.*", "类型应为"},
      {"ExcludeKey1=REG|Software\\Foo", "注册表路径必须以"},
      {"RegKey1=HKCU\\\\Foo", "空的项名"},
      {"RegKey1=HKXX\\Foo", "注册表路径必须以"},
      {"Detect=Software\\Foo", "注册表路径必须以"},
      {"DetectFile=%Nope%\\x.exe", "未知变量"},
      {"DetectOS=6.x|", "版本"},
      {"DetectOS=|", "版本"},
      {"DetectOS=1|2|3", "DetectOS 应为"},
      {"Default=yes", "Default 应为"},
      {"LangSecRef=abc", "LangSecRef"},
      {"LangSecRef=3021", "重复"},  // the sound entry has one already
      {"Bad\x01Line=1", "控制字符"},
      {"FileKey2=%AppData%\\\xC3(|*.*", "UTF-8"},
  };
  for (const auto& c : cases) {
    std::string text = std::string(
                           "[Before *]\nFileKey1=%AppData%\\A|*.tmp\n[Broken *]\nLangSecRef=3021\n"
                           "FileKey1=%AppData%\\Foo|*.log\n") +
                       c.line + "\n[After *]\nFileKey1=%AppData%\\B|*.tmp\n";
    auto f = read(text);
    // A failed ASSERT leaves the whole test, so later cases do not run; the streamed line tells
    // which case stopped it.
    ASSERT_EQ(f.entries.size(), 2u) << c.line;
    EXPECT_EQ(f.entries[0].name, "Before") << c.line;
    EXPECT_EQ(f.entries[1].name, "After") << c.line;
    ASSERT_EQ(f.problems.size(), 1u) << c.line;
    EXPECT_EQ(f.problems[0].line, 6) << c.line;
    EXPECT_NE(f.problems[0].text.find(c.fragment), std::string::npos) << c.line << " -> " << f.problems[0].text;
  }
}

TEST(Winapp2, ProblemsOutsideEntriesAndOfWholeEntries) {
  auto f = read(
      "FileKey1=%AppData%\\Stray|*.*\n"  // before any section
      "[Unclosed *\n"
      "FileKey1=%AppData%\\X|*.*\n"  // belongs to the unreadable header, never to a neighbour
      "[]\n"
      "FileKey1=%AppData%\\Y|*.*\n"
      "[Nothing To Do *]\n"
      "Detect=HKCU\\Software\\Z\n"
      "[Fine *]\n"
      "RegKey1=HKCU\\Software\\Fine\n");
  ASSERT_EQ(f.entries.size(), 1u);
  EXPECT_EQ(f.entries[0].name, "Fine");
  ASSERT_EQ(f.problems.size(), 4u);
  EXPECT_EQ(f.problems[0].line, 1);
  EXPECT_EQ(f.problems[1].line, 2);
  EXPECT_EQ(f.problems[2].line, 4);
  EXPECT_EQ(f.problems[3].line, 6);
  EXPECT_NE(f.problems[3].text.find("没有 FileKey 或 RegKey"), std::string::npos);
}

TEST(Winapp2, BoundsAreCheckedBeforeAnythingIsKept) {
  // One byte over the limit. An overlong line alone is only a problem of that line, so a refusal
  // here must come from the file size.
  std::string big(kMaxRuleFileBytes + 1, ';');
  EXPECT_FALSE(parseWinapp2(big).has_value());
  // The conversion to string_view stops at the first NUL, so the parser receives three bytes: FF,
  // FE and "[".
  EXPECT_FALSE(parseWinapp2("\xFF\xFE[\0A\0]\0"));

  std::string many;
  // The loop runs to i == kMaxSections, giving 100001 headers. At 4 bytes each they take 400004
  // bytes, far below the size limit, so only the section count can refuse the text.
  for (size_t i = 0; i <= kMaxSections; ++i) many += "[S]\n";
  auto tooMany = parseWinapp2(many);
  ASSERT_FALSE(tooMany.has_value());
  EXPECT_NE(tooMany.error().text().find("100000"), std::string::npos);

  std::string longLine = "[Long *]\nFileKey1=%AppData%\\" + std::string(kMaxLineBytes, 'a') + "|*.*\n";
  auto f = read(longLine);
  EXPECT_TRUE(f.entries.empty());
  // Exactly one problem: the entry loses its only file key to the length limit, but must not also
  // be reported as having nothing to clean.
  ASSERT_EQ(f.problems.size(), 1u);
  EXPECT_NE(f.problems[0].text.find("行过长"), std::string::npos);
}

TEST(Winapp2, LargeFilesAreReadWhole) {
  std::string text;
  for (int i = 0; i < 5000; ++i) {
    text += "[App " + std::to_string(i) + " *]\nLangSecRef=3024\nDetectFile=%ProgramFiles%\\App" + std::to_string(i) +
            "\nFileKey1=%LocalAppData%\\App" + std::to_string(i) + "\\Cache|*.*|RECURSE\nFileKey2=%AppData%\\App" +
            std::to_string(i) + "|*.log;*.tmp\n\n";
  }
  auto f = read(text);
  EXPECT_TRUE(f.problems.empty());
  ASSERT_EQ(f.entries.size(), 5000u);
  EXPECT_EQ(f.entries[4999].name, "App 4999");
  EXPECT_EQ(groupOf(f.entries[0]), "实用工具");
}

TEST(Winapp2, WildcardsMatchAsWindowsDoes) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  // A star may take an empty run, so "f*.txt" matches "f.txt", while "?" takes exactly one
  // character and "?.tmp" rejects "ab.tmp". The Cyrillic pair fails if only ASCII letters are
  // folded.
  const Case cases[] = {
      {"*.*", "README", true},    {"*.*", "a.b", true},          {"*", "", true},
      {"*.log", "APP.LOG", true}, {"*.log", "app.log1", false},  {"*.log*", "app.log1", true},
      {"?.tmp", "a.tmp", true},   {"?.tmp", "ab.tmp", false},    {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbY", false},   {"*cache*", "GPUCache", true}, {"ДАННЫЕ*", "данные.txt", true},
      {"f*.txt", "f.txt", true},  {"**x", "abx", true},          {"x", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wildcardMatch(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
  // No back-tracking blow-up on a hostile pattern.
  EXPECT_FALSE(wildcardMatch(std::string(2000, '*') + "b", std::string(4000, 'a')));
}

TEST(Winapp2, GroupComesFromSectionFirst) {
  Entry e;
  e.langSecRef = 3022;
  EXPECT_EQ(groupOf(e), "网络");
  // langSecRef is still 3022 here, so this shows that the section name wins over it.
  e.section = "Games";
  EXPECT_EQ(groupOf(e), "Games");
  // The reset also clears section; otherwise "Games" would still win and the unknown number would
  // go untested.
  e = Entry{};
  e.langSecRef = 9999;
  EXPECT_EQ(groupOf(e), "其他");
}

}  // namespace
}  // namespace kelvaro::rules
