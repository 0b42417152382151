#include "backend/cleaner/recyclebin.h"

#include "backend/base/log.h"
#include "backend/platform/fs.h"

namespace kelvaro::cleaner {
namespace {

namespace fs = platform::fs;
namespace shell = platform::shell;
using base::Result;

const base::TaggedLog& log() {
  static const base::TaggedLog l("[cleaner] ");
  return l;
}

// A file another process holds: registered for the next restart under the place read from an
// opening that conflicts with nobody, provided that place is allowed and stays what it is until
// then. Anything less leaves the holder's error (in use) as the outcome.
Status scheduleIfHeld(const std::string& path, const base::Error& held, const Primitives& prims,
                      const PlaceCheck& check) {
  auto file = shell::CheckedFile::look(path);
  if (!file) return std::unexpected(file.error().isNotFound() ? file.error() : held);
  auto real = file->finalPath();
  if (!real) return std::unexpected(held);
  if (check) {
    auto info = file->info();
    if (!info) return std::unexpected(held);
    if (auto s = check(CheckedPlace{*real, std::move(*info), &*file}); !s) return s;
  }
  if (!prims.othersMayRedirect || prims.othersMayRedirect(*real)) return std::unexpected(held);
  base::Error later = moveFileExDelete(*real, prims);
  if (later.isScheduledOnReboot()) return std::unexpected(later);
  return std::unexpected(held);
}

Result<std::string> checkedPlace(const shell::CheckedFile& file, const PlaceCheck& check) {
  auto real = file.finalPath();
  if (!real) return std::unexpected(base::wrap("无法确定文件的实际位置", real.error()));
  if (check) {
    auto info = file.info();
    if (!info) return std::unexpected(info.error());
    if (auto s = check(CheckedPlace{*real, std::move(*info), &file}); !s) return std::unexpected(s.error());
  }
  return real;
}

}  // namespace

const base::Error& errScheduledOnReboot() {
  static const base::Error e{base::ErrorCode::kScheduledOnReboot, std::string(kScheduledOnRebootText)};
  return e;
}

namespace {

// A folder with content, or a link standing for a folder, stays out of the bin.
Status notForTheBin(const std::string& path) {
  if (auto info = fs::lstat(path)) {
    if (info->isDir()) {
      auto entries = fs::listDir(path, /*followLink=*/false);
      if (!entries) return std::unexpected(entries.error());
      if (!entries->empty()) return base::fail("文件夹不为空");
    } else if (info->isLink() && (info->attributes & fs::kAttrDirectory)) {
      return base::fail("链接到文件夹，不交给回收站");
    }
  }
  return {};
}

}  // namespace

base::Error moveFileExDelete(const std::string& path, const Primitives& prims) {
  auto s = prims.deleteAtRestart(path);
  if (!s) return s.error();
  log().f("已安排在下次重启时删除: %s", path.c_str());
  return errScheduledOnReboot();
}

Status fastDelete(const std::string& path, const Primitives& prims, const PlaceCheck& check) {
  auto file = shell::CheckedFile::open(path);
  if (!file) {
    if (file.error().isInUse()) return scheduleIfHeld(path, file.error(), prims, check);
    return std::unexpected(file.error());
  }
  auto real = checkedPlace(*file, check);
  if (!real) return std::unexpected(real.error());
  if (prims.afterCheck) prims.afterCheck(*real);
  auto removed = file->remove();
  if (!removed && removed.error().isInUse()) return scheduleIfHeld(path, removed.error(), prims, check);
  return removed;
}

namespace {

// The outcome of a shell call that has returned; the checked file is closed here.
Status recycledOutcome(const Status& recycled, shell::CheckedFile& opening) {
  auto gone = opening.closeAndGone();
  if (!recycled) return std::unexpected(base::wrap("无法移入回收站", recycled.error()));
  if (!gone) return std::unexpected(base::wrap("无法移入回收站", gone.error()));
  return {};
}

}  // namespace

Status safeDelete(const std::string& path, const Primitives& prims, const PlaceCheck& check, LateRecycle* late) {
  // Kept open while the shell works, so the checked file is the one that stays in its place.
  auto file = shell::CheckedFile::look(path);
  if (!file) return std::unexpected(file.error());
  auto real = checkedPlace(*file, check);
  if (!real) return std::unexpected(real.error());
  if (prims.afterCheck) prims.afterCheck(*real);
  if (auto s = notForTheBin(*real); !s) return std::unexpected(base::wrap("无法移入回收站", s.error()));
  // The opening is shared with the call's thread, which may outlive this one.
  auto opening = std::make_shared<shell::CheckedFile>(std::move(*file));
  shell::RecycleCall call = prims.recycle;
  if (!call) call = [opening](const std::string&) { return opening->recycle(); };
  shell::LateOutcome outcome;
  auto recycled = shell::recycle(*real, prims.recycleBound, std::move(call), late ? &outcome : nullptr);
  if (!recycled && outcome.valid()) {
    *late = LateRecycle{std::move(outcome), std::move(opening)};
    return std::unexpected(base::wrap("无法移入回收站", recycled.error()));
  }
  return recycledOutcome(recycled, *opening);
}

Status settleLate(LateRecycle& late, std::chrono::steady_clock::time_point until) {
  const bool returned = late.outcome.valid() && late.outcome.wait_until(until) == std::future_status::ready;
  auto opening = std::move(late.opening);
  if (!returned) return std::unexpected(base::wrap("无法移入回收站", shell::recycleTimedOut()));
  return recycledOutcome(late.outcome.get(), *opening);
}

}  // namespace kelvaro::cleaner
