/*
 * Checks the API client against a scripted local HTTP server. A typical test hands the server its
 * routes with script(), calls the client, then compares the returned value or error text, the
 * token the client holds and the requests the server recorded. One server is shared by the whole
 * ClientTest suite, so a test must script its own routes before the calls that need them. Clients
 * are built anew in every test, which keeps a token from passing from one test to the next. The
 * plain Client tests need no server.
 */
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

// Builds one script entry for the server. An empty type leaves "headers" out altogether, which is
// how the table of failures gets an answer without a Content-Type.
json route(const std::string& method, const std::string& path, int status, const std::string& type,
           const std::string& body) {
  json r = {{"method", method}, {"path", path}, {"status", status}, {"body", body}};
  // The explicit json::array calls keep this a list of name/value pairs; with braces alone
  // nlohmann::json would deduce an object from a pair that starts with a string.
  if (!type.empty()) r["headers"] = json::array({json::array({"Content-Type", type})});
  return r;
}

// The id is a number here although the client hands it out as text, and "unknown" is a member the
// client must skip without failing.
const std::string kUser = R"({"id": 42, "username": "li", "email": "li@example.com", "phone": "138", "avatar": "a.png",
  "totalCleanups": 3, "totalSpaceFreed": 1048576, "registeredAt": "2026-01-01T00:00:00Z", "unknown": [1, 2]})";
// Embeds kUser, so it must stay below it: globals of one source file are initialised in the order
// they are defined.
const std::string kLogin =
    R"({"user": )" + kUser + R"(, "accessToken": "acc-1", "refreshToken": "ref-1", "expiresAt": 1767225600})";

// Fixture that owns the one server of the suite. Tests that look at requests() rely on it holding
// just what arrived since their last script() call.
class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new TestServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // A fatal failure here makes GoogleTest skip the test body, so no test runs against a server
  // that did not start.
  void SetUp() override { ASSERT_TRUE(server_->ok()); }
  static TestServer& server() { return *server_; }
  // Returns a fresh client without a token. The result is built in place in the caller, so this
  // works even for a type that cannot be moved.
  static Client client() { return Client(server_->base()); }

  static TestServer* server_;
};
TestServer* ClientTest::server_ = nullptr;

// However many slashes end the base they are all dropped, while a path prefix such as /v stays; an
// empty base stays empty.
TEST(Client, NewClientDropsTrailingSlashes) {
  EXPECT_EQ(NewClient("https://api.example.com///")->baseURL(), "https://api.example.com");
  EXPECT_EQ(NewClient("https://api.example.com/v/")->baseURL(), "https://api.example.com/v");
  EXPECT_EQ(NewClient("")->baseURL(), "");
}

// Ping counts 200 alone as healthy; even 204 is a no. It sends neither the token nor a
// Content-Type, and the three slashes on the base must not show up in the requested path.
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
    // Fatal on purpose: got[0] below may only be read when a request was recorded.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["path"], "/health");
    EXPECT_EQ(TestServer::header(got[0], "Authorization"), "");
    EXPECT_EQ(TestServer::header(got[0], "Content-Type"), "");
  }
  // Relies on nothing listening on port 1, so the connection itself fails and Ping turns that into
  // false.
  EXPECT_FALSE(Client("http://127.0.0.1:1").Ping());
}

// Every way an answer can fail, through one operation that expects a record and one that
// ignores the body.
TEST_F(ClientTest, FailureTable) {
  // Longer than 200 bytes, so the first row shows that the quoted part of a non-JSON answer is cut
  // at 200.
  const std::string page = "<!doctype html><html><head><title>502 Bad Gateway</title></head><body>" +
                           std::string(300, 'x') + "</body></html>";
  // The rows fix the order of the checks. The content type comes first, so "html 500" reports a
  // non-JSON answer and not a failed request. Its match is case-sensitive but lets ";
  // charset=utf-8" follow. For a JSON answer with a failing status, a non-empty "error" string
  // becomes the text; a missing or empty one, a body that is no object or broken JSON falls back
  // to the status number.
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
      // Copies the row's answer to both paths. Its method is "*" because one operation is a GET
      // and the other a POST.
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
    // Even a 401 leaves the token in place; dropping it is up to the caller.
    EXPECT_EQ(c.Token(), "t") << k.name;
  }
}

