/*
 * Checks the missing-path query on every platform, then the registry calls and the export in
 * platform-specific parts. Without Windows, a shell script takes the place of reg.exe and records
 * its arguments, which shows how exportKey starts the program and treats its outcome. On Windows
 * the tests import values into a test key and compare what the functions return, including the
 * refusals. The export tests that count folders first redirect the temporary folder with
 * ScratchTemp, then compare the listing before and after.
 */
#include "backend/platform/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "backend/base/path.h"
#include "backend/platform/fs.h"
#include "backend/platform/system.h"
#include "testutil/test_registry.h"
#include "testutil/testutil.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>

#include <cerrno>
#endif

namespace kelvaro::platform::registry {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

// The temporary folder is a scratch folder of the test while this lives, so that export folders
// of other suites running at the same time are not counted.
class ScratchTemp {
 public:
  // Each old value is saved before it is overwritten, in the order of kVars, so that the
  // destructor can pair them by index.
  ScratchTemp() {
    for (const char* v : kVars) {
      old_.push_back(fs::getEnv(v));
      (void)fs::setEnv(v, dir_.path());
    }
  }
  // The body runs before dir_ is destroyed, so the variables no longer name the scratch folder
  // when it goes.
  ~ScratchTemp() {
    for (size_t i = 0; i < std::size(kVars); ++i) (void)fs::setEnv(kVars[i], old_[i].value_or(""));
  }

 private:
  // Several names, because systems differ in which variable gives the temporary folder.
  static constexpr const char* kVars[] = {"TMP", "TEMP", "TMPDIR"};
  testutil::TempDir dir_;
  std::vector<std::optional<std::string>> old_;
};

// Leftover export folders in the temporary folder (there must be none after an export).
std::vector<std::string> exportFolders() {
  std::vector<std::string> out;
  auto tmp = fs::tempDir();
  auto list = tmp ? fs::listDir(*tmp) : base::Result<std::vector<fs::FileInfo>>{};
  // rfind with position 0 can match only at the very start, so this is a prefix test that does not
  // search the whole name.
  if (list)
    for (const auto& e : *list)
      if (e.name.rfind("kelvaro-reg-", 0) == 0) out.push_back(e.name);
  return out;
}

// On POSIX the missing names give ENOENT and the path through file.dll gives ENOTDIR, which both
// count. The 300-character name exceeds the usual 255-byte limit of a file name and gives
// ENAMETOOLONG, which does not.
TEST(PathNotFound, OnlyAMissingPathCounts) {
  testutil::TempDir d;
  testutil::writeFile(d / "file.dll", "x");
  struct Case {
    std::string path;
    bool notFound;
  } cases[] = {
      {d / "file.dll", false},
      {d.path(), false},
      {d / "gone.dll", true},
      {d / "gone/lib.dll", true},      // the folder is missing too
      {d / "file.dll/lib.dll", true},  // a file where a folder should be
      {"kelvaro-no-such-name", true},  // relative: looked up from the working folder
#ifdef _WIN32
      {d.path() + "\\a<b.dll", false},  // an invalid name is not a missing file
      {d.path() + "\\a?b\\c.dll", false},
#else
      {d.path() + "/" + std::string(300, 'a'), false},  // a name too long is not a missing file
#endif
  };
  for (const auto& c : cases) EXPECT_EQ(pathNotFound(c.path), c.notFound) << c.path;
}

#ifndef _WIN32

// The text must be the one for a missing file, so that callers can treat this platform like a key
// that is absent.
TEST(Registry, NoKeyOpensWithoutARegistry) {
  auto k = open(Root::CurrentUser, "Software", kRead);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().text(), system::errorText(ENOENT));
}

