/*
 * Runs the account service against a scripted local HTTP server and a real database in a temporary
 * folder. A test scripts the server's answers, calls the service, then compares the returned
 * value, the recorded requests, the client's token and the stored rows. Calling restart() builds a
 * new client and service over the same database, which is how the tests separate what lasts from
 * what lives only in memory. The last test covers the JSON conversions alone and needs no server.
 */
#include "backend/user/service.h"

#include <gtest/gtest.h>

#include "backend/base/log.h"
#include "backend/base/path.h"
#include "backend/platform/crypto.h"
#include "backend/platform/protect.h"
#include "backend/storage/database.h"
#include "testutil/test_server.h"
#include "testutil/testutil.h"

namespace kelvaro::user {
namespace {

using nlohmann::json;
using testutil::TestServer;

const std::string kJson = "application/json";

// Builds one scripted answer for a method and path. The headers use explicit json::array calls
// because nlohmann would otherwise read a list of string-led pairs as an object.
json route(const std::string& method, const std::string& path, int status, const std::string& body) {
  return {{"method", method},
          {"path", path},
          {"status", status},
          {"body", body},
          {"headers", json::array({json::array({"Content-Type", kJson})})}};
}
// The answer to the ping that Register and Login make first; a status other than 200 plays a
// service that is not ready.
json health(int status = 200) { return route("GET", "/health", status, "{}"); }

// The id is a number here, while User holds a string, so tests that expect "7" also cover that
// conversion.
const std::string kUser = R"({"id": 7, "username": "li", "email": "li@example.com", "phone": "", "avatar": ""})";
// The tokens are pasted into the JSON text without escaping, so a caller can pass escape sequences
// such as \r\n that become control characters once the answer is parsed.
std::string loginAnswer(const std::string& access, const std::string& refresh) {
  return R"({"user": )" + kUser + R"(, "accessToken": ")" + access + R"(", "refreshToken": ")" + refresh +
         R"(", "expiresAt": 1767225600})";
}

// Reduces the recorded requests to "METHOD path" strings, so one comparison checks their number,
// order and targets.
std::vector<std::string> paths(const json& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
  return out;
}

// One server is shared by the whole suite, while each test gets its own folder, database, client
// and service.
class UserServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new TestServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(server_->ok());
    // The server outlives each test, so the script left by the previous one is replaced before
    // anything is called.
    server().script(json::array());
    auto db = storage::Database::InitializeAt(dir_ / "history.db");
    ASSERT_TRUE(db) << db.error().text();
    db_ = *db;
    restart();
  }

  // A new client and service on the same database, as the next start of the program has.
  void restart(std::chrono::milliseconds timeout = api::Client::kTimeout) {
    // The new client begins without a token, so a token seen after a restart came from LoadToken
    // or a later call.
    api_ = api::NewClient(server_->base(), timeout);
    svc_ = std::make_unique<Service>(db_, api_);
  }

  static TestServer& server() { return *server_; }
  // A missing row and a failed read both come back as an empty string.
  std::string row(std::string_view key) { return db_->GetSetting(std::string(key)).value_or(""); }
  // Undoes the two steps of StoreToken, Base64 and then protection, with the same folder as the
  // service uses. The marker strings make a failed comparison show which step did not work.
  std::string openRow(std::string_view key) {
    auto bytes = platform::crypto::base64Decode(row(key));
    if (!bytes) return "<not base64>";
    auto plain = platform::protect::openForUser(*bytes, dir_.path());
    return plain ? *plain : "<not protected>";
  }

  // Members are destroyed in reverse order, so the service and client go first, then the database,
  // and the folder that holds its file last.
  static TestServer* server_;
  testutil::TempDir dir_;
  std::shared_ptr<storage::Database> db_;
  std::shared_ptr<api::Client> api_;
  std::unique_ptr<Service> svc_;
};
TestServer* UserServiceTest::server_ = nullptr;

