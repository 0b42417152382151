/*
 * Turns the command line and an injected environment lookup into one checked Config, or an error
 * text. parseConfig first gathers raw texts, environment then flags, into slots that run parallel
 * to the option table, and interprets them once the whole command line is read. So a flag can
 * replace a bad variable before its text is parsed, and the checks that span several fields (TLS
 * pair, loopback host, hash cost, token lifetimes) see final values. The small parsers return
 * nullopt on bad text and leave the wording of the error to parseConfig, which knows the flag or
 * variable it came from.
 */
#include "server/config.h"

#include <arpa/inet.h>
#include <libpq-fe.h>

#include <charconv>
#include <cstring>
#include <limits>

#include "backend/base/strings.h"
#include "server/address.h"

namespace kelvaro::server {

// Nothing ties this text to the code: the defaults it quotes repeat Config's initialisers and the
// flag names repeat the table below, so a change there has to be made here as well.
const char* const kUsage =
    "usage: kelvaro-api [flags]\n"
    "  --listen HOST          IP address to listen on (env KELVARO_API_LISTEN; default 127.0.0.1)\n"
    "  --port N               TCP port, 0 for any free one (env KELVARO_API_PORT; default 8765)\n"
    "  --db PATH              SQLite database file (env KELVARO_API_DB; default kelvaro-api.db)\n"
    "  --postgres CONNINFO    PostgreSQL connection string instead of SQLite (env KELVARO_API_POSTGRES);\n"
    "                         on the command line without a password: use PGPASSWORD, PGPASSFILE or ~/.pgpass\n"
    "  --tls-cert FILE        PEM certificate chain (env KELVARO_API_TLS_CERT)\n"
    "  --tls-key FILE         PEM private key (env KELVARO_API_TLS_KEY)\n"
    "                         without both, plain HTTP is served, on a loopback address only\n"
    "  --access-ttl DURATION  access token lifetime, e.g. 3600, 90m, 24h (env KELVARO_API_ACCESS_TTL; default 24h)\n"
    "  --refresh-ttl DURATION refresh token lifetime (env KELVARO_API_REFRESH_TTL; default 30d)\n"
    "  --login-limit-account N  failed logins per account within the window (env KELVARO_API_LOGIN_LIMIT_ACCOUNT; "
    "default 5)\n"
    "  --login-limit-address N  failed logins per client address within the window (env "
    "KELVARO_API_LOGIN_LIMIT_ADDRESS; default 20)\n"
    "  --login-window DURATION  the window of both limits (env KELVARO_API_LOGIN_WINDOW; default 15m)\n"
    "  --login-delay DURATION  once an account reached its limit, the wait before its next login, doubled by each\n"
    "                         further failure up to the window (env KELVARO_API_LOGIN_DELAY; default 30s)\n"
    "  --register-limit-address N  registrations per client address within the window below (env "
    "KELVARO_API_REGISTER_LIMIT_ADDRESS; default 10)\n"
    "  --register-window DURATION  (env KELVARO_API_REGISTER_WINDOW; default 1h)\n"
    "  --trusted-proxy ADDR[/BITS]  a reverse proxy whose X-Forwarded-For names the client; repeatable (env "
    "KELVARO_API_TRUSTED_PROXIES,\n"
    "                         separated by commas or blanks); from any other peer the header is ignored\n"
    "  --argon2-passes N      Argon2id passes of a new password hash (env KELVARO_API_ARGON2_PASSES; default 2)\n"
    "  --argon2-memory KIB    Argon2id memory of a new password hash in KiB (env KELVARO_API_ARGON2_MEMORY; default "
    "65536)\n"
    "                         below 19456 KiB or 2 passes (OWASP's least for Argon2id) the service does not start\n"
    "  --feedback-limit-count N  feedback entries per account within a day (env KELVARO_API_FEEDBACK_LIMIT_COUNT; "
    "default 20)\n"
    "  --feedback-limit-bytes N  bytes of feedback per account within a day (env KELVARO_API_FEEDBACK_LIMIT_BYTES; "
    "default 100000)\n"
    "  --max-hashes N         password hashes computed at once; beyond, a request is refused with 503 (env "
    "KELVARO_API_MAX_HASHES; default the number of processors)\n"
    "  --hash-gate-for-tests FILE  hashes wait while FILE exists (test suites only)\n"
    "  --weak-hashes-for-tests  allow a cost below that least (test suites only: such hashes are cheap to guess)\n"
    "  --help                 this text\n";

namespace {

struct Option {
  const char* flag;
  const char* env;
};

constexpr Option kListen{"--listen", "KELVARO_API_LISTEN"};
constexpr Option kPort{"--port", "KELVARO_API_PORT"};
constexpr Option kDb{"--db", "KELVARO_API_DB"};
constexpr Option kPostgres{"--postgres", "KELVARO_API_POSTGRES"};
constexpr Option kTlsCert{"--tls-cert", "KELVARO_API_TLS_CERT"};
constexpr Option kTlsKey{"--tls-key", "KELVARO_API_TLS_KEY"};
constexpr Option kAccessTtl{"--access-ttl", "KELVARO_API_ACCESS_TTL"};
constexpr Option kRefreshTtl{"--refresh-ttl", "KELVARO_API_REFRESH_TTL"};
constexpr Option kLimitAccount{"--login-limit-account", "KELVARO_API_LOGIN_LIMIT_ACCOUNT"};
constexpr Option kLimitAddress{"--login-limit-address", "KELVARO_API_LOGIN_LIMIT_ADDRESS"};
constexpr Option kLoginWindow{"--login-window", "KELVARO_API_LOGIN_WINDOW"};
constexpr Option kArgon2Passes{"--argon2-passes", "KELVARO_API_ARGON2_PASSES"};
constexpr Option kArgon2Memory{"--argon2-memory", "KELVARO_API_ARGON2_MEMORY"};
constexpr Option kMaxHashes{"--max-hashes", "KELVARO_API_MAX_HASHES"};
constexpr Option kHashGate{"--hash-gate-for-tests", "KELVARO_API_HASH_GATE_FOR_TESTS"};
constexpr Option kFeedbackCount{"--feedback-limit-count", "KELVARO_API_FEEDBACK_LIMIT_COUNT"};
constexpr Option kFeedbackBytes{"--feedback-limit-bytes", "KELVARO_API_FEEDBACK_LIMIT_BYTES"};
constexpr Option kLoginDelay{"--login-delay", "KELVARO_API_LOGIN_DELAY"};
constexpr Option kRegisterLimit{"--register-limit-address", "KELVARO_API_REGISTER_LIMIT_ADDRESS"};
constexpr Option kRegisterWindow{"--register-window", "KELVARO_API_REGISTER_WINDOW"};
constexpr Option kTrustedProxies{"--trusted-proxy", "KELVARO_API_TRUSTED_PROXIES"};  // repeatable: read apart
// An option's position here is its index into parseConfig's values array. One declared above but
// left out would be refused as an unknown flag. The order is free, since lookups compare the flag
// texts. kTrustedProxies is absent because a slot holds a single value, so a repeated flag would
// overwrite the earlier one.
constexpr Option kOptions[] = {kListen,        kPort,          kDb,           kPostgres,      kTlsCert,
                               kTlsKey,        kAccessTtl,     kRefreshTtl,   kLimitAccount,  kLimitAddress,
                               kLoginWindow,   kArgon2Passes,  kArgon2Memory, kMaxHashes,     kHashGate,
                               kFeedbackCount, kFeedbackBytes, kLoginDelay,   kRegisterLimit, kRegisterWindow};

// Accepts a decimal number only if it fills the whole text and lies within min and max, both
// included. from_chars reports an empty text or an overflow through ec; on "80x" it succeeds with
// 80 but stops at the x, which the comparison with end catches.
std::optional<int64_t> parseInt(std::string_view s, int64_t min, int64_t max) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < min || v > max) return std::nullopt;
  return v;
}

