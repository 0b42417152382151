// NTFS file-table benchmark. Modes:
//   read IMAGE [--runs N] [--quiet]   reads IMAGE's file table N times and rolls the sizes up to
//                                     every folder; each round also reads the same bytes of the
//                                     file table with plain sequential reads (the floor: what the
//                                     device and the system cost alone). Prints each round, the
//                                     medians of elapsed and processor time (user + system,
//                                     every thread: it hardly moves when others load the
//                                     machine), the reader's ratio to the plain read, and peak
//                                     memory.
//   walk DIR [--quiet]                the project's own folder walk over DIR (sizes and counts
//                                     summed as an analysis would): the folder-listing path.
//   list IMAGE                        prints every path with its size, for looking at an image.
//   analyze IMAGE MOUNT [--runs N] [--walk] [--quiet]
//                                     whole analyses of the volume mounted at MOUNT through the
//                                     analyzer service, as the page drives them (StartAnalyze,
//                                     poll to "done", cache file written), its file table read
//                                     from IMAGE; with --walk by the folder walk of MOUNT instead.
//                                     Prints each run's elapsed and processor time (user + system,
//                                     every thread), the medians, the plain sequential read of
//                                     the file table's bytes with the ratios to it, and peak
//                                     memory.
//   compare IMAGE MOUNT TREE [--runs N]
//                                     the reader side by side with folder walks of the same tree:
//                                     through MOUNT (IMAGE mounted with ntfs-3g) and TREE (a copy
//                                     on the native file system), by the project's walk, find and
//                                     du, and the whole analysis through the file table; hyperfine
//                                     rounds of one run each, every command warmed by a run of its
//                                     own first; prints medians and each command's time over the
//                                     reader's of the same round.
// Not a test: nothing here passes or fails.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "bench_util.h"
#include "backend/analyzer/service.h"
#include "backend/analyzer/table_source.h"
#include "backend/base/path.h"
#include "backend/ntfs/format.h"
#include "backend/ntfs/mft_reader.h"
#include "backend/platform/fs.h"
#include "backend/platform/process.h"
#include "backend/platform/system.h"
#include "backend/scanner/debug_log.h"

namespace {

using namespace kelvaro;
using bench::Clock;
using bench::median;
using bench::since;

double processorSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

double peakResidentMB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024.0;
}

// The file table's pieces in IMAGE (byte offset and length), as record 0's data stream names
// them: the bytes the reader reads. Pieces named only in extension records (a table in very
// many pieces) are not followed: then the figure says so.
struct TablePieces {
  std::vector<std::pair<uint64_t, uint64_t>> pieces;
  uint64_t bytes = 0;
  bool whole = true;
};

base::Result<TablePieces> tablePieces(const std::string& image) {
  namespace f = ntfs::format;
  auto src = ntfs::openImage(image);
  if (!src) return std::unexpected(src.error());
  std::vector<uint8_t> sector(512);
  if (!(*src)->readAt(0, sector.data(), sector.size())) return base::fail("read the boot sector");
  auto boot = f::parseBootSector(sector);
  if (!boot) return std::unexpected(boot.error());
  std::vector<uint8_t> rec(boot->recordSize);
  if (!(*src)->readAt(boot->mftCluster * boot->clusterSize, rec.data(), rec.size())) return base::fail("read record 0");
  if (auto s = f::applyFixups(rec); !s) return std::unexpected(s.error());
  auto h = f::parseRecordHeader(rec);
  if (!h) return std::unexpected(h.error());
  TablePieces out;
  uint64_t dataSize = 0;
  f::AttributeWalker w(rec, *h);
  f::Attribute a;
  while (w.next(a)) {
    if (a.type == f::kTypeAttributeList) out.whole = false;
    if (a.type != f::kTypeData || a.nameUnits != 0 || !a.nonResident) continue;
    if (a.lowestVcn == 0) dataSize = std::min(a.dataSize, a.initializedSize);
    auto runs = f::decodeRuns(a.runs, a.lowestVcn, boot->totalClusters);
    if (!runs) return std::unexpected(runs.error());
    for (const auto& r : *runs) out.pieces.emplace_back(r.lcn * boot->clusterSize, r.length * boot->clusterSize);
  }
  // Only the records in use by the table's size are read, as the reader reads them.
  uint64_t left = dataSize;
  for (auto& [at, len] : out.pieces) {
    len = std::min(len, left);
    left -= len;
    out.bytes += len;
  }
  return out;
}