// Covers the three stages before an answer exists, told apart by prefix: connecting, building the
// request from the URL, and turning the body into JSON.
TEST_F(ClientTest, FailuresBeforeAnyAnswer) {
  auto refused = Client("http://127.0.0.1:1").GetProfile();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("服务器连接失败: ")) << refused.error().text();
  EXPECT_GT(refused.error().text().size(), std::string("服务器连接失败: ").size());
  ASSERT_NE(refused.error().cause(), nullptr) << "the transport's error stays attached";

  // The blank inside the host makes the URL malformed, so this fails before any connection is
  // tried.
  auto malformed = Client("https://api example.com").GetProfile();
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().text().starts_with("create request: ")) << malformed.error().text();
  auto noScheme = Client("api.example.com").Ping();
  EXPECT_FALSE(noScheme);

  // An empty script resets the record, so the last check of this test can prove that nothing was
  // sent.
  server().script(json::array());
  // The bytes ff fe are not valid UTF-8, which nlohmann::json refuses to serialise by default; the
  // client has to report that as an error.
  auto bad = client().SubmitFeedback("\xff\xfe broken", "general", "");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("marshal request: ")) << bad.error().text();
  EXPECT_TRUE(server().requests().empty());
}

TEST_F(ClientTest, BodiesPastTheBoundAreNotRead) {
  // The server repeats 16 blanks 1048576 / 16 + 1 = 65537 times, giving 1048592 bytes, one block
  // past the bound. The error must be about size, not about blanks being no JSON value.
  server().script(json::array({{{"path", "/api/v1/user/profile"},
                                {"headers", {{"Content-Type", kJson}}},
                                {"body", "                "},
                                {"repeat", Client::kMaxAnswerBytes / 16 + 1}}}));
  auto r = client().GetProfile();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "读取响应失败: response body larger than 1048576 bytes");
}

TEST_F(ClientTest, TheIdIsANumberOrAStringHoldingOne) {
  // The id comes out as text, spelled as it was sent: "1.5e3" is not turned into 1500. A string
  // must follow the JSON number grammar to the last byte, so a leading zero, a plus sign, a bare
  // "1." or a trailing blank fails. The two long integers are the largest unsigned and smallest
  // signed 64-bit values, which must keep every digit. A bare 1e400 does not fit a double. Null
  // gives an empty id instead of an error.
  struct {
    const char* id;
    const char* want;  // nullptr: decoding fails
  } cases[] = {
      {"17", "17"},
      {"\"17\"", "17"},
      {"-3", "-3"},
      {"\"1.5e3\"", "1.5e3"},
      {"\"-0.25E+10\"", "-0.25E+10"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"null", ""},
      {"\"abc\"", nullptr},
      {"\"\"", nullptr},
      {"\"17 \"", nullptr},
      {"\"017\"", nullptr},
      {"\"1.\"", nullptr},
      {"\"1e\"", nullptr},
      {"\"-\"", nullptr},
      {"\"+1\"", nullptr},
      {"1e400", nullptr},
      {"true", nullptr},
  };
  for (const auto& k : cases) {
    const std::string body = std::string(R"({"user": {"id": )") + k.id + R"(}, "accessToken": "a"})";
    server().script(json::array({route("POST", "/api/v1/auth/login", 200, kJson, body)}));
    Client c = client();
    auto r = c.Login("li", "secret1", "dev");
    if (k.want) {
      ASSERT_TRUE(r) << k.id << ": " << r.error().text();
      EXPECT_EQ(r->UserID, k.want) << k.id;
      // The token of the answer is taken over by the client as part of a successful login.
      EXPECT_EQ(c.Token(), "a");
    } else {
      ASSERT_FALSE(r) << k.id;
      EXPECT_TRUE(r.error().text().starts_with("解析响应失败: ")) << r.error().text();
      EXPECT_EQ(c.Token(), "") << "a failed login changes nothing";
    }
  }
}

