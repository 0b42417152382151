// Analysis benchmark. Modes:
//   run TREE [--runs N] [--quiet]   analysis runs of TREE through the analyzer service, as the
//                                    page drives them (StartAnalyze, poll to "done", cache file
//                                    written), warm cache; prints each run, the median and the
//                                    peak resident memory.
//   compare TREE [--runs N]         the same run side by side with du -s, ncdu -o /dev/null,
//                                    gdu -n and the raw two-thread C walker (kelvaro_walk_c), timed
//                                    by hyperfine in N rounds of one run each after a warm-up
//                                    round; prints medians and, per command, the median of its
//                                    time over the run's in the same round, their spread and the
//                                    rounds in which it was slower than the run; then the
//                                    processor time (user + system) of each, and the peak
//                                    resident memory of one more run of each, as a child
//                                    process's ru_maxrss.
//   browse FOLDERS                  writes a tree cache of FOLDERS folders (ten per parent, five
//                                    levels) and times GetTree and AnalyzePath on it: the first
//                                    call after the save (which keeps the tree it wrote), the
//                                    first after the file is replaced (which decodes it) and the
//                                    median of the others.
// Not a test: nothing here passes or fails.
#include "bench_util.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "backend/analyzer/service.h"
#include "backend/base/strings.h"
#include "backend/platform/fs.h"
#include "backend/platform/process.h"
#include "backend/platform/system.h"

namespace {

using namespace kelvaro;
using bench::Clock;
using bench::median;
using bench::since;

double peakResidentMB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024.0;
}

// One run of a shell command line with its output discarded; the peak resident memory of the
// process it becomes, in MB (negative when it could not run).
double childPeakMB(const std::string& line) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl("/bin/sh", "sh", "-c", ("exec " + line).c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage ru{};
  if (::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return ru.ru_maxrss / 1024.0;
}

std::string benchFolder(const char* name) {
  const std::string dir = platform::fs::tempDir().value_or("/tmp") + "/" + name;
  (void)platform::fs::createDirs(dir);
  return dir;
}

int runMode(const std::string& tree, int runs, bool quiet) {
  analyzer::Service::Config c;
  c.cacheFolder = benchFolder("kelvaro_analyze_bench");
  analyzer::Service svc(c);
  std::vector<double> times;
  analyzer::AnalyzeProgress p;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    svc.StartAnalyze(tree, 0, 0, 0);
    while ((p = svc.GetProgress()).Phase == "scanning") std::this_thread::sleep_for(std::chrono::milliseconds(2));
    times.push_back(since(t0));
    if (p.Phase != "done") {
      std::fprintf(stderr, "run ended %s: %s\n", p.Phase.c_str(),
                   svc.GetResult() ? "" : svc.GetResult().error().text().c_str());
      return 1;
    }
    if (!quiet)
      std::printf("run %d: %.3f s, %lld files, %lld bytes in the top folders\n", i + 1, times.back(),
                  static_cast<long long>(p.FilesScanned), static_cast<long long>(p.TotalSize));
  }
  if (!quiet)
    std::printf("kelvaro analysis: median %.3f s over %d runs, peak resident %.1f MB\n", median(times), runs,
                peakResidentMB());
  svc.ClearCache();
  return 0;
}