// Reads the pieces with plain sequential reads of the reader's piece size (4 MiB) into one
// buffer, and nothing else.
double plainRead(const std::string& image, const TablePieces& t) {
  const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::vector<char> buf(size_t{4} << 20);
  const auto t0 = Clock::now();
  for (const auto& [at, len] : t.pieces)
    for (uint64_t done = 0; done < len;) {
      const ssize_t got =
          ::pread(fd, buf.data(), std::min<uint64_t>(buf.size(), len - done), static_cast<off_t>(at + done));
      if (got <= 0) break;
      done += static_cast<uint64_t>(got);
    }
  const double s = since(t0);
  ::close(fd);
  return s;
}

struct Totals {
  uint64_t files = 0, folders = 0, bytes = 0;
};

// What an analysis needs from the table: every folder's size and file count, its whole subtree
// included. Pre-order puts each parent before its children, so one backward pass adds each
// node into its parent after the node has collected everything beneath it.
Totals rollUp(const ntfs::Table& t, std::vector<uint64_t>& size, std::vector<uint64_t>& files) {
  const auto& nodes = t.nodes();
  size.assign(nodes.size(), 0);
  files.assign(nodes.size(), 0);
  Totals out;
  for (size_t i = nodes.size(); i-- > 1;) {
    const ntfs::Node& n = nodes[i];
    if (!n.isFolder()) {
      size[i] += n.size;
      files[i] += 1;
      ++out.files;
    } else {
      ++out.folders;
    }
    size[n.parent] += size[i];
    files[n.parent] += files[i];
  }
  out.bytes = size.empty() ? 0 : size[0];
  return out;
}

