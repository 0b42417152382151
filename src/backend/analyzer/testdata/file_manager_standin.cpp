// Stands in for the file manager in the analyzer's tests: writes its arguments (argv[0] left
// out), one per line, to the file named by KELVARO_TEST_RECORD.
#include <string>

#include "backend/platform/fs.h"
#include "testutil/program_args.h"

int main(int argc, char** argv) {
  const auto args = kelvaro::testutil::programArgs(argc, argv);
  std::string text;
  for (size_t i = 1; i < args.size(); ++i) text += args[i] + "\n";
  const auto record = kelvaro::platform::fs::getEnv("KELVARO_TEST_RECORD");
  if (!record) return 2;
  return kelvaro::platform::fs::writeFile(*record, text) ? 0 : 1;
}
