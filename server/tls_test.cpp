// Serving HTTPS with the certificate the service is given, and refusing to start without what
// it needs.
#include <gtest/gtest.h>

#include "server/testing.h"
#include "testutil/testutil.h"

namespace kelvaro::server {
namespace {

using testing::ApiServer;
using testing::Json;
using testing::RequestOptions;
using testing::Response;

// Each test gets its own folder, holding the certificates, the database and whatever the service
// writes, so no state passes from one test to the next.
class ApiTlsTest : public ::testing::Test {
 protected:
  // A fatal failure inside a helper returns from the helper alone; the macro makes it end SetUp
  // too, and gtest then skips the test body instead of running it without certificates.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(testing::makeTestCertificates(dir_.path())); }
  std::string file(const char* name) const { return dir_ / name; }
  testutil::TempDir dir_;
  // Declared after dir_ because its initializer reads dir_.path(); destruction runs in reverse, so
  // a service still running is killed before the folder object goes.
  ApiServer server_{dir_.path()};
};

TEST_F(ApiTlsTest, ServesHttpsWithTheGivenCertificate) {
  ASSERT_TRUE(server_.start({"--db", file("api.db"), "--tls-cert", file("server.pem"), "--tls-key", file("server.key"),
                             "--weak-hashes-for-tests", "--argon2-passes", "1", "--argon2-memory", "1024"},
                            {}, true))
      << server_.error();
  const RequestOptions trusting{{}, file("ca.pem"), {}, {}};

  Response health = testing::request("GET", server_.url("/health"), std::nullopt, trusting);
  EXPECT_EQ(health.status, 200) << health.error;
  EXPECT_TRUE(health.contentType.starts_with("application/json"));
  const std::string port = server_.hostPort().substr(server_.hostPort().rfind(':'));
  EXPECT_EQ(testing::request("GET", "https://localhost" + port + "/health", std::nullopt, trusting).status, 200)
      << "the certificate names localhost too";

  Response reg = testing::postJson(server_.url("/api/v1/auth/register"),
                                   Json{{"username", "tls"}, {"password", "secret1"}, {"deviceId", "d"}}, trusting);
  EXPECT_EQ(reg.status, 201) << reg.error << reg.body;
  Response login = testing::postJson(server_.url("/api/v1/auth/login"),
                                     Json{{"username", "tls"}, {"password", "secret1"}, {"deviceId", "d"}}, trusting);
  // Fatal, unlike the checks before it, because the profile request takes its token from this
  // body.
  ASSERT_EQ(login.status, 200) << login.error << login.body;
  Response profile = testing::request("GET", server_.url("/api/v1/user/profile"), std::nullopt,
                                      RequestOptions{login.json()["accessToken"], file("ca.pem"), {}, {}});
  EXPECT_EQ(profile.status, 200);

  // A client that does not trust the test authority refuses the certificate.
  Response untrusted = testing::request("GET", server_.url("/health"));
  EXPECT_EQ(untrusted.status, 0);
  // Status 0 would also come from a refused connection; the text shows that the certificate was
  // the cause.
  EXPECT_NE(untrusted.error.find("certificate"), std::string::npos) << untrusted.error;
  // Plain HTTP on the TLS port gets no HTTP answer.
  Response plain = testing::request("GET", "http://" + server_.hostPort() + "/health");
  EXPECT_NE(plain.status, 200) << plain.body;
  // Zero means the service handled SIGTERM and exited by itself; death by the signal would give
  // 128+15 = 143.
  EXPECT_EQ(server_.stop(), 0);
}

TEST_F(ApiTlsTest, RefusesToStartWithoutWhatItNeeds) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    int status;
    const char* message;
  };
  const std::string db = file("api.db");
  // Status 2 marks flags refused as given, 1 a file or server that failed when used. Each message
  // is a fragment to be found in the output.
  const Case cases[] = {
      {"plain HTTP on every address",
       {"--listen", "0.0.0.0", "--port", "0", "--db", db},
       2,
       "refusing plain HTTP on 0.0.0.0"},
      {"certificate without key", {"--port", "0", "--db", db, "--tls-cert", file("server.pem")}, 2, "needs both"},
      {"missing certificate",
       {"--port", "0", "--db", db, "--tls-cert", file("absent.pem"), "--tls-key", file("server.key")},
       1,
       "read TLS certificate"},
      {"key of another certificate",
       {"--port", "0", "--db", db, "--tls-cert", file("server.pem"), "--tls-key", file("other.key")},
       1,
       "does not belong to the certificate"},
      {"password on the command line",
       {"--port", "0", "--postgres", "host=/nonexistent password=hunter22"},
       2,
       "holds a password"},
      {"unreachable PostgreSQL",
       {"--port", "0", "--postgres", "host=/nonexistent-kelvaro dbname=x"},
       1,
       "connect to PostgreSQL"},
      {"database folder missing", {"--port", "0", "--db", file("no/such/folder/api.db")}, 1, "database: open"},
  };
  for (const Case& c : cases) {
    // A new object per row, since output() gathers all runs of one object and an earlier row's
    // message could satisfy a later check.
    ApiServer server(dir_.path());
    EXPECT_EQ(server.runToEnd(c.flags), c.status) << c.name << ": " << server.output();
    const std::string out = server.output();
    EXPECT_NE(out.find(c.message), std::string::npos) << c.name << ": " << out;
    EXPECT_EQ(out.find("KELVARO_API_LISTENING"), std::string::npos) << c.name;
    // Matters for the password row: the refusal must not repeat the password it complains about.
    EXPECT_EQ(out.find("hunter22"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace kelvaro::server