TEST_F(UserServiceTest, PasswordLengthsCountBytes) {
  const std::string six = "中文密码是的";  // 6 characters, 18 bytes
  const std::string seven = six + "吗";    // 21 bytes
  struct {
    std::string user, password;
    std::string_view want;  // empty: accepted
  } cases[] = {
      {"", "secret1", kEmptyCredentials},  {"li", "", kEmptyCredentials},
      {"li", "12345", kBadPasswordLength}, {"li", std::string(19, 'x'), kBadPasswordLength},
      {"li", seven, kBadPasswordLength},   {"li", "123456", ""},
      {"li", std::string(18, 'x'), ""},    {"li", six, ""},
  };
  // The registration route is scripted for the refused cases too, so it is the local check, not a
  // lack of answers, that stops them. The accepted cases sit on the limits: 6 and 18 bytes, the
  // latter as ASCII and as six Chinese characters.
  for (const auto& k : cases) {
    server().script(json::array({health(), route("POST", "/api/v1/auth/register", 201, kUser)}));
    auto r = svc_->Register(RegisterRequest{k.user, "", k.password, "", "dev", ""});
    if (k.want.empty()) {
      ASSERT_TRUE(r) << k.password << ": " << r.error().text();
      EXPECT_EQ(r->ID, "7");
      EXPECT_EQ(paths(server().requests()), (std::vector<std::string>{"GET /health", "POST /api/v1/auth/register"}));
    } else {
      ASSERT_FALSE(r) << k.password;
      EXPECT_EQ(r.error().text(), k.want) << k.password;
      EXPECT_TRUE(server().requests().empty()) << "refused before any request";
    }
  }
  // Logging in has no length rule, only the empty test.
  server().script(json::array({health(), route("POST", "/api/v1/auth/login", 200, loginAnswer("a", "r"))}));
  // Three bytes would be too short for Register but are enough to log in.
  EXPECT_TRUE(svc_->Login(LoginRequest{"li", "123", "dev"}));
  // Scripting again starts a new record of requests, so the empty list checked below concerns this
  // call only.
  server().script(json::array({health()}));
  auto empty = svc_->Login(LoginRequest{"li", "", "dev"});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), kEmptyCredentials);
  EXPECT_TRUE(server().requests().empty());
}

TEST_F(UserServiceTest, RegisterNeitherLogsInNorStores) {
  server().script(json::array({health(), route("POST", "/api/v1/auth/register", 201, kUser)}));
  // A token set beforehand shows that registering leaves an existing login alone, which an empty
  // one could not.
  api_->SetToken("earlier");
  auto r = svc_->Register(RegisterRequest{"li", "li@example.com", "secret1", "138", "dev", ""});
  ASSERT_TRUE(r) << r.error().text();
  // The record comes from the service's answer, not from the request: "138" was sent as the phone,
  // but kUser has an empty one.
  EXPECT_EQ(*r, (User{"7", "li", "li@example.com", "", "", 0, 0, "", ""}));
  EXPECT_EQ(api_->Token(), "earlier");
  EXPECT_EQ(row(kTokenKey), "");
  // Request 0 is the ping, so request 1 is the registration. The empty avatar is sent, unlike in
  // UpdateProfile, which leaves empty fields out.
  const json sent = json::parse(server().requests()[1]["body"].get<std::string>());
  EXPECT_EQ(sent, (json{{"username", "li"},
                        {"email", "li@example.com"},
                        {"password", "secret1"},
                        {"phone", "138"},
                        {"deviceId", "dev"},
                        {"avatar", ""}}));
}