int readMode(const std::string& image, int runs, bool quiet) {
  auto pieces = tablePieces(image);
  if (!pieces) {
    std::fprintf(stderr, "file table of %s: %s\n", image.c_str(), pieces.error().text().c_str());
    return 1;
  }
  std::vector<double> times, readTimes, readCpu, plainTimes, plainCpu, ratios, cpuRatios;
  std::vector<uint64_t> size, files;
  Totals tot;
  ntfs::ReadStats stats;
  ntfs::VolumeInfo vol;
  size_t nodes = 0;
  for (int i = 0; i < runs; ++i) {
    // The plain read first: both then find the bytes where the other left them (in the page
    // cache once the first round is over).
    const double plainCpu0 = processorSeconds();
    plainTimes.push_back(plainRead(image, *pieces));
    plainCpu.push_back(processorSeconds() - plainCpu0);
    const double cpu0 = processorSeconds();
    const auto t0 = Clock::now();
    auto src = ntfs::openImage(image);
    if (!src) {
      std::fprintf(stderr, "open: %s\n", src.error().text().c_str());
      return 1;
    }
    auto table = ntfs::readVolume(**src);
    if (!table) {
      std::fprintf(stderr, "read: %s\n", table.error().text().c_str());
      return 1;
    }
    const double read = since(t0);
    readCpu.push_back(processorSeconds() - cpu0);
    tot = rollUp(*table, size, files);
    times.push_back(since(t0));
    readTimes.push_back(read);
    ratios.push_back(read / plainTimes.back());
    cpuRatios.push_back(readCpu.back() / plainCpu.back());
    stats = table->stats();
    vol = table->volume();
    nodes = table->size();
    if (!quiet)
      std::printf(
          "run %d: plain read %.3f s (%.3f s processor); reader %.3f s (%.3f s processor), %.2fx; read + "
          "roll-up %.3f s\n",
          i + 1, plainTimes.back(), plainCpu.back(), read, readCpu.back(), ratios.back(), times.back());
  }
  if (quiet) return 0;
  std::printf("volume: %.1f MiB, cluster %u, record %u, file table %.1f MiB in %u runs\n", vol.totalBytes / 1048576.0,
              vol.clusterSize, vol.recordSize, vol.mftBytes / 1048576.0, vol.mftRuns);
  std::printf(
      "records %llu, in use %llu, damaged %llu, extensions %llu, stray %llu, stale names %llu, unreachable "
      "%llu, metadata %llu\n",
      (unsigned long long)stats.records, (unsigned long long)stats.inUse, (unsigned long long)stats.damaged,
      (unsigned long long)stats.extensions, (unsigned long long)stats.strayExtensions,
      (unsigned long long)stats.staleNames, (unsigned long long)stats.unreachable, (unsigned long long)stats.metadata);
  const double m = median(times);
  std::printf("nodes %zu: %llu files, %llu folders, %llu bytes\n", nodes, (unsigned long long)tot.files,
              (unsigned long long)tot.folders, (unsigned long long)tot.bytes);
  std::printf("reader: median %.3f s read, %.3f s read + roll-up over %d runs, %.0f nodes/s, peak resident %.1f MB\n",
              median(readTimes), m, runs, nodes / m, peakResidentMB());
  std::printf(
      "plain sequential read of the file table's %.1f MiB%s: median %.3f s, %.3f s processor; reader %.3f s "
      "processor\n",
      pieces->bytes / 1048576.0, pieces->whole ? "" : " (record 0's pieces only)", median(plainTimes), median(plainCpu),
      median(readCpu));
  std::printf("reader over plain read: median %.2fx elapsed (rounds %.2f-%.2f), %.2fx processor\n", median(ratios),
              *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
              median(cpuRatios));
  return 0;
}

int walkMode(const std::string& dir, bool quiet) {
  Totals tot;
  platform::fs::walk(dir, [&](const platform::fs::WalkEntry& e) {
    if (!e.info) return platform::fs::WalkAction::Continue;
    if (e.info->isDir()) {
      ++tot.folders;
    } else {
      ++tot.files;
      tot.bytes += e.info->size;
    }
    return platform::fs::WalkAction::Continue;
  });
  if (!quiet)
    std::printf("walk %s: %llu files, %llu folders, %llu bytes\n", dir.c_str(), (unsigned long long)tot.files,
                (unsigned long long)tot.folders, (unsigned long long)tot.bytes);
  return 0;
}

int listMode(const std::string& image) {
  auto src = ntfs::openImage(image);
  if (!src) {
    std::fprintf(stderr, "open: %s\n", src.error().text().c_str());
    return 1;
  }
  auto table = ntfs::readVolume(**src);
  if (!table) {
    std::fprintf(stderr, "read: %s\n", table.error().text().c_str());
    return 1;
  }
  table->forEachPath(0, "", '/', [&](uint32_t i, std::string_view p) {
    const ntfs::Node& n = (*table)[i];
    std::printf("%s%s\t%llu\t%llu\trec=%llu links=%u attr=%#x tag=%#x\n", std::string(p).c_str(),
                n.isFolder() ? "/" : "", (unsigned long long)n.size, (unsigned long long)n.allocated,
                (unsigned long long)n.record(), n.linkCount, n.attributes, n.reparseTag);
  });
  return 0;
}

// The analyzer's file-table source reading IMAGE as the volume mounted at MOUNT, as it reads
// a raw volume on Windows; `readSeconds` gets the time of each read.
analyzer::TableSource::Reader imageAt(std::string image, std::string mount, double& readSeconds) {
  return [image, mount, &readSeconds](const std::string& folder,
                                      const ntfs::ReadOptions& options) -> base::Result<ntfs::VolumeTree> {
    const auto t0 = Clock::now();
    if (folder.compare(0, mount.size(), mount) != 0) return base::fail(folder + " is not on the image's volume");
    auto tree = ntfs::readImageTree(image, folder.substr(mount.size()), options);
    if (tree) readSeconds = since(t0);
    return tree;
  };
}

