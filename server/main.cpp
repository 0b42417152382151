// kelvaro-api: the reference cloud service of Kelvaro. Reads its configuration (config.h), opens
// the store, serves the API (api.h) until SIGINT or SIGTERM, then finishes the requests in
// progress and exits 0. When it accepts connections it prints one line on stdout:
// KELVARO_API_LISTENING=host:port. The log goes to stderr.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "backend/base/log.h"
#include "backend/base/strings.h"
#include "backend/net/http_server.h"
#include "backend/net/http_tls.h"
#include "server/address.h"
#include "server/api.h"
#include "server/config.h"
#include "server/secrets.h"
#include "server/store.h"

namespace kelvaro::server {
namespace {

std::string opensslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

base::Result<std::shared_ptr<const net::TlsContext>> makeTls(const Config& c) {
  return net::makeTlsContext([&](SSL_CTX& ctx) -> base::Status {
    if (SSL_CTX_use_certificate_chain_file(&ctx, c.tlsCert.c_str()) != 1)
      return base::fail("read TLS certificate " + c.tlsCert + ": " + opensslError());
    if (SSL_CTX_use_PrivateKey_file(&ctx, c.tlsKey.c_str(), SSL_FILETYPE_PEM) != 1) {
      const bool mismatch = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
      std::string problem = mismatch
                                ? "the TLS private key " + c.tlsKey + " does not belong to the certificate " + c.tlsCert
                                : "read TLS private key " + c.tlsKey + ": " + opensslError();
      ERR_clear_error();
      return base::fail(problem);
    }
    if (SSL_CTX_check_private_key(&ctx) != 1)
      return base::fail("the TLS private key " + c.tlsKey + " does not belong to the certificate " + c.tlsCert);
    return {};
  });
}

int run(int argc, char** argv) {
  auto config = parseConfig(std::vector<std::string>(argv + 1, argv + argc),
                            [](const std::string& name) -> std::optional<std::string> {
                              const char* v = std::getenv(name.c_str());
                              if (!v) return std::nullopt;
                              return std::string(v);
                            });
  if (!config) {
    std::fprintf(stderr, "kelvaro-api: %s\n", config.error().text().c_str());
    return 2;
  }
  if (config->help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const Config& c = *config;

  // SIGINT and SIGTERM are taken by sigwait below, never by an arbitrary thread.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (auto r = initSecrets(); !r) {
    base::logf("kelvaro-api: %s", r.error().text().c_str());
    return 1;
  }
  auto store = c.postgres.empty() ? openSqliteStore(c.dbPath) : openPostgresStore(c.postgres, c.postgresPoolSize);
  if (!store) {
    base::logf("kelvaro-api: database: %s", store.error().text().c_str());
    return 1;
  }
  if (c.postgres.empty())
    base::logf("database: SQLite file %s", c.dbPath.c_str());
  else
    base::logLine("database: PostgreSQL");

  std::vector<AddressRange> proxies;
  for (const std::string& proxy : c.trustedProxies) proxies.push_back(*parseAddressRange(proxy));
  ApiOptions options{
      .accessTtl = c.accessTtl,
      .refreshTtl = c.refreshTtl,
      .loginLimitAccount = c.loginLimitAccount,
      .loginLimitAddress = c.loginLimitAddress,
      .loginWindow = c.loginWindow,
      .loginDelay = c.loginDelay,
      .registerLimitAddress = c.registerLimitAddress,
      .registerWindow = c.registerWindow,
      .trustedProxies = proxies,
      .maxBodyBytes = c.maxBodyBytes,
      .passwordCost = PasswordCost{c.argon2Passes, c.argon2MemoryBytes},
      .feedbackPerDay = c.feedbackPerDay,
      .feedbackBytesPerDay = c.feedbackBytesPerDay,
      .maxHashes = c.maxHashes > 0 ? c.maxHashes : static_cast<int>(std::max(1u, std::thread::hardware_concurrency())),
      .hashGateForTests = c.hashGateForTests,
  };
  Api api(**store, options);
  if (auto r = api.init(); !r) {
    base::logf("kelvaro-api: %s", r.error().text().c_str());
    return 1;
  }
  // Sockets are served by an event loop that never waits on a client: a slow or silent one holds
  // a connection slot (the oldest such is closed to make room) but never a worker. The head, TLS
  // handshake included, must arrive within 10 s.
  net::ServerOptions so;
  so.headTimeout = std::chrono::seconds(10);
  so.idleTimeout = std::chrono::seconds(30);
  so.bodyTimeout = std::chrono::seconds(10);
  so.writeTimeout = std::chrono::seconds(10);
  so.maxConnections = 4096;
  // Behind a trusted proxy every client shares the proxy's address: the proxy bounds them.
  so.maxPerPeer = c.trustedProxies.empty() ? 64 : so.maxConnections;
  so.backlog = 4096;
  so.ioThreads = 1;
  // Handlers block on the database and on hashes; hashes are capped apart, so the workers beyond
  // them are always free for everything else.
  so.workers = options.maxHashes + 16;
  if (c.tls()) {
    auto tls = makeTls(c);
    if (!tls) {
      base::logf("kelvaro-api: %s", tls.error().text().c_str());
      return 1;
    }
    so.tls = *tls;
  }
  // Address reuse only for a restart over connections in TIME_WAIT; no port sharing, so no other
  // process can bind the same port and take connections.
  so.socketOptions = [](uintptr_t sock) {
    int yes = 1;
    setsockopt(static_cast<int>(sock), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  };
  net::Handler handler = api.install(so);
  net::HttpServer http(so, std::move(handler));
  if (auto r = http.listen(c.host, static_cast<uint16_t>(c.port)); !r) {
    base::logf("kelvaro-api: cannot listen on %s (in use, or not an address of this machine): %s",
               hostPort(c.host, c.port).c_str(), r.error().text().c_str());
    return 1;
  }
  const int port = http.port();
  const std::string where = hostPort(c.host, port);
  base::logf(
      "serving %s on %s; access tokens live %llds, refresh tokens %llds; logins refused after %d failures "
      "per address within %llds, an account's waits from %llds after %d",
      c.tls() ? "HTTPS" : "plain HTTP (loopback only)", where.c_str(), static_cast<long long>(c.accessTtl),
      static_cast<long long>(c.refreshTtl), c.loginLimitAddress, static_cast<long long>(c.loginWindow),
      static_cast<long long>(c.loginDelay), c.loginLimitAccount);
  base::logf("new password hashes: Argon2id, %llu passes over %zu KiB; at most %d hashes at once", c.argon2Passes,
             c.argon2MemoryBytes / 1024, options.maxHashes);
  if (!c.trustedProxies.empty()) {
    std::string list;
    for (const std::string& p : c.trustedProxies) list += (list.empty() ? "" : ", ") + p;
    base::logf("client addresses read from X-Forwarded-For of %s", list.c_str());
  }
  if (auto r = http.start(); !r) {
    base::logf("kelvaro-api: %s", r.error().text().c_str());
    return 1;
  }
  std::printf("KELVARO_API_LISTENING=%s\n", where.c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  base::logf("stopping (%s)", sig == SIGINT ? "SIGINT" : "SIGTERM");
  http.stop();
  store->reset();
  base::logLine("stopped");
  return 0;
}

}  // namespace
}  // namespace kelvaro::server

int main(int argc, char** argv) { return kelvaro::server::run(argc, argv); }
