// Reads an NTFS volume's master file table in one sequential pass and rebuilds its tree: boot
// sector, the file table's own runs, every record with its fix-ups, names (Win32 before DOS,
// every hard link), the unnamed data stream's size, attribute lists and extension records,
// folder and reparse flags, parents checked by sequence number. Damaged records are skipped and
// counted in the table's stats; a volume whose boot sector or file table cannot be read fails.
//
// Any volume may be hostile (a USB stick): nothing is sized from what the volume claims, only
// from the records read (only those not free are kept, and the arrays grow with them);
// attribute lists are bounded each (NTFS's 256 KiB) and in all; a name no listing could give
// (a separator, NUL, "." or "..") damages its record; sizes are held below 2^63; the stop token
// is looked at in every phase; and nothing is thrown (memory running out is an error like any
// other). Blocks on the source for the whole read; the caller's thread does the work, with one
// helper thread reading ahead.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>

#include "backend/base/error.h"
#include "backend/ntfs/source.h"
#include "backend/ntfs/table.h"

namespace kelvaro::ntfs {

struct ReadOptions {
  // A requested stop ends the read with base::kCanceled.
  std::stop_token stop;
  // Called after each piece of the file table with the records read so far and the total.
  std::function<void(uint64_t done, uint64_t total)> progress;
};

base::Result<Table> readVolume(Source& source, const ReadOptions& options = {});

}  // namespace kelvaro::ntfs
