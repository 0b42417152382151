/*
 * Wraps libsodium for password hashing, random tokens and identifiers, and token digests.
 * Passwords go through a slow, salted hash that is checked by verifyPassword, while tokens get a
 * plain SHA-256, so the same token gives the same digest each time.
 */
#include "server/secrets.h"

#include <sodium.h>

#include <array>

namespace kelvaro::server {
namespace {

// The header writes the default cost as plain numbers; the build stops if they differ from
// libsodium's interactive limits.
static_assert(PasswordCost{}.passes == crypto_pwhash_OPSLIMIT_INTERACTIVE);
static_assert(PasswordCost{}.memoryBytes == crypto_pwhash_MEMLIMIT_INTERACTIVE);

std::string hex(const unsigned char* data, size_t n) {
  // sodium_bin2hex also writes a terminating zero: 16 bytes need 33 characters, and pop_back
  // leaves 32.
  std::string out(n * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), data, n);
  out.pop_back();
  return out;
}

}  // namespace

base::Status initSecrets() {
  // sodium_init returns 1 when already initialised, so only a negative result is a failure.
  if (sodium_init() < 0) return base::fail("libsodium cannot be initialised");
  return {};
}

base::Result<std::string> hashPassword(std::string_view password, const PasswordCost& cost) {
  std::array<char, crypto_pwhash_STRBYTES> out{};
  if (crypto_pwhash_str(out.data(), password.data(), password.size(), cost.passes, cost.memoryBytes) != 0)
    return base::fail("hash password: out of memory or cost out of range");
  return std::string(out.data());
}

bool verifyPassword(const std::string& hash, std::string_view password) {
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

std::string newToken() {
  std::array<unsigned char, 32> raw{};
  randombytes_buf(raw.data(), raw.size());
  // This length counts the terminating zero: 44 for 32 bytes, cut to 43 below.
  const size_t len = sodium_base64_encoded_len(raw.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  std::string out(len, '\0');
  sodium_bin2base64(out.data(), out.size(), raw.data(), raw.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(len - 1);  // the terminating zero
  sodium_memzero(raw.data(), raw.size());
  return out;
}

std::string newId() {
  std::array<unsigned char, 16> raw{};
  randombytes_buf(raw.data(), raw.size());
  return hex(raw.data(), raw.size());
}

std::string tokenHash(std::string_view token) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(token.data()), token.size());
  return hex(digest.data(), digest.size());
}

}  // namespace kelvaro::server
