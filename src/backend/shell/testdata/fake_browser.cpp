// Test helper standing in for a browser: writes its arguments, one per line, to args.txt in the
// folder named by --user-data-dir=, then exits with 7. On Windows the arguments are parsed from
// the UTF-16 command line with the system's own parser.
#include <cstdio>
#include <string>
#include <vector>

#include "testutil/program_args.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = kelvaro::testutil::programArgs(argc, argv);
  if (!args.empty()) args.erase(args.begin());  // the program itself
  std::string dir;
  for (const auto& a : args)
    if (a.rfind("--user-data-dir=", 0) == 0) dir = a.substr(16);
  if (dir.empty()) return 2;
  std::string out;
  for (const auto& a : args) out += a + "\n";
#ifdef _WIN32
  std::string file = dir + "\\args.txt";
  int wl = MultiByteToWideChar(CP_UTF8, 0, file.c_str(), -1, nullptr, 0);
  std::wstring wfile(static_cast<size_t>(wl), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, file.c_str(), -1, wfile.data(), wl);
  FILE* f = _wfopen(wfile.c_str(), L"wb");
#else
  FILE* f = std::fopen((dir + "/args.txt").c_str(), "wb");
#endif
  if (!f) return 3;
  std::fwrite(out.data(), 1, out.size(), f);
  std::fclose(f);
  return 7;
}
