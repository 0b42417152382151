#include "backend/platform/system.h"

#include <gtest/gtest.h>

#include <thread>

#include "backend/base/path.h"
#include "backend/base/strings.h"

namespace kelvaro::platform::system {
namespace {

TEST(System, ProcessorCountAndExecutablePath) {
  EXPECT_GE(logicalProcessorCount(), 1);
  EXPECT_LE(logicalProcessorCount(), 4096);
  auto p = executablePath();
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_NE(p->find("platform_test"), std::string::npos) << *p;
}

TEST(System, ErrorTexts) {
#ifdef _WIN32
  // Wine's message table words these differently from Windows; both end without a line break.
  for (unsigned long code : {2ul, 5ul, 32ul}) {
    std::string t = errorText(code);
    EXPECT_FALSE(t.empty());
    EXPECT_NE(t, "winapi error #" + std::to_string(code));
    EXPECT_NE(t.back(), '\n');
    EXPECT_NE(t.back(), '\r');
  }
  EXPECT_EQ(errorText(0x2345678), "winapi error #36984440");
#else
  EXPECT_EQ(errorText(2), "No such file or directory");
#endif
}

TEST(System, ProgramsComeFromTheSystemFolders) {
#ifdef _WIN32
  // Wine's folders are C:\\windows\\system32 and C:\\windows, as on Windows.
  auto reg = programPath("reg.exe");
  ASSERT_TRUE(reg) << reg.error().text();
  EXPECT_TRUE(base::endsWith(base::asciiLower(*reg), "\\system32\\reg.exe")) << *reg;
  auto wmic = programPath("wbem/wmic.exe");
  ASSERT_TRUE(wmic);
  EXPECT_TRUE(base::endsWith(base::asciiLower(*wmic), "\\system32\\wbem\\wmic.exe")) << *wmic;
  auto explorer = programPath("explorer.exe", ProgramFolder::Windows);
  ASSERT_TRUE(explorer);
  EXPECT_TRUE(base::endsWith(base::asciiLower(*explorer), ":\\windows\\explorer.exe")) << *explorer;
#else
  auto sh = programPath("sh");
  ASSERT_TRUE(sh);
  EXPECT_TRUE(*sh == "/usr/bin/sh" || *sh == "/bin/sh") << *sh;
  // A name found nowhere still answers a full path, never a bare name for a search.
  EXPECT_EQ(programPath("kelvaro-no-such-program").value_or(""), "/usr/bin/kelvaro-no-such-program");
#endif
  setProgramFolderForTesting("stand-ins");
  EXPECT_EQ(programPath("reg.exe").value_or(""), base::path::join("stand-ins", "reg.exe"));
  setProgramFolderForTesting("");
}

}  // namespace
}  // namespace kelvaro::platform::system
