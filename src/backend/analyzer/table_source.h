// The tree source that measures a root on a local NTFS volume from the volume's file table, read
// in one sequential pass (ntfs/volume_tree.h), instead of listing every folder: on a full drive
// seconds where a folder walk takes minutes. The table's tree is kept in pre-order, so a top
// folder's whole subtree is one range of it and is walked in a single pass with no lookups.
// Entries are told apart by their attribute bits and reparse tag exactly as a folder listing of
// the same volume tells them apart, so the run's rules (tree_source.h) give the same figures.
//
// Anything the reader cannot serve (not NTFS, no raw access, a damaged table, a top folder the
// table does not hold) fails with the reason, and the run falls back to the folder walk.
//
// Threads: measures on the calling thread; the reader has one helper thread of its own. Blocks
// for the whole read of the file table.
#pragma once

#include <functional>
#include <string>

#include "backend/analyzer/tree_source.h"
#include "backend/ntfs/volume_tree.h"

namespace kelvaro::analyzer {

class TableSource final : public TreeSource {
 public:
  // Reads the file table of the volume holding a folder, with that folder's node.
  using Reader = std::function<base::Result<ntfs::VolumeTree>(const std::string& folder, const ntfs::ReadOptions&)>;

  explicit TableSource(Reader read = ntfs::readVolumeTree) : read_(std::move(read)) {}
  std::string_view name() const override { return "NTFS file table"; }
  base::Status measure(SourceRun& run) override;

 private:
  base::Status measureTable(SourceRun& run);
  const Reader read_;
};

}  // namespace kelvaro::analyzer
