#include "backend/scanner/folder_lister.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "backend/base/strings.h"
#include "testutil/testutil.h"

namespace kelvaro::scanner {
namespace {

namespace fs = platform::fs;
using namespace std::chrono_literals;
using testutil::TempDir;
using testutil::writeFile;

// What a walk can watch or change while its entries are prepared.
struct Probe {
  std::function<void(const std::string& path)> onEntry;  // on the preparing thread; may throw
  std::mutex mu;                                         // guards aheadEntries
  std::thread::id walker;
  size_t aheadEntries = 0;  // entries prepared on threads other than the walker's
};

struct PlainFolder;

// The plainest walk: every entry by name, kind and size, every folder entered. A disk-space
// walk needs no more.
struct Entry {
  std::string name;
  fs::FileKind kind = fs::FileKind::File;
  uint64_t size = 0;
  std::shared_ptr<PlainFolder> sub;
};

struct PlainFolder final : ListedFolder {
  PlainFolder(const FolderLister::Walk& walk, std::string root, Probe& p)
      : ListedFolder(walk, std::move(root)), probe(p) {}
  PlainFolder(const PlainFolder& parent, std::string dir, uint32_t index)
      : ListedFolder(parent, std::move(dir), index), probe(parent.probe) {}

  Probe& probe;
  std::vector<Entry> entries;

 private:
  void allocate(size_t n) override { entries.resize(n); }
  void prepare(std::span<fs::FileInfo> infos, size_t first, std::vector<ListedFolderPtr>& children) override {
    if (std::this_thread::get_id() != probe.walker) {
      std::lock_guard lock(probe.mu);
      probe.aheadEntries += infos.size();
    }
    for (size_t k = 0; k < infos.size(); ++k) {
      fs::FileInfo& e = infos[k];
      if (probe.onEntry) probe.onEntry(prefix + e.name);
      Entry& out = entries[first + k];
      out.kind = e.kind;
      out.size = e.size;
      if (e.isDir()) {
        out.sub = std::make_shared<PlainFolder>(*this, prefix + e.name, static_cast<uint32_t>(first + k));
        children.push_back(out.sub);
      }
      out.name = std::move(e.name);
    }
  }
};

// Walks a root depth-first as a walker does: "path size" per file, "path/" per folder, in the
// order met. False when the lister said the entries would never come.
bool walkTree(FolderLister& lister, const std::string& root, Probe& probe, std::vector<std::string>& out) {
  FolderLister::Walk walk(lister);
  auto top = std::make_shared<PlainFolder>(walk, root, probe);
  lister.take(top);
  struct Frame {
    std::shared_ptr<PlainFolder> folder;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  if (top->listed()) stack.push_back(Frame{top});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.folder->size()) {
      stack.pop_back();
      continue;
    }
    if (f.next >= f.folder->ready() && !lister.awaitReady(*f.folder, f.next + 1)) return false;
    Entry& e = f.folder->entries[f.next++];
    const std::string path = f.folder->prefix + e.name;
    if (!e.sub) {
      out.push_back(path + " " + std::to_string(e.size));
      continue;
    }
    out.push_back(path + "/");
    std::shared_ptr<PlainFolder> sub = std::move(e.sub);
    lister.take(sub);
    if (sub->listed()) stack.push_back(Frame{std::move(sub)});
  }
  return true;
}

// A tree whose root holds a dozen files with folders among them: first, in the middle and last
// in name order, one of them large itself, one empty.
struct SampleTree {
  TempDir dir;
  std::vector<std::string> want;  // as walkTree reports it

