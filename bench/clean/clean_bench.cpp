// Cleanup speed: the cleaner's ExecuteClean against the system's own bulk delete of the same tree
// (rm -rf natively; cmd /c del /s /q under Windows or Wine), several runs, medians.
//   kelvaro_clean_bench [--files N] [--runs R] [--recycle]   defaults: 20 000 files, 5 runs
// --recycle cleans into the recycle bin. Natively the bench's own trash in its scratch folder is
// used; under Wine point XDG_DATA_HOME at a scratch folder, and on Windows expect N files in the bin.
// Each run makes a fresh tree (seeded: the same names and sizes every time) in the temp folder:
// N files of 0 to 16 KiB spread over N/100 folders two levels deep. The files are listed before
// the clock starts, as the page hands the cleaner a list it already has.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "backend/base/path.h"
#include "backend/base/strings.h"
#include "backend/cleaner/cleaner.h"
#include "backend/platform/fs.h"
#include "backend/platform/process.h"
#include "backend/storage/database.h"

namespace {

using namespace kelvaro;
namespace fs = platform::fs;
using Clock = std::chrono::steady_clock;

std::vector<std::string> makeTree(const std::string& root, int files) {
  std::mt19937 rng(20261215);
  const int folders = std::max(1, files / 100);
  std::vector<std::string> dirs;
  for (int i = 0; i < folders; ++i) {
    std::string d = base::path::join(root, base::strf("d%02d", i % 10));
    d = base::path::join(d, base::strf("sub%04d", i));
    if (auto s = fs::createDirs(d); !s) {
      std::fprintf(stderr, "%s\n", s.error().text().c_str());
      std::exit(1);
    }
    dirs.push_back(d);
  }
  std::vector<std::string> paths;
  paths.reserve(files);
  std::string data(16 * 1024, 'k');
  for (int i = 0; i < files; ++i) {
    const std::string p = base::path::join(dirs[i % folders], base::strf("file%06d.tmp", i));
    if (auto s = fs::writeFile(p, std::string_view(data).substr(0, rng() % data.size())); !s) {
      std::fprintf(stderr, "%s\n", s.error().text().c_str());
      std::exit(1);
    }
    paths.push_back(p);
  }
  return paths;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int files = 20000, runs = 5;
  bool recycle = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--recycle")) recycle = true;
    if (i + 1 < argc && !std::strcmp(argv[i], "--files")) files = std::atoi(argv[++i]);
    if (i + 1 < argc && !std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[++i]);
  }
  auto tmp = fs::tempDir();
  if (!tmp) return std::fprintf(stderr, "%s\n", tmp.error().text().c_str()), 1;
  const std::string work = base::path::join(*tmp, "kelvaro-clean-bench");
  (void)fs::removeTree(work);
  if (auto s = fs::createDirs(work); !s) return std::fprintf(stderr, "%s\n", s.error().text().c_str()), 1;
  auto db = storage::Database::InitializeAt(base::path::join(work, "history.db"));
  if (!db) return std::fprintf(stderr, "%s\n", db.error().text().c_str()), 1;
  cleaner::Service svc(*db);
#ifndef _WIN32
  if (recycle) (void)fs::setEnv("XDG_DATA_HOME", base::path::join(work, "data"));
#endif
#ifdef _WIN32
  const char* peerName = "cmd /c del /s /q";
#else
  const char* peerName = "rm -rf";
#endif

  std::vector<double> ours, peer;
  for (int r = 0; r < runs; ++r) {
    const std::string a = base::path::join(work, base::strf("ours%d", r));
    auto paths = makeTree(a, files);
    auto t0 = Clock::now();
    const auto res = svc.ExecuteClean(cleaner::CleanRequest{"bench", paths, recycle});
    ours.push_back(seconds(Clock::now() - t0));
    if (res.FilesCount != files)
      std::fprintf(stderr, "run %d: cleaned %lld of %d (%s)\n", r, static_cast<long long>(res.FilesCount), files,
                   res.ErrorMsg.c_str());
    (void)fs::removeTree(a);

    const std::string b = base::path::join(work, base::strf("peer%d", r));
    makeTree(b, files);
    t0 = Clock::now();
#ifdef _WIN32
    auto pr = platform::process::run("cmd", {"/c", "del", "/s", "/q", b});
#else
    auto pr = platform::process::run("rm", {"-rf", b});
#endif
    peer.push_back(seconds(Clock::now() - t0));
    if (!pr || pr->exitCode != 0) std::fprintf(stderr, "run %d: %s failed\n", r, peerName);
    (void)fs::removeTree(b);
    std::printf("run %d: kelvaro %.3f s, %s %.3f s\n", r + 1, ours.back(), peerName, peer.back());
  }
  (void)(*db)->Close();
  (void)fs::removeTree(work);
  const double o = files / median(ours), p = files / median(peer);
  std::printf("%s, %d files, median of %d runs: kelvaro %.0f files/s, %s %.0f files/s, ratio %.2f\n",
              recycle ? "recycle bin" : "permanent", files, runs, o, peerName, p, o / p);
  return 0;
}
