// Duplicate finder benchmark, side by side with jdupes and rdfind on the same tree, warm cache.
//   dup_bench TREE [--runs N] [--min-kb K] [--only-kelvaro]   (the last for profiling: no peers)
// Each round times, in turn:
//   kelvaro  the walk of TREE (regular files and their sizes, links never followed), the
//            candidates as a category scan takes them (at least K KiB, a size shared by two or
//            more files), and FindDuplicates over them: sample hashes, then whole-content
//            comparison of every group above 16 KiB; printed also without the walk;
//   jdupes   jdupes -r -q TREE (byte-for-byte confirmation on, hard links not matched: -H off);
//   rdfind   rdfind -dryrun true -outputname FILE TREE.
// One warm-up round first; then the median of each and the ratio peer / kelvaro. The duplicate
// sets of the three must agree: every set is turned into the set of distinct files it names
// (device and inode, so the name a tool picks among hard links does not matter), sets of one
// file are dropped, and the collections are compared. Not a test: nothing here is run by ctest.
#include "bench_util.h"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/base/path.h"
#include "backend/base/strings.h"
#include "backend/platform/file_identity.h"
#include "backend/platform/fs.h"
#include "backend/platform/process.h"
#include "backend/scanner/duplicates.h"

namespace {

using namespace kelvaro;
using bench::Clock;
using bench::median;
using bench::since;
using FileKey = std::pair<uint64_t, uint64_t>;  // volume, file id
using SetCollection = std::set<std::set<FileKey>>;

SetCollection normalise(const std::vector<std::vector<std::string>>& sets) {
  SetCollection out;
  for (const auto& s : sets) {
    std::set<FileKey> keys;
    for (const auto& p : s)
      if (auto id = platform::fs::identify(p)) keys.insert({id->volume, id->fileId});
    if (keys.size() >= 2) out.insert(std::move(keys));
  }
  return out;
}

struct OurRun {
  double walk = 0, find = 0;
  size_t files = 0, candidates = 0;
  std::vector<scanner::DupGroup> groups;
};

OurRun runOurs(const std::string& tree, int64_t minSize) {
  OurRun r;
  const auto t0 = Clock::now();
  std::vector<scanner::ScannedFile> all;
  platform::fs::walk(tree, [&](const platform::fs::WalkEntry& e) {
    if (e.info && e.info->isRegular())
      all.push_back(scanner::ScannedFile{e.info->name, e.path, static_cast<int64_t>(e.info->size), "temp", ""});
    return platform::fs::WalkAction::Continue;
  });
  r.files = all.size();
  std::unordered_map<int64_t, int> count;
  for (const auto& f : all)
    if (f.Size >= minSize) ++count[f.Size];
  std::vector<scanner::ScannedFile> candidates;
  for (auto& f : all)
    if (f.Size >= minSize && count[f.Size] >= 2) candidates.push_back(std::move(f));
  r.candidates = candidates.size();
  r.walk = since(t0);
  const auto t1 = Clock::now();
  auto found = scanner::FindDuplicates(scanner::DeadlineToken(), candidates, nullptr);
  r.find = since(t1);
  if (!found) {
    std::fprintf(stderr, "FindDuplicates: %s\n", found.error().text().c_str());
    std::exit(1);
  }
  r.groups = std::move(*found);
  return r;
}

// Sets separated by blank lines, one path a line.
std::vector<std::vector<std::string>> parseJdupes(const std::string& out) {
  std::vector<std::vector<std::string>> sets(1);
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) {
      if (!sets.back().empty()) sets.emplace_back();
    } else {
      sets.back().push_back(line);
    }
  }
  if (sets.back().empty()) sets.pop_back();
  return sets;
}

// "DUPTYPE id depth size device inode priority name": rows of one set share |id|.
std::vector<std::vector<std::string>> parseRdfind(const std::string& text) {
  std::map<long long, std::vector<std::string>> byId;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream row(line);
    std::string type;
    long long id = 0, depth = 0, size = 0, dev = 0, ino = 0, prio = 0;
    row >> type >> id >> depth >> size >> dev >> ino >> prio;
    std::string name;
    std::getline(row, name);
    if (!name.empty() && name[0] == ' ') name.erase(0, 1);
    byId[std::llabs(id)].push_back(name);
  }
  std::vector<std::vector<std::string>> sets;
  for (auto& [id, names] : byId) sets.push_back(std::move(names));
  return sets;
}

