/*
 * Captures the stack in one call, then looks up the module around each address; an address in no
 * module prints as "?" with its absolute value.
 */
#include "backend/base/path.h"
#include "backend/base/strings.h"
#include "backend/platform/stack.h"
#include "backend/platform/win_util.h"

namespace kelvaro::platform::stack {

std::string trace(int skip) {
  void* frames[64];
  // Skipping happens in the capture, so frames[0] is already the first frame to print.
  const USHORT n = CaptureStackBackTrace(static_cast<DWORD>(skip + 1), 64, frames, nullptr);
  std::string out;
  for (USHORT i = 0; i < n; ++i) {
    HMODULE mod = nullptr;
    std::string name = "?";
    uintptr_t off = reinterpret_cast<uintptr_t>(frames[i]);
    // UNCHANGED_REFCOUNT takes no reference on the module, so no FreeLibrary is owed.
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCWSTR>(frames[i]), &mod)) {
      wchar_t buf[MAX_PATH];
      const DWORD len = GetModuleFileNameW(mod, buf, MAX_PATH);
      // A length of MAX_PATH means a truncated path; the name then stays "?".
      if (len > 0 && len < MAX_PATH) name = base::path::baseName(win::narrow(std::wstring_view(buf, len)));
      off -= reinterpret_cast<uintptr_t>(mod);
    }
    if (!out.empty()) out.push_back('\n');
    out += base::strf("#%d %s+0x%llx", static_cast<int>(i), name.c_str(), static_cast<unsigned long long>(off));
  }
  return out;
}

}  // namespace kelvaro::platform::stack
