// A scan's tree from a volume's file table: TableTree lists the folders of one subtree of an
// ntfs::Table for a walk (FolderLister's TreeSource), and volumeTree reads the file table of
// the local NTFS volume holding a scan root. Built once per root before its walk; immutable
// and safe from the lister's threads afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <unordered_map>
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

  std::shared_ptr<const ntfs::Table> table_;
  std::string root_;
  std::unordered_map<std::string, uint32_t> folders_;  // path → node, every folder of the subtree
};

// The tree of a full scan's root read from its volume's file table, or why it cannot be (the
// folder walk serves then). Cancelled with the scan.
base::Result<std::shared_ptr<const TreeSource>> volumeTree(const std::string& root, std::stop_token token);

}  // namespace kelvaro::scanner
