#include "backend/api/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testutil/test_server.h"

namespace kelvaro::api {
namespace {

using nlohmann::json;
using testutil::TestServer;

const std::string kJson = "application/json";

json route(const std::string& method, const std::string& path, int status, const std::string& type,
           const std::string& body) {
  json r = {{"method", method}, {"path", path}, {"status", status}, {"body", body}};
  if (!type.empty()) r["headers"] = json::array({json::array({"Content-Type", type})});
  return r;
}

const std::string kUser = R"({"id": 42, "username": "li", "email": "li@example.com", "phone": "138", "avatar": "a.png",
  "totalCleanups": 3, "totalSpaceFreed": 1048576, "registeredAt": "2026-01-01T00:00:00Z", "unknown": [1, 2]})";
const std::string kLogin =
    R"({"user": )" + kUser + R"(, "accessToken": "acc-1", "refreshToken": "ref-1", "expiresAt": 1767225600})";

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new TestServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server_->ok()); }
  static TestServer& server() { return *server_; }
  static Client client() { return Client(server_->base()); }

  static TestServer* server_;
};
TestServer* ClientTest::server_ = nullptr;

TEST(Client, NewClientDropsTrailingSlashes) {
  EXPECT_EQ(NewClient("https://api.example.com///")->baseURL(), "https://api.example.com");
  EXPECT_EQ(NewClient("https://api.example.com/v/")->baseURL(), "https://api.example.com/v");
  EXPECT_EQ(NewClient("")->baseURL(), "");
}

TEST_F(ClientTest, PingAsksForHealthAlone) {
  Client c(server().base() + "///");
  c.SetToken("never-sent");
  struct {
    int status;
    bool want;
  } cases[] = {{200, true}, {204, false}, {500, false}, {301, false}};
  for (const auto& k : cases) {
    server().script(json::array({route("GET", "/health", k.status, "text/plain", "fine")}));
    EXPECT_EQ(c.Ping(), k.want) << k.status;
    auto got = server().requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["path"], "/health");
    EXPECT_EQ(TestServer::header(got[0], "Authorization"), "");
    EXPECT_EQ(TestServer::header(got[0], "Content-Type"), "");
  }
  EXPECT_FALSE(Client("http://127.0.0.1:1").Ping());
}

// Every way an answer can fail, through one operation that expects a record and one that
// ignores the body.
TEST_F(ClientTest, FailureTable) {
  const std::string page = "<!doctype html><html><head><title>502 Bad Gateway</title></head><body>" +
                           std::string(300, 'x') + "</body></html>";
  struct {
    const char* name;
    json answer;
    std::string want;  // for both operations
  } cases[] = {
      {"html 200", route("*", "", 200, "text/html", page), "服务器返回非JSON响应 (200): " + page.substr(0, 200)},
      {"204 without type", route("*", "", 204, "", ""), "服务器返回非JSON响应 (204): "},
      {"type differs in case", route("*", "", 200, "Application/JSON", "{}"), "服务器返回非JSON响应 (200): {}"},
      {"401 with error", route("*", "", 401, kJson, R"({"error": "用户名或密码错误"})"), "用户名或密码错误"},
      {"403 error and more", route("*", "", 403, kJson + "; charset=utf-8", R"({"code": 7, "error": "账号已锁定"})"),
       "账号已锁定"},
      {"500 without error", route("*", "", 500, kJson, R"({"message": "boom"})"), "请求失败 (500)"},
      {"500 empty error", route("*", "", 500, kJson, R"({"error": ""})"), "请求失败 (500)"},
      {"502 not an object", route("*", "", 502, kJson, R"(["error"])"), "请求失败 (502)"},
      {"400 broken json", route("*", "", 400, kJson, R"({"error": )"), "请求失败 (400)"},
      {"html 500", route("*", "", 500, "text/html", "<h1>down</h1>"), "服务器返回非JSON响应 (500): <h1>down</h1>"},
  };
  for (auto& k : cases) {
    json routes = json::array();
    for (const char* path : {"/api/v1/user/profile", "/api/v1/user/password"}) {
      json r = k.answer;
      r["path"] = path;
      routes.push_back(r);
    }
    server().script(routes);
    Client c = client();
    c.SetToken("t");
    auto profile = c.GetProfile();
    ASSERT_FALSE(profile) << k.name;
    EXPECT_EQ(profile.error().text(), k.want) << k.name;
    auto pw = c.ChangePassword("old-password", "new-password");
    ASSERT_FALSE(pw) << k.name;
    EXPECT_EQ(pw.error().text(), k.want) << k.name;
    EXPECT_EQ(c.Token(), "t") << k.name;
  }
}

