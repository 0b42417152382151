// Test helper: one file into the recycle bin from a process of its own, so the desktop trash is
// settled from this process's environment (Wine's shell settles on one trash per process).
//   recycle_one FILE   prints "ok" or the failure's text on one line.
#include <cstdio>

#include "backend/cleaner/recyclebin.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: recycle_one FILE\n");
    return 2;
  }
  auto s = kelvaro::cleaner::safeDelete(argv[1]);
  std::printf("%s\n", s ? "ok" : s.error().text().c_str());
  return 0;
}
