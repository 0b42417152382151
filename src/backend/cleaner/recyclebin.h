// The deletion primitives: the calls that make one file go away, permanently (fastDelete) or
// into the recycle bin (safeDelete), each giving one outcome per file. Only files and empty
// folders are ever removed; a link is removed as a link.
//
// Threads: called from many clean workers at once; nothing here keeps state or takes a lock.
// Every call blocks on the file system; the shell's recycle call is waited for at most its
// bound (3 s) and goes on in its own thread after that, its outcome kept for settleLate.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "backend/base/error.h"
#include "backend/platform/shell.h"

namespace kelvaro::cleaner {

using base::Status;

// The outcome "removing failed now, and the file will go at the next restart". Callers tell it
// apart by isScheduledOnReboot(); its text contains "重启", which the cleaner counts as a skip.
inline constexpr std::string_view kScheduledOnRebootText = "文件已安排在下次重启时删除";
const base::Error& errScheduledOnReboot();

// The system calls behind the primitives; tests stand in for the slow and the rare ones.
struct Primitives {
  // The blocking shell call, given the checked place; empty: the checked opening itself goes
  // into the bin (CheckedFile::recycle), so nothing is looked up by name again.
  platform::shell::RecycleCall recycle{};
  std::chrono::milliseconds recycleBound = platform::shell::kRecycleBound;
  // How long a recycle call past its bound is still waited for, so that what it did is what the
  // cleanup reports; a call still running after that is reported as timed out.
  std::chrono::milliseconds lateRecycleWait = std::chrono::seconds(60);
  std::function<Status(const std::string&)> deleteAtRestart = platform::shell::deleteAtRestart;
  // Whether someone without administrator rights could change what the path names by the
  // next restart; a deletion at restart is registered only where nobody can.
  std::function<bool(const std::string&)> othersMayRedirect = platform::shell::othersMayRedirect;
  // Tests only: runs after the file's place is checked and before it is removed or recycled,
  // with the checked place, so a test can change the folders in between.
  std::function<void(const std::string&)> afterCheck{};
};

// The opened file as the check sees it: where it really lies and what it is now, both read from
// the opening that the removal or the move into the bin then goes through.
struct CheckedPlace {
  std::string finalPath;
  platform::fs::FileInfo info;                         // size, time, kind and identity (volume, file id)
  const platform::shell::CheckedFile* file = nullptr;  // the opening itself, for folderChain()
};
// Whether the file may go; an error leaves it alone and becomes the outcome.
using PlaceCheck = std::function<Status(const CheckedPlace& opened)>;

// A recycle call that outlived its bound and goes on: the checked file stays open until its
// outcome is known, so the file it acts on cannot be swapped meanwhile.
struct LateRecycle {
  platform::shell::LateOutcome outcome;
  std::shared_ptr<platform::shell::CheckedFile> opening;
};

// Registers the path for deletion at the next restart and logs it: errScheduledOnReboot on
// success, otherwise the system's error. Never success.
base::Error moveFileExDelete(const std::string& path, const Primitives& prims = {});

// Permanent removal: the file is opened once, checked where it really lies and removed through
// that opening (a read-only file loses the attribute first). A file another process holds is
// registered for the next restart, under its real place, when nobody without administrator
// rights could change what that place names; otherwise the outcome is the removal's error (in
// use). Success, errScheduledOnReboot, or the error; a file that is gone is isNotFound.
Status fastDelete(const std::string& path, const Primitives& prims = {}, const PlaceCheck& check = {});

// Into the recycle bin, through the checked opening (CheckedFile::recycle) kept open meanwhile.
// The recycle bin is a promise: a file the bin would not keep is never handed to a shell that
// would delete it outright, and a file the shell cannot take (failure, abort, time-out, still
// there afterwards) is not removed some other way; it stays, with its read-only attribute, and
// the error reads "无法移入回收站: <why>", where why keeps the system's reason (a file in use
// reads as in use; the bin's refusal is kBinRefused).
// When the shell call outlives its bound, the error reads "无法移入回收站: SHFileOperationW 超时"
// (isDeadlineExceeded) and `late`, when given, receives the call to settle.
Status safeDelete(const std::string& path, const Primitives& prims = {}, const PlaceCheck& check = {},
                  LateRecycle* late = nullptr);

// What a late recycle call really did, as safeDelete would have reported it had the call
// answered in time: success once the call returned success and the file left its place.
// Blocks until the call returns or `until`; a call still running then keeps the time-out's
// error. The opening is closed either way.
Status settleLate(LateRecycle& late, std::chrono::steady_clock::time_point until);

}  // namespace kelvaro::cleaner