TEST_F(ClientTest, FailuresBeforeAnyAnswer) {
  auto refused = Client("http://127.0.0.1:1").GetProfile();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("服务器连接失败: ")) << refused.error().text();
  EXPECT_GT(refused.error().text().size(), std::string("服务器连接失败: ").size());
  ASSERT_NE(refused.error().cause(), nullptr) << "the transport's error stays attached";

  auto malformed = Client("https://api example.com").GetProfile();
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().text().starts_with("create request: ")) << malformed.error().text();
  auto noScheme = Client("api.example.com").Ping();
  EXPECT_FALSE(noScheme);

  server().script(json::array());
  auto bad = client().SubmitFeedback("\xff\xfe broken", "general", "");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("marshal request: ")) << bad.error().text();
  EXPECT_TRUE(server().requests().empty());
}

TEST_F(ClientTest, BodiesPastTheBoundAreNotRead) {
  server().script(json::array({{{"path", "/api/v1/user/profile"},
                                {"headers", {{"Content-Type", kJson}}},
                                {"body", "                "},
                                {"repeat", Client::kMaxAnswerBytes / 16 + 1}}}));
  auto r = client().GetProfile();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "读取响应失败: response body larger than 1048576 bytes");
}

TEST_F(ClientTest, TheIdIsANumberOrAStringHoldingOne) {
  struct {
    const char* id;
    const char* want;  // nullptr: decoding fails
  } cases[] = {
      {"17", "17"},         {"\"17\"", "17"},  {"-3", "-3"},         {"\"1.5e3\"", "1.5e3"}, {"null", ""},
      {"\"abc\"", nullptr}, {"\"\"", nullptr}, {"\"17 \"", nullptr}, {"true", nullptr},
  };
  for (const auto& k : cases) {
    const std::string body = std::string(R"({"user": {"id": )") + k.id + R"(}, "accessToken": "a"})";
    server().script(json::array({route("POST", "/api/v1/auth/login", 200, kJson, body)}));
    Client c = client();
    auto r = c.Login("li", "secret1", "dev");
    if (k.want) {
      ASSERT_TRUE(r) << k.id << ": " << r.error().text();
      EXPECT_EQ(r->UserID, k.want) << k.id;
      EXPECT_EQ(c.Token(), "a");
    } else {
      ASSERT_FALSE(r) << k.id;
      EXPECT_TRUE(r.error().text().starts_with("解析响应失败: ")) << r.error().text();
      EXPECT_EQ(c.Token(), "") << "a failed login changes nothing";
    }
  }
}

TEST_F(ClientTest, MembersOfAnotherTypeFailTheDecoding) {
  for (const char* body : {R"({"username": 5})", R"({"totalCleanups": 1.5})", R"({"totalSpaceFreed": "9"})",
                           R"([1, 2])", R"({"id": 1} trailing)", "not json at all"}) {
    server().script(json::array({route("GET", "/api/v1/user/profile", 200, kJson, body)}));
    auto r = client().GetProfile();
    ASSERT_FALSE(r) << body;
    EXPECT_TRUE(r.error().text().starts_with("解析响应失败: ")) << r.error().text();
  }
}

