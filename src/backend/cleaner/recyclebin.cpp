#include "backend/cleaner/recyclebin.h"

#include "backend/base/log.h"
#include "backend/platform/fs.h"

namespace kelvaro::cleaner {
namespace {

namespace fs = platform::fs;
namespace shell = platform::shell;

const base::TaggedLog& log() {
  static const base::TaggedLog l("[cleaner] ");
  return l;
}

// The removal and its fallback to the next restart, once the read-only attribute is dealt with.
Status removeOrSchedule(const std::string& path, const Primitives& prims) {
  auto removed = shell::removePath(path);
  if (removed && !shell::pathExists(path)) return {};
  // A removal can report success while the file stays: a deletion pending on someone's handle.
  base::Error err = removed ? base::Error("remove 返回成功但文件仍然存在") : removed.error();
  // A folder that still has content would not go at the restart either; saying it will is false.
  if (auto info = platform::fs::lstat(path); info && info->isDir()) {
    auto entries = platform::fs::listDir(path, /*followLink=*/false);
    if (!entries || !entries->empty()) return std::unexpected(err);
  }
  base::Error later = moveFileExDelete(path, prims);
  if (later.isScheduledOnReboot()) return std::unexpected(later);
  return std::unexpected(err);
}

}  // namespace

const base::Error& errScheduledOnReboot() {
  static const base::Error e{base::ErrorCode::kScheduledOnReboot, std::string(kScheduledOnRebootText)};
  return e;
}

void makeWritable(const std::string& path) { (void)shell::clearReadOnly(path); }

Status moveToRecycleBin(const std::string& path, const Primitives& prims) {
  if (auto info = fs::lstat(path)) {
    if (info->isDir()) {
      auto entries = fs::listDir(path, /*followLink=*/false);
      if (!entries) return std::unexpected(entries.error());
      if (!entries->empty()) return base::fail("文件夹不为空");
    } else if (info->isLink() && (info->attributes & fs::kAttrDirectory)) {
      return base::fail("链接到文件夹，不交给回收站");
    }
  }
  return shell::recycle(path, prims.recycleBound, prims.recycle);
}

base::Error moveFileExDelete(const std::string& path, const Primitives& prims) {
  auto s = prims.deleteAtRestart(path);
  if (!s) return s.error();
  log().f("已安排在下次重启时删除: %s", path.c_str());
  return errScheduledOnReboot();
}

Status fastDelete(const std::string& path, const Primitives& prims) {
  makeWritable(path);
  return removeOrSchedule(path, prims);
}

Status safeDelete(const std::string& path, const Primitives& prims) {
  makeWritable(path);
  auto recycled = moveToRecycleBin(path, prims);
  if (!recycled) return std::unexpected(base::wrap("无法移入回收站", recycled.error()));
  if (shell::pathExists(path)) return base::fail("无法移入回收站: 回收站操作返回成功但文件仍然存在");
  return {};
}

}  // namespace kelvaro::cleaner
