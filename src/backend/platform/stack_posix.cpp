/*
 * Asks dladdr which loaded module holds each address from backtrace; a frame it can't place keeps
 * "?" and its absolute address.
 */
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdint>

#include "backend/base/path.h"
#include "backend/base/strings.h"
#include "backend/platform/stack.h"

namespace kelvaro::platform::stack {

std::string trace(int skip) {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  std::string out;
  // Frame 0 is trace itself, so with skip 0 the output starts at frames[1], numbered #0.
  for (int i = skip + 1, k = 0; i < n; ++i, ++k) {
    Dl_info info{};
    std::string name = "?";
    auto off = reinterpret_cast<uintptr_t>(frames[i]);
    if (::dladdr(frames[i], &info) && info.dli_fname) {
      name = base::path::baseName(info.dli_fname);
      off -= reinterpret_cast<uintptr_t>(info.dli_fbase);
    }
    if (!out.empty()) out.push_back('\n');
    out += base::strf("#%d %s+0x%llx", k, name.c_str(), static_cast<unsigned long long>(off));
  }
  return out;
}

}  // namespace kelvaro::platform::stack