TEST_F(ClientTest, MembersOfAnotherTypeFailTheDecoding) {
  // The status is 200 and the type is JSON, so decoding alone can reject these: text for a number
  // or the reverse, a fraction for a count, an array for the record, text after the value, and no
  // JSON at all.
  for (const char* body : {R"({"username": 5})", R"({"totalCleanups": 1.5})", R"({"totalSpaceFreed": "9"})",
                           R"([1, 2])", R"({"id": 1} trailing)", "not json at all"}) {
    server().script(json::array({route("GET", "/api/v1/user/profile", 200, kJson, body)}));
    auto r = client().GetProfile();
    ASSERT_FALSE(r) << body;
    EXPECT_TRUE(r.error().text().starts_with("解析响应失败: ")) << r.error().text();
  }
}

// Runs every row against a one-route script and compares the recorded request with the row:
// method, path, headers and body.
TEST_F(ClientTest, OperationsSendWhatTheServiceExpects) {
  using Op = std::function<base::Status(Client&)>;
  // Drops the value of a result and keeps its error, so operations with different return types fit
  // the one Op signature.
  auto ok = [](auto r) -> base::Status {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  struct {
    const char* name;
    Op op;
    const char* method;
    const char* path;
    // A null body differs from an empty object: UpdateProfile without changes still has to send
    // {}.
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
    // Each operation runs with and without a token. Login, Register and RefreshToken are no
    // exception: they carry the Authorization header too when a token is set.
    for (const char* token : {"", "tok-9"}) {
      server().script(json::array({route(k.method, k.path, 200, kJson, k.answer)}));
      // A new client per round, since a login in the previous one has replaced its token.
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
        // Compares parsed values, so the order of members and the spacing in the sent text do not
        // matter.
        const json sent = json::parse(got[0]["body"].get<std::string>());
        EXPECT_EQ(sent, k.body) << k.name;
        if (k.body.contains("count")) {
          // nlohmann::json treats 12 and 12.0 as equal, so the comparison above would let a
          // floating-point count pass; this check does not.
          EXPECT_TRUE(sent["count"].is_number_integer() && sent["bytes"].is_number_integer());
        }
      }
    }
  }
}

// Shows which fields each answer fills. The login wraps the user beside the tokens, while
// registration answers with the bare user record, leaving both tokens empty and the expiry 0. It
// also shows that a status of 201 counts as success.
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
  // The call succeeds although the answer has no "accessToken"; the missing member reads as an
  // empty token, which replaces "acc-1".
  ASSERT_TRUE(c.RefreshToken("r"));
  EXPECT_EQ(c.Token(), "");
}

// The client does not check for a token itself: the request goes out without an Authorization
// header and the service's own refusal text comes back.
TEST_F(ClientTest, GetProfileWithoutTokenLetsTheServiceDecide) {
  server().script(json::array({route("GET", "/api/v1/user/profile", 401, kJson, R"({"error": "请先登录"})")}));
  auto r = client().GetProfile();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "请先登录");
  EXPECT_EQ(TestServer::header(server().requests()[0], "Authorization"), "");
}

TEST_F(ClientTest, RedirectsAreFollowed) {
  // The Location is a path without a host, so the client must resolve it against the address it
  // asked first.
  server().script(
      json::array({{{"path", "/api/v1/user/profile"}, {"status", 307}, {"headers", {{"Location", "/v2/profile"}}}},
                   route("GET", "/v2/profile", 200, kJson, kUser)}));
  auto r = client().GetProfile();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Username, "li");
}

