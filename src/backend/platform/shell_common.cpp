#include <future>
#include <memory>
#include <thread>

#include "backend/base/strings.h"
#include "backend/platform/shell.h"
#include "backend/platform/system.h"

namespace kelvaro::platform::shell {

std::string recycleBinRefusal(const RecycleBinFacts& f) {
  if (!f.fixedDrive) return "此驱动器没有回收站（可移动、网络或光盘驱动器）";
  if (f.turnedOff) return "此驱动器的回收站已关闭";
  constexpr uint64_t kMB = 1024 * 1024;
  if (f.capacityBytes) {
    if (f.fileBytes > *f.capacityBytes)
      return base::strf("文件大于回收站的容量 (%llu MB)", static_cast<unsigned long long>(*f.capacityBytes / kMB));
    return {};
  }
  if (!f.volumeBytes) return "无法读取回收站的容量";
  const uint64_t least = *f.volumeBytes / 20;
  if (f.fileBytes > least)
    return base::strf("文件大于回收站的容量 (%llu MB)", static_cast<unsigned long long>(least / kMB));
  return {};
}

std::string shellCodeReason(int code) {
  // The shell's codes from before Win32 errors; the documented meaning wins over the number's.
  switch (code) {
    case 0x71: return "The source and destination files are the same file.";
    case 0x74: return "The source is a root directory, which cannot be moved or renamed.";
    case 0x75: return "The operation was canceled.";
    case 0x78: return "Access is denied.";  // DE_ACCESSDENIEDSRC, worded as the system's own
    case 0x79:
    case 0x81:
    case 0xB7: return "The path is too long.";
    case 0x7C: return "The path is invalid.";
    case 0x85: return "The file is too large for the destination.";
    case 0x86:
    case 0x87:
    case 0x88: return "The source is on a read-only disc.";
    case 0x402: return "An unknown error occurred (typically an invalid path).";
    default: break;
  }
  if (code >= 0x10000) return "An error occurred on the destination.";
  if (code >= 0x71 && code <= 0x88) return "The shell could not carry out the operation.";
  return system::errorText(static_cast<unsigned long>(code));
}

base::Error recycleTimedOut() { return base::Error(base::ErrorCode::kDeadlineExceeded, "SHFileOperationW 超时"); }

Status recycle(const std::string& path, std::chrono::milliseconds bound, RecycleCall call, LateOutcome* late) {
  prepareRecycle();  // once per process, before the clock of any file's bound starts
  // The thread owns the path and the call; the caller only keeps the future, so it may give up
  // after the bound while the shell goes on with its own copies.
  auto done = std::make_shared<std::promise<Status>>();
  std::future<Status> result = done->get_future();
  try {
    std::thread([done, path, call = std::move(call)] {
      try {
        done->set_value(call(path));
      } catch (...) {
        done->set_value(base::fail("SHFileOperationW 删除失败 (fault)"));
      }
    }).detach();
  } catch (const std::system_error& e) {
    return base::fail(std::string("SHFileOperationW: no thread: ") + e.what());
  }
  if (result.wait_for(bound) != std::future_status::ready) {
    if (late) *late = result.share();
    return std::unexpected(recycleTimedOut());
  }
  return result.get();
}

}  // namespace kelvaro::platform::shell
