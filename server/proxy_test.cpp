// The production shape: nginx ending the clients' TLS in front of two instances that speak TLS on
// one PostgreSQL, each trusting nginx's X-Forwarded-For. Clients connect from several loopback
// addresses, so the per-address limits can be seen to count the client, not the proxy.
#include <gtest/gtest.h>

#include <set>

#include "server/testing.h"
#include "testutil/testutil.h"

namespace kelvaro::server {
namespace {

using testing::ApiServer;
using testing::Json;
using testing::Nginx;
using testing::PgServer;
using testing::RequestOptions;
using testing::Response;

// Each test runs on its own pair of instances, with one nginx in front of both. SetUp works in
// dependency order: PostgreSQL, certificates, the instances, then nginx, whose configuration names
// the instances' addresses. Tests send requests with via() to pass through nginx, or with direct()
// to reach an instance as an untrusted peer.
class ProxyTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    pg_ = PgServer::instance();
    ASSERT_NE(pg_, nullptr) << PgServer::startError();
    // An ASSERT that fails inside a helper only returns from that helper; this wrapper makes SetUp
    // stop as well.
    ASSERT_NO_FATAL_FAILURE(testing::makeTestCertificates(dir_.path()));
    const std::string conninfo = pg_->createDatabase();
    // Both instances get the same database and certificate. The address limits are low, 3 failed
    // logins and 2 registrations, so a test reaches them in a few requests, while the account
    // limit of 1000 stays out of the way. The cheap Argon2 cost keeps the many logins fast, and
    // the database password travels in the environment instead of the arguments.
    for (ApiServer* api : {&a_, &b_}) {
      ASSERT_TRUE(api->start({"--postgres", conninfo, "--tls-cert", dir_ / "server.pem", "--tls-key",
                              dir_ / "server.key", "--trusted-proxy", "127.0.0.1", "--login-limit-address", "3",
                              "--login-limit-account", "1000", "--register-limit-address", "2",
                              "--weak-hashes-for-tests", "--argon2-passes", "1", "--argon2-memory", "1024"},
                             {{"PGPASSWORD", pg_->password()}}, true))
          << api->error();
    }
    port_ = testing::freeLoopbackPort();
    ASSERT_NE(port_, 0);
    const std::string d = dir_.path();
    // As the service's README shows it: TLS on both sides, the instances' certificate checked.
    const std::string http = "  upstream kelvaro { server " + a_.hostPort() + "; server " + b_.hostPort() +
                             "; }\n"
                             "  server {\n"
                             "    listen 127.0.0.1:" +
                             std::to_string(port_) +
                             " ssl;\n"
                             "    ssl_certificate " +
                             d + "/server.pem;\n    ssl_certificate_key " + d +
                             "/server.key;\n"
                             "    client_max_body_size 64k;\n"
                             "    location / {\n"
                             "      proxy_pass https://kelvaro;\n"
                             "      proxy_ssl_verify on;\n"
                             "      proxy_ssl_trusted_certificate " +
                             d +
                             "/ca.pem;\n"
                             "      proxy_ssl_name localhost;\n"
                             "      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
                             "    }\n"
                             "  }";
    ASSERT_TRUE(nginx_.start(http, port_)) << nginx_.error();
  }
  // nginx goes first, so it no longer forwards to instances that are shutting down. EXPECT, unlike
  // ASSERT, lets the loop stop the second instance even when the first exits with another code
  // than 0.
  void TearDown() override {
    nginx_.stop();
    for (ApiServer* api : {&a_, &b_}) EXPECT_EQ(api->stop(), 0) << api->output();
  }

