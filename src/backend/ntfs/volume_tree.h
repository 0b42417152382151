// The file table of the local NTFS volume that holds a folder, read whole, and that folder's
// node in it: what a walk of the folder can go through instead of listing folders one by one.
// Served only for a folder on a fixed NTFS disk with a drive letter that this process may open
// raw (administrator rights, on Windows); anything else fails with the reason, so the caller
// walks the folders instead. Blocks for the whole read (seconds on a large volume).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "backend/base/error.h"
#include "backend/ntfs/mft_reader.h"
#include "backend/ntfs/table.h"

namespace kelvaro::ntfs {

struct VolumeTree {
  std::shared_ptr<const Table> table;
  uint32_t top = 0;  // the folder's node
};

base::Result<VolumeTree> readVolumeTree(const std::string& folder, const ReadOptions& options = {});

// The same for an image file of a volume (no system checks: the image is taken as it is):
// `relative` is the folder's path below the volume's root, as `Table::find` takes it.
base::Result<VolumeTree> readImageTree(const std::string& image, std::string_view relative,
                                       const ReadOptions& options = {});

// Which file node i names, as a listing of the volume names it (platform::fs::FileInfo's volume
// and fileId): the low 32 bits of the volume's serial, which is the serial number Windows
// reports, and the node's file reference (record number, the record's sequence number in the
// top 16 bits), which is the file id NTFS reports. Two names of one file give the same.
struct FileRef {
  uint64_t volume = 0;
  uint64_t fileId = 0;
};
FileRef fileRef(const Table& table, uint32_t node);

// The node of a folder in a table of its volume: `relative` is its path below the volume's root,
// `fileId` the file reference the system gives for it. Fails where the table names another file
// at that path (a junction or a short name on the way) or no folder at all.
base::Result<uint32_t> locateFolder(const Table& table, std::string_view relative, uint64_t fileId);

}  // namespace kelvaro::ntfs
