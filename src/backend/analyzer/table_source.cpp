#include "backend/analyzer/table_source.h"

#include <chrono>
#include <unordered_map>
#include <vector>

#include "backend/base/path.h"
#include "backend/base/strings.h"
#include "backend/platform/fs.h"
#include "backend/scanner/debug_log.h"

namespace kelvaro::analyzer {

namespace fs = platform::fs;
using scanner::debugLogf;

namespace {

// Counts a walk has met but not yet added to the run's shared counters: those are added in
// batches, as the folder walk adds them per listing.
struct Tally {
  static constexpr uint32_t kEvery = 4096;  // nodes between additions
  int64_t files = 0, bytes = 0, dirs = 0;
  uint32_t nodes = 0;
  void flush(RunCounters& c) {
    if (files) c.files.fetch_add(files, std::memory_order_relaxed);
    if (bytes) addSaturating(c.bytes, bytes);
    if (dirs) c.dirs.fetch_add(dirs, std::memory_order_relaxed);
    files = bytes = dirs = 0;
    nodes = 0;
  }
};

// Walks the subtree of folder `top` (path `topPath`) in table order. Each entered folder is a
// frame until the walk leaves its range; its own files are added to the folder tree then, once.
// A folder goes into the tree by its parent and name only when it or a folder below it holds
// a counted file, so the tree holds what a map by path would, at the cost of its names. A
// folder whose path would pass Windows' limit is not entered, as a listing of it would fail.
void measureTop(const ntfs::Table& t, uint32_t top, const std::string& topPath, SourceRun& run, FolderTree& tree) {
  struct Frame {
    uint32_t node;
    std::string_view name;                // the table's (a top folder: its path)
    size_t units;                         // its path's length in UTF-16 units
    uint32_t folder = FolderTree::kNone;  // in the tree, once it has been put there
    int64_t size = 0, files = 0;
  };
  std::vector<Frame> open{{top, topPath, base::path::utf16Units(topPath)}};
  // The open folder k in the tree, with those above it that are not yet.
  auto folderOf = [&](size_t k) {
    size_t j = k;
    while (j > 0 && open[j].folder == FolderTree::kNone) --j;
    if (open[j].folder == FolderTree::kNone) open[j].folder = tree.folder(FolderTree::kNone, open[j].name);
    for (++j; j <= k; ++j) open[j].folder = tree.folder(open[j - 1].folder, open[j].name);
    return open[k].folder;
  };
  auto close = [&] {
    const Frame& f = open.back();
    if (f.files) tree.add(folderOf(open.size() - 1), f.size, f.files);
    open.pop_back();
  };
  Tally tally;
  tally.dirs = 1;  // the top folder itself
  const uint32_t end = t[top].end;
  for (uint32_t i = top + 1; i < end;) {
    if (run.token.stop_requested()) return;
    const ntfs::Node& n = t[i];
    while (open.size() > 1 && open.back().node != n.parent) close();
    Frame& here = open.back();
    uint32_t next = n.end;  // what is not entered is passed over whole
    switch (fs::kindFromAttributes(n.attributes, n.reparseTag)) {
      case fs::FileKind::Directory: {
        ++tally.dirs;  // skipped folders count as met
        const std::string_view name = t.name(i);
        if (shouldSkipAnalyzeDir(name)) break;
        const size_t units = here.units + 1 + base::path::utf16Units(name);
        if (units > base::path::kMaxPathUnits) break;
        open.push_back(Frame{i, name, units});  // `here` is not used after this
        next = i + 1;
        break;
      }
      case fs::FileKind::Symlink:
      case fs::FileKind::Irregular: break;
      case fs::FileKind::File:
      case fs::FileKind::Junction:  // never entered: counts as a file of its listed size
      case fs::FileKind::OtherReparse: {
        // A listing shows no size for a folder, whatever streams it has.
        const int64_t size = n.isFolder() ? int64_t{0} : sizeFigure(n.size);
        if (run.minBytes > 0 && size < run.minBytes) break;
        here.size = addSaturating(here.size, size);
        ++here.files;
        ++tally.files;
        tally.bytes = addSaturating(tally.bytes, size);
        break;
      }
    }
    if (++tally.nodes >= Tally::kEvery) tally.flush(run.counters);
    i = next;
  }
  while (!open.empty()) close();
  tally.flush(run.counters);
}

}  // namespace

base::Status TableSource::measure(SourceRun& run) {
  // Memory may run short on a large or hostile table: the run then walks the folders instead.
  try {
    return measureTable(run);
  } catch (const std::bad_alloc&) {
    return base::fail("not enough memory for the file table of " + run.root);
  } catch (const std::exception& e) {
    return base::fail("file table of " + run.root + ": " + e.what());
  }
}

base::Status TableSource::measureTable(SourceRun& run) {
  const auto start = std::chrono::steady_clock::now();
  ntfs::ReadOptions options;
  options.stop = run.token;
  auto tree = read_(run.root, options);
  if (!tree) {
    if (tree.error().isCanceled() && run.token.stop_requested()) return {};  // the run ends as cancelled
    return std::unexpected(tree.error());
  }
  const ntfs::Table& t = *tree->table;
  const uint32_t root = tree->top;
  if (root >= t.size() || !t[root].isFolder()) return base::fail("the file table holds no folder at " + run.root);
  // Files the table holds but cannot place would be missing from the sums without a sign.
  if (t.damagedWithin(root)) {
    const ntfs::ReadStats& s = t.stats();
    return base::fail(
        base::strf("the file table is damaged below %s (%llu damaged records, %llu unreachable names, "
                   "%llu stale names)",
                   run.root.c_str(), static_cast<unsigned long long>(s.damaged),
                   static_cast<unsigned long long>(s.unreachable), static_cast<unsigned long long>(s.staleNames)));
  }

  // The run's top folders, found among the root's entries by their exact names.
  std::unordered_map<std::string_view, uint32_t> entries;
  for (uint32_t c = root + 1; c < t[root].end; c = t[c].end) entries.emplace(t.name(c), c);
  std::string prefix = run.root;
  if (prefix.empty() || !base::path::isSeparator(prefix.back())) prefix.push_back(base::path::kSeparator);
  std::vector<uint32_t> tops;
  tops.reserve(run.topDirs.size());
  for (const auto& top : run.topDirs) {
    const auto it = top.compare(0, prefix.size(), prefix) == 0
                        ? entries.find(std::string_view(top).substr(prefix.size()))
                        : entries.end();
    if (it == entries.end() ||
        fs::kindFromAttributes(t[it->second].attributes, t[it->second].reparseTag) != fs::FileKind::Directory)
      return base::fail("the file table holds no folder " + top);
    tops.push_back(it->second);
  }

  const ntfs::ReadStats& s = t.stats();
  debugLogf(
      "analyze: file table of %s read in %s — %zu names, %llu records in use%s", run.root.c_str(),
      scanner::durationText(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()).c_str(),
      t.size(), static_cast<unsigned long long>(s.inUse),
      s.clean() ? ""
                : (", passed over: " + std::to_string(s.damaged) + " damaged, " + std::to_string(s.staleNames) +
                   " stale names, " + std::to_string(s.unreachable) + " unreachable")
                      .c_str());

  FolderTree folders;
  for (size_t k = 0; k < tops.size(); ++k) {
    if (run.token.stop_requested()) break;
    measureTop(t, tops[k], run.topDirs[k], run, folders);
    run.counters.topsDone.fetch_add(1);
  }
  run.acc.setTree(std::move(folders));
  return {};
}

}  // namespace kelvaro::analyzer
