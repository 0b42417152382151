/*
 * Builds a server-side OpenSSL context and runs sockets over it. makeTlsContext sets the protocol
 * floor and options, lets the callback add the certificates, and hands the context out as const.
 * startConnection then wraps a socket in an SSL stream and runs a Connection on it that begins
 * with the handshake.
 */
#include "backend/net/http_tls.h"

#include <openssl/err.h>

#include <boost/asio/ssl.hpp>

#include "backend/net/server_internal.h"

namespace kelvaro::net {
namespace {

namespace ssl = asio::ssl;

std::string opensslError() {
  // Takes the earliest queued error and drops the rest, so a later failure on this thread does not
  // report a stale one.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

class AsioTls final : public TlsContext {
 public:
  AsioTls() : ctx_(ssl::context::tls_server) {}
  ssl::context& context() { return ctx_; }

  void startConnection(tcp::socket socket, std::shared_ptr<HttpServer::Impl> server) const override {
    auto executor = socket.get_executor();
    auto c = std::make_shared<Connection<ssl::stream<tcp::socket>>>(std::move(server), std::move(socket), ctx_);
    // The pending handlers hold shared pointers to the connection, which keep it alive after this
    // call returns.
    c->run(true);
  }

 private:
  mutable ssl::context ctx_;  // OpenSSL's context is safe to share between connections
};

}  // namespace

base::Result<std::shared_ptr<const TlsContext>> makeTlsContext(const std::function<base::Status(SSL_CTX&)>& configure) {
  auto tls = std::make_shared<AsioTls>();
  SSL_CTX* ctx = tls->context().native_handle();
  if (!ctx) return base::fail("cannot set up TLS: " + opensslError());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // Runs after the defaults, so configure can override them; if it fails, the context is dropped.
  if (auto st = configure(*ctx); !st) return base::fail(st.error());
  return std::shared_ptr<const TlsContext>(std::move(tls));
}

base::Result<std::shared_ptr<const TlsContext>> makeTlsContext(const std::string& certificateChainFile,
                                                               const std::string& privateKeyFile) {
  return makeTlsContext([&](SSL_CTX& ctx) -> base::Status {
    if (SSL_CTX_use_certificate_chain_file(&ctx, certificateChainFile.c_str()) != 1)
      return base::fail("read TLS certificate " + certificateChainFile + ": " + opensslError());
    // The certificate is loaded first, so the key can be checked against it.
    if (SSL_CTX_use_PrivateKey_file(&ctx, privateKeyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(&ctx) != 1)
      return base::fail("read TLS private key " + privateKeyFile +
                        " (it must belong to the certificate): " + opensslError());
    return {};
  });
}

}  // namespace kelvaro::net
