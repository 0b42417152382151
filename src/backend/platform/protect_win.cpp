/*
 * Hands sealing and opening to the system's per-user data protection, copying each result out of
 * the buffer the system allocated before LocalBlob wipes and frees it.
 */
#include "backend/platform/win_util.h"

#include <dpapi.h>

#include "backend/platform/protect.h"

namespace kelvaro::platform::protect {
namespace {

// Frees what CryptProtectData / CryptUnprotectData allocated.
struct LocalBlob {
  // Stays null when the call fails, and the destructor then has nothing to free.
  DATA_BLOB b{0, nullptr};
  ~LocalBlob() {
    if (b.pbData) {
      // After CryptUnprotectData this buffer holds the plain secret, so it is cleared before the
      // memory goes back to the heap.
      SecureZeroMemory(b.pbData, b.cbData);
      LocalFree(b.pbData);
    }
  }
};

}  // namespace

base::Result<crypto::Bytes> forUser(std::string_view plain, const std::string&) {
  // DATA_BLOB has no const form; the cast only fits the type, as the call just reads its input.
  DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
  LocalBlob out;
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.b))
    return std::unexpected(win::apiError("CryptProtectData", "", GetLastError()));
  return crypto::Bytes(out.b.pbData, out.b.pbData + out.b.cbData);
}

base::Result<std::string> openForUser(const crypto::Bytes& sealed, const std::string&) {
  DATA_BLOB in{static_cast<DWORD>(sealed.size()), const_cast<BYTE*>(sealed.data())};
  LocalBlob out;
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.b))
    return std::unexpected(win::apiError("CryptUnprotectData", "", GetLastError()));
  return std::string(reinterpret_cast<const char*>(out.b.pbData), out.b.cbData);
}

}  // namespace kelvaro::platform::protect
