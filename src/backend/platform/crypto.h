// Cryptography: AES-256-GCM (12-byte nonce, 16-byte tag appended to the ciphertext), MD5,
// secure random bytes, standard Base64. Windows: CNG (bcrypt); POSIX: OpenSSL libcrypto.
// All functions are thread-safe; an Md5 object belongs to one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/base/error.h"

namespace kelvaro::platform::crypto {

using Bytes = std::vector<uint8_t>;
inline constexpr size_t kKeySize = 32, kNonceSize = 12, kTagSize = 16;

// Returns ciphertext followed by the tag.
base::Result<Bytes> aesGcmSeal(const Bytes& key, const Bytes& nonce, std::string_view plaintext,
                               std::string_view aad = {});
// Takes ciphertext followed by the tag; fails when the tag does not verify.
base::Result<Bytes> aesGcmOpen(const Bytes& key, const Bytes& nonce, const Bytes& sealed, std::string_view aad = {});

class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void update(const void* data, size_t n);
  std::array<uint8_t, 16> finish();  // the object can be reused after finish()

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::array<uint8_t, 16> md5(std::string_view data);

base::Status randomBytes(void* out, size_t n);
base::Result<Bytes> randomBytes(size_t n);

std::string base64Encode(const void* data, size_t n);
inline std::string base64Encode(const Bytes& b) { return base64Encode(b.data(), b.size()); }
inline std::string base64Encode(std::string_view s) { return base64Encode(s.data(), s.size()); }
base::Result<Bytes> base64Decode(std::string_view text);

std::string hexEncode(const void* data, size_t n);

}  // namespace kelvaro::platform::crypto