// Swaps the token while four threads send. The two tokens differ in both letter and length, so a
// header mixed from both, or cut short, matches neither expected value.
TEST_F(ClientTest, TokenIsReplacedWhole) {
  server().script(json::array({route("POST", "/api/v1/user/stats", 200, kJson, "{}")}));
  Client c = client();
  const std::string a(4000, 'a'), b(3000, 'b');
  // Set before any thread starts, so that even the first request carries one of the two tokens.
  c.SetToken(a);
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    for (int i = 0; !done; ++i) c.SetToken(i % 2 ? a : b);
  });
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i)
    senders.emplace_back([&] {
      // The status is dropped here; a request that never arrived shows in the count below, 4
      // threads times 5 calls making 20.
      for (int j = 0; j < 5; ++j) (void)c.UpdateStats(1, 1);
    });
  for (auto& t : senders) t.join();
  // Set only after all senders have joined, so the swapping goes on for as long as requests are
  // sent. The swapper loops until it sees this, so joining it first would hang.
  done = true;
  swapper.join();
  auto got = server().requests();
  ASSERT_EQ(got.size(), 20u);
  for (const auto& r : got) {
    const std::string h = TestServer::header(r, "Authorization");
    EXPECT_TRUE(h == "Bearer " + a || h == "Bearer " + b) << h.size();
  }
}

// The whole-exchange limit is the client's own: 15 seconds unless the caller sets another (the
// test makes it short, so its wait ends by the client's rule, not by its own clock).
TEST_F(ClientTest, ASilentServiceTimesOut) {
  static_assert(Client::kTimeout == std::chrono::seconds(15));
  server().script(json::array({{{"path", "/api/v1/user/profile"}, {"delayMs", 60000}, {"body", "{}"}}}));
  // The server holds its answer for 60 seconds and the client gives up after one. The error has
  // the same prefix as a refused connection.
  auto r = Client(server().base(), std::chrono::milliseconds(1000)).GetProfile();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("服务器连接失败: ")) << r.error().text();
}

