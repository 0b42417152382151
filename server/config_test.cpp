/*
 * Runs parseConfig over a table of command lines and environments, each paired with either a check
 * on the accepted Config or a fragment of the error it must give. The environment is a map inside
 * the case, so the variables of the process running the tests have no influence. Accepted cases
 * come first and refused ones after them, and one loop at the end drives both kinds. A second test
 * covers isLoopbackAddress directly, since the refusal of plain HTTP rests on it.
 */
#include "server/config.h"

#include <gtest/gtest.h>

#include <map>

namespace kelvaro::server {
namespace {

// error decides which branch the loop takes. With a fragment, check stays empty and is not called;
// with null, check must be set, since calling an empty std::function throws.
struct Case {
  const char* name;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  const char* error;  // a part of the error text, or null when the configuration is accepted
  std::function<void(const Config&)> check;
};

TEST(ConfigTest, FlagsOverEnvironmentOverDefaults) {
  const Case cases[] = {
      {"defaults",
       {},
       {},
       nullptr,
       [](const Config& c) {
         // These are Config's own initialisers, with no source to override them. The help text
         // quotes the same figures, so a change of default touches three places.
         EXPECT_EQ(c.host, "127.0.0.1");
         EXPECT_EQ(c.port, 8765);
         EXPECT_EQ(c.dbPath, "kelvaro-api.db");
         EXPECT_TRUE(c.postgres.empty());
         EXPECT_FALSE(c.tls());
         EXPECT_EQ(c.accessTtl, 86400);
         EXPECT_EQ(c.refreshTtl, 30 * 86400);
         EXPECT_EQ(c.loginLimitAccount, 5);
         EXPECT_EQ(c.loginLimitAddress, 20);
         EXPECT_EQ(c.loginWindow, 900);
         EXPECT_EQ(c.argon2MemoryBytes, 64u << 20);
         EXPECT_EQ(c.maxHashes, 0);  // one per processor
         EXPECT_EQ(c.feedbackPerDay, 20);
         EXPECT_EQ(c.feedbackBytesPerDay, 100000);
       }},
      {"hash cap and feedback quota",
       {"--max-hashes", "4", "--feedback-limit-count", "5"},
       {{"KELVARO_API_FEEDBACK_LIMIT_BYTES", "2048"}, {"KELVARO_API_MAX_HASHES", "9"}},
       nullptr,
       [](const Config& c) {
         // The variable says 9 and the flag 4. Precedence goes option by option: the byte quota
         // has no flag in this case, so its variable still counts.
         EXPECT_EQ(c.maxHashes, 4);
         EXPECT_EQ(c.feedbackPerDay, 5);
         EXPECT_EQ(c.feedbackBytesPerDay, 2048);
       }},
      {"environment",
       {},
       {{"KELVARO_API_PORT", "9000"}, {"KELVARO_API_DB", "/srv/a.db"}, {"KELVARO_API_ACCESS_TTL", "2h"}},
       nullptr,
       [](const Config& c) {
         EXPECT_EQ(c.port, 9000);
         EXPECT_EQ(c.dbPath, "/srv/a.db");
         // 2h is 2 * 3600 = 7200 seconds, well under the default refresh lifetime, so the check
         // between the two lifetimes passes.
         EXPECT_EQ(c.accessTtl, 7200);
       }},
      {"flag wins over environment",
       {"--port", "0", "--db=/x.db"},
       {{"KELVARO_API_PORT", "9000"}, {"KELVARO_API_DB", "/srv/a.db"}},
       nullptr,
       [](const Config& c) {
         // Zero is a value here, not an absence, and must replace the environment's 9000.
         EXPECT_EQ(c.port, 0);
         // Given as --db=/x.db, so this covers the = form, while the port takes its value from the
         // next argument.
         EXPECT_EQ(c.dbPath, "/x.db");
       }},
      {"durations and counts",
       {"--access-ttl", "90m", "--refresh-ttl", "7d", "--login-window", "45s", "--login-limit-account", "3",
        "--login-limit-address", "7", "--argon2-passes", "3", "--argon2-memory", "19456"},
       {},
       nullptr,
       [](const Config& c) {
         // The case goes through the units m, d and s: 90m is 90 * 60 = 5400, 7d is 7 * 86400, and
         // 45s stays 45.
         EXPECT_EQ(c.accessTtl, 5400);
         EXPECT_EQ(c.refreshTtl, 7 * 86400);
         EXPECT_EQ(c.loginWindow, 45);
         EXPECT_EQ(c.loginLimitAccount, 3);
         EXPECT_EQ(c.loginLimitAddress, 7);
         EXPECT_EQ(c.argon2Passes, 3u);
         // Exactly the least cost in memory, 19 MiB, so the boundary itself is accepted; a refused
         // case further down has 19455.
         EXPECT_EQ(c.argon2MemoryBytes, 19456u * 1024);
       }},
      {"trusted proxies: the flags replace the environment's list",
       {"--trusted-proxy", "10.0.0.0/8", "--trusted-proxy=2001:db8::/32", "--login-delay", "2m",
        "--register-limit-address", "4", "--register-window", "1d"},
       {{"KELVARO_API_TRUSTED_PROXIES", "192.0.2.1"}},
       nullptr,
       [](const Config& c) {
         EXPECT_EQ(c.trustedProxies, (std::vector<std::string>{"10.0.0.0/8", "2001:db8::/32"}));
         EXPECT_EQ(c.loginDelay, 120);
         EXPECT_EQ(c.registerLimitAddress, 4);
         EXPECT_EQ(c.registerWindow, 86400);
       }},
      {"trusted proxies from the environment",
       {},
       {{"KELVARO_API_TRUSTED_PROXIES", "192.0.2.1, 192.0.2.2 ::1"}},
       nullptr,
       [](const Config& c) {
         // The comma and the blank after it are two separators in a row and must not yield an
         // empty entry between them.
         EXPECT_EQ(c.trustedProxies, (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "::1"}));
       }},
      {"no trusted proxy by default",
       {},
       {},
       nullptr,
       [](const Config& c) {
         // The login delay and the registration limits are pinned here, as the first case leaves
         // them out.
         EXPECT_TRUE(c.trustedProxies.empty());
         EXPECT_EQ(c.loginDelay, 30);
         EXPECT_EQ(c.registerLimitAddress, 10);
         EXPECT_EQ(c.registerWindow, 3600);
       }},
      {"a weak cost only where a test asks for it",
       {"--argon2-passes", "1", "--weak-hashes-for-tests", "--argon2-memory", "8"},
       {},
       nullptr,
       [](const Config& c) {
         // The flag stands between the two cost flags: the cost is judged only after the whole
         // command line is read, so its place makes no difference.
         EXPECT_TRUE(c.weakHashesForTests);
         // 8 KiB is the smallest size parseConfig takes at all. The test flag lifts the least
         // cost, not this range.
         EXPECT_EQ(c.argon2MemoryBytes, 8u * 1024);
       }},
      {"localhost is the IPv4 loopback",
       {"--listen", "localhost"},
       {},
       nullptr,
       [](const Config& c) { EXPECT_EQ(c.host, "127.0.0.1"); }},
      {"IPv6 loopback serves plain HTTP",
       {"--listen", "::1"},
       {},
       nullptr,
       [](const Config& c) { EXPECT_EQ(c.host, "::1"); }},
      {"any address with TLS",
       {"--listen", "0.0.0.0", "--tls-cert", "c.pem", "--tls-key", "k.pem"},
       {},
       nullptr,
       [](const Config& c) { EXPECT_TRUE(c.tls()); }},
      {"TLS files from the environment",
       {"--listen", "10.1.2.3"},
       {{"KELVARO_API_TLS_CERT", "c.pem"}, {"KELVARO_API_TLS_KEY", "k.pem"}},
       nullptr,
       [](const Config& c) { EXPECT_EQ(c.tlsKey, "k.pem"); }},
      {"PostgreSQL without a password on the command line",
       {"--postgres", "host=db user=api dbname=kelvaro"},
       {},
       nullptr,
       [](const Config& c) { EXPECT_EQ(c.postgres, "host=db user=api dbname=kelvaro"); }},
      {"PostgreSQL password in the environment",
       {},
       {{"KELVARO_API_POSTGRES", "host=db password=s3cret"}},
       nullptr,
       [](const Config& c) { EXPECT_EQ(c.postgres, "host=db password=s3cret"); }},
      {"help", {"--help"}, {}, nullptr, [](const Config& c) { EXPECT_TRUE(c.help); }},

      {"plain HTTP on any address", {"--listen", "0.0.0.0"}, {}, "refusing plain HTTP on 0.0.0.0", {}},
      {"plain HTTP on a LAN address from the environment",
       {},
       {{"KELVARO_API_LISTEN", "192.168.1.5"}},
       "refusing plain HTTP on 192.168.1.5",
       {}},
      {"certificate without key", {"--tls-cert", "c.pem"}, {}, "needs both", {}},
      {"key without certificate", {}, {{"KELVARO_API_TLS_KEY", "k.pem"}}, "needs both", {}},
      {"host name", {"--listen", "example.com"}, {}, "is not an IP address", {}},
      {"port out of range", {"--port", "65536"}, {}, "is not a port number", {}},
      {"port with junk", {"--port", "80x"}, {}, "is not a port number", {}},
      {"duration unit unknown", {"--access-ttl", "5w"}, {}, "is not a duration", {}},
      {"duration zero", {"--refresh-ttl", "0"}, {}, "is not a duration", {}},
      {"refresh shorter than access", {"--access-ttl", "2h", "--refresh-ttl", "1h"}, {}, "must not be shorter", {}},
      {"limit zero", {"--login-limit-account", "0"}, {}, "is not a count", {}},
      {"no hashes at all", {"--max-hashes", "0"}, {}, "is not a number of hashes", {}},
      {"no feedback at all", {"--feedback-limit-count", "0"}, {}, "is not a count", {}},
      {"feedback bytes with junk", {}, {{"KELVARO_API_FEEDBACK_LIMIT_BYTES", "10k"}}, "is not a number of bytes", {}},
      {"argon2 memory too small", {"--argon2-memory", "4"}, {}, "is not a memory size", {}},
      {"argon2 memory below the least", {"--argon2-memory", "19455"}, {}, "below the least that is safe", {}},
      {"argon2 one pass", {}, {{"KELVARO_API_ARGON2_PASSES", "1"}}, "below the least that is safe", {}},
      {"trusted proxy by name", {"--trusted-proxy", "proxy.internal"}, {}, "is not an IP address or network", {}},
      {"trusted network too wide", {}, {{"KELVARO_API_TRUSTED_PROXIES", "10.0.0.0/33"}}, "is not an IP address", {}},
      {"trusted proxy without a value", {"--trusted-proxy"}, {}, "--trusted-proxy needs a value", {}},
      {"no registrations at all", {"--register-limit-address", "0"}, {}, "is not a count", {}},
      {"unknown flag", {"--verbose"}, {}, "unknown flag --verbose", {}},
      {"flag without value", {"--db"}, {}, "--db needs a value", {}},
      {"password in a key-value connection string",
       {"--postgres", "host=db password=hunter22"},
       {},
       "holds a password",
       {}},
      {"password in a connection URI", {"--postgres=postgresql://api:hunter22@db/kelvaro"}, {}, "holds a password", {}},
  };
  for (const Case& c : cases) {
    // Adds the case's name to a failure below, which would otherwise not tell which row of the
    // table it came from.
    SCOPED_TRACE(c.name);
    auto config = parseConfig(c.args, [&](const std::string& name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      // A name missing from the map is reported as nullopt, like an unset variable, and not as an
      // empty text.
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    if (c.error) {
      // A failed ASSERT leaves the whole test, so the remaining cases do not run. EXPECT would not
      // do, because the lines below read an error that an accepted result does not have.
      ASSERT_FALSE(config.has_value());
      // Only a fragment has to match, so the wording around it may change; a mismatch prints the
      // full text.
      EXPECT_NE(config.error().text().find(c.error), std::string::npos) << config.error().text();
      // A refused connection string is not repeated back (it may go to a log).
      EXPECT_EQ(config.error().text().find("hunter22"), std::string::npos);
    } else {
      // Guards the dereference in the next statement and shows the reason if the configuration was
      // refused.
      ASSERT_TRUE(config.has_value()) << config.error().text();
      c.check(*config);
    }
  }
}

TEST(ConfigTest, LoopbackAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},        {"127.255.0.9", true}, {"::1", true},       {"::ffff:127.0.0.1", true},
      {"0.0.0.0", false},         {"::", false},         {"10.0.0.1", false}, {"128.0.0.1", false},
      {"::ffff:10.0.0.1", false}, {"localhost", false},  // callers resolve the name first
  };
  for (auto [host, loopback] : cases) EXPECT_EQ(isLoopbackAddress(host), loopback) << host;
}

}  // namespace
}  // namespace kelvaro::server