int compareMode(const std::string& self, const std::string& tree, int runs) {
  struct Cmd {
    std::string name, line;
  };
  const std::string q = "'" + tree + "'";
  const std::string dir = self.substr(0, self.rfind('/'));
  const std::vector<Cmd> cmds = {
      {"kelvaro analyze", "'" + self + "' run " + q + " --runs 1 --quiet"},
      {"du -s", "du -s " + q},
      {"ncdu -o /dev/null", "ncdu -o /dev/null " + q},
      {"gdu -n", "gdu -n -p " + q},
      {"C walker (2 threads)", "'" + dir + "/kelvaro_walk_c' " + q + " 2"},
  };
  const std::string json = benchFolder("kelvaro_analyze_bench") + "/hyperfine.json";
  std::vector<std::vector<double>> times(cmds.size()), cpu(cmds.size());
  std::printf(
      "tree %s; hyperfine, %d rounds of one run of each command after a warm-up round; %d logical "
      "processors, shared with whatever else runs\n",
      tree.c_str(), runs, platform::system::logicalProcessorCount());
  for (int round = 0; round <= runs; ++round) {
    std::vector<std::string> args = {"--runs", "1", "--export-json", json, "--output", "null", "--style", "none"};
    for (const auto& c : cmds) args.insert(args.end(), {"-n", c.name, c.line});
    auto r = platform::process::run("/usr/bin/hyperfine", args);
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
      cpu[i].push_back(res["user"].get<double>() + res["system"].get<double>());
    }
  }
  std::printf("%-22s %10s %12s %16s %10s %10s %12s %9s\n", "command", "median s", "cmd/kelvaro", "(min-max)",
              "slower in", "cpu s", "cpu/kelvaro", "peak MB");
  for (size_t i = 0; i < cmds.size(); ++i) {
    std::vector<double> ratio, cpuRatio;
    int slower = 0;
    for (size_t k = 0; k < times[i].size(); ++k) {
      ratio.push_back(times[i][k] / times[0][k]);
      cpuRatio.push_back(cpu[i][k] / cpu[0][k]);
      if (times[i][k] > times[0][k]) ++slower;
    }
    const auto [lo, hi] = std::minmax_element(ratio.begin(), ratio.end());
    std::printf("%-22s %10.3f %12.2f %7.2f-%-8.2f %6d/%d %10.3f %12.2f %9.1f\n", cmds[i].name.c_str(), median(times[i]),
                median(ratio), *lo, *hi, slower, runs, median(cpu[i]), median(cpuRatio), childPeakMB(cmds[i].line));
  }
  return 0;
}

int browseMode(int64_t folders) {
  analyzer::Service::Config c;
  c.cacheFolder = benchFolder("kelvaro_browse_bench");
  analyzer::Service svc(c);
  // Ten children per folder, breadth first, below a root: paths like /r/d3/d7/d1.
  analyzer::TreeList list("/r");
  list[0].size = folders * 1000;
  list[0].fileCount = folders;
  for (int64_t i = 1; i <= folders; ++i)
    list.add(static_cast<uint32_t>((i - 1) / 10), "d" + std::to_string(i % 10),
             {.size = 1000 + (i * 7919) % 100000, .fileCount = 1});
  const std::string deep = list.path(static_cast<uint32_t>(list.size() / 20));
  svc.cache().save(std::move(list));
  auto size = platform::fs::lstat(svc.cachePath());
  std::printf("tree cache: %lld folders, %.1f MB\n", static_cast<long long>(folders),
              size ? size->size / 1048576.0 : 0.0);
  auto time = [](auto&& fn) {
    const auto t = Clock::now();
    fn();
    return since(t) * 1000;
  };
  // The first call after the save answers from the tree the save kept; the first after the
  // file was replaced (the same text under a new identity) decodes it.
  const double firstTree = time([&] { (void)svc.GetTree("/r", 100); });
  std::vector<double> tree, path;
  for (int i = 0; i < 20; ++i) {
    tree.push_back(time([&] { (void)svc.GetTree(i % 2 ? deep : std::string("/r"), 100); }));
    path.push_back(time([&] { (void)svc.AnalyzePath(i % 2 ? deep : std::string("/r"), 100); }));
  }
  auto text = platform::fs::readFile(svc.cachePath());
  if (!text || !platform::fs::writeFile(svc.cachePath() + ".copy", *text) ||
      !platform::fs::renamePath(svc.cachePath() + ".copy", svc.cachePath()))
    return 1;
  const double decoded = time([&] { (void)svc.GetTree("/r", 100); });
  std::printf(
      "GetTree: first after the save %.1f ms, first after the file changed %.1f ms (decodes it), then median "
      "%.3f ms; AnalyzePath: median %.3f ms; file reads %llu; peak resident %.1f MB\n",
      firstTree, decoded, median(tree), median(path), static_cast<unsigned long long>(svc.cache().fileReads()),
      peakResidentMB());
  svc.ClearCache();
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: kelvaro_analyze_bench run TREE [--runs N] [--quiet] | compare TREE [--runs N] | "
               "browse FOLDERS\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string mode = argv[1];
  int runs = 5;
  bool quiet = false;
  if (!bench::parseRunsAndQuiet(argc, argv, 3, runs, quiet)) return usage();
  if (mode == "run") return runMode(argv[2], runs, quiet);
  if (mode == "compare") {
    auto self = platform::system::executablePath();
    if (!self) return 1;
    return compareMode(*self, argv[2], runs);
  }
  if (mode == "browse") return browseMode(std::atoll(argv[2]));
  return usage();
}