// Answers a hostile or broken service may give. Each fails the call with a short error that
// quotes none of it, leaves the token as it was, and the client goes on answering.
TEST_F(ClientTest, HostileAnswersFailShortAndLeaveTheClientWorking) {
  const std::string digits(100000, '7');
  // Brackets nested 100000 deep, far past the limit of 16 levels that the client's error text
  // names.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Made by the server (blanks before a value that never comes): a script that large is slow to send.
  auto tenMiB = [](int status) {
    // 1024 blanks repeated 10 << 10 = 10240 times make 10485760 bytes, ten times the bound on an
    // answer.
    return json{{"status", status}, {"headers", {{"Content-Type", kJson}}}, {"body", std::string(1024, ' ')},
                {"repeat", 10 << 10}};
  };
  // Builds a login answer from raw JSON text. The default rest carries a good token, so a row with
  // a bad user also shows that this token is not taken over.
  auto login = [](const std::string& user, const std::string& rest = R"("accessToken": "a")") {
    return R"({"user": )" + user + ", " + rest + "}";
  };
  // Rows sit just past a limit (65 bytes for an id, 1025 for a refusal text) or far beyond it. An
  // unusable refusal text does not change the kind of failure: it stays kRefused, but the status
  // number replaces the text. An answer that cannot be read in full is kUnreadable whatever its
  // status. The 21-digit id is the one row that succeeds.
  struct {
    const char* name;
    json answer;     // a route for the login
    Fault fault;     // how the call ended
    std::string want;  // the error text begins with this
  } cases[] = {
      {"100 000-digit id as text", route("POST", "", 200, kJson, login(R"({"id": ")" + digits + R"("})")),
       Fault::kUnreadable, "解析响应失败: \"id\" is longer than 64 bytes"},
      {"100 000-digit id as number", route("POST", "", 200, kJson, login(R"({"id": )" + digits + "}")),
       Fault::kUnreadable, "解析响应失败: "},
      {"21-digit id", route("POST", "", 200, kJson, login(R"({"id": 123456789012345678901})")), Fault::kNone, ""},
      {"65-byte id", route("POST", "", 200, kJson, login(R"({"id": ")" + std::string(65, '1') + R"("})")),
       Fault::kUnreadable, "解析响应失败: \"id\" is longer than 64 bytes"},
      {"100 000-deep array", route("POST", "", 200, kJson, login(deep)), Fault::kUnreadable,
       "解析响应失败: JSON nested deeper than 16 levels"},
      {"100 000-deep refusal", route("POST", "", 401, kJson, R"({"error": )" + deep + "}"), Fault::kRefused,
       "请求失败 (401)"},
      {"10 MiB answer", tenMiB(200), Fault::kUnreadable, "读取响应失败: "},
      {"10 MiB refusal", tenMiB(400), Fault::kUnreadable, "读取响应失败: "},
      {"long refusal", route("POST", "", 400, kJson, R"({"error": ")" + std::string(1025, 'e') + R"("})"),
       Fault::kRefused, "请求失败 (400)"},
      {"refusal with an escape", route("POST", "", 403, kJson, R"({"error": "\u001b[2J锁定"})"), Fault::kRefused,
       "请求失败 (403)"},
      {"3 000-byte avatar", route("POST", "", 200, kJson, login(R"({"avatar": ")" + std::string(3000, 'a') + R"("})")),
       Fault::kUnreadable, "解析响应失败: \"avatar\" is longer than 2048 bytes"},
      {"name with NUL", route("POST", "", 200, kJson, login(R"({"username": "li\u0000"})")), Fault::kUnreadable,
       "解析响应失败: \"username\" holds a control character"},
      {"name with U+0085", route("POST", "", 200, kJson, login(R"({"username": "li\u0085"})")),
       Fault::kUnreadable, "解析响应失败: \"username\" holds a control character"},
      {"token with CR/LF", route("POST", "", 200, kJson, login("{}", R"("accessToken": "a\r\nX-Evil: 1")")),
       Fault::kUnreadable, "解析响应失败: \"accessToken\" is not 1 to 4096 bytes of visible ASCII"},
      {"refresh token with a blank", route("POST", "", 200, kJson, login("{}", R"("refreshToken": "r 1")")),
       Fault::kUnreadable, "解析响应失败: \"refreshToken\" is not 1 to 4096 bytes of visible ASCII"},
      {"5 000-byte token", route("POST", "", 200, kJson, login("{}", R"("accessToken": ")" + std::string(5000, 't') + "\"")),
       Fault::kUnreadable, "解析响应失败: \"accessToken\" is not 1 to 4096 bytes of visible ASCII"},
      {"trickling body", {{"path", ""}, {"headers", {{"Content-Type", kJson}}}, {"body", " "}, {"repeat", 100000},
                           {"trickleMs", 20}},
       Fault::kUnreadable, "读取响应失败: "},
  };
  for (auto& k : cases) {
    json routes = json::array();
    json r = k.answer;
    r["path"] = "/api/v1/auth/login";
    routes.push_back(r);
    // A good route beside the bad one, used at the end of the round to show that the same client
    // still works.
    routes.push_back(route("GET", "/api/v1/user/profile", 200, kJson, kUser));
    server().script(routes);
    // The trickle ends by the client's own time-out, made short here.
    const bool trickles = k.answer.contains("trickleMs");
    // The trickle would last 100000 times 20 ms, over half an hour; bytes keep coming, so only a
    // limit on the whole exchange can end it.
    Client c(server().base(), trickles ? std::chrono::milliseconds(1500) : Client::kTimeout);
    c.SetToken("before");
    Fault fault = Fault::kNone;
    loginResponse answer;
    // Calls request() directly because Login returns no Fault; the Login further down repeats the
    // exchange to check the token.
    auto st = c.request("POST", "/api/v1/auth/login", json::object(), &answer, &fault);
    EXPECT_EQ(fault, k.fault) << k.name;
    if (k.fault == Fault::kNone) {
      EXPECT_TRUE(st) << k.name << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << k.name;
      EXPECT_TRUE(st.error().text().starts_with(k.want)) << k.name << ": " << st.error().text().substr(0, 300);
      // Together with the prefix this shows that the error does not carry the oversized input
      // along.
      EXPECT_LT(st.error().text().size(), 300u) << k.name;
      auto l = c.Login("li", "secret1", "dev");
      ASSERT_FALSE(l) << k.name;
      EXPECT_EQ(c.Token(), "before") << k.name;
    }
    auto profile = c.GetProfile();
    ASSERT_TRUE(profile) << k.name << ": " << profile.error().text();
    EXPECT_EQ(profile->Username, "li") << k.name;
  }
}

