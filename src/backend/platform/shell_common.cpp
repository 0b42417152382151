#include <future>
#include <memory>
#include <thread>

#include "backend/platform/shell.h"

namespace kelvaro::platform::shell {

Status recycle(const std::string& path, std::chrono::milliseconds bound, RecycleCall call) {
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
  if (result.wait_for(bound) != std::future_status::ready) return base::fail("SHFileOperationW 超时");
  return result.get();
}

}  // namespace kelvaro::platform::shell
