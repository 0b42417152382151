// The tree an NTFS file table describes, as a flat table of nodes in depth-first pre-order from
// the volume's root. A node is one name of a file or folder as a folder listing shows it: a file
// with several hard links appears once per name, every copy carrying the same id. Because of the
// order, a folder's whole subtree is the contiguous range [folder, folder.end), so taking a
// subtree is a range and rolling sizes up is one backward pass. Immutable once built; safe to
// read from many threads.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/base/big_array.h"
#include "backend/base/error.h"

namespace kelvaro::ntfs {

inline constexpr uint32_t kNoNode = UINT32_MAX;

// Windows attribute bits that the table uses (the same values as platform/fs.h).
inline constexpr uint32_t kFileAttributeDirectory = 0x10;
inline constexpr uint32_t kFileAttributeReparsePoint = 0x400;

struct Node {
  uint64_t id = 0;            // file reference: record number, sequence number in the top 16 bits
  uint32_t parent = kNoNode;  // index of the folder holding this name; kNoNode for the root
  uint32_t end = 0;           // one past the last node of this node's subtree (index + 1 for a file)
  uint64_t nameOffset = 0;    // where Table::name(index) finds the UTF-8 name
  uint32_t nameLength = 0;
  uint32_t linkCount = 1;   // names this file has in the tree (hard links)
  uint64_t size = 0;        // logical size of the unnamed data stream; 0 for folders
  uint64_t allocated = 0;   // clusters it holds on the volume, in bytes (0 when its data lives in its record)
  int64_t modTime = 0;      // last modification, Unix seconds
  uint32_t attributes = 0;  // Windows attribute bits; kFileAttributeDirectory marks folders
  uint32_t reparseTag = 0;  // a reparse point's tag (symbolic link, junction, ...); 0 when unknown or none

  uint64_t record() const { return id & 0x0000FFFFFFFFFFFFull; }
  bool isFolder() const { return (attributes & kFileAttributeDirectory) != 0; }
  bool isReparse() const { return (attributes & kFileAttributeReparsePoint) != 0; }
};

// What the reader passed over, so a caller that needs exact figures can tell a clean read from
// a partial one.
struct ReadStats {
  uint64_t records = 0;          // slots in the file table
  uint64_t inUse = 0;            // records marked in use
  uint64_t damaged = 0;          // records skipped: fix-ups or structure broken
  uint64_t extensions = 0;       // extension records merged into their base record
  uint64_t strayExtensions = 0;  // extension records whose base does not claim them
  uint64_t staleNames = 0;       // names whose parent is gone, reused or not a folder
  uint64_t unreachable = 0;      // in-use names not reachable from the root (orphans, loops)
  uint64_t metadata = 0;         // NTFS's own files ($MFT, $Extend, ...), left out of the tree
  uint64_t room = 0;             // records the reader's arrays were last sized for: it follows the records kept
  bool clean() const { return damaged == 0 && strayExtensions == 0 && staleNames == 0 && unreachable == 0; }
};

struct VolumeInfo {
  uint64_t serial = 0;  // the boot sector's serial; Windows shows its low 32 bits
  uint32_t clusterSize = 0;
  uint32_t recordSize = 0;
  uint64_t totalBytes = 0;
  uint64_t mftBytes = 0;
  uint32_t mftRuns = 0;  // pieces the file table is stored in
};

class Table {
 public:
  const base::BigVector<Node>& nodes() const { return nodes_; }
  size_t size() const { return nodes_.size(); }
  const Node& operator[](uint32_t i) const { return nodes_[i]; }
  std::string_view name(uint32_t i) const { return {names_.data() + nodes_[i].nameOffset, nodes_[i].nameLength}; }
  const ReadStats& stats() const { return stats_; }
  const VolumeInfo& volume() const { return volume_; }

  // The node and everything beneath it.
  std::span<const Node> subtree(uint32_t i) const { return {nodes_.data() + i, nodes_[i].end - i}; }

  // The full path of node i: root followed by the names from the root down, joined by sep. The
  // root node's path is root itself ("C:\" with root "C:\"); a root without a trailing
  // separator gets one between it and the names.
  std::string path(uint32_t i, std::string_view root, char sep = '\\') const;

  // Calls fn(index, path) for every node of the subtree of `top` in order, building each path
  // from its parent's in one reused buffer: the cheap way to rebuild every path.
  void forEachPath(uint32_t top, std::string_view root, char sep,
                   const std::function<void(uint32_t, std::string_view)>& fn) const;

  // The node named by a path relative to the root ("" or "\" is the root; "\" and "/" both
  // separate). Names compare without regard to case, as NTFS looks them up.
  base::Result<uint32_t> find(std::string_view relative) const;

  // The other nodes that name the same file as node i (its other hard links), in table order.
  std::vector<uint32_t> otherLinks(uint32_t i) const;

  // Whether the volume holds files or folders in use that belong below node i but that the
  // tree does not show (a damaged record or parent chain): a sum over the subtree would be short.
  bool damagedWithin(uint32_t i) const;

 private:
  friend class TableBuilder;
  base::BigVector<Node> nodes_;
  base::BigVector<char> names_;
  ReadStats stats_;
  VolumeInfo volume_;
  std::vector<std::pair<uint64_t, uint32_t>> links_;  // (record, node) of files with several names, sorted
  std::vector<uint32_t> lostUnder_;                   // folders below which something in use is missing, sorted
  bool lostAnywhere_ = false;                         // something is missing whose place is unknown
};

}  // namespace kelvaro::ntfs