// The quoted head must fit on one line: control characters become blanks, and a character cut in
// half by the 200-byte limit becomes a question mark.
TEST_F(ClientTest, TheHeadOfANonJsonAnswerIsOneLineOfText) {
  // 199 bytes, then a character of three whose first byte is the 200th.
  const std::string body = "<p>\r\n" + std::string(194, 'x') + "中文\x1b";
  server().script(json::array({route("GET", "/api/v1/user/profile", 502, "text/html", body),
                               route("GET", "/api/v1/user/other", 502, "text/html", "a\x1b\xc3\xa9z\x7f")}));
  auto r = client().GetProfile();
  ASSERT_FALSE(r);
  // CR and LF turn into one blank each, hence two after <p>. The 200th byte is the first of three,
  // so it shows as a single "?".
  EXPECT_EQ(r.error().text(), "服务器返回非JSON响应 (502): <p>  " + std::string(194, 'x') + "?");
  auto other = client().request("GET", "/api/v1/user/other", std::nullopt);
  ASSERT_FALSE(other);
  // Escape and DEL become blanks, while the complete two-byte character between them is kept.
  EXPECT_EQ(other.error().text(), "服务器返回非JSON响应 (502): a \xc3\xa9z ");
}

TEST_F(ClientTest, PlainHttpOnlyToThisMachine) {
  // Several of these only look local: a loopback name or address followed by another domain is a
  // different host, so comparing the start of the name is not enough.
  for (const char* base : {"http://api.example.com", "http://10.0.0.1:8080", "http://127.0.0.1.example.com",
                           "http://[::2]", "http://localhost.example.com"}) {
    auto r = Client(base).Login("li", "secret1", "dev");
    ASSERT_FALSE(r) << base;
    EXPECT_EQ(r.error().text(), "create request: " + std::string(kInsecureURL)) << base;
  }
  // Takes the colon along with the port, so it can be appended to a host name as it is.
  const std::string port = server().base().substr(server().base().rfind(':'));
  for (const std::string& base : {server().base(), "http://localhost" + port, "http://LOCALHOST" + port}) {
    server().script(json::array({route("GET", "/api/v1/user/profile", 200, kJson, kUser)}));
    auto r = Client(base).GetProfile();
    EXPECT_TRUE(r) << base << ": " << r.error().text();
  }
}

// The argument is the host alone, without port or brackets. All of 127.x.x.x counts, but only as
// exactly four decimal parts of at most 255 each; a trailing dot, a fifth part or a four-digit
// part is refused, and so is 0.0.0.0.
TEST(Client, LoopbackHosts) {
  for (const char* yes : {"localhost", "LocalHost", "127.0.0.1", "127.255.0.9", "::1"}) EXPECT_TRUE(isLoopbackHost(yes)) << yes;
  for (const char* no : {"", "127.0.0", "127.0.0.1.", "127.0.0.256", "127.0.0.1.2", "128.0.0.1", "127.a.0.1",
                         "localhost.", "::2", "0.0.0.0", "127.0.0.0001"})
    EXPECT_FALSE(isLoopbackHost(no)) << no;
}

// A token is 1 to kMaxTokenBytes bytes of visible ASCII, both ends included. Blanks and line
// breaks matter because the token is placed in a header line.
TEST(Client, ValidTokens) {
  EXPECT_TRUE(validToken("eyJhbGciOi.J9-_~+/="));
  EXPECT_TRUE(validToken(std::string(kMaxTokenBytes, 'a')));
  // The explicit length of 3 keeps the NUL inside the string; without it the value would end after
  // "a" and be a valid token.
  for (const std::string& no : {std::string(), std::string(kMaxTokenBytes + 1, 'a'), std::string("a b"),
                               std::string("a\r\nb"), std::string("a\nb"), std::string("a\0b", 3), std::string("a\x7f"),
                               std::string("令牌"), std::string("a\tb")})
    EXPECT_FALSE(validToken(no)) << no.size();
}

}  // namespace
}  // namespace kelvaro::api
