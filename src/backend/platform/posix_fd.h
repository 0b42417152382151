// POSIX-only: an owned file descriptor, closed when its holder goes (as win::Handle owns a
// HANDLE). Moves, never copies; -1 means none. Closing never blocks on anything but the file.
#pragma once

#include <unistd.h>

#include <utility>

namespace kelvaro::platform::posix {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd < 0 ? -1 : fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  // Closes the descriptor held, if any. A close that fails still frees the number (Linux and
  // POSIX.1-2024), so it is never retried; callers that must know whether written data
  // reached the file call close() instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd < 0 ? -1 : fd;
  }
  // Closes and returns close's own result (0, or -1 with errno set); 0 when none was held.
  int close() { return fd_ >= 0 ? ::close(std::exchange(fd_, -1)) : 0; }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace kelvaro::platform::posix
