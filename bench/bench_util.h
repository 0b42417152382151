// Timing and argument helpers shared by the benchmark programs. Single-threaded use only.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace kelvaro::bench {

using Clock = std::chrono::steady_clock;

inline double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Reads "--runs N" (at least 1) and "--quiet" from argv[first..]; false on anything else.
inline bool parseRunsAndQuiet(int argc, char** argv, int first, int& runs, bool& quiet) {
  for (int i = first; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--quiet")
      quiet = true;
    else
      return false;
  }
  return true;
}

}  // namespace kelvaro::bench