TEST_F(UserServiceTest, ALoginNeedsTheServiceFirst) {
  // A login answer is ready, so only the failed ping can explain the refusal.
  server().script(json::array({health(503), route("POST", "/api/v1/auth/login", 200, loginAnswer("a", "r"))}));
  auto login = svc_->Login(LoginRequest{"li", "secret1", "dev"});
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().text(), kNoConnection);
  EXPECT_EQ(paths(server().requests()), std::vector<std::string>{"GET /health"}) << "no login request";

  // A 404 on the ping counts as no connection just as a 503 does, although a server did answer.
  server().script(json::array({health(404), route("POST", "/api/v1/auth/register", 201, kUser)}));
  auto reg = svc_->Register(RegisterRequest{"li", "", "secret1", "", "dev", ""});
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().text(), kNoConnection);
  EXPECT_EQ(paths(server().requests()), std::vector<std::string>{"GET /health"});

  // Without a client, calls that return data report no connection instead of reaching through a
  // null pointer, while statistics still count as a success.
  Service noClient(db_, nullptr);
  EXPECT_EQ(noClient.Login(LoginRequest{"li", "secret1", "dev"}).error().text(), kNoConnection);
  EXPECT_EQ(noClient.GetProfile("").error().text(), kNoConnection);
  EXPECT_TRUE(noClient.UpdateStats("", 1, 2));
}

