/*
 * Runs an HttpServer over TLS on the loopback address and checks a verified round trip, an
 * oversized header and a client that stays silent. The certificate is made first and written to a
 * temporary folder, because both the server's context and the client's trust load it from there.
 */
#include "backend/net/http_tls.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>

#include "backend/net/test_client.h"
#include "testutil/testutil.h"

namespace kelvaro::net {
namespace {

using namespace std::chrono_literals;

// A self-signed certificate for 127.0.0.1 and its key, written as PEM files into `dir`.
void makeCertificate(const std::string& folder) {
  const std::filesystem::path dir(folder);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  X509* cert = X509_new();
  // X.509 versions count from zero, so 2 means v3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from a minute ago, so a slight clock difference does not make it not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // The issuer equals the subject, which makes it self-signed; signing follows because the
  // signature covers the fields set above.
  X509_set_issuer_name(cert, name);
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  FILE* f = std::fopen((dir / "cert.pem").string().c_str(), "wb");
  PEM_write_X509(f, cert);
  std::fclose(f);
  f = std::fopen((dir / "key.pem").string().c_str(), "wb");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
}

TEST(TlsServer, ServesOverTlsWithTheSameBounds) {
  testutil::TempDir dir;
  makeCertificate(dir.path());
  // The certificate is read before the key, so the error names the missing certificate file.
  auto bad = makeTlsContext((dir / "nosuch.pem"), (dir / "key.pem"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("read TLS certificate"), std::string::npos) << bad.error().text();
  auto tls = makeTlsContext((dir / "cert.pem"), (dir / "key.pem"));
  ASSERT_TRUE(tls) << tls.error().text();

  ServerOptions o;
  o.tls = *tls;
  // Kept short because the silent client below has to wait it out.
  o.headTimeout = 500ms;
  o.methods.push_back("PUT");
  HttpServer server(o, [](Request& r) {
    return Response::text(200, r.method + " " + r.path + " " + r.body + (r.secure ? " secure" : " plain"));
  });
  ASSERT_TRUE(server.listen("127.0.0.1", 0));
  ASSERT_TRUE(server.start());

  httplib::SSLClient c("127.0.0.1", server.port());
  // Being self-signed, the certificate serves as its own trust root.
  c.set_ca_cert_path((dir / "cert.pem").c_str());
  c.enable_server_certificate_verification(true);
  auto r = c.Put("/x", "body", "text/plain");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->body, "PUT /x body secure");
  // By the parser's count this field takes 5 + 20000 + 4 = 20009 bytes; going over the line limit
  // or the whole head's limit gives 431 either way.
  auto big = c.Get("/y", {{"X-Big", std::string(20000, 'a')}});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 431);

  // A client that never does its handshake is closed at the head's deadline.
  testing::Raw silent(server.port());
  silent.read(20s);
  EXPECT_TRUE(silent.closed());
  server.stop();
}

}  // namespace
}  // namespace kelvaro::net
