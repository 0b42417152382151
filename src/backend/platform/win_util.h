// Windows-only helpers for the *_win.cpp files: UTF-16 conversion, owned handles, long paths.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "backend/base/error.h"
#include "backend/base/utf.h"

namespace kelvaro::platform::win {

inline std::wstring wide(std::string_view s) {
  std::u16string u = base::utf8ToUtf16(s);
  return std::wstring(u.begin(), u.end());
}
inline std::string narrow(std::wstring_view w) {
  return base::utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

// The Win32 form of a path: "/" as "\", and the \\?\ prefix for long absolute paths so names
// past MAX_PATH still open. Short paths stay as written (the prefix disables normalisation).
std::wstring longPath(std::string_view path);

// The system's message for a code (English first, then the default language).
std::string errorText(DWORD code);
// The case a system error code stands for: kNotFound for a missing file or path, kInUse for a
// sharing or lock violation, kOther for the rest.
base::ErrorCode codeOf(DWORD code);
// "op path: message", with codeOf(code).
base::Error apiError(std::string_view op, std::string_view path, DWORD code);

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.h_;
      o.h_ = nullptr;
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  void reset() {
    if (h_) CloseHandle(h_);
    h_ = nullptr;
  }
  HANDLE get() const { return h_; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HANDLE h_ = nullptr;
};

class FindHandle {
 public:
  explicit FindHandle(HANDLE h) : h_(h) {}
  ~FindHandle() {
    if (h_ != INVALID_HANDLE_VALUE) FindClose(h_);
  }
  FindHandle(const FindHandle&) = delete;
  FindHandle& operator=(const FindHandle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

// FILETIME (100 ns since 1601) to Unix seconds.
inline int64_t unixFromFiletime(DWORD high, DWORD low) {
  const uint64_t ticks = (static_cast<uint64_t>(high) << 32) | low;
  return static_cast<int64_t>(ticks / 10000000ULL) - 11644473600LL;
}

}  // namespace kelvaro::platform::win
