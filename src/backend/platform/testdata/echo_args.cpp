// Test helper: prints each argument between brackets, one per line, as UTF-8. "--exit=N" makes
// it exit with N, "--sleep=MS" makes it sleep first. On Windows the arguments are parsed from
// the UTF-16 command line with the system's own parser.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "testutil/program_args.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = kelvaro::testutil::programArgs(argc, argv);
  if (!args.empty()) args.erase(args.begin());  // the program itself
  int code = 0;
  for (const auto& a : args) {
    if (a.rfind("--exit=", 0) == 0) code = std::atoi(a.c_str() + 7);
    if (a.rfind("--sleep=", 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(a.c_str() + 8)));
    std::fwrite("[", 1, 1, stdout);
    std::fwrite(a.data(), 1, a.size(), stdout);
    std::fwrite("]\n", 1, 2, stdout);
  }
  return code;
}
