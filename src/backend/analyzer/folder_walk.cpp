#include "backend/analyzer/folder_walk.h"

#include <algorithm>
#include <thread>

#include "backend/platform/fs.h"
#include "backend/platform/system.h"
#include "backend/scanner/debug_log.h"

namespace kelvaro::analyzer {

namespace fs = platform::fs;
using scanner::FolderLister;
using scanner::ListedFolder;
using scanner::ListedFolderPtr;

namespace {

// A folder as the listers prepare it: what its files add up to, and its sub-folders to enter
// by their place in the listing.
struct SizeFolder final : ListedFolder {
  SizeFolder(const FolderLister::Walk& walk, const SourceRun& r, std::string path)
      : ListedFolder(walk, std::move(path)), run(r) {}
  SizeFolder(const SizeFolder& parent, std::string path, uint32_t index)
      : ListedFolder(parent, std::move(path), index), run(parent.run) {}

  const SourceRun& run;
  std::atomic<int64_t> files{0};
  std::atomic<int64_t> bytes{0};
  std::vector<std::shared_ptr<SizeFolder>> subs;  // by index; null where nothing is entered

 private:
  void allocate(size_t n) override { subs.resize(n); }
  void prepare(std::span<fs::FileInfo> infos, size_t first, std::vector<ListedFolderPtr>& children) override {
    int64_t nFiles = 0, nBytes = 0, nDirs = 0;
    for (size_t k = 0; k < infos.size(); ++k) {
      fs::FileInfo& e = infos[k];
      switch (e.kind) {
        case fs::FileKind::Directory:
          ++nDirs;  // skipped folders count as met
          if (!shouldSkipAnalyzeDir(e.name)) {
            auto sub = std::make_shared<SizeFolder>(*this, prefix + e.name, static_cast<uint32_t>(first + k));
            children.push_back(sub);
            subs[first + k] = std::move(sub);
          }
          break;
        case fs::FileKind::Symlink:
        case fs::FileKind::Irregular:  // a device or pipe, or an entry that could not be examined
          break;
        case fs::FileKind::File:
        case fs::FileKind::Junction:  // never entered: counts as a file of its listed size
        case fs::FileKind::OtherReparse: {
          const int64_t size = sizeFigure(e.size);
          if (run.minBytes > 0 && size < run.minBytes) break;
          ++nFiles;
          nBytes = addSaturating(nBytes, size);
          break;
        }
      }
    }
    // Once per part, not per file: the counters are shared by every core.
    if (nFiles) {
      files.fetch_add(nFiles, std::memory_order_relaxed);
      addSaturating(bytes, nBytes);
      run.counters.files.fetch_add(nFiles, std::memory_order_relaxed);
      addSaturating(run.counters.bytes, nBytes);
    }
    if (nDirs) run.counters.dirs.fetch_add(nDirs, std::memory_order_relaxed);
  }
};

// Walks one top folder depth-first over what the listers prepare.
void walkTop(FolderLister& lister, SourceRun& run, const std::string& top, PrivateAccumulator& acc) {
  FolderLister::Walk walk(lister);
  run.counters.dirs.fetch_add(1, std::memory_order_relaxed);  // the top folder itself
  struct Frame {
    std::shared_ptr<SizeFolder> folder;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  auto enter = [&](std::shared_ptr<SizeFolder> f) {
    lister.take(f);
    if (f->listed()) stack.push_back(Frame{std::move(f)});
  };
  enter(std::make_shared<SizeFolder>(walk, run, top));
  while (!stack.empty()) {
    if (run.token.stop_requested()) return;
    Frame& f = stack.back();
    SizeFolder& folder = *f.folder;
    if (f.next == folder.size()) {
      // Every part is prepared: the folder's own files are all counted.
      if (const int64_t n = folder.files.load()) acc.add(folder.path, folder.bytes.load(), n);
      stack.pop_back();
      continue;
    }
    if (f.next >= folder.ready() && !lister.awaitReady(folder, f.next + 1)) return;
    const size_t ready = folder.ready();
    // Only sub-folders need the walker; files were summed by whoever prepared them.
    while (f.next < ready && !folder.subs[f.next]) ++f.next;
    if (f.next < ready) enter(std::move(folder.subs[f.next++]));  // f may move: not used after this
  }
}

}  // namespace

base::Status FolderWalkSource::measure(SourceRun& run) {
  const size_t slots = static_cast<size_t>(std::max(4, 2 * platform::system::logicalProcessorCount()));
  std::atomic<size_t> next{0};
  FolderLister lister(lister_, run.token);
  {
    std::vector<std::jthread> walkers;
    for (size_t i = 0; i < std::min(slots, run.topDirs.size()); ++i) {
      walkers.emplace_back([&] {
        PrivateAccumulator acc(run.acc);
        for (;;) {
          if (run.token.stop_requested()) return;
          const size_t t = next.fetch_add(1);
          if (t >= run.topDirs.size()) return;
          try {
            walkTop(lister, run, run.topDirs[t], acc);
          } catch (const std::exception& e) {
            scanner::debugLogf("analyze: fault while measuring %s: %s", run.topDirs[t].c_str(), e.what());
          } catch (...) {
            scanner::debugLogf("analyze: fault while measuring %s", run.topDirs[t].c_str());
          }
          run.counters.topsDone.fetch_add(1);
        }
      });
    }
  }  // every walker has ended and flushed
  return {};
}

}  // namespace kelvaro::analyzer