// Whole seconds, with an optional unit: s, m, h or d.
std::optional<int64_t> parseDuration(std::string_view s) {
  int64_t unit = 1;
  if (!s.empty()) {
    switch (s.back()) {
      case 's': unit = 1; break;
      case 'm': unit = 60; break;
      case 'h': unit = 3600; break;
      case 'd': unit = 86400; break;
      // A last character that is no unit stays in the text, which then counts as seconds. So
      // "3600" passes as it is, while "5w" reaches parseInt with its w and fails there.
      default: unit = 0;
    }
    if (unit != 0)
      s.remove_suffix(1);
    else
      unit = 1;
  }
  auto n = parseInt(s, 1, int64_t{10} * 365 * 86400);
  // Dividing the limit, ten years or 315360000 seconds, by the unit puts the check ahead of the
  // multiplication, which then cannot overflow. For days it is 315360000 / 86400 = 3650, so
  // "3650d" passes and "3651d" does not.
  if (!n || *n > int64_t{10} * 365 * 86400 / unit) return std::nullopt;
  return *n * unit;
}

bool hasPassword(const std::string& conninfo) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  if (err) PQfreemem(err);
  if (!opts) return false;  // unparsable: libpq reports it when connecting
  bool found = false;
  for (PQconninfoOption* o = opts; o->keyword; ++o)
    if (std::strcmp(o->keyword, "password") == 0 && o->val && *o->val) found = true;
  PQconninfoFree(opts);
  return found;
}

}  // namespace