  SampleTree() {
    for (int i = 0; i < 12; ++i) writeFile(dir / base::strf("f%02d", i), std::string(i, 'x'));
    for (int i = 0; i < 9; ++i) writeFile(dir / base::strf("f05.big/g%d", i), std::string(i + 1, 'y'));
    writeFile(dir / "a.first/deep/z", "zz");
    writeFile(dir / "zz.last/only", "o");
    testutil::makeDirs(dir / "f08.empty");
    auto add = [&](const std::string& rel, int size) {
      std::string p = dir / rel;
      want.push_back(size < 0 ? p + "/" : p + " " + std::to_string(size));
    };
    add("a.first", -1);
    add("a.first/deep", -1);
    add("a.first/deep/z", 2);
    for (int i = 0; i < 12; ++i) {
      add(base::strf("f%02d", i), i);
      if (i == 5) {
        add("f05.big", -1);
        for (int g = 0; g < 9; ++g) add(base::strf("f05.big/g%d", g), g + 1);
      }
      if (i == 8) add("f08.empty", -1);
    }
    add("zz.last", -1);
    add("zz.last/only", 1);
  }
};

TEST(FolderLister, EveryEntryOnceInNameOrderWhateverTheSplitting) {
  SampleTree a, b;
  struct Case {
    const char* what;
    ListerConfig config;
  } cases[] = {
      {"defaults: nothing is split", {}},
      {"parts of three", {.threads = 2, .splitAt = 4, .partSize = 3}},
      {"every entry a part", {.threads = 3, .splitAt = 1, .partSize = 1}},
      {"no lister runs ahead", {.threads = 1, .splitAt = 4, .partSize = 2, .maxAhead = 0}},
      {"little room ahead", {.threads = 4, .splitAt = 5, .partSize = 2, .maxAhead = 3}},
  };
  for (const auto& c : cases) {
    Probe pa, pb;  // before the lister: its threads may still read them until it ends
    std::stop_source stop;
    FolderLister lister(c.config, stop.get_token());
    std::vector<std::string> gotA, gotB;
    // Two walks at once share the listers, as the scan's walkers do.
    auto other = std::async(std::launch::async, [&] {
      pb.walker = std::this_thread::get_id();
      return walkTree(lister, b.dir.path(), pb, gotB);
    });
    pa.walker = std::this_thread::get_id();
    EXPECT_TRUE(walkTree(lister, a.dir.path(), pa, gotA)) << c.what;
    EXPECT_TRUE(other.get()) << c.what;
    EXPECT_EQ(gotA, a.want) << c.what;
    EXPECT_EQ(gotB, b.want) << c.what;
  }
}

TEST(FolderLister, AFolderThatCannotBeListedHasNoEntries) {
  TempDir d;
  Probe probe;
  std::stop_source stop;
  FolderLister lister({}, stop.get_token());
  FolderLister::Walk walk(lister);
  auto missing = std::make_shared<PlainFolder>(walk, d / "missing", probe);
  lister.take(missing);
  EXPECT_FALSE(missing->listed());
  EXPECT_EQ(missing->size(), 0u);
  EXPECT_FALSE(lister.awaitReady(*missing, 1));
}

// Listers stop taking folders once maxAhead entries wait for a walker that does not come.
TEST(FolderLister, WhatIsPreparedAheadStaysBounded) {
  TempDir d;
  for (int i = 0; i < 30; ++i)
    for (int k = 0; k < 3; ++k) writeFile(d / base::strf("d%02d/f%d", i, k), "x");
  const ListerConfig config{.threads = 2, .maxAhead = 8};
  Probe probe;
  probe.walker = std::this_thread::get_id();
  std::stop_source stop;
  FolderLister lister(config, stop.get_token());
  FolderLister::Walk walk(lister);
  auto root = std::make_shared<PlainFolder>(walk, d.path(), probe);
  lister.take(root);  // queues the thirty folders
  auto ahead = [&] {
    std::lock_guard lock(probe.mu);
    return probe.aheadEntries;
  };
  EXPECT_TRUE(testutil::eventually([&] { return ahead() > 0; }));
  std::this_thread::sleep_for(100ms);  // time enough to run further ahead, were it allowed
  // Each folder counts its three entries and itself; a lister checks the room before listing.
  EXPECT_LE(ahead(), config.maxAhead - 1 + static_cast<size_t>(config.threads) * 3);
  // Taking the prepared folders makes room again: the whole tree still comes.
  for (auto& e : root->entries) {
    lister.take(e.sub);
    ASSERT_TRUE(e.sub->listed());
    EXPECT_EQ(e.sub->size(), 3u);
    e.sub.reset();
  }
}

TEST(FolderLister, AFaultReachesTheWalkerOfItsFolder) {
  SampleTree tree;
  struct Case {
    const char* what;
    ListerConfig config;
    std::string faulty;    // the entry whose preparation throws
    bool waitForListers;   // the walker comes only once a lister has met the fault
    size_t visitedBefore;  // entries the walker met before the fault reached it
  } cases[] = {
      // a.first/deep is prepared ahead by a lister, never by the walker itself.
      {"a folder prepared ahead", {.threads = 1}, tree.dir / "a.first/deep/z", true, 2},
      {"the walker's own folder", {.threads = 1, .maxAhead = 0}, tree.dir / "a.first/deep/z", false, 2},
      // f05.big in parts of two: the part holding g4 fails; g0..g3 come first.
      {"a part of a large folder", {.threads = 2, .splitAt = 4, .partSize = 2}, tree.dir / "f05.big/g4", false, 14},
  };
  for (const auto& c : cases) {
    Probe probe;
    probe.walker = std::this_thread::get_id();
    std::atomic<bool> met{false};
    std::stop_source stop;
    FolderLister lister(c.config, stop.get_token());
    probe.onEntry = [&](const std::string& path) {
      if (path != c.faulty) return;
      met = true;
      throw std::runtime_error("broke at " + path);
    };
    std::vector<std::string> got;
    if (c.waitForListers) {
      // Take the root and let the listers reach the fault before walking on.
      FolderLister::Walk walk(lister);
      auto root = std::make_shared<PlainFolder>(walk, tree.dir.path(), probe);
      lister.take(root);
      auto first = root->entries[0].sub;  // a.first
      ASSERT_TRUE(testutil::eventually([&] { return met.load(); })) << c.what;
      lister.take(first);
      auto deep = first->entries[0].sub;
      try {
        lister.take(deep);
        ADD_FAILURE() << c.what << ": no fault";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "broke at " + c.faulty) << c.what;
      }
      continue;
    }
    try {
      walkTree(lister, tree.dir.path(), probe, got);
      ADD_FAILURE() << c.what << ": no fault";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "broke at " + c.faulty) << c.what;
    }
    EXPECT_EQ(got, std::vector<std::string>(tree.want.begin(), tree.want.begin() + c.visitedBefore)) << c.what;
    // The listers went on: another walk with the same lister comes out whole.
    Probe fresh;
    fresh.walker = std::this_thread::get_id();
    std::vector<std::string> again;
    EXPECT_TRUE(walkTree(lister, tree.dir.path(), fresh, again)) << c.what;
    EXPECT_EQ(again, tree.want) << c.what;
  }
}