// A stand-in reg.exe records what it was asked and the private folder's mode, then writes the
// export (or not) and ends with the case's status.
TEST(ExportKey, RunsRegIntoAPrivateFolderAndReadsItBack) {
  // The script sees the key as $2 and the file as $3. "silent" ends with 0 but writes nothing, so
  // the failure comes from reading the file back; its message is the system's, and only the prefix
  // is compared.
  struct Case {
    const char* name;
    std::string script;  // after the recording lines
    bool ok;
    std::string error;  // the error's beginning
  } cases[] = {
      {"written", "printf 'export of %s' \"$2\" > \"$3\"\nexit 0\n", true, ""},
      {"failed", "exit 3\n", false, "reg export HKEY_CURRENT_USER\\Software\\X: exit status 3"},
      {"silent", "exit 0\n", false, "reg export HKEY_CURRENT_USER\\Software\\X: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir bin;
    const std::string log = bin / "args.txt";
    const std::string reg = bin / "reg.exe";
    // The shell's printf repeats its format for each argument, giving four lines; stat then adds
    // the folder's mode as a fifth. It has to be recorded here, while reg runs, since the folder
    // is gone once exportKey returns.
    testutil::writeFile(reg, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + log + "'\nstat -c %a \"$(dirname \"$3\")\" >> '" +
                                 log + "'\n" + c.script);
    ASSERT_EQ(::chmod(reg.c_str(), 0755), 0);
    system::setProgramFolderForTesting(bin.path());
    ScratchTemp scratch;
    const auto before = exportFolders();
    auto r = exportKey("HKEY_CURRENT_USER\\Software\\X");
    // Reset before the first assertion: a failing ASSERT leaves the test at once and would leave
    // the override in place for later tests.
    system::setProgramFolderForTesting("");
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, "export of HKEY_CURRENT_USER\\Software\\X");
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().text(), StartsWith(c.error));
    }
    auto args = fs::readFile(log);
    ASSERT_TRUE(args);
    auto tmp = fs::tempDir();
    ASSERT_TRUE(tmp);
    std::vector<std::string> lines;
    // Splits at newlines without adding an empty last line: "a\nb\n" gives "a" and "b". For text
    // with no final newline, nl is npos, substr takes the rest and the loop ends.
    for (size_t at = 0; at < args->size();) {
      const size_t nl = args->find('\n', at);
      lines.push_back(args->substr(at, nl - at));
      at = nl == std::string::npos ? args->size() : nl + 1;
    }
    ASSERT_EQ(lines.size(), 5u) << *args;
    EXPECT_EQ(lines[0], "export");
    EXPECT_EQ(lines[1], "HKEY_CURRENT_USER\\Software\\X");
    // The file is <tmp>/kelvaro-reg-XXXXXX/export.reg: one dirName gives the private folder, the
    // second the temporary folder.
    EXPECT_EQ(base::path::dirName(base::path::dirName(lines[2])), *tmp);
    EXPECT_THAT(base::path::baseName(base::path::dirName(lines[2])), StartsWith("kelvaro-reg-"));
    EXPECT_EQ(base::path::baseName(lines[2]), "export.reg");
    EXPECT_EQ(lines[3], "/y");
    EXPECT_EQ(lines[4], "700") << "only this user may use the folder";
    EXPECT_EQ(exportFolders(), before) << "the private folder is removed";
  }
}

TEST(ExportKey, FailsWhenRegCannotStart) {
  // No reg.exe exists here. exportKey puts the same prefix on a failed lookup and a failed start,
  // so the check holds whichever step reports it.
  testutil::TempDir empty;
  system::setProgramFolderForTesting(empty.path());
  auto r = exportKey("HKEY_LOCAL_MACHINE\\X");
  system::setProgramFolderForTesting("");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), StartsWith("reg export HKEY_LOCAL_MACHINE\\X: "));
}

#else  // _WIN32

using testutil::reg::quote;
using testutil::reg::regImport;
using testutil::reg::TestKey;

