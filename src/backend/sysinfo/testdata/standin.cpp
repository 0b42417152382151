// Test helper standing in for wmic and cmd: it answers what the test left for it. The folder
// named by KELVARO_STANDIN_ANSWERS holds, per command (baseboard, cpu, vol), KEY.out (written to
// standard output byte for byte) and optionally KEY.code (the exit code). Without KEY.out the
// command fails with exit code 1. Each start records its arguments, one a line, in KEY.args.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "backend/platform/fs.h"
#include "testutil/program_args.h"

namespace fs = kelvaro::platform::fs;

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);  // wmic's UTF-16 must not gain carriage returns
#endif
  std::vector<std::string> args = kelvaro::testutil::programArgs(argc, argv);
  if (!args.empty()) args.erase(args.begin());
  auto dir = fs::getEnv("KELVARO_STANDIN_ANSWERS");
  if (!dir || dir->empty() || args.empty()) return 2;
  std::string key = args[0] == "/c" ? "vol" : args[0];
  std::string base = *dir + "/" + key;
  std::string lines;
  for (const auto& a : args) lines += a + "\n";
  (void)fs::writeFile(base + ".args", lines);
  auto out = fs::readFile(base + ".out");
  if (!out) return 1;
  std::fwrite(out->data(), 1, out->size(), stdout);
  std::fflush(stdout);
  auto code = fs::readFile(base + ".code");
  return code ? std::atoi(code->c_str()) : 0;
}
