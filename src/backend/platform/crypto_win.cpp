// windows.h (through win_util.h) must come before bcrypt.h.
#include "backend/platform/win_util.h"

#include <bcrypt.h>

#include "backend/base/strings.h"
#include "backend/platform/crypto.h"

namespace kelvaro::platform::crypto {
namespace {

// An NTSTATUS carries its severity in the top bits, so warnings and errors such as 0xC0000001 are
// negative as a signed number, while success and informational codes are not.
bool ok(NTSTATUS s) { return s >= 0; }

// Algorithm providers are opened once and shared: CNG allows concurrent use of one provider.
struct Providers {
  BCRYPT_ALG_HANDLE aesGcm = nullptr;
  BCRYPT_ALG_HANDLE md5 = nullptr;
  Providers() {
    if (ok(BCryptOpenAlgorithmProvider(&aesGcm, BCRYPT_AES_ALGORITHM, nullptr, 0))) {
      // The property length is in bytes, and sizeof on the wide literal counts its terminator too.
      // A provider that refuses GCM is closed and nulled, since it would otherwise stay in its
      // default chaining mode; makeKey() tests for that null.
      if (!ok(BCryptSetProperty(aesGcm, BCRYPT_CHAINING_MODE, (PUCHAR)BCRYPT_CHAIN_MODE_GCM,
                                sizeof(BCRYPT_CHAIN_MODE_GCM), 0))) {
        BCryptCloseAlgorithmProvider(aesGcm, 0);
        aesGcm = nullptr;
      }
    }
    if (!ok(BCryptOpenAlgorithmProvider(&md5, BCRYPT_MD5_ALGORITHM, nullptr, 0))) md5 = nullptr;
  }
};

// The static is built on the first call, once even when several threads arrive together. Providers
// has no destructor, so the handles stay open until the process ends.
const Providers& providers() {
  static const Providers p;
  return p;
}

// Owns one CNG key handle and destroys it on every return path of the caller. Hand it on by
// reference: a copy would destroy the same handle twice.
class Key {
 public:
  ~Key() {
    if (k_) BCryptDestroyKey(k_);
  }
  BCRYPT_KEY_HANDLE k_ = nullptr;
};

// Checks both lengths before calling CNG, so a wrong size gets its own message instead of a status
// code. Pass a fresh Key, because a handle already in out would be overwritten without being
// destroyed.
base::Status makeKey(const Bytes& key, const Bytes& nonce, Key& out) {
  if (key.size() != kKeySize) return base::fail("crypto/aes: invalid key size " + std::to_string(key.size()));
  if (nonce.size() != kNonceSize) return base::fail("cipher: incorrect nonce length given to GCM");
  if (!providers().aesGcm) return base::fail("cipher: AES-GCM is not available");
  NTSTATUS s = BCryptGenerateSymmetricKey(providers().aesGcm, &out.k_, nullptr, 0, const_cast<PUCHAR>(key.data()),
                                          static_cast<ULONG>(key.size()), 0);
  if (!ok(s)) return base::fail(base::strf("cipher: key setup failed (0x%08lx)", static_cast<unsigned long>(s)));
  return {};
}

// Stores pointers, not copies: nonce, aad and tag must outlive the cipher call that uses info. The
// tag buffer is written by BCryptEncrypt and read by BCryptDecrypt.
void fillInfo(BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO& info, const Bytes& nonce, std::string_view aad, uint8_t* tag) {
  // The macro zeroes the struct and sets its size and version, so an empty aad leaves a null
  // pointer with length 0.
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = const_cast<PUCHAR>(nonce.data());
  info.cbNonce = static_cast<ULONG>(nonce.size());
  if (!aad.empty()) {
    info.pbAuthData = reinterpret_cast<PUCHAR>(const_cast<char*>(aad.data()));
    info.cbAuthData = static_cast<ULONG>(aad.size());
  }
  info.pbTag = tag;
  info.cbTag = kTagSize;
}

}  // namespace

// Returns the ciphertext with the tag behind it. GCM does not pad, so 100 bytes of plaintext give
// 100 + kTagSize. The nonce is not part of the result: the caller must keep it for opening, and
// must not use it twice with one key.
base::Result<Bytes> aesGcmSeal(const Bytes& key, const Bytes& nonce, std::string_view plaintext, std::string_view aad) {
  Key k;
  if (auto s = makeKey(key, nonce, k); !s) return std::unexpected(s.error());
  Bytes out(plaintext.size() + kTagSize);
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  fillInfo(info, nonce, aad, out.data() + plaintext.size());
  ULONG written = 0;
  NTSTATUS s = BCryptEncrypt(k.k_, reinterpret_cast<PUCHAR>(const_cast<char*>(plaintext.data())),
                             static_cast<ULONG>(plaintext.size()), &info, nullptr, 0, out.data(),
                             static_cast<ULONG>(plaintext.size()), &written, 0);
  if (!ok(s)) return base::fail(base::strf("cipher: AES-GCM seal failed (0x%08lx)", static_cast<unsigned long>(s)));
  return out;
}

base::Result<Bytes> aesGcmOpen(const Bytes& key, const Bytes& nonce, const Bytes& sealed, std::string_view aad) {
  Key k;
  if (auto s = makeKey(key, nonce, k); !s) return std::unexpected(s.error());
  // Must come before the subtraction below, which would wrap around for input shorter than a tag.
  if (sealed.size() < kTagSize) return base::fail("cipher: message authentication failed");
  const size_t n = sealed.size() - kTagSize;
  Bytes tag(sealed.end() - kTagSize, sealed.end());
  Bytes out(n);
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  fillInfo(info, nonce, aad, tag.data());
  ULONG written = 0;
  NTSTATUS s = BCryptDecrypt(k.k_, const_cast<PUCHAR>(sealed.data()), static_cast<ULONG>(n), &info, nullptr, 0,
                             out.data(), static_cast<ULONG>(n), &written, 0);
  // Same text as for input that is too short. Returning here drops out, so plaintext whose tag did
  // not match never reaches the caller.
  if (!ok(s)) return base::fail("cipher: message authentication failed");
  return out;
}

// h is null before the first use and again after each finish(); ensure() creates the hash when it
// is next needed.
struct Md5::Impl {
  BCRYPT_HASH_HANDLE h = nullptr;
  ~Impl() {
    if (h) BCryptDestroyHash(h);
  }
  void ensure() {
    if (!h) BCryptCreateHash(providers().md5, &h, nullptr, 0, nullptr, 0, 0);
  }
};

Md5::Md5() : impl_(std::make_unique<Impl>()) {}
Md5::~Md5() = default;

void Md5::update(const void* data, size_t n) {
  impl_->ensure();
  auto p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    // CNG takes a ULONG length, so larger input goes in pieces of at most 1 GiB: 2.5 GiB becomes
    // 1, 1 and 0.5. The digest does not depend on where the input is split.
    ULONG chunk = static_cast<ULONG>(n > 0x40000000 ? 0x40000000 : n);
    BCryptHashData(impl_->h, const_cast<PUCHAR>(p), chunk, 0);
    p += chunk;
    n -= chunk;
  }
}

std::array<uint8_t, 16> Md5::finish() {
  // Covers finish() without a preceding update(), which hashes the empty message.
  impl_->ensure();
  std::array<uint8_t, 16> out{};
  BCryptFinishHash(impl_->h, out.data(), static_cast<ULONG>(out.size()), 0);
  BCryptDestroyHash(impl_->h);  // a finished hash cannot take more data; start afresh next time
  impl_->h = nullptr;
  return out;
}

// Fills the buffer in pieces of at most 1 GiB. After a failure only the earlier pieces have been
// filled, so the buffer must not be used; n of 0 succeeds without a call.
base::Status randomBytes(void* out, size_t n) {
  auto p = static_cast<uint8_t*>(out);
  while (n > 0) {
    ULONG chunk = static_cast<ULONG>(n > 0x40000000 ? 0x40000000 : n);
    // This flag requires the algorithm handle to be null.
    NTSTATUS s = BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!ok(s))
      return base::fail(base::strf("crypto/rand: BCryptGenRandom failed (0x%08lx)", static_cast<unsigned long>(s)));
    p += chunk;
    n -= chunk;
  }
  return {};
}

}  // namespace kelvaro::platform::crypto
