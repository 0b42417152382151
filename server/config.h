// The service's configuration: command-line flags over environment variables over defaults.
// The PostgreSQL password never comes from the command line (other processes can read it
// there): libpq takes it from PGPASSWORD, PGPASSFILE or ~/.pgpass, or from a connection string
// given in the environment. Plain HTTP is accepted only on a loopback address.
// Stateless; parseConfig is pure apart from the environment lookups it is handed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend/base/error.h"

namespace kelvaro::server {

struct Config {
  std::string host = "127.0.0.1";  // an IP address; "localhost" is read as 127.0.0.1
  int port = 8765;                 // 0: the system picks one
  std::string dbPath = "kelvaro-api.db";
  std::string postgres;                 // a libpq connection string; when set, the SQLite file is not used
  std::string tlsCert;                  // PEM certificate chain file
  std::string tlsKey;                   // PEM private key file
  int64_t accessTtl = 24 * 3600;        // seconds
  int64_t refreshTtl = 30 * 24 * 3600;  // seconds
  int loginLimitAccount = 5;            // failed logins per account within the window
  int loginLimitAddress = 20;           // failed logins per client address within the window
  int64_t loginWindow = 15 * 60;
  int64_t loginDelay = 30;        // an account's wait once it reached its limit, doubling after
  int registerLimitAddress = 10;  // registrations per client address within the window below
  int64_t registerWindow = 3600;
  // Proxies (addresses or networks, ADDR[/BITS]) whose X-Forwarded-For names the client.
  std::vector<std::string> trustedProxies;
  unsigned long long argon2Passes = 2;   // password hashing cost: passes over the memory
  size_t argon2MemoryBytes = 64u << 20;  // and its size
  bool weakHashesForTests = false;       // allows a cost below the least below
  int64_t feedbackPerDay = 20;           // feedback entries per account within a day
  int64_t feedbackBytesPerDay = 100000;  // and their bytes
  int maxHashes = 0;                     // password hashes at once; 0: one per processor
  std::string hashGateForTests;          // while this file exists, hashes wait (test suites only)
  size_t maxBodyBytes = 64 * 1024;
  int postgresPoolSize = 8;
  bool help = false;

  bool tls() const { return !tlsCert.empty(); }
};

// The least Argon2id cost accepted (OWASP's: 19 MiB and 2 passes), unless a test asks for less.
inline constexpr unsigned long long kMinArgon2Passes = 2;
inline constexpr size_t kMinArgon2MemoryBytes = size_t{19} << 20;

using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// args excludes the program name. Errors name the flag or variable and what was wrong.
base::Result<Config> parseConfig(const std::vector<std::string>& args, const EnvLookup& env);

// True for 127.0.0.0/8 and ::1 (also written as IPv4-mapped ::ffff:127.x.y.z).
bool isLoopbackAddress(const std::string& host);

// "host:port", with brackets around an IPv6 host.
std::string hostPort(const std::string& host, int port);

extern const char* const kUsage;

}  // namespace kelvaro::server