TEST_F(ClientTest, OperationsSendWhatTheServiceExpects) {
  using Op = std::function<base::Status(Client&)>;
  auto ok = [](auto r) -> base::Status {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  struct {
    const char* name;
    Op op;
    const char* method;
    const char* path;
    json body;  // null: no body
    std::string answer;
  } cases[] = {
      {"Login",
       [&](Client& c) { return ok(c.Login("li", "pw-中文", "dev-1")); },
       "POST",
       "/api/v1/auth/login",
       {{"username", "li"}, {"password", "pw-中文"}, {"deviceId", "dev-1"}},
       kLogin},
      {"Register",
       [&](Client& c) { return ok(c.Register("li", "", "secret1", "", "dev-1", "")); },
       "POST",
       "/api/v1/auth/register",
       {{"username", "li"},
        {"email", ""},
        {"password", "secret1"},
        {"phone", ""},
        {"deviceId", "dev-1"},
        {"avatar", ""}},
       kUser},
      {"RefreshToken",
       [&](Client& c) { return ok(c.RefreshToken("ref-0")); },
       "POST",
       "/api/v1/auth/refresh",
       {{"refreshToken", "ref-0"}},
       kLogin},
      {"GetProfile", [&](Client& c) { return ok(c.GetProfile()); }, "GET", "/api/v1/user/profile", nullptr, kUser},
      {"UpdateProfile",
       [&](Client& c) {
         return ok(c.UpdateProfile({{"email", "new@example.com"}}));
       },
       "PUT",
       "/api/v1/user/profile",
       {{"email", "new@example.com"}},
       kUser},
      {"UpdateProfile empty", [&](Client& c) { return ok(c.UpdateProfile({})); }, "PUT", "/api/v1/user/profile",
       json::object(), kUser},
      {"ChangePassword",
       [&](Client& c) { return c.ChangePassword("old-pw", "new-pw"); },
       "POST",
       "/api/v1/user/password",
       {{"currentPassword", "old-pw"}, {"newPassword", "new-pw"}},
       "{}"},
      {"UpdateStats",
       [&](Client& c) { return c.UpdateStats(12, 5000000000LL); },
       "POST",
       "/api/v1/user/stats",
       {{"count", 12}, {"bytes", 5000000000LL}},
       "{}"},
      {"SubmitFeedback",
       [&](Client& c) { return c.SubmitFeedback("很好用", "bug", ""); },
       "POST",
       "/api/v1/feedback",
       {{"content", "很好用"}, {"category", "bug"}, {"contact", ""}},
       "{}"},
  };
  for (auto& k : cases) {
    for (const char* token : {"", "tok-9"}) {
      server().script(json::array({route(k.method, k.path, 200, kJson, k.answer)}));
      Client c = client();
      c.SetToken(token);
      auto st = k.op(c);
      ASSERT_TRUE(st) << k.name << ": " << st.error().text();
      auto got = server().requests();
      ASSERT_EQ(got.size(), 1u) << k.name;
      EXPECT_EQ(got[0]["method"], k.method) << k.name;
      EXPECT_EQ(got[0]["path"], k.path) << k.name;
      EXPECT_EQ(TestServer::header(got[0], "Content-Type"), kJson) << k.name << ": on every request, GET too";
      EXPECT_EQ(TestServer::header(got[0], "Authorization"), *token ? std::string("Bearer ") + token : "") << k.name;
      if (k.body.is_null()) {
        EXPECT_EQ(got[0]["body"], "") << k.name;
      } else {
        const json sent = json::parse(got[0]["body"].get<std::string>());
        EXPECT_EQ(sent, k.body) << k.name;
        if (k.body.contains("count")) {
          EXPECT_TRUE(sent["count"].is_number_integer() && sent["bytes"].is_number_integer());
        }
      }
    }
  }
}

TEST_F(ClientTest, AccountAnswersMapToAuthResponse) {
  server().script(json::array({route("POST", "/api/v1/auth/login", 200, kJson, kLogin),
                               route("POST", "/api/v1/auth/register", 201, kJson, kUser)}));
  Client c = client();
  auto login = c.Login("li", "secret1", "dev");
  ASSERT_TRUE(login) << login.error().text();
  EXPECT_EQ(*login, (AuthResponse{"42", "li", "li@example.com", "138", "a.png", "acc-1", "ref-1", 1767225600}));
  EXPECT_EQ(c.Token(), "acc-1");

  auto reg = c.Register("li", "li@example.com", "secret1", "138", "dev", "a.png");
  ASSERT_TRUE(reg) << reg.error().text();
  EXPECT_EQ(*reg, (AuthResponse{"42", "li", "li@example.com", "138", "a.png", "", "", 0}));
  EXPECT_EQ(c.Token(), "acc-1") << "registering leaves the login as it was";

  // A login answer without a token logs the client out.
  server().script(json::array({route("POST", "/api/v1/auth/refresh", 200, kJson, R"({"user": {"id": 1}})")}));
  ASSERT_TRUE(c.RefreshToken("r"));
  EXPECT_EQ(c.Token(), "");
}

TEST_F(ClientTest, GetProfileWithoutTokenLetsTheServiceDecide) {
  server().script(json::array({route("GET", "/api/v1/user/profile", 401, kJson, R"({"error": "请先登录"})")}));
  auto r = client().GetProfile();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "请先登录");
  EXPECT_EQ(TestServer::header(server().requests()[0], "Authorization"), "");
}

TEST_F(ClientTest, RedirectsAreFollowed) {
  server().script(
      json::array({{{"path", "/api/v1/user/profile"}, {"status", 307}, {"headers", {{"Location", "/v2/profile"}}}},
                   route("GET", "/v2/profile", 200, kJson, kUser)}));
  auto r = client().GetProfile();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Username, "li");
}

TEST_F(ClientTest, TokenIsReplacedWhole) {
  server().script(json::array({route("POST", "/api/v1/user/stats", 200, kJson, "{}")}));
  Client c = client();
  const std::string a(4000, 'a'), b(3000, 'b');
  c.SetToken(a);
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    for (int i = 0; !done; ++i) c.SetToken(i % 2 ? a : b);
  });
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i)
    senders.emplace_back([&] {
      for (int j = 0; j < 5; ++j) (void)c.UpdateStats(1, 1);
    });
  for (auto& t : senders) t.join();
  done = true;
  swapper.join();
  auto got = server().requests();
  ASSERT_EQ(got.size(), 20u);
  for (const auto& r : got) {
    const std::string h = TestServer::header(r, "Authorization");
    EXPECT_TRUE(h == "Bearer " + a || h == "Bearer " + b) << h.size();
  }
}

// The whole-exchange limit is the client's own 15 seconds.
TEST_F(ClientTest, ASilentServiceTimesOut) {
  server().script(json::array({{{"path", "/api/v1/user/profile"}, {"delayMs", 25000}, {"body", "{}"}}}));
  const auto t0 = std::chrono::steady_clock::now();
  auto r = client().GetProfile();
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("服务器连接失败: ")) << r.error().text();
  EXPECT_GE(took, std::chrono::milliseconds(14500));
  EXPECT_LT(took, std::chrono::milliseconds(22000));
}

}  // namespace
}  // namespace kelvaro::api
