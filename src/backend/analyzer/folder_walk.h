// The tree source that serves every root: walks the top folders through the scanner's
// FolderLister, which lists and examines folders ahead of the walkers on every core and splits
// large folders into parts, so one folder holding most of a drive still uses every core. Up to
// max(2 x logical processors, 4) walkers take the top folders in order, one each at a time;
// a walker only collects what the listers prepared (a folder's file count and bytes) into its
// private map, and takes the sub-folders in name order.
#pragma once

#include "backend/analyzer/tree_source.h"
#include "backend/scanner/folder_lister.h"

namespace kelvaro::analyzer {

class FolderWalkSource final : public TreeSource {
 public:
  explicit FolderWalkSource(scanner::ListerConfig lister = {}) : lister_(lister) {}
  std::string_view name() const override { return "folder walk"; }
  base::Status measure(SourceRun& run) override;

 private:
  const scanner::ListerConfig lister_;
};

}  // namespace kelvaro::analyzer
