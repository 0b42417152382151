// The tree cache file: the tree list of the last finished run as one compact JSON object of
// nodes by parent and name (encodeTree in cache.cpp gives its form), marked with its format's
// version so that a file of another release is refused, never misread; written
// whole to a temporary file beside it and renamed into place, so neither a crash nor a reader
// ever meets half a file. Loading answers from the file as it is now; the indexed tree is kept
// between calls and reused while the file is the same one (same identity, size and time, and no
// write by this process since), because a drive's tree is too large to decode on every click.
// A save keeps the tree it wrote, stamped with the identity of the file it renamed into place,
// so the first browse after a run reads nothing; a file changed or removed since is read (or
// missed) as usual.
//
// Threads: writers (save, clear) hold the lock exclusively, loads share it; each call blocks on
// the file for as long as it reads or writes. Safe from many threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "backend/analyzer/records.h"
#include "backend/analyzer/tree.h"
#include "backend/base/error.h"

namespace kelvaro::analyzer {

class TreeCache {
 public:
  // Largest file a load reads: a drive's tree is tens of megabytes.
  static constexpr size_t kMaxFileBytes = size_t{1} << 30;
  // Most folders a load takes: far beyond a drive's, and bounding what a hostile file costs.
  static constexpr size_t kMaxNodes = size_t{1} << 24;
  // The file's form; an earlier release wrote a list of entries with whole paths.
  static constexpr int64_t kFormatVersion = 2;

  // Removes what a save cut short left beside the file.
  explicit TreeCache(std::string path);

  const std::string& path() const { return path_; }
  // Replaces the file with the list and keeps the list,
  // indexed, for the loads that find that file. Failures (memory included) leave no usable file
  // and are not reported; nothing is thrown.
  void save(TreeList list);
  // The file's tree; a missing or unreadable file, a file of another version, or text that is
  // not a sound list of nodes, is the error.
  base::Result<std::shared_ptr<const TreeIndex>> load();
  // Deletes the file; a file already gone is the usual case.
  void clear();

  // How often a load has read the file so far (a load answered from the kept tree reads none).
  uint64_t fileReads() const { return fileReads_.load(); }

 private:
  struct Stamp {
    uint64_t volume = 0, fileId = 0, size = 0;
    int64_t modTime = 0;
    uint64_t writes = 0;
    bool operator==(const Stamp&) const = default;
  };
  void write(TreeList list);
  base::Result<Stamp> stamp(const std::string& path);
  void keep(std::shared_ptr<const TreeIndex> tree, const Stamp& stamp);

  const std::string path_;
  std::shared_mutex fileMu_;  // the file: save and clear exclusive, load shared
  uint64_t writes_ = 0;       // saves and clears so far; written under fileMu_ held exclusively
  std::atomic<uint64_t> fileReads_{0};
  std::mutex memoMu_;  // guards memo_ and memoStamp_
  std::shared_ptr<const TreeIndex> memo_;
  Stamp memoStamp_;
};

}  // namespace kelvaro::analyzer
