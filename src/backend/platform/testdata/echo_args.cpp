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

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

int main(int argc, char** argv) {
  std::vector<std::string> args;
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int n = 0;
  LPWSTR* w = CommandLineToArgvW(GetCommandLineW(), &n);
  for (int i = 1; i < n; ++i) {
    int len = WideCharToMultiByte(CP_UTF8, 0, w[i], -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(len > 0 ? len - 1 : 0), '\0');
    if (len > 1) WideCharToMultiByte(CP_UTF8, 0, w[i], -1, s.data(), len, nullptr, nullptr);
    args.push_back(s);
  }
  LocalFree(w);
#else
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
#endif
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