// Judges numeric addresses only: inet_pton resolves no names, so "localhost" gives false and has
// to be replaced beforehand, as parseConfig does.
bool isLoopbackAddress(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // A mapped address ::ffff:a.b.c.d keeps its IPv4 part in bytes 12 to 15, so byte 12 is the
    // octet that must be 127.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

// An IPv6 address has colons of its own, so brackets set the port apart: "::1" and 8765 give
// "[::1]:8765". The host must come without brackets, or it gets a second pair.
std::string hostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return base::strf("[%s]:%d", host.c_str(), port);
  return base::strf("%s:%d", host.c_str(), port);
}

base::Result<Config> parseConfig(const std::vector<std::string>& args, const EnvLookup& env) {
  // Later sources win: environment first, then the flags in order.
  struct Value {
    std::string text;
    std::string source;  // the flag or variable, for error texts
    bool fromCommandLine = false;
  };
  std::optional<Value> values[std::size(kOptions)];
  // A variable set to the empty text counts as unset and leaves the slot empty, which keeps
  // Config's default. A flag is not treated so: --tls-cert= stores an empty value over the
  // variable's.
  for (size_t i = 0; i < std::size(kOptions); ++i)
    if (auto v = env(kOptions[i].env); v && !v->empty()) values[i] = Value{*v, kOptions[i].env, false};

  Config c;
  // Trusted proxies: every --trusted-proxy, or else the environment's list.
  std::vector<std::pair<std::string, std::string>> proxies;  // value, source
  bool proxiesFromFlags = false;
  if (auto v = env(kTrustedProxies.env)) {
    std::string list = *v;
    for (char& ch : list)
      if (ch == ',' || ch == '\t' || ch == '\n') ch = ' ';
    for (size_t at = 0; at < list.size();) {
      size_t end = list.find(' ', at);
      if (end == std::string::npos) end = list.size();
      if (end > at) proxies.emplace_back(list.substr(at, end - at), kTrustedProxies.env);
      at = end + 1;
    }
  }
  for (size_t a = 0; a < args.size(); ++a) {
    std::string arg = args[a];
    // Help does not end the loop: an unknown flag or a missing value after it is still an error.
    if (arg == "--help" || arg == "-h") {
      c.help = true;
      continue;
    }
    if (arg == "--weak-hashes-for-tests") {
      c.weakHashesForTests = true;
      continue;
    }
    std::optional<std::string> inlineValue;
    // Splits at the first = only, so "--postgres=host=db user=api" keeps "host=db user=api" as its
    // value. Cutting arg back to the name lets it match the table and keeps the value out of the
    // unknown-flag error.
    if (size_t eq = arg.find('='); base::startsWith(arg, "--") && eq != std::string::npos) {
      inlineValue = arg.substr(eq + 1);
      arg.resize(eq);
    }
    size_t i = 0;
    while (i < std::size(kOptions) && arg != kOptions[i].flag) ++i;
    if (i == std::size(kOptions) && arg != kTrustedProxies.flag)
      return base::fail("unknown flag " + arg + " (see --help)");
    if (!inlineValue) {
      if (a + 1 >= args.size()) return base::fail(arg + " needs a value");
      // Takes the next argument whatever it looks like, even one that starts with --, and moves a
      // past it so that it is not read as a flag.
      inlineValue = args[++a];
    }
    if (i == std::size(kOptions)) {
      // Only the first --trusted-proxy discards the environment's list; later ones add to what the
      // flags gave.
      if (!proxiesFromFlags) proxies.clear();
      proxiesFromFlags = true;
      proxies.emplace_back(*inlineValue, arg);
      continue;
    }
    values[i] = Value{*inlineValue, arg, true};
  }
  // Returns before any value is interpreted, so --help works even with a bad variable in the
  // environment.
  if (c.help) return c;

  // Returns a reference, so the fallback for an option outside kOptions must be static to outlive
  // the call.
  auto get = [&](const Option& o) -> const std::optional<Value>& {
    for (size_t i = 0; i < std::size(kOptions); ++i)
      if (std::strcmp(kOptions[i].flag, o.flag) == 0) return values[i];
    static const std::optional<Value> none;
    return none;
  };

  if (const auto& v = get(kListen)) {
    c.host = v->text == "localhost" ? "127.0.0.1" : v->text;
    in6_addr probe{};
    if (inet_pton(AF_INET, c.host.c_str(), &probe) != 1 && inet_pton(AF_INET6, c.host.c_str(), &probe) != 1)
      return base::fail(v->source + ": \"" + v->text + "\" is not an IP address");
  }
  if (const auto& v = get(kPort)) {
    auto n = parseInt(v->text, 0, 65535);
    if (!n) return base::fail(v->source + ": \"" + v->text + "\" is not a port number (0-65535)");
    c.port = static_cast<int>(*n);
  }
  if (const auto& v = get(kDb)) c.dbPath = v->text;
  if (const auto& v = get(kPostgres)) {
    // The same string is accepted from KELVARO_API_POSTGRES. Unlike the errors for other bad
    // values, this one does not quote the text, which would repeat the password.
    if (v->fromCommandLine && hasPassword(v->text))
      return base::fail(v->source +
                        ": the connection string holds a password, which other processes could read on the "
                        "command line; give it in PGPASSWORD, a password file (PGPASSFILE, ~/.pgpass) or "
                        "KELVARO_API_POSTGRES");
    c.postgres = v->text;
  }
  if (const auto& v = get(kTlsCert)) c.tlsCert = v->text;
  if (const auto& v = get(kTlsKey)) c.tlsKey = v->text;
  // Must come before the loopback check: tls() looks at the certificate alone, so a certificate
  // without a key would pass there as TLS.
  if (c.tlsCert.empty() != c.tlsKey.empty())
    return base::fail("TLS needs both a certificate (--tls-cert) and its private key (--tls-key)");
  if (!c.tls() && !isLoopbackAddress(c.host))
    return base::fail("refusing plain HTTP on " + c.host +
                      ", which is not a loopback address: give --tls-cert and --tls-key to serve HTTPS");

  // Pairs an option with the field of c it fills, so that one loop parses all the durations.
  struct DurationField {
    Option option;
    int64_t* field;
  };
  for (auto [option, field] : {DurationField{kAccessTtl, &c.accessTtl}, DurationField{kRefreshTtl, &c.refreshTtl},
                               DurationField{kLoginWindow, &c.loginWindow}, DurationField{kLoginDelay, &c.loginDelay},
                               DurationField{kRegisterWindow, &c.registerWindow}}) {
    if (const auto& v = get(option)) {
      auto d = parseDuration(v->text);
      if (!d) return base::fail(v->source + ": \"" + v->text + "\" is not a duration (e.g. 3600, 90s, 15m, 24h, 30d)");
      *field = *d;
    }
  }
  struct CountField {
    Option option;
    int* field;
  };
  for (auto [option, field] :
       {CountField{kLimitAccount, &c.loginLimitAccount}, CountField{kLimitAddress, &c.loginLimitAddress},
        CountField{kRegisterLimit, &c.registerLimitAddress}}) {
    if (const auto& v = get(option)) {
      auto n = parseInt(v->text, 1, 1000000);
      if (!n) return base::fail(v->source + ": \"" + v->text + "\" is not a count (1-1000000)");
      *field = static_cast<int>(*n);
    }
  }
  // Checked once both sources are merged, so a bad entry in a variable that the flags replaced
  // causes no error. The text is kept as written and the parsed range is dropped.
  for (const auto& [value, source] : proxies) {
    if (!parseAddressRange(value))
      return base::fail(source + ": \"" + value + "\" is not an IP address or network (ADDR or ADDR/BITS)");
    c.trustedProxies.push_back(value);
  }
  if (const auto& v = get(kMaxHashes)) {
    auto n = parseInt(v->text, 1, 1024);
    if (!n) return base::fail(v->source + ": \"" + v->text + "\" is not a number of hashes (1-1024)");
    c.maxHashes = static_cast<int>(*n);
  }
  if (const auto& v = get(kFeedbackCount)) {
    auto n = parseInt(v->text, 1, 1000000);
    if (!n) return base::fail(v->source + ": \"" + v->text + "\" is not a count (1-1000000)");
    c.feedbackPerDay = *n;
  }
  if (const auto& v = get(kFeedbackBytes)) {
    auto n = parseInt(v->text, 1, int64_t{1} << 40);
    if (!n)
      return base::fail(v->source + ": \"" + v->text + "\" is not a number of bytes (1-" +
                        std::to_string(int64_t{1} << 40) + ")");
    c.feedbackBytesPerDay = *n;
  }
  if (const auto& v = get(kHashGate)) c.hashGateForTests = v->text;
  if (const auto& v = get(kArgon2Passes)) {
    auto n = parseInt(v->text, 1, 100);
    if (!n) return base::fail(v->source + ": \"" + v->text + "\" is not a number of passes (1-100)");
    c.argon2Passes = static_cast<unsigned long long>(*n);
  }
  if (const auto& v = get(kArgon2Memory)) {
    // Given in KiB but kept in bytes: 65536 becomes 65536 * 1024 = 67108864, which equals the
    // default of 64 << 20.
    auto n = parseInt(v->text, 8, 4 << 20);
    if (!n) return base::fail(v->source + ": \"" + v->text + "\" is not a memory size in KiB (8-4194304)");
    c.argon2MemoryBytes = static_cast<size_t>(*n) * 1024;
  }
  // Tests the merged cost, so --weak-hashes-for-tests may stand anywhere on the command line. One
  // part too low is enough to refuse: 19455 KiB fails against the 19456 KiB (19 MiB) least,
  // whatever the number of passes.
  if (!c.weakHashesForTests && (c.argon2Passes < kMinArgon2Passes || c.argon2MemoryBytes < kMinArgon2MemoryBytes))
    return base::fail(
        base::strf("Argon2id cost of %llu pass(es) over %zu KiB is below the least that is safe, %llu "
                   "passes over %zu KiB: a stolen database would give up its passwords cheaply",
                   c.argon2Passes, c.argon2MemoryBytes / 1024, kMinArgon2Passes, kMinArgon2MemoryBytes / 1024));
  // Equal lifetimes pass. Defaults take part too: --access-ttl 31d alone is refused, as its
  // 2678400 seconds exceed the default refresh lifetime of 2592000.
  if (c.refreshTtl < c.accessTtl)
    return base::fail("the refresh token lifetime must not be shorter than the access token lifetime");
  return c;
}

}  // namespace kelvaro::server