struct PeerRun {
  double seconds = 0;
  std::vector<std::vector<std::string>> sets;
};

PeerRun runJdupes(const std::string& tree) {
  PeerRun r;
  const auto t0 = Clock::now();
  auto out = platform::process::run("jdupes", {"-r", "-q", tree});
  r.seconds = since(t0);
  if (!out) {
    std::fprintf(stderr, "jdupes: %s\n", out.error().text().c_str());
    std::exit(1);
  }
  r.sets = parseJdupes(out->out);
  return r;
}

PeerRun runRdfind(const std::string& tree, const std::string& resultFile) {
  PeerRun r;
  const auto t0 = Clock::now();
  auto out = platform::process::run("rdfind", {"-dryrun", "true", "-outputname", resultFile, tree});
  r.seconds = since(t0);
  if (!out) {
    std::fprintf(stderr, "rdfind: %s\n", out.error().text().c_str());
    std::exit(1);
  }
  auto text = platform::fs::readFile(resultFile);
  if (!text) {
    std::fprintf(stderr, "rdfind results: %s\n", text.error().text().c_str());
    std::exit(1);
  }
  r.sets = parseRdfind(*text);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: dup_bench TREE [--runs N] [--min-kb K]\n");
    return 2;
  }
  const std::string tree = argv[1];
  int runs = 5;
  int64_t minKB = 0;
  bool peers = true;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--only-kelvaro")
      peers = false;
    else if (a == "--runs" && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--min-kb" && i + 1 < argc)
      minKB = std::max(0, std::atoi(argv[++i]));
  }
  auto tmp = platform::fs::tempDir();
  const std::string resultFile = base::path::join(tmp ? *tmp : "/tmp", "dup_bench_rdfind.txt");

  std::vector<double> total, walk, find, jd, rd;
  OurRun ours;
  PeerRun j, r;
  for (int i = 0; i <= runs; ++i) {  // round 0 warms the cache and is not counted
    ours = runOurs(tree, minKB * 1024);
    if (!peers) {
      std::printf("round %d: kelvaro %.3f s (walk %.3f + find %.3f)\n", i, ours.walk + ours.find, ours.walk, ours.find);
      continue;
    }
    j = runJdupes(tree);
    r = runRdfind(tree, resultFile);
    if (i == 0) continue;
    walk.push_back(ours.walk);
    find.push_back(ours.find);
    total.push_back(ours.walk + ours.find);
    jd.push_back(j.seconds);
    rd.push_back(r.seconds);
    std::printf("round %d: kelvaro %.3f s (walk %.3f + find %.3f), jdupes %.3f s, rdfind %.3f s\n", i,
                ours.walk + ours.find, ours.walk, ours.find, j.seconds, r.seconds);
  }
  (void)platform::fs::removeFile(resultFile);
  if (!peers) return 0;

  std::vector<std::vector<std::string>> ourSets;
  int64_t waste = 0;
  for (const auto& g : ours.groups) {
    std::vector<std::string> s;
    for (const auto& f : g.Files) s.push_back(f.Path);
    ourSets.push_back(std::move(s));
    waste += g.Waste;
  }
  const SetCollection a = normalise(ourSets), b = normalise(j.sets), c = normalise(r.sets);
  size_t inGroups = 0;
  for (const auto& s : a) inGroups += s.size();

  std::printf("\ntree %s: %zu files, %zu candidates (min %lld KiB), %zu groups, %zu files in groups, %.1f MB waste\n",
              tree.c_str(), ours.files, ours.candidates, static_cast<long long>(minKB), a.size(), inGroups,
              waste / 1e6);
  std::printf("same duplicate sets: jdupes %s (%zu sets), rdfind %s (%zu sets)\n", a == b ? "yes" : "NO", b.size(),
              a == c ? "yes" : "NO", c.size());
  const double t = median(total);
  std::printf("median of %d runs: kelvaro %.3f s (walk %.3f, FindDuplicates %.3f), jdupes %.3f s, rdfind %.3f s\n",
              runs, t, median(walk), median(find), median(jd), median(rd));
  std::printf(
      "ratio (peer time / kelvaro time): jdupes %.2f, rdfind %.2f; FindDuplicates alone: jdupes %.2f, rdfind %.2f\n",
      median(jd) / t, median(rd) / t, median(jd) / median(find), median(rd) / median(find));
  return a == b && a == c ? 0 : 1;
}
