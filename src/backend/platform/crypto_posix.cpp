/*
 * Provides AES-256-GCM and MD5 through OpenSSL's EVP interface and random bytes through getrandom.
 * aesGcmSeal and aesGcmOpen mirror each other: both check sizes first, then feed the additional
 * data, then the text, and agree on the tag standing last. Md5 keeps its context between calls and
 * starts a digest only when one is needed, which makes the object reusable.
 */
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "backend/platform/crypto.h"

namespace kelvaro::platform::crypto {
namespace {

// Lets unique_ptr free the context on every return path, failures included.
struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// EVP gets the key and nonce as bare pointers and reads the full size whatever the vector holds,
// so a short one must be stopped before that.
base::Status checkSizes(const Bytes& key, const Bytes& nonce) {
  if (key.size() != kKeySize) return base::fail("crypto/aes: invalid key size " + std::to_string(key.size()));
  if (nonce.size() != kNonceSize) return base::fail("cipher: incorrect nonce length given to GCM");
  return {};
}

}  // namespace

base::Result<Bytes> aesGcmSeal(const Bytes& key, const Bytes& nonce, std::string_view plaintext, std::string_view aad) {
  if (auto s = checkSizes(key, nonce); !s) return std::unexpected(s.error());
  std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx(EVP_CIPHER_CTX_new());
  Bytes out(plaintext.size() + kTagSize);
  int len = 0;
  auto in = reinterpret_cast<const unsigned char*>(plaintext.data());
  // The calls run left to right and stop at the first failure, and their order matters. Additional
  // data goes in before the text, marked by a null output pointer, and the tag can be fetched only
  // after the final step. GCM adds no padding, so the ciphertext is as long as the text and the
  // tag starts right behind it.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                                         static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, in, static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + plaintext.size()) != 1)
    return base::fail("cipher: AES-GCM seal failed");
  return out;
}

base::Result<Bytes> aesGcmOpen(const Bytes& key, const Bytes& nonce, const Bytes& sealed, std::string_view aad) {
  if (auto s = checkSizes(key, nonce); !s) return std::unexpected(s.error());
  // Without this check the subtraction below would wrap around for input shorter than a tag.
  if (sealed.size() < kTagSize) return base::fail("cipher: message authentication failed");
  const size_t n = sealed.size() - kTagSize;
  std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx(EVP_CIPHER_CTX_new());
  Bytes out(n);
  int len = 0;
  // A copy, because the control call wants a pointer to non-const data and sealed is const.
  Bytes tag(sealed.end() - kTagSize, sealed.end());
  // The tag is set before EVP_DecryptFinal_ex, the step that compares it. By then out already
  // holds decrypted bytes, so they are returned only if that step succeeds.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                                         static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &len) != 1)
    return base::fail("cipher: message authentication failed");
  return out;
}

struct Md5::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // True between the first update and finish; it tells update whether a new digest has to be
  // begun.
  bool started = false;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Md5::Md5() : impl_(std::make_unique<Impl>()) {}
Md5::~Md5() = default;

void Md5::update(const void* data, size_t n) {
  if (!impl_->started) {
    EVP_DigestInit_ex(impl_->ctx, EVP_md5(), nullptr);
    impl_->started = true;
  }
  EVP_DigestUpdate(impl_->ctx, data, n);
}

std::array<uint8_t, 16> Md5::finish() {
  // With no update before it, finish gives the digest of empty input.
  if (!impl_->started) EVP_DigestInit_ex(impl_->ctx, EVP_md5(), nullptr);
  std::array<uint8_t, 16> out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, out.data(), &len);
  // Makes the next update begin a new digest on the same context.
  impl_->started = false;
  return out;
}

base::Status randomBytes(void* out, size_t n) {
  auto p = static_cast<uint8_t*>(out);
  while (n > 0) {
    // getrandom may be interrupted or deliver fewer bytes than asked, so the loop goes on until n
    // are filled.
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::fail(std::string("crypto/rand: ") + std::strerror(errno));
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return {};
}

}  // namespace kelvaro::platform::crypto