TEST_F(UserServiceTest, LoginStoresTheTokensProtected) {
  server().script(json::array({health(), route("POST", "/api/v1/auth/login", 200, loginAnswer("acc-1", "ref-1"))}));
  auto r = svc_->Login(LoginRequest{"li", "secret1", "machine-1"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->User.Username, "li");
  EXPECT_EQ(r->Token, "acc-1");
  EXPECT_EQ(r->RefreshToken, "ref-1");
  EXPECT_EQ(r->ExpiresAt, 1767225600);
  EXPECT_EQ(json(*r)["token"], "acc-1");
  EXPECT_EQ(api_->Token(), "acc-1");
  // Both rows get the same three checks: something is stored, it does not contain the plain token,
  // and it opens back to exactly that token.
  for (auto [key, token] : {std::pair{kTokenKey, "acc-1"}, std::pair{kRefreshTokenKey, "ref-1"}}) {
    EXPECT_FALSE(row(key).empty()) << key;
    EXPECT_EQ(row(key).find(token), std::string::npos) << key << " holds the plain token";
    EXPECT_EQ(openRow(key), token) << key;
  }
  const json sent = json::parse(server().requests()[1]["body"].get<std::string>());
  EXPECT_EQ(sent, (json{{"username", "li"}, {"password", "secret1"}, {"deviceId", "machine-1"}}));

  // A refused login passes the service's words on and changes nothing.
  server().script(
      json::array({health(), route("POST", "/api/v1/auth/login", 401, R"({"error": "用户名或密码错误"})")}));
  // Login returns the error before it reaches StoreToken, so the token in memory and the one in
  // the row both survive.
  auto bad = svc_->Login(LoginRequest{"li", "wrong-pw", "machine-1"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "用户名或密码错误");
  EXPECT_EQ(api_->Token(), "acc-1");
  EXPECT_EQ(openRow(kTokenKey), "acc-1");
}

// Each call returns before using the network, and the empty request list at the end proves it for
// all of them together.
TEST_F(UserServiceTest, LoggedOutCallsAskNothing) {
  EXPECT_EQ(svc_->GetProfile("7").error().text(), kNoConnection);
  EXPECT_EQ(svc_->UpdateProfile(UpdateProfileRequest{"7", "", "e@x", "", ""}).error().text(), kNoConnection);
  EXPECT_EQ(svc_->ChangePassword(ChangePasswordRequest{"7", "old-pw", "123"}).error().text(), kNoConnection)
      << "logged out wins over a too short new password";
  EXPECT_TRUE(svc_->UpdateStats("", 3, 4096));
  EXPECT_TRUE(server().requests().empty());
}

// Seven calls lead to six requests, because the five-byte new password is refused locally. The
// single PUT route answers all three profile updates.
TEST_F(UserServiceTest, LoggedInCallsSendExactlyWhatIsGiven) {
  api_->SetToken("acc-1");
  server().script(
      json::array({route("GET", "/api/v1/user/profile", 200, kUser), route("PUT", "/api/v1/user/profile", 200, kUser),
                   route("POST", "/api/v1/user/password", 200, "{}"), route("POST", "/api/v1/user/stats", 200, "{}")}));
  auto p = svc_->GetProfile("ignored");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->Email, "li@example.com");
  // The three updates cover one filled field, none, and several. The user ID "7" is given each
  // time and must not appear in a body.
  ASSERT_TRUE(svc_->UpdateProfile(UpdateProfileRequest{"7", "", "new@example.com", "", ""}));
  ASSERT_TRUE(svc_->UpdateProfile(UpdateProfileRequest{"7", "", "", "", ""}));
  ASSERT_TRUE(svc_->UpdateProfile(UpdateProfileRequest{"7", "新名字", "", "139", "b.png"}));
  EXPECT_EQ(svc_->ChangePassword(ChangePasswordRequest{"7", "old-pw", "12345"}).error().text(), kBadNewPasswordLength);
  // The one-byte current password goes through, since only the new one has a length rule.
  ASSERT_TRUE(svc_->ChangePassword(ChangePasswordRequest{"7", "x", "new-pw"}));
  // The byte count is above 4294967295, so it would be damaged if any step narrowed it to 32 bits.
  ASSERT_TRUE(svc_->UpdateStats("", 3, 5000000000LL));

  auto got = server().requests();
  ASSERT_EQ(paths(got), (std::vector<std::string>{"GET /api/v1/user/profile", "PUT /api/v1/user/profile",
                                                  "PUT /api/v1/user/profile", "PUT /api/v1/user/profile",
                                                  "POST /api/v1/user/password", "POST /api/v1/user/stats"}));
  // The index is the position in the recorded requests: 0 is the GET without a body to check, 1 to
  // 3 are the profile updates, 4 the password and 5 the statistics.
  auto body = [&](size_t i) { return json::parse(got[i]["body"].get<std::string>()); };
  EXPECT_EQ(body(1), (json{{"email", "new@example.com"}}));
  EXPECT_EQ(body(2), json::object());
  EXPECT_EQ(body(3), (json{{"username", "新名字"}, {"phone", "139"}, {"avatar", "b.png"}}));
  EXPECT_EQ(body(4), (json{{"currentPassword", "x"}, {"newPassword", "new-pw"}}));
  EXPECT_EQ(body(5), (json{{"count", 3}, {"bytes", 5000000000LL}}));
  for (const auto& r : got) EXPECT_EQ(TestServer::header(r, "Authorization"), "Bearer acc-1");

  // The service's own refusals pass through unchanged.
  server().script(json::array({route("POST", "/api/v1/user/password", 400, R"({"error": "当前密码错误"})")}));
  EXPECT_EQ(svc_->ChangePassword(ChangePasswordRequest{"7", "x", "new-pw"}).error().text(), "当前密码错误");
}

// Follows one login over two restarts: the first refresh succeeds and replaces both tokens, the
// second is refused and must change neither.
TEST_F(UserServiceTest, ARestartRefreshesOnceBeforeServing) {
  server().script(json::array({health(), route("POST", "/api/v1/auth/login", 200, loginAnswer("acc-1", "ref-1"))}));
  ASSERT_TRUE(svc_->Login(LoginRequest{"li", "secret1", "dev"}));

  restart();
  server().script(json::array({route("POST", "/api/v1/auth/refresh", 200, loginAnswer("acc-2", "ref-2"))}));
  svc_->LoadToken();
  auto got = server().requests();
  ASSERT_EQ(paths(got), std::vector<std::string>{"POST /api/v1/auth/refresh"}) << "no ping, one refresh";
  EXPECT_EQ(json::parse(got[0]["body"].get<std::string>()), (json{{"refreshToken", "ref-1"}}));
  // The old access token accompanies the refresh, which works only because LoadToken sets it in
  // the client first.
  EXPECT_EQ(TestServer::header(got[0], "Authorization"), "Bearer acc-1");
  EXPECT_EQ(api_->Token(), "acc-2");
  EXPECT_EQ(openRow(kTokenKey), "acc-2");
  EXPECT_EQ(openRow(kRefreshTokenKey), "ref-2");

  // Refused: the stored access token goes on being used.
  restart();
  server().script(json::array({route("POST", "/api/v1/auth/refresh", 401, R"({"error": "登录已过期"})"),
                               route("POST", "/api/v1/user/stats", 200, "{}")}));
  svc_->LoadToken();
  EXPECT_EQ(api_->Token(), "acc-2");
  // A real call after the refusal shows that the kept token is not just held by the client but
  // sent.
  ASSERT_TRUE(svc_->UpdateStats("", 1, 1));
  got = server().requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(TestServer::header(got[1], "Authorization"), "Bearer acc-2");
  EXPECT_EQ(openRow(kTokenKey), "acc-2");
  EXPECT_EQ(openRow(kRefreshTokenKey), "ref-2");
}

// Rows that do not open as protected text are used as they stand, and the first successful refresh
// rewrites them protected.
TEST_F(UserServiceTest, RowsInTheClearStillWork) {
  ASSERT_TRUE(db_->UpdateSetting(std::string(kTokenKey), "plain-access"));
  ASSERT_TRUE(db_->UpdateSetting(std::string(kRefreshTokenKey), "plain-refresh"));
  server().script(json::array({route("POST", "/api/v1/auth/refresh", 200, loginAnswer("acc-3", "ref-3"))}));
  svc_->LoadToken();
  auto got = server().requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(json::parse(got[0]["body"].get<std::string>()), (json{{"refreshToken", "plain-refresh"}}));
  EXPECT_EQ(TestServer::header(got[0], "Authorization"), "Bearer plain-access");
  EXPECT_EQ(api_->Token(), "acc-3");
  EXPECT_EQ(openRow(kTokenKey), "acc-3") << "the refreshed token is stored protected";

  // Only an access token, in the clear (even one that looks like Base64): used, no refresh.
  ASSERT_TRUE(db_->DeleteSetting(std::string(kRefreshTokenKey)));
  // This value decodes as Base64 but does not open as protected text, so readToken must return the
  // row itself, not the decoded bytes.
  ASSERT_TRUE(db_->UpdateSetting(std::string(kTokenKey), "QUJDRA=="));
  restart();
  // With no refresh token LoadToken stops after setting the access token, so no answers are
  // scripted.
  server().script(json::array());
  svc_->LoadToken();
  EXPECT_EQ(api_->Token(), "QUJDRA==");
  EXPECT_TRUE(server().requests().empty());
}

TEST_F(UserServiceTest, NothingStoredMeansLoggedOut) {
  svc_->LoadToken();
  EXPECT_EQ(api_->Token(), "");
  // A refresh token alone is not a login.
  ASSERT_TRUE(db_->UpdateSetting(std::string(kRefreshTokenKey), "lonely"));
  // LoadToken returns at the empty access token, before the refresh token is checked or sent.
  svc_->LoadToken();
  EXPECT_EQ(api_->Token(), "");
  EXPECT_TRUE(server().requests().empty());
}

// Logging out with empty tokens touches only the client. Both rows keep their values, so the next
// start would restore the login.
TEST_F(UserServiceTest, AnEmptyStoreLogsOutThisRunOnly) {
  svc_->StoreToken("acc-1", "ref-1");
  svc_->StoreToken("", "");
  EXPECT_EQ(api_->Token(), "");
  EXPECT_EQ(openRow(kTokenKey), "acc-1");
  EXPECT_EQ(openRow(kRefreshTokenKey), "ref-1");
  // A refresh answer without a refresh token keeps the stored one.
  svc_->StoreToken("acc-2", "");
  EXPECT_EQ(openRow(kTokenKey), "acc-2");
  EXPECT_EQ(openRow(kRefreshTokenKey), "ref-1");
}

// With the database closed, StoreToken still sets the client's token for this run. After the
// restart nothing can be read back, so LoadToken ends logged out without an error.
TEST_F(UserServiceTest, StorageFailuresNeverSurface) {
  ASSERT_TRUE(db_->Close());
  svc_->StoreToken("acc-1", "ref-1");
  EXPECT_EQ(api_->Token(), "acc-1");
  restart();
  svc_->LoadToken();
  EXPECT_EQ(api_->Token(), "");
}

// A refresh answer at start that cannot be read logs out, says so in the log, and leaves the
// program answering; an outage or a refusal keeps the stored login (see above).
TEST_F(UserServiceTest, AnUnreadableRefreshAtStartLogsOut) {
  // The oversized number and the deep nesting below are large enough to test the reading of an
  // answer, not merely its content.
  const std::string digits(100000, '9');
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const json bodyRoute = {{"path", "/api/v1/auth/refresh"}, {"headers", {{"Content-Type", kJson}}}};
  struct {
    const char* name;
    json answer;
  } cases[] = {
      {"100 000-digit id", route("POST", "/api/v1/auth/refresh", 200,
                                 R"({"user": {"id": ")" + digits + R"("}, "accessToken": "acc-x"})")},
      {"100 000-deep array", route("POST", "/api/v1/auth/refresh", 200, R"({"user": )" + deep + "}")},
      {"10 MiB answer", [&] {
         json r = bodyRoute;
         // 1024 spaces repeated 10240 times make 10485760 bytes, which is 10 MiB, without holding
         // the whole body in the script.
         r.update({{"body", std::string(1024, ' ')}, {"repeat", 10 << 10}});
         return r;
       }()},
      {"token with CR/LF", route("POST", "/api/v1/auth/refresh", 200, loginAnswer(R"(acc\r\nX-Evil: 1)", "ref-x"))},
      {"trickling body", [&] {
         // This answer is a slow stream of single spaces, so here it is the shortened 1500 ms
         // time-out that ends the refresh, and the result must still count as unreadable.
         json r = bodyRoute;
         r.update({{"body", " "}, {"repeat", 100000}, {"trickleMs", 20}});
         return r;
       }()},
  };
  std::vector<std::string> logged;
  base::setLogSink([&](std::string_view line) { logged.emplace_back(line); });
  for (const auto& k : cases) {
    // Each round ends with a login that stores "acc-2", so the rows are set back to a known pair
    // before the restart.
    svc_->StoreToken("acc-1", "ref-1");
    // The trickle ends by the client's own time-out, made short here.
    restart(k.answer.contains("trickleMs") ? std::chrono::milliseconds(1500) : api::Client::kTimeout);
    // The ping and login answers are for the second half of the round; LoadToken itself uses only
    // the first route.
    server().script(json::array({k.answer, health(), route("POST", "/api/v1/auth/login", 200, loginAnswer("acc-2", "ref-2"))}));
    logged.clear();
    svc_->LoadToken();
    EXPECT_EQ(api_->Token(), "") << k.name;
    // Exactly one line is expected, so a failed refresh neither goes unmentioned nor floods the
    // log.
    ASSERT_EQ(logged.size(), 1u) << k.name;
    EXPECT_NE(logged[0].find("account: the refresh answer cannot be read; starting logged out: "), std::string::npos)
        << logged[0].substr(0, 300);
    // The answers run to 100000 digits and more, so this bound shows that the error text does not
    // carry the answer into the log.
    EXPECT_LT(logged[0].size(), 400u) << k.name;
    EXPECT_EQ(logged[0].find("acc-1"), std::string::npos) << "no token in the log";
    // Still answering: logged out, and a new login works.
    EXPECT_EQ(svc_->GetProfile("").error().text(), kNoConnection) << k.name;
    auto login = svc_->Login(LoginRequest{"li", "secret1", "dev"});
    ASSERT_TRUE(login) << k.name << ": " << login.error().text();
    EXPECT_EQ(api_->Token(), "acc-2");
  }
  // The sink refers to the local vector, so it is removed before that vector goes out of scope.
  base::setLogSink({});
}

// A stored row that is no token (written by something else, or broken) is not a login.
TEST_F(UserServiceTest, AStoredLoginThatCannotBeReadIsNoLogin) {
  std::vector<std::string> logged;
  base::setLogSink([&](std::string_view line) { logged.emplace_back(line); });
  // The pairs fail for different reasons: line breaks in the access token, a space in the refresh
  // token beside a good access token, excessive length, and characters outside ASCII. Only the
  // first names its type, which the bare braces after it then take on.
  for (const auto& [access, refresh] : {std::pair<std::string, std::string>{"acc\r\nX-Evil: 1", "ref-1"},
                                        {"acc-1", "ref 1"},
                                        {std::string(5000, 'a'), ""},
                                        {"令牌", ""}}) {
    // Written straight to the settings, because StoreToken would refuse these values.
    ASSERT_TRUE(db_->UpdateSetting(std::string(kTokenKey), access));
    if (refresh.empty())
      ASSERT_TRUE(db_->DeleteSetting(std::string(kRefreshTokenKey)));
    else
      ASSERT_TRUE(db_->UpdateSetting(std::string(kRefreshTokenKey), refresh));
    restart();
    logged.clear();
    svc_->LoadToken();
    EXPECT_EQ(api_->Token(), "") << access.substr(0, 20);
    // The tokens are rejected before the refresh, so a malformed one never reaches a request
    // header.
    EXPECT_TRUE(server().requests().empty()) << access.substr(0, 20);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("account: the stored login cannot be read; starting logged out"), std::string::npos);
  }
  base::setLogSink({});
}

