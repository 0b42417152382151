// kelvaro-api: the reference cloud service of Kelvaro. Reads its configuration (config.h), opens
// the store, serves the API (api.h) until SIGINT or SIGTERM, then finishes the requests in
// progress and exits 0. When it accepts connections it prints one line on stdout:
// KELVARO_API_LISTENING=host:port. The log goes to stderr.
#include <httplib.h>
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

base::Result<std::unique_ptr<httplib::Server>> makeServer(const Config& c) {
  if (!c.tls()) return std::make_unique<httplib::Server>();
  std::string problem;
  auto server = std::make_unique<httplib::SSLServer>([&](SSL_CTX& ctx) {
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    if (SSL_CTX_use_certificate_chain_file(&ctx, c.tlsCert.c_str()) != 1) {
      problem = "read TLS certificate " + c.tlsCert + ": " + opensslError();
      return false;
    }
    if (SSL_CTX_use_PrivateKey_file(&ctx, c.tlsKey.c_str(), SSL_FILETYPE_PEM) != 1) {
      const bool mismatch = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
      problem = mismatch ? "the TLS private key " + c.tlsKey + " does not belong to the certificate " + c.tlsCert
                         : "read TLS private key " + c.tlsKey + ": " + opensslError();
      ERR_clear_error();
      return false;
    }
    if (SSL_CTX_check_private_key(&ctx) != 1) {
      problem = "the TLS private key " + c.tlsKey + " does not belong to the certificate " + c.tlsCert;
      return false;
    }
    return true;
  });
  if (!server->is_valid()) return base::fail(problem.empty() ? "cannot set up TLS: " + opensslError() : problem);
  return std::unique_ptr<httplib::Server>(std::move(server));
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
  auto server = makeServer(c);
  if (!server) {
    base::logf("kelvaro-api: %s", server.error().text().c_str());
    return 1;
  }
  httplib::Server& http = **server;
  api.install(http);
  // Address reuse only for a restart over connections in TIME_WAIT; no port sharing, so no other
  // process can bind the same port and take connections.
  http.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Answers are small and written whole: Nagle's delay would add tens of milliseconds to each
  // request on a kept-alive connection (accepted sockets inherit it from the listener).
  http.set_tcp_nodelay(true);
  http.set_read_timeout(10, 0);
  http.set_write_timeout(10, 0);

  int port = c.port;
  if (port == 0)
    port = http.bind_to_any_port(c.host);
  else if (!http.bind_to_port(c.host, port))
    port = -1;
  if (port <= 0) {
    base::logf("kelvaro-api: cannot listen on %s (in use, or not an address of this machine)",
               hostPort(c.host, c.port).c_str());
    return 1;
  }
  const std::string where = hostPort(c.host, port);
  base::logf(
      "serving %s on %s; access tokens live %llds, refresh tokens %llds; logins refused after %d failures "
      "per account or %d per address within %llds",
      c.tls() ? "HTTPS" : "plain HTTP (loopback only)", where.c_str(), static_cast<long long>(c.accessTtl),
      static_cast<long long>(c.refreshTtl), c.loginLimitAccount, c.loginLimitAddress,
      static_cast<long long>(c.loginWindow));
  base::logf("new password hashes: Argon2id, %llu passes over %zu KiB; at most %d hashes at once", c.argon2Passes,
             c.argon2MemoryBytes / 1024, options.maxHashes);
  std::printf("KELVARO_API_LISTENING=%s\n", where.c_str());
  std::fflush(stdout);

  std::atomic<bool> ended{false};
  std::thread serving([&] {
    http.listen_after_bind();
    ended = true;
    kill(getpid(), SIGTERM);  // serving ended on its own: let the main thread finish up
  });
  int sig = 0;
  sigwait(&stopSignals, &sig);
  base::logf("stopping (%s)", sig == SIGINT ? "SIGINT" : "SIGTERM");
  // stop() acts only on a running server: a signal right after the start waits for it to run.
  while (!http.is_running() && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  http.stop();
  serving.join();
  store->reset();
  base::logLine("stopped");
  return 0;
}

}  // namespace
}  // namespace kelvaro::server

int main(int argc, char** argv) { return kelvaro::server::run(argc, argv); }