int analyzeMode(const std::string& image, const std::string& mount, int runs, bool walk, bool quiet) {
  const std::string cache = platform::fs::tempDir().value_or("/tmp") + "/kelvaro_ntfs_bench_cache";
  double readSeconds = 0;
  analyzer::Service::Config c;
  c.cacheFolder = cache;
  if (!walk) c.sources = {std::make_shared<analyzer::TableSource>(imageAt(image, mount, readSeconds))};
  analyzer::Service svc(c);
  std::string served;
  scanner::setDebugLogObserver([&](std::string_view line) {
    if (line.starts_with("analyze: ") && line.find(" served ") != std::string_view::npos) served = line;
  });
  std::vector<double> times, cpu, reads, plains;
  auto pieces = tablePieces(image);
  analyzer::AnalyzeProgress p;
  for (int i = 0; i < runs; ++i) {
    if (pieces) plains.push_back(plainRead(image, *pieces));
    const double cpu0 = processorSeconds();
    const auto t0 = Clock::now();
    svc.StartAnalyze(mount, 0, 0, 0);
    while ((p = svc.GetProgress()).Phase == "scanning") std::this_thread::sleep_for(std::chrono::milliseconds(2));
    times.push_back(since(t0));
    cpu.push_back(processorSeconds() - cpu0);
    reads.push_back(readSeconds);
    if (p.Phase != "done") {
      auto r = svc.GetResult();
      std::fprintf(stderr, "analysis ended %s%s\n", p.Phase.c_str(), r ? "" : (": " + r.error().text()).c_str());
      return 1;
    }
    if (!quiet)
      std::printf("run %d: %.3f s elapsed, %.3f s processor, file table read %.3f s; %s\n", i + 1, times.back(),
                  cpu.back(), readSeconds, served.c_str());
  }
  scanner::setDebugLogObserver({});
  if (quiet) return 0;
  const auto size = platform::fs::lstat(svc.cachePath());
  std::printf("%lld files, %lld bytes; cache file %.1f MiB\n", static_cast<long long>(p.FilesScanned),
              static_cast<long long>(p.TotalSize), size ? size->size / 1048576.0 : 0.0);
  std::printf(
      "analysis by %s: median %.3f s elapsed, %.3f s processor over %d runs (file table read %.3f s), peak "
      "resident %.1f MB\n",
      walk ? "folder walk" : "file table", median(times), median(cpu), runs, median(reads), peakResidentMB());
  if (pieces && !walk)
    std::printf(
        "plain sequential read of the file table's %.1f MiB: median %.3f s; file table read %.2fx it, whole "
        "analysis %.2fx it\n",
        pieces->bytes / 1048576.0, median(plains), median(reads) / median(plains), median(times) / median(plains));
  svc.ClearCache();
  return 0;
}