// The page can call StoreToken: a token that would break a header or the row is never kept.
TEST_F(UserServiceTest, StoreTokenKeepsOnlyValidTokens) {
  svc_->StoreToken("acc-1", "ref-1");
  // A refused access token ends the call at once, so the valid "ref-2" beside it is dropped as
  // well and the earlier pair stays whole.
  svc_->StoreToken("acc\r\nX-Evil: 1", "ref-2");
  EXPECT_EQ(api_->Token(), "acc-1");
  EXPECT_EQ(openRow(kTokenKey), "acc-1");
  EXPECT_EQ(openRow(kRefreshTokenKey), "ref-1");
  // The other way round the call goes on: the access token is set and stored, and only the
  // malformed refresh token is skipped, leaving "ref-1" in its row.
  svc_->StoreToken("acc-3", "ref\n3");
  EXPECT_EQ(api_->Token(), "acc-3");
  EXPECT_EQ(openRow(kTokenKey), "acc-3");
  EXPECT_EQ(openRow(kRefreshTokenKey), "ref-1");
}

// Pins the key names, some of which differ from the field names, such as "avatar" for AvatarURL
// and "lastLoginAt" for LastActiveAt.
TEST(UserRecords, JsonKeys) {
  const User u{"1", "li", "e", "p", "a.png", 0, 0, "", ""};
  EXPECT_EQ(json(u), (json{{"id", "1"},
                           {"username", "li"},
                           {"email", "e"},
                           {"phone", "p"},
                           {"avatar", "a.png"},
                           {"totalCleanups", 0},
                           {"totalSpaceFreed", 0},
                           {"registeredAt", ""},
                           {"lastLoginAt", ""}}));
  auto req = json{{"userId", "1"}, {"currentPassword", "a"}, {"newPassword", "b"}}.get<ChangePasswordRequest>();
  EXPECT_EQ(req.CurrentPwd, "a");
  EXPECT_EQ(req.NewPwd, "b");
  // The null email and the absent phone, device and avatar all take the empty path in text().
  auto reg = json{{"username", "li"}, {"password", "pw"}, {"email", nullptr}}.get<RegisterRequest>();
  EXPECT_EQ(reg.Username, "li");
  EXPECT_EQ(reg.Email, "");
  // A number where a string belongs is not converted to "5"; it throws, so a malformed request is
  // not taken for an empty one.
  const json bad = {{"username", 5}};
  EXPECT_THROW((void)bad.get<LoginRequest>(), json::exception);
}

}  // namespace
}  // namespace kelvaro::user
