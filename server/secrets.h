// Passwords and tokens, on libsodium. Passwords are kept as Argon2id hashes in libsodium's
// self-describing text form ("$argon2id$v=19$m=...,t=...,p=1$salt$hash"), by default at
// libsodium's interactive cost (64 MiB, 2 passes); a hash keeps its own cost, so changing the
// cost leaves existing hashes valid. Tokens are 32 random bytes in unpadded base64url; the
// database keeps only their SHA-256 (hex), which is enough for values of that much entropy.
// Thread-safe once initSecrets() has succeeded. Hashing a password takes about 0.1 s of one
// processor and 64 MiB of memory at the default cost.
#pragma once

#include <string>
#include <string_view>

#include "backend/base/error.h"

namespace kelvaro::server {

// Initialises libsodium; call once before anything else here.
base::Status initSecrets();

struct PasswordCost {
  unsigned long long passes = 2;   // Argon2 time cost
  size_t memoryBytes = 64u << 20;  // Argon2 memory cost
};

base::Result<std::string> hashPassword(std::string_view password, const PasswordCost& cost);
// False for a wrong password and for a hash that cannot be read.
bool verifyPassword(const std::string& hash, std::string_view password);

// A new random token (43 characters, URL-safe).
std::string newToken();
// A new random identifier (32 hex digits), not a secret.
std::string newId();
// SHA-256 of the token, 64 lower-case hex digits.
std::string tokenHash(std::string_view token);

}  // namespace kelvaro::server