  // A request through nginx from a loopback address of the client's choosing.
  Response via(const std::string& from, const std::string& method, const std::string& path,
               const std::optional<Json>& body = std::nullopt, const std::string& token = {},
               std::vector<std::string> headers = {}) {
    Response r = testing::request(method, "https://127.0.0.1:" + std::to_string(port_) + path,
                                  body ? std::optional(body->dump()) : std::nullopt,
                                  RequestOptions{token, dir_ / "ca.pem", from, std::move(headers)});
    // An error here means that no proper HTTP exchange took place; a 401 or 429 is an ordinary
    // response. The check does not end the test, so the caller's own status check reports too.
    EXPECT_EQ(r.error, "") << method << " " << path;
    return r;
  }
  // A request straight to the first instance, not through nginx.
  Response direct(const std::string& from, const std::string& path, const Json& body,
                  std::vector<std::string> headers = {}) {
    Response r = testing::request("POST", a_.url(path), body.dump(),
                                  RequestOptions{{}, dir_ / "ca.pem", from, std::move(headers)});
    EXPECT_EQ(r.error, "") << path;
    return r;
  }
  static Json guess(const std::string& name) { return Json{{"username", name}, {"password", "wrong-pw"}}; }

  PgServer* pg_ = nullptr;
  // Declared before the servers and nginx because their initialisers use its path; members are
  // destroyed in reverse, so the directory also outlives them.
  testutil::TempDir dir_;
  ApiServer a_{dir_.path()};
  ApiServer b_{dir_.path()};
  Nginx nginx_{dir_.path() + "/nginx"};
  int port_ = 0;
};

// Follows one account through its sessions, and the order matters: each step uses the tokens,
// password or totals left by the one before.
TEST_P(ProxyTest, TheAccountFlowRunsThroughNginxOnTwoInstances) {
  const std::string me = "127.0.0.2";
  EXPECT_EQ(via(me, "GET", "/health").status, 200);
  Response reg =
      via(me, "POST", "/api/v1/auth/register", Json{{"username", "pat"}, {"password", "secret1"}, {"deviceId", "dev"}});
  ASSERT_EQ(reg.status, 201) << reg.body;
  Response login =
      via(me, "POST", "/api/v1/auth/login", Json{{"username", "pat"}, {"password", "secret1"}, {"deviceId", "dev"}});
  ASSERT_EQ(login.status, 200) << login.body;
  std::string access = login.json()["accessToken"], refresh = login.json()["refreshToken"];

  // Several calls, so that both instances answer some; each sees what the other wrote.
  for (int i = 0; i < 4; ++i) {
    // The log check at the end needs each instance to have answered at least one of these reads
    // with 200.
    Response profile = via(me, "GET", "/api/v1/user/profile", std::nullopt, access);
    ASSERT_EQ(profile.status, 200) << profile.body;
    EXPECT_EQ(profile.json()["username"], "pat");
  }
  Response put = via(me, "PUT", "/api/v1/user/profile", Json{{"email", "pat@example.cn"}}, access);
  EXPECT_EQ(put.status, 200) << put.body;
  Response refreshed = via(me, "POST", "/api/v1/auth/refresh", Json{{"refreshToken", refresh}});
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  // The email was written by a separate request, so finding it in the refresh answer shows that it
  // was stored, whichever instance answers.
  EXPECT_EQ(refreshed.json()["user"]["email"], "pat@example.cn");
  // Checked before the spent refresh token is sent again, since that ends the whole session and
  // would hide whether the refresh alone had ended the old access token.
  EXPECT_EQ(via(me, "GET", "/api/v1/user/profile", std::nullopt, access).status, 401) << "the old access token ended";
  EXPECT_EQ(via(me, "POST", "/api/v1/auth/refresh", Json{{"refreshToken", refresh}}).status, 401) << "spent";
  // The reuse ended the session: log in again.
  login = via(me, "POST", "/api/v1/auth/login", Json{{"username", "pat"}, {"password", "secret1"}, {"deviceId", "d"}});
  ASSERT_EQ(login.status, 200);
  access = login.json()["accessToken"];
  for (int i = 0; i < 2; ++i) {
    Response stats = via(me, "POST", "/api/v1/user/stats", Json{{"count", 3}, {"bytes", 4096}}, access);
    ASSERT_EQ(stats.status, 200) << stats.body;
    // The answer carries the running total, not the count just sent: 3 after the first call and 6
    // after the second, even if different instances handle them.
    EXPECT_EQ(stats.json()["totalCleanups"], 3 * (i + 1));
  }
  Response feedback = via(me, "POST", "/api/v1/feedback", Json{{"content", "好用"}, {"category", "general"}}, access);
  EXPECT_EQ(feedback.status, 201) << feedback.body;
  Response changed = via(me, "POST", "/api/v1/user/password",
                         Json{{"currentPassword", "secret1"}, {"newPassword", "secret2"}}, access);
  EXPECT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(via(me, "POST", "/api/v1/auth/login", Json{{"username", "pat"}, {"password", "secret1"}}).status, 401);
  EXPECT_EQ(via(me, "POST", "/api/v1/auth/login", Json{{"username", "pat"}, {"password", "secret2"}}).status, 200);
  // A body over the limit is refused (by nginx or the instance), never passed on whole.
  EXPECT_EQ(via(me, "POST", "/api/v1/auth/login", Json{{"username", std::string(100 * 1024, 'x')}}).status, 413);

  // The logged line names the client first and the peer it came through second. Requiring status
  // 200 keeps the rejected read with the old access token from satisfying the check.
  for (ApiServer* api : {&a_, &b_})
    EXPECT_NE(api->output().find("/api/v1/user/profile 200 127.0.0.2 via 127.0.0.1"), std::string::npos)
        << "each instance answered and logged the client behind the proxy:\n"
        << api->output();
}

