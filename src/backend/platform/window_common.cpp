/*
 * Gives NamedMutex its destructor and moves, shared by both platforms: each platform's release()
 * closes the handle, and a moved-from object keeps -1, so a handle is closed once.
 */
#include "backend/platform/window.h"

namespace kelvaro::platform::window {

NamedMutex::~NamedMutex() { release(); }

NamedMutex::NamedMutex(NamedMutex&& o) noexcept : status_(o.status_), error_(o.error_), handle_(o.handle_) {
  o.status_ = MutexStatus::Failed;
  o.handle_ = -1;
}

NamedMutex& NamedMutex::operator=(NamedMutex&& o) noexcept {
  if (this != &o) {
    release();
    status_ = o.status_;
    error_ = o.error_;
    handle_ = o.handle_;
    o.status_ = MutexStatus::Failed;
    o.handle_ = -1;
  }
  return *this;
}

}  // namespace kelvaro::platform::window
