// TLS for HttpServer (native builds; target kelvaro_net_tls, which links OpenSSL). Set the
// context as ServerOptions::tls: each connection then does its handshake within the head's
// deadline. At least TLS 1.2, no compression, no renegotiation.
#pragma once

#include <openssl/ssl.h>

#include <functional>
#include <memory>
#include <string>

#include "backend/base/error.h"
#include "backend/net/http_server.h"

namespace kelvaro::net {

// A context with the certificate chain and private key of these PEM files (the key must belong
// to the certificate).
base::Result<std::shared_ptr<const TlsContext>> makeTlsContext(const std::string& certificateChainFile,
                                                               const std::string& privateKeyFile);
// A context set up by `configure` after the defaults above (certificates, ciphers, ...); an error
// it answers is the result.
base::Result<std::shared_ptr<const TlsContext>> makeTlsContext(const std::function<base::Status(SSL_CTX&)>& configure);

}  // namespace kelvaro::net