// Failures add up from row to row, so the steps only make sense in this order.
TEST_P(ProxyTest, PerAddressLimitsSeeTheClientBehindTheProxy) {
  struct Step {
    const char* what;
    bool throughProxy;
    const char* from;
    std::string forwardedFor;  // sent by the client
    long status;
  };
  const Step steps[] = {
      {"a client's first failures", true, "127.0.0.3", "", 401},
      {"", true, "127.0.0.3", "", 401},
      {"", true, "127.0.0.3", "", 401},
      {"its limit, on whichever instance", true, "127.0.0.3", "", 429},
      {"a forged address does not help it", true, "127.0.0.3", "198.51.100.1", 429},
      {"another client behind the same proxy", true, "127.0.0.4", "", 401},
      {"claiming to be the limited one", true, "127.0.0.4", "127.0.0.3", 401},
      {"an untrusted peer naming that client", false, "127.0.0.5", "127.0.0.4", 401},
      {"is counted as itself", false, "127.0.0.5", "127.0.0.4", 401},
      {"until its own limit", false, "127.0.0.5", "127.0.0.4", 401},
      {"", false, "127.0.0.5", "127.0.0.4", 429},
      {"the named client still has two", true, "127.0.0.4", "", 401},
      {"and now three", true, "127.0.0.4", "", 429},
  };
  int n = 0;
  for (const Step& s : steps) {
    std::vector<std::string> headers;
    if (!s.forwardedFor.empty()) headers.push_back("X-Forwarded-For: " + s.forwardedFor);
    // A new username for every step, nobody1 to nobody13, so no account gathers failures and a 429
    // can only come from the address limit.
    const Json body = guess("nobody" + std::to_string(++n));
    Response r = s.throughProxy ? via(s.from, "POST", "/api/v1/auth/login", body, {}, headers)
                                : direct(s.from, "/api/v1/auth/login", body, headers);
    EXPECT_EQ(r.status, s.status) << n << " " << s.what << ": " << r.body;
  }

  // Registrations are counted per client as well.
  auto enroll = [&](const std::string& name, const std::string& from) {
    return via(from, "POST", "/api/v1/auth/register", Json{{"username", name}, {"password", "secret1"}}).status;
  };
  EXPECT_EQ(enroll("r1", "127.0.0.6"), 201);
  EXPECT_EQ(enroll("r2", "127.0.0.6"), 201);
  EXPECT_EQ(enroll("r3", "127.0.0.6"), 429);
  // The name refused a moment ago is accepted from another address, so the refused attempt did not
  // take it and the limit belongs to the client, not to nginx.
  EXPECT_EQ(enroll("r3", "127.0.0.7"), 201);
}

// PostgreSQL only: the shape of several instances needs a shared database. Named so that the
// PostgreSQL suite runs it.
INSTANTIATE_TEST_SUITE_P(, ProxyTest, ::testing::Values(0), [](const auto&) { return "Postgres"; });

}  // namespace
}  // namespace kelvaro::server
