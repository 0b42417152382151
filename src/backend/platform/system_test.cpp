#include "backend/platform/system.h"

#include <gtest/gtest.h>

#include <thread>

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

}  // namespace
}  // namespace kelvaro::platform::system