int compareMode(const std::string& self, const std::string& image, const std::string& mount, const std::string& tree,
                int runs) {
  struct Cmd {
    std::string name, line;
  };
  auto q = [](const std::string& s) { return "'" + s + "'"; };
  const std::vector<Cmd> cmds = {
      {"reader + roll-up", q(self) + " read " + q(image) + " --runs 1 --quiet"},
      {"analysis, file table",
       q(self) + " analyze " + q(image) + " " + q(base::path::dirName(mount)) + " --runs 1 --quiet"},
      {"walk, mounted image", q(self) + " walk " + q(mount) + " --quiet"},
      {"find, mounted image", "find " + q(mount) + " -printf '%s\\n'"},
      {"du, mounted image", "du -s --apparent-size " + q(mount)},
      {"walk, native tree", q(self) + " walk " + q(tree) + " --quiet"},
      {"find, native tree", "find " + q(tree) + " -printf '%s\\n'"},
      {"du, native tree", "du -s --apparent-size " + q(tree)},
  };
  const std::string json = platform::fs::tempDir().value_or("/tmp") + "/kelvaro_ntfs_bench.json";
  // Rounds of one run of each command: each walk is set against the reader of the same round,
  // so the machine's drift over minutes does not favour either. Each command runs once unmeasured
  // right before its measured run: a walk of a million entries pushes the file table out of the
  // page cache, and this machine hands back memory a process has freed, so without it every
  // command would be measured cold by whatever ran before it.
  std::vector<std::vector<double>> times(cmds.size()), cpu(cmds.size());
  std::printf("hyperfine, %d rounds of one run of each command, each right after a warm-up run of its own\n", runs);
  for (int round = 0; round < runs; ++round) {
    std::vector<std::string> args = {"--warmup", "1",        "--runs", "1",       "--export-json",
                                     json,       "--output", "null",   "--style", "none"};
    for (const auto& c : cmds) args.insert(args.end(), {"-n", c.name, c.line});
    auto r = platform::process::run("/usr/bin/hyperfine", args);
    if (!r || r->exitCode != 0) {
      std::fprintf(stderr, "hyperfine failed%s\n", r ? "" : (": " + r.error().text()).c_str());
      return 1;
    }
    auto text = platform::fs::readFile(json);
    if (!text) return 1;
    auto j = nlohmann::json::parse(*text);
    for (size_t i = 0; i < cmds.size(); ++i) {
      const auto& r = j["results"][i];
      times[i].push_back(r["median"].get<double>());
      cpu[i].push_back(r["user"].get<double>() + r["system"].get<double>());
    }
  }
  // Elapsed time is the figure that counts. Processor time (user + system of the command
  // itself) is shown beside it because it hardly moves when other work shares the machine;
  // through the mount it leaves out ntfs-3g's own share, so there only elapsed time compares.
  std::printf("%-22s %10s %10s %16s %10s %10s\n", "command", "median s", "x reader", "(min-max)", "cpu s", "cpu x");
  for (size_t i = 0; i < cmds.size(); ++i) {
    std::vector<double> ratio, cpuRatio;
    for (size_t k = 0; k < times[i].size(); ++k) {
      ratio.push_back(times[i][k] / times[0][k]);
      cpuRatio.push_back(cpu[i][k] / cpu[0][k]);
    }
    const auto [lo, hi] = std::minmax_element(ratio.begin(), ratio.end());
    std::printf("%-22s %10.3f %10.1f %7.1f-%-8.1f %10.3f %10.1f\n", cmds[i].name.c_str(), median(times[i]),
                median(ratio), *lo, *hi, median(cpu[i]), median(cpuRatio));
  }
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: kelvaro_ntfs_bench read IMAGE [--runs N] [--quiet] | walk DIR [--quiet] | list IMAGE |\n"
               "       analyze IMAGE MOUNT [--runs N] [--walk] [--quiet] | compare IMAGE MOUNT TREE [--runs N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string mode = argv[1];
  std::vector<std::string> pos;
  int runs = 5;
  bool quiet = false, walk = false;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--quiet")
      quiet = true;
    else if (a == "--walk")
      walk = true;
    else
      pos.push_back(a);
  }
  if (mode == "read" && pos.size() == 1) return readMode(pos[0], runs, quiet);
  if (mode == "walk" && pos.size() == 1) return walkMode(pos[0], quiet);
  if (mode == "list" && pos.size() == 1) return listMode(pos[0]);
  if (mode == "analyze" && pos.size() == 2) return analyzeMode(pos[0], pos[1], runs, walk, quiet);
  if (mode == "compare" && pos.size() == 3) {
    auto self = platform::system::executablePath();
    if (!self) return 1;
    return compareMode(*self, pos[0], pos[1], pos[2], runs);
  }
  return usage();
}
