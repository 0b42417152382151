// Scan benchmark. Modes:
//   scan TREE [--runs N]      full scans of TREE through the scanner service (walk, classify,
//                             SQLite batches, indexes, summary), warm cache; prints each run,
//                             the median, files per second, the first page's time and peak memory.
//   compare TREE [--runs N]   the same scan side by side with the raw two-thread C walker
//                             (kelvaro_walk_c beside this program, where it was built), du -s,
//                             find -printf '%s\n', gdu -n and ncdu -o /dev/null, timed by hyperfine
//                             in N rounds of one run each; prints per command the median time,
//                             files per second, the median over the rounds of the scan's time
//                             over the command's (kelvaro/cmd: below 1 the scan was faster), its
//                             spread, the rounds in which the scan was faster, and the processor
//                             time (user and system) with the same ratio; the load average before
//                             and after, where the system tells it.
//   page ROWS                 fills the scan cache with ROWS synthetic rows in batches of 256,
//                             builds the indexes, and times GetResultPage of 100 rows.
// Not a test: nothing here passes or fails.
#include "bench_util.h"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <sys/resource.h>
#endif

#include <nlohmann/json.hpp>

#include "backend/base/path.h"
#include "backend/base/strings.h"
#include "backend/platform/fs.h"
#include "backend/platform/process.h"
#include "backend/platform/system.h"
#include "backend/scanner/scanner.h"

namespace {

using namespace kelvaro;
using bench::Clock;
using bench::median;
using bench::since;

double peakResidentMB() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS pmc{};
  if (GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc)) return pmc.PeakWorkingSetSize / 1048576.0;
  return 0;
#else
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024.0;
#endif
}

struct ScanRun {
  double seconds = 0;
  int64_t files = 0;
  int64_t bytes = 0;
  double pageMs = 0;
};

