// Where a run's sizes come from. A run lists its root, picks the top folders, and hands them to
// a TreeSource, which measures them into the run's accumulator: for every counted file, its size
// and one file added to the folder that directly holds it. Everything after that is the run's
// own and the same for every source: the roll-up, the top folders, the tree cache, the result.
//
// Every source follows one rule set, so their answers agree: a folder whose name the skip rule
// refuses is counted in `dirs` and not entered (top folders are already filtered); links are
// never followed and count nothing; a junction or other reparse folder counts as a file of its
// listed size; files below minBytes count nothing; every counted file adds to `files` and
// `bytes` as it is met; each finished top folder adds one to `topsDone`. A cancelled run stops
// at the next entry.
//
// The folder walk (folder_walk.h) serves every root; a faster source (a volume's file table)
// serves the roots it can and otherwise steps aside: the run tries the sources in order and
// falls back to the next when one fails, on a fresh accumulator.
//
// Threads: a source measures on threads of its own and returns when all have ended. The
// counters are atomics; the shared map is locked once per flush of a private map.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backend/base/error.h"

namespace kelvaro::analyzer {

// Sizes come from volumes anyone may have written: every sum holds at the largest value instead
// of wrapping.
inline int64_t addSaturating(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? INT64_MAX : INT64_MIN;
}
inline void addSaturating(std::atomic<int64_t>& a, int64_t b) {
  int64_t cur = a.load(std::memory_order_relaxed);
  while (!a.compare_exchange_weak(cur, addSaturating(cur, b), std::memory_order_relaxed)) {
  }
}
// A reported size as the signed figure the records hold.
inline int64_t sizeFigure(uint64_t bytes) { return bytes > INT64_MAX ? INT64_MAX : static_cast<int64_t>(bytes); }

// The files of one folder: during a run only those directly in it, after the roll-up its whole
// subtree.
struct DirAcc {
  int64_t size = 0;
  int64_t fileCount = 0;
};
// Folder path (exact text, as the source built it: a top folder's path, then each sub-folder as
// its parent's path, one separator and its name) to its accumulator. Looked up by views too, so
// walking up a path makes no copies of it.
struct PathHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using DirAccMap = std::unordered_map<std::string, DirAcc, PathHash, std::equal_to<>>;

// The skip rule, on a folder's name alone: names beginning with "." or "$", and "documents and
// settings" and "system volume information" in any case.
bool shouldSkipAnalyzeDir(std::string_view name);

struct RunCounters {
  std::atomic<int64_t> files{0};
  std::atomic<int64_t> bytes{0};
  std::atomic<int64_t> dirs{0};
  std::atomic<int64_t> topsDone{0};
};

// The folders of a source that knows each folder's parent (a volume's file table): each kept
// once, with its name and its parent, and a path built only when the tree list is made. A deep
// tree then costs its folders and names, not the sum of its paths' lengths as a map by path does.
// One thread's.
class FolderTree {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Folder {
    uint32_t parent;   // kNone for a top folder
    std::string name;  // a top folder's whole path
    DirAcc acc;        // its own files, its whole subtree after rollupDirSizes
  };
  FolderTree() = default;
  FolderTree(FolderTree&&) = default;  // a moved deque keeps its elements where they are
  FolderTree& operator=(FolderTree&&) = default;
  FolderTree(const FolderTree&) = delete;  // the index would look into the other's names
  FolderTree& operator=(const FolderTree&) = delete;

  // The folder named `name` below `parent` (a top folder's whole path below kNone), made on first
  // use: two entries of one name in a folder are one folder, as they are one path. A folder
  // comes after its parent.
  uint32_t folder(uint32_t parent, std::string_view name);
  void add(uint32_t folder, int64_t size, int64_t files) {
    DirAcc& a = folders_[folder].acc;
    a.size = addSaturating(a.size, size);
    a.fileCount = addSaturating(a.fileCount, files);
  }
  const std::deque<Folder>& folders() const { return folders_; }
  std::deque<Folder>& folders() { return folders_; }
  // The full path of a folder: its top's path and the names below it, joined by the separator.
  std::string path(uint32_t folder) const;

 private:
  struct KeyHash {
    size_t operator()(const std::pair<uint32_t, std::string_view>& k) const noexcept {
      return std::hash<std::string_view>{}(k.second) * 31 + k.first;
    }
  };
  std::deque<Folder> folders_;  // a deque: the index looks into the names
  std::unordered_map<std::pair<uint32_t, std::string_view>, uint32_t, KeyHash> index_;
};

// The run's map, shared by every thread of a source, or the folder tree of a source that gives one.
class SharedAccumulator {
 public:
  void merge(DirAccMap& part);  // adds part in, and leaves part empty
  void setTree(FolderTree tree);
  // The folder tree, once the source has ended, when the source gave one; it is then taken.
  std::optional<FolderTree> takeTree();
  // The whole map, once the source has ended (a folder tree's folders with files of their own,
  // by path); everything is taken.
  DirAccMap take();

 private:
  std::mutex mu_;  // guards map_ and tree_
  DirAccMap map_;
  std::optional<FolderTree> tree_;
};

// One thread's private map, flushed into the shared one every kFlushAt folders and at the end.
class PrivateAccumulator {
 public:
  static constexpr size_t kFlushAt = 256;
  explicit PrivateAccumulator(SharedAccumulator& shared) : shared_(shared) { map_.reserve(kFlushAt); }
  ~PrivateAccumulator() { flush(); }
  PrivateAccumulator(const PrivateAccumulator&) = delete;
  PrivateAccumulator& operator=(const PrivateAccumulator&) = delete;

  void add(const std::string& folder, int64_t size, int64_t files) {
    DirAcc& a = map_[folder];
    a.size = addSaturating(a.size, size);
    a.fileCount = addSaturating(a.fileCount, files);
    if (map_.size() >= kFlushAt) flush();
  }
  void flush();

 private:
  SharedAccumulator& shared_;
  DirAccMap map_;
};

// What a source is given for one run.
struct SourceRun {
  std::stop_token token;
  std::string root;                  // as the run uses it ("C:\" after the drive fix)
  std::vector<std::string> topDirs;  // root joined with each name, listing order, skip rule applied
  int64_t minBytes = 0;              // 0: no minimum
  RunCounters& counters;
  SharedAccumulator& acc;
};

class TreeSource {
 public:
  virtual ~TreeSource() = default;
  // Names the source in the debug log ("folder walk").
  virtual std::string_view name() const = 0;
  // Measures the run's top folders. A cancelled run returns success; the run checks its token.
  // An error makes the run fall back to the next source.
  virtual base::Status measure(SourceRun& run) = 0;
};

}  // namespace kelvaro::analyzer