// A stop request leaves the parts nobody has begun: the walker gets the leading ones and is then
// told that the rest will never come.
TEST(FolderLister, AStopEndsALargeFolderAfterThePartsUnderWay) {
  TempDir d;
  for (int i = 0; i < 12; ++i) writeFile(d / base::strf("f%02d", i), "x");
  Probe probe;
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> held{0};
  std::stop_source stop;
  FolderLister lister({.threads = 1, .splitAt = 2, .partSize = 1}, stop.get_token());
  probe.onEntry = [&](const std::string& path) {
    if (path < d / "f03") return;
    ++held;
    opened.wait();
  };
  std::vector<std::string> got;
  auto walker = std::async(std::launch::async, [&] {
    probe.walker = std::this_thread::get_id();
    return walkTree(lister, d.path(), probe, got);
  });
  ASSERT_TRUE(testutil::eventually([&] { return held > 0; }));
  std::this_thread::sleep_for(20ms);  // the lister and the walker may each be in a part by now
  stop.request_stop();
  open.set_value();
  EXPECT_FALSE(walker.get());
  // Parts f03 and on were held until the stop; at most one per thread (the lister's and the
  // walker's) went through, and nothing after a part that was left out.
  ASSERT_GE(got.size(), 3u);
  EXPECT_LE(got.size(), 5u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], (d / base::strf("f%02zu", i)) + " 1");
}

}  // namespace
}  // namespace kelvaro::scanner
