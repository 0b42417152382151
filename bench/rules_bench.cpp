// Reading and detecting a community rule file of 5 000 entries (about 2 MiB), against a planted
// profile in a temporary folder: half the entries' applications are present, every entry has a
// wildcard folder to expand. Prints the median of each phase and its ratio to the goal (reading
// 50 ms, detecting every entry 1 s).
//
//   kelvaro_rules_bench [--runs N] [--quiet]
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "backend/rules/resolve.h"
#include "bench_util.h"

using namespace kelvaro;

int main(int argc, char** argv) {
  int runs = 7;
  bool quiet = false;
  if (!bench::parseRunsAndQuiet(argc, argv, 1, runs, quiet)) {
    std::fprintf(stderr, "usage: kelvaro_rules_bench [--runs N] [--quiet]\n");
    return 2;
  }
  namespace sfs = std::filesystem;
  // The process id in the name keeps runs going on at the same time in separate trees.
  sfs::path root = sfs::temp_directory_path() / ("kelvaro-rules-bench-" + std::to_string(::getpid()));
  sfs::create_directories(root);
  rules::Environment env;
  env.variables["AppData"] = {(root / "Roaming").string()};
  env.variables["LocalAppData"] = {(root / "Local").string()};
  // Two folders stand behind this one variable, and the programs are planted only under the
  // second, PF86, so a lookup that stopped at PF would find none of them.
  env.variables["ProgramFiles"] = {(root / "PF").string(), (root / "PF86").string()};
  // Every registry key is reported absent, so the Detect= line of an entry can't match and only
  // its DetectFile= path can.
  env.registryKeyExists = [](const std::string&) { return false; };

  std::string text = "; generated\n";
  for (int i = 0; i < 5000; ++i) {
    std::string n = std::to_string(i);
    text += "[Application Number " + n + " *]\nLangSecRef=3021\nDetectFile=%ProgramFiles%\\Vendor" + n + "\\App" + n +
            ".exe\nDetect=HKCU\\Software\\Vendor" + n +
            "\\Application\nDefault=False\nWarning=This entry removes "
            "the recent files list and the thumbnails of application number " +
            n + ".\nFileKey1=%LocalAppData%\\Vendor" + n + "\\App\\*\\Cache|*.*|RECURSE\nFileKey2=%AppData%\\Vendor" +
            n + "\\Logs|*.log;*.txt;*.old\nFileKey3=%LocalAppData%\\Vendor" + n +
            "\\Temp|*.tmp|REMOVESELF\n"
            "ExcludeKey1=FILE|%AppData%\\Vendor" +
            n + "\\Logs\\|keep.log\nRegKey1=HKCU\\Software\\Vendor" + n + "\\Application\\Recent\n\n";
    // Even numbers get their folders and odd ones nothing: entry 4 has PF86/Vendor4/App4.exe,
    // entry 5 has no file at all. Profile1 is what the * in FileKey1 can expand to; the Temp
    // folder of FileKey3 is left out for every entry.
    if (i % 2 == 0) {
      sfs::create_directories(root / "PF86" / ("Vendor" + n));
      std::FILE* f = std::fopen((root / "PF86" / ("Vendor" + n) / ("App" + n + ".exe")).c_str(), "w");
      if (f) std::fclose(f);
      sfs::create_directories(root / "Local" / ("Vendor" + n) / "App" / "Profile1" / "Cache");
      sfs::create_directories(root / "Roaming" / ("Vendor" + n) / "Logs");
    }
  }

  std::vector<double> parseTimes, detectTimes;
  size_t detected = 0, targets = 0;
  // The text and the planted tree are built once, outside both timers; each round parses afresh
  // and resolves the entries of that parse.
  for (int r = 0; r < runs; ++r) {
    auto t = bench::Clock::now();
    auto file = rules::parseWinapp2(text);
    parseTimes.push_back(bench::since(t));
    // A parse that lost or merged entries would give the detect phase less work, so its times
    // would not compare.
    if (!file || file->entries.size() != 5000) {
      std::fprintf(stderr, "reading failed\n");
      return 1;
    }
    t = bench::Clock::now();
    // Reset each round, so the printed counts are those of the last round and not sums over all of
    // them.
    detected = targets = 0;
    for (const auto& e : file->entries) {
      auto res = rules::resolve(e, env);
      detected += res.detected;
      targets += res.targets.size();
    }
    detectTimes.push_back(bench::since(t));
  }
  sfs::remove_all(root);
  double p = bench::median(parseTimes), d = bench::median(detectTimes);
  if (!quiet)
    std::printf("file: %.2f MiB, 5000 entries; %zu detected, %zu folders to scan\n", text.size() / 1048576.0, detected,
                targets);
  // Medians are in seconds: 0.025 prints as 25.0 ms and 0.50x, and below 1 meets the goal. Both
  // result lines appear even with --quiet.
  std::printf("read:   %7.1f ms  (goal 50 ms: %.2fx of it)\n", p * 1000, p / 0.050);
  std::printf("detect: %7.1f ms  (goal 1000 ms: %.2fx of it)\n", d * 1000, d / 1.0);
  return 0;
}