// One full scan of tree through a service, as the page drives it: Scan, poll, result, a page.
bool scanOnce(scanner::Service& svc, const std::string& tree, ScanRun& out) {
  scanner::ScanOptions o;
  o.Drives = {tree};
  const auto t0 = Clock::now();
  if (auto r = svc.Scan(o); !r) {
    std::fprintf(stderr, "scan: %s\n", r.error().text().c_str());
    return false;
  }
  for (;;) {
    // Poll the way a page would, without the log line of GetProgress on every turn.
    if (!svc.scanRunning()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  out.seconds = since(t0);
  auto res = svc.GetScanResult();
  if (!res) {
    std::fprintf(stderr, "scan: %s\n", res.error().text().c_str());
    return false;
  }
  out.files = res->TotalFiles;
  out.bytes = res->TotalSize;
  const auto t1 = Clock::now();
  auto page = svc.GetResultPage(0, 100, "");
  out.pageMs = since(t1) * 1000;
  return page.has_value();
}

int scanMode(const std::string& tree, int runs, bool quiet) {
  scanner::Service svc;
  std::vector<double> times;
  ScanRun r;
  for (int i = 0; i < runs; ++i) {
    if (!scanOnce(svc, tree, r)) return 1;
    times.push_back(r.seconds);
    if (!quiet)
      std::printf("run %d: %.3f s, %lld files, %lld bytes, first page %.2f ms\n", i + 1, r.seconds,
                  static_cast<long long>(r.files), static_cast<long long>(r.bytes), r.pageMs);
  }
  if (!quiet) {
    const double m = median(times);
    std::printf("kelvaro full scan: median %.3f s over %d runs, %.0f files/s, peak resident %.1f MB\n", m, runs,
                r.files / m, peakResidentMB());
  }
  return 0;
}

int64_t countFiles(const std::string& tree) {
  int64_t n = 0;
  platform::fs::walk(tree, [&](const platform::fs::WalkEntry& e) {
    if (e.info && !e.info->isDir()) ++n;
    return platform::fs::WalkAction::Continue;
  });
  return n;
}

// The system's load averages, where it tells them ("" elsewhere).
std::string loadText() {
  auto t = platform::fs::readFile("/proc/loadavg");
  if (!t) return "";
  // "0.52 0.58 0.59 1/189 12345": the first three fields.
  std::string_view v = base::trim(*t);
  size_t end = 0;
  for (int field = 0; field < 3 && end != std::string_view::npos; ++field) end = v.find(' ', end + (field > 0));
  return std::string(v.substr(0, end));
}

int compareMode(const std::string& self, const std::string& tree, int runs) {
  const int64_t files = countFiles(tree);
  struct Cmd {
    std::string name, line;
  };
  const std::string q = "'" + tree + "'";
  std::vector<Cmd> cmds = {{"kelvaro scan", "'" + self + "' scan " + q + " --runs 1 --quiet"}};
  // The least a two-thread walk that sizes every file can do: the scan's floor.
  const std::string walker = base::path::join(base::path::dirName(self), "kelvaro_walk_c");
  if (platform::fs::lstat(walker)) cmds.push_back({"C walker (2 threads)", "'" + walker + "' " + q + " 2"});
  for (Cmd c : std::initializer_list<Cmd>{{"du -s", "du -s " + q},
                                          {"find -printf", "find " + q + " -printf '%s\\n'"},
                                          {"gdu -n", "gdu -n -p " + q},
                                          {"ncdu -o /dev/null", "ncdu -o /dev/null " + q}})
    cmds.push_back(std::move(c));
  const std::string json = platform::fs::tempDir().value_or("/tmp") + "/kelvaro_scan_bench.json";
  // Rounds of one run of each command, one after the other: the machine's speed drifts over
  // minutes, so a command's time is set against the scan's of the same round, and the ratio's
  // median over the rounds is the figure that counts. The first round warms the cache.
  std::vector<std::vector<double>> times(cmds.size()), user(cmds.size()), cpu(cmds.size());
  const std::string loadBefore = loadText();
  std::printf(
      "tree %s: %lld files; hyperfine, %d rounds of one run of each command after a warm-up round; %d "
      "logical processors, shared with whatever else runs\n",
      tree.c_str(), static_cast<long long>(files), runs, platform::system::logicalProcessorCount());
  for (int round = 0; round <= runs; ++round) {
    std::vector<std::string> args = {"--runs", "1", "--export-json", json, "--output", "null", "--style", "none"};
    for (const auto& c : cmds) args.insert(args.end(), {"-n", c.name, c.line});
    auto r = platform::process::run("hyperfine", args);
    if (!r || r->exitCode != 0) {
      std::fprintf(stderr, "hyperfine failed%s\n", r ? "" : (": " + r.error().text()).c_str());
      return 1;
    }
    auto text = platform::fs::readFile(json);
    if (!text) return 1;
    auto j = nlohmann::json::parse(*text);
    if (round == 0) continue;
    for (size_t i = 0; i < cmds.size(); ++i) {
      const auto& res = j["results"][i];
      times[i].push_back(res["median"].get<double>());
      user[i].push_back(res["user"].get<double>());
      cpu[i].push_back(res["user"].get<double>() + res["system"].get<double>());
    }
  }
  std::printf("%-22s %9s %11s %12s %14s %13s %8s %8s %12s\n", "command", "median s", "files/s", "kelvaro/cmd",
              "(min-max)", "kelvaro faster", "user s", "cpu s", "kelvaro/cmd");
  for (size_t i = 0; i < cmds.size(); ++i) {
    std::vector<double> ratio, cpuRatio;
    int faster = 0;  // rounds where the scan took less time than this command
    for (size_t k = 0; k < times[i].size(); ++k) {
      ratio.push_back(times[0][k] / times[i][k]);
      cpuRatio.push_back(cpu[0][k] / cpu[i][k]);
      if (times[0][k] < times[i][k]) ++faster;
    }
    const auto [lo, hi] = std::minmax_element(ratio.begin(), ratio.end());
    const double m = median(times[i]);
    const std::string rounds = i == 0 ? "" : base::strf("%d/%d", faster, runs);
    std::printf("%-22s %9.3f %11.0f %12.2f %6.2f-%-7.2f %13s %8.3f %8.3f %12.2f\n", cmds[i].name.c_str(), m, files / m,
                median(ratio), *lo, *hi, rounds.c_str(), median(user[i]), median(cpu[i]), median(cpuRatio));
  }
  if (const std::string after = loadText(); !after.empty())
    std::printf("load average (1, 5, 15 min): %s before, %s after\n", loadBefore.c_str(), after.c_str());
  return 0;
}

int pageMode(int64_t rows) {
  auto dir = platform::fs::tempDir();
  if (!dir) return 1;
  scanner::ScanCache cache(*dir + "/kelvaro_page_bench");
  (void)platform::fs::createDirs(*dir + "/kelvaro_page_bench");
  if (auto s = cache.Init(); !s) {
    std::fprintf(stderr, "init: %s\n", s.error().text().c_str());
    return 1;
  }
  const char* cats[] = {"temp", "cache", "log", "other"};
  std::vector<scanner::ScannedFile> batch;
  uint64_t x = 88172645463325252ull;  // xorshift: the same rows every run
  const auto t0 = Clock::now();
  for (int64_t i = 0; i < rows; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const std::string name = base::strf("file_%07lld.dat", static_cast<long long>(i));
    batch.push_back({name, "/data/folder_" + std::to_string(i / 10) + "/" + name, static_cast<int64_t>(x % 100000000),
                     cats[x % 4], "2026-12-14T22:51:22+08:00"});
    if (batch.size() == scanner::kBatchSize || i + 1 == rows) {
      (void)cache.InsertBatch(batch);
      batch.clear();
    }
  }
  const double insert = since(t0);
  const auto t1 = Clock::now();
  cache.CreateIndexes();
  const double index = since(t1);
  std::vector<double> all, cat;
  for (int i = 0; i < 20; ++i) {
    auto a = Clock::now();
    (void)cache.GetPage(0, 100, "");
    all.push_back(since(a) * 1000);
    a = Clock::now();
    (void)cache.GetPage(0, 100, "temp");
    cat.push_back(since(a) * 1000);
  }
  // The first calls find the page cache cold (the index build leaves it so): shown on their own.
  std::printf(
      "%lld rows: insert %.2f s (%.0f rows/s), indexes %.2f s; GetResultPage(0, 100): first %.2f ms all, "
      "%.2f ms one category; median %.2f ms all, %.2f ms one category; peak resident %.1f MB\n",
      static_cast<long long>(rows), insert, rows / insert, index, all.front(), cat.front(), median(all), median(cat),
      peakResidentMB());
  (void)platform::fs::removeTree(*dir + "/kelvaro_page_bench");
  return 0;
}

int usage() {
  std::fprintf(stderr, "usage: kelvaro_scan_bench scan TREE [--runs N] | compare TREE [--runs N] | page ROWS\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string mode = argv[1];
  int runs = 5;
  bool quiet = false;
  if (!bench::parseRunsAndQuiet(argc, argv, 3, runs, quiet)) return usage();
  if (mode == "scan") return scanMode(argv[2], runs, quiet);
  if (mode == "compare") {
    auto self = platform::system::executablePath();
    if (!self) return 1;
    return compareMode(*self, argv[2], runs);
  }
  if (mode == "page") return pageMode(std::atoll(argv[2]));
  return usage();
}
