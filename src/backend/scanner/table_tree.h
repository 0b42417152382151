// A scan's tree from a volume's file table: TableTree lists the folders of one subtree of an
// ntfs::Table for a walk (FolderLister's TreeSource), and volumeTree reads the file table of
// the local NTFS volume holding a scan root. Built once per root before its walk; immutable
// and safe from the lister's threads afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "backend/base/error.h"
#include "backend/ntfs/table.h"
#include "backend/scanner/folder_lister.h"

namespace kelvaro::scanner {

class TableTree final : public TreeSource {
 public:
  // The subtree of node `top`, walked as the folder `root`: a node's path is root joined with
  // the names from top down to it, as the walk joins them.
  TableTree(std::shared_ptr<const ntfs::Table> table, uint32_t top, std::string root);

  base::Result<platform::fs::FileInfo> lstat(const std::string& path) const override;
  base::Result<std::vector<platform::fs::FileInfo>> list(const std::string& path) const override;

  const ntfs::Table& table() const { return *table_; }

 private:
  platform::fs::FileInfo describe(uint32_t node) const;
  // The folder node a path names (root_, then names joined by a separator), or kNoNode.
  uint32_t folderAt(std::string_view path) const;
  uint32_t childFolder(uint32_t parent, std::string_view name) const;

  std::shared_ptr<const ntfs::Table> table_;
  std::string root_;
  uint32_t top_;
  // Every folder of the subtree within the path limit, by its parent's node and its name (open
  // addressing; kNoNode: free). No path is kept: a deep chain costs its folders, not its paths.
  std::vector<uint32_t> slots_;
};

// The tree of a full scan's root read from its volume's file table, or why it cannot be (the
// folder walk serves then). Cancelled with the scan.
base::Result<std::shared_ptr<const TreeSource>> volumeTree(const std::string& root, std::stop_token token);

}  // namespace kelvaro::scanner