// Imports one value of each kind, then reads them through a single open key. The refusals matter
// as much as the successes: "multi" holds text and "bin4" has the size of a DWORD, yet the stored
// type decides.
TEST(Registry, ReadsValuesAsStoredAndRefusesOtherTypes) {
  TestKey key;
  regImport("[" + key.longPath() + "]\r\n" +                                   //
            "\"sz\"=\"cmd\\\\1\"\r\n"                                          // cmd\1
            "\"expand\"=hex(2):25,00,54,00,45,00,4d,00,50,00,25,00,00,00\r\n"  // %TEMP% unexpanded
            "\"nul\"=hex(1):61,00,00,00,62,00,00,00\r\n"                       // "a", NUL, "b"
            "\"dword\"=dword:0000002a\r\n"
            "\"qword\"=hex(b):01,00,00,00,02,00,00,00\r\n"
            "\"bin4\"=hex:01,02,03,04\r\n"
            "\"multi\"=hex(7):61,00,00,00,00,00\r\n"
            "\"名字\"=\"数据\"\r\n");
  auto k = open(Root::CurrentUser, key.path(), kRead);
  ASSERT_TRUE(k) << k.error().text();

  struct StringCase {
    std::string name;
    bool ok;
    std::string want;
  } strings[] = {
      {"sz", true, "cmd\\1"},
      {"expand", true, "%TEMP%"},
      {"nul", true, "a"},
      {"名字", true, "数据"},
      {"dword", false, ""},
      {"bin4", false, ""},
      {"multi", false, ""},
      {"missing", false, ""},
      {std::string("sz\0x", 4), false, ""},  // never reaches the value "sz"
  };
  // The name with a NUL is built with an explicit length of 4, as the literal alone would end at
  // the NUL and simply name "sz".
  for (const auto& c : strings) {
    auto v = k->readString(c.name);
    EXPECT_EQ(v.has_value(), c.ok) << c.name;
    if (v && c.ok) {
      EXPECT_EQ(*v, c.want) << c.name;
    }
  }
  struct IntCase {
    std::string name;
    bool ok;
    uint64_t want;
  } ints[] = {
      {"dword", true, 42},   {"qword", true, 0x0000000200000001ull}, {"bin4", false, 0}, {"sz", false, 0},
      {"missing", false, 0},
  };
  // The registry keeps integers low byte first: 01 00 00 00 02 00 00 00 is 0x0000000200000001, and
  // dword 0000002a is 42.
  for (const auto& c : ints) {
    auto v = k->readInteger(c.name);
    EXPECT_EQ(v.has_value(), c.ok) << c.name;
    if (v && c.ok) {
      EXPECT_EQ(*v, c.want) << c.name;
    }
  }

  auto names = k->valueNames();
  ASSERT_TRUE(names);
  EXPECT_THAT(*names, testing::UnorderedElementsAre("sz", "expand", "nul", "dword", "qword", "bin4", "multi", "名字"));
  // Nothing changes the key between the two listings, so a limit of 3 must give the first three
  // names of the full one.
  auto first = k->valueNames(3);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, std::vector<std::string>(names->begin(), names->begin() + 3));

  auto missing = open(Root::CurrentUser, key.path("absent"), kRead);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), system::errorText(ERROR_FILE_NOT_FOUND));
}

TEST(Registry, DeletesOnlyTheNamedValue) {
  TestKey key;
  regImport("[" + key.longPath() + "]\r\n\"a\"=\"1\"\r\n\"ab\"=\"2\"\r\n");
  // Opened with the right to set values alone, which is all that deletion needs. The outcome is
  // therefore checked through rawValue, not through this key.
  auto k = open(Root::CurrentUser, key.path(), kSetValue);
  ASSERT_TRUE(k);
  EXPECT_FALSE(k->deleteValue(std::string("a\0b", 3)));  // would otherwise reach "a"
  ASSERT_TRUE(k->deleteValue("a"));
  // Deleting a value that is already gone is an error, not a silent success.
  auto again = k->deleteValue("a");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), system::errorText(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(testutil::reg::rawValue(HKEY_CURRENT_USER, key.path(), "a"));
  EXPECT_TRUE(testutil::reg::rawValue(HKEY_CURRENT_USER, key.path(), "ab"));
}

TEST(ExportKey, AnswersRegsFileAndLeavesNoFolderBehind) {
  TestKey key;
  regImport("[" + key.longPath() + "]\r\n" + quote("v") + "=" + quote("数据") + "\r\n");
  ScratchTemp scratch;
  const auto before = exportFolders();
  auto r = exportKey(key.longPath());
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_GE(r->size(), 2u);
  // The UTF-16 byte-order mark, low byte first.
  EXPECT_EQ(r->substr(0, 2), "\xFF\xFE");
  std::u16string text;
  // Joins byte pairs after the mark, low byte first: 76 00 becomes 0x0076, "v". The casts to
  // uint8_t keep a byte such as 0xFF from being sign-extended into the upper half.
  for (size_t i = 2; i + 1 < r->size(); i += 2)
    text.push_back(static_cast<char16_t>(static_cast<uint8_t>((*r)[i]) | (static_cast<uint8_t>((*r)[i + 1]) << 8)));
  const std::string utf8 = base::utf16ToUtf8(text);
  EXPECT_THAT(utf8, StartsWith("Windows Registry Editor Version 5.00\r\n\r\n[" + key.longPath() + "]\r\n"));
  EXPECT_THAT(utf8, HasSubstr("\"v\"=\"数据\""));
  EXPECT_EQ(exportFolders(), before);

  // Here reg itself starts but finds no key and ends with a non-zero status; the folder must be
  // removed on this path as well.
  auto missing = exportKey(key.longPath("absent"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text(), StartsWith("reg export " + key.longPath("absent") + ": exit status "));
  EXPECT_EQ(exportFolders(), before);
}

#endif

}  // namespace
}  // namespace kelvaro::platform::registry
