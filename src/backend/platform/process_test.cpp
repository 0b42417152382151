/*
 * Tests argument quoting on its own, then run(), start() and kill() against a small echo program.
 * That program prints its arguments one per line in brackets, and its --exit and --sleep arguments
 * set the exit code and the running time.
 */
#include "backend/platform/process.h"

#include <gtest/gtest.h>

#include "backend/base/path.h"
#include "testutil/testutil.h"

namespace kelvaro::platform::process {
namespace {

std::string echoProgram() {
#ifdef _WIN32
  return base::path::join(testutil::programDir(), "kelvaro_echo_args.exe");
#else
  return base::path::join(testutil::programDir(), "kelvaro_echo_args");
#endif
}

// Backslashes double only before a quote: the two in a\\"b become 2 * 2 + 1 = 5, the last one
// escaping the quote. The one ending "C:\my dir\" doubles because the closing quote follows it,
// while "C:\dir\" needs no quotes and stays as it is.
TEST(Process, QuotesArgumentsByTheWindowsRules) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
      {"tab\there", "\"tab\there\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteWindowsArg(c.in), c.want) << c.in;
}

TEST(Process, RunCapturesOutputAndExitCodeWithArgumentsIntact) {
  // The empty string, shell characters and non-ASCII text must each arrive as one unchanged
  // argument.
  std::vector<std::string> args = {
      "plain",    "two words", "say \"hi\"", "", "C:\\my dir\\", "a\\\\\"b", "semi;colon & pipe | $HOME %PATH%",
      "中文 ünï", "--exit=7"};
  auto r = run(echoProgram(), args);
  ASSERT_TRUE(r) << r.error().text();
  std::string want;
  for (const auto& a : args) want += "[" + a + "]\n";
#ifdef _WIN32
  // The C runtime writes "\n" as "\r\n" on Windows consoles and pipes.
  std::string got;
  for (char c : r->out)
    if (c != '\r') got.push_back(c);
  EXPECT_EQ(got, want);
#else
  EXPECT_EQ(r->out, want);
#endif
  EXPECT_EQ(r->exitCode, 7);
}

TEST(Process, MissingProgramAndTimeOutAreErrors) {
  auto r = run("kelvaro-no-such-program-xyz", {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("kelvaro-no-such-program-xyz"), std::string::npos);
  // The failure must keep its kind as well as its text, so callers can tell a missing program from
  // other errors.
  EXPECT_TRUE(r.error().isNotFound()) << r.error().text();

  RunOptions o;
  // Far below the child's 20 s sleep, so only the time-out can end this run.
  o.timeout = std::chrono::milliseconds(300);
  auto slow = run(echoProgram(), {"--sleep=20000"}, o);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text(), "run " + echoProgram() + ": context deadline exceeded");
  EXPECT_TRUE(slow.error().isDeadlineExceeded());
}

TEST(Process, StartDoesNotWait) {
  // The child ends by itself after 100 ms, so nothing needs to be killed here.
  auto pid = start(echoProgram(), {"--sleep=100"});
  ASSERT_TRUE(pid) << pid.error().text();
  EXPECT_GT(*pid, 0);
}

TEST(Process, KillEndsAStartedChildAndRefusesOneThatIsGone) {
  auto pid = start(echoProgram(), {"--sleep=30000"});
  ASSERT_TRUE(pid) << pid.error().text();
  const auto t0 = std::chrono::steady_clock::now();
  auto k = kill(*pid);
  ASSERT_TRUE(k) << k.error().text();
  // 15 s leaves room for kill's own 10 s wait, yet is half the child's 30 s sleep, so a child that
  // merely ran out would fail the check.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
  // kill waited for the end, so the process is gone now.
  auto again = kill(*pid);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().text().find("no such process"), std::string::npos) << again.error().text();
}

}  // namespace
}  // namespace kelvaro::platform::process
