#include "backend/platform/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "backend/platform/fs.h"
#include "testutil/test_server.h"
#include "testutil/testutil.h"

namespace kelvaro::platform::http {
namespace {

using nlohmann::json;
using testutil::TestServer;
using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

TEST(HttpUrl, Parses) {
  struct {
    const char* url;
    bool https;
    const char* host;
    int port;
    const char* target;
  } cases[] = {
      {"http://127.0.0.1:8080/a/b?x=1", false, "127.0.0.1", 8080, "/a/b?x=1"},
      {"HTTPS://api.example.com", true, "api.example.com", 443, "/"},
      {"http://example.com?q", false, "example.com", 80, "/?q"},
      {"https://[::1]:9443/p#frag", true, "::1", 9443, "/p"},
  };
  for (const auto& c : cases) {
    auto u = parseUrl(c.url);
    ASSERT_TRUE(u) << c.url << ": " << u.error().text();
    EXPECT_EQ(u->https, c.https) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
  }
}

TEST(HttpUrl, RefusesWhatNoRequestCanBeMadeFor) {
  struct {
    const char* url;
    const char* error;
  } cases[] = {
      {"ftp://example.com/", "unsupported protocol scheme \"ftp\""},
      {"example.com/api", "unsupported protocol scheme \"\""},
      {"http:///path", "missing host"},
      {"http://example.com:99999/", "invalid port \"99999\""},
      {"http://exa mple.com/", "invalid character in URL"},
      {"https://user:secret@example.com/", "user information in URL is not supported"},
  };
  for (const auto& c : cases) {
    auto u = parseUrl(c.url);
    ASSERT_FALSE(u) << c.url;
    EXPECT_EQ(u.error().text(), c.error) << c.url;
  }
}

TEST(HttpUrl, ResolvesLocations) {
  struct {
    const char *base, *ref, *want;
  } cases[] = {
      {"http://h:1/a/b?q=1", "/c", "http://h:1/c"},        {"http://h:1/a/b", "c?x", "http://h:1/a/c?x"},
      {"http://h:1/a/b/", "../c", "http://h:1/a/c"},       {"http://h:1/a/b", "?y=2", "http://h:1/a/b?y=2"},
      {"https://h/a", "//other:2/x", "https://other:2/x"}, {"http://h/a", "https://elsewhere/z", "https://elsewhere/z"},
  };
  for (const auto& c : cases) {
    auto r = detail::resolveReference(c.base, c.ref);
    ASSERT_TRUE(r) << c.ref;
    EXPECT_EQ(*r, c.want) << c.base << " + " << c.ref;
  }
}

TEST(HttpUrl, RefusesLineBreaksInHeaders) {
  Request r{.method = "GET", .url = "http://127.0.0.1:1/", .headers = {{"X-A", "1\r\nInjected: yes"}}};
  auto sent = send(r);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "invalid header field value for \"X-A\"");
  r.headers = {{"Bad Name", "v"}};
  EXPECT_FALSE(send(r));
}

class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new TestServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server_->ok()); }

  static TestServer& server() { return *server_; }
  static std::string url(const std::string& path) { return server_->base() + path; }

  static TestServer* server_;
};
TestServer* HttpTest::server_ = nullptr;

TEST_F(HttpTest, SendsTheRequestAsGivenAndReadsTheAnswer) {
  struct {
    const char* method;
    std::optional<std::string> body;
    Headers headers;
  } cases[] = {
      {"POST", "{\"a\":\"中文\"}", {{"Content-Type", "application/json"}, {"Authorization", "Bearer t0k"}}},
      {"PUT", "{}", {{"Content-Type", "application/json"}}},
      {"POST", "", {}},
      {"GET", std::nullopt, {{"Content-Type", "application/json"}}},
  };
  for (const auto& c : cases) {
    server().script(
        json::array({{{"path", "/echo"},
                      {"status", 201},
                      {"headers", {{"Content-Type", "application/json; charset=utf-8"}, {"X-Answer", "42"}}},
                      {"body", "{\"ok\":true}"}}}));
    auto r = fetch(Request{c.method, url("/echo"), c.headers, c.body}, 1 << 20);
    ASSERT_TRUE(r) << c.method << ": " << r.error().error.text();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(r->header("X-ANSWER"), "42");
    EXPECT_EQ(r->body, "{\"ok\":true}");

    auto got = server().requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["method"], c.method);
    EXPECT_EQ(got[0]["path"], "/echo");
    EXPECT_EQ(got[0]["body"], c.body.value_or(""));
    for (const auto& [n, v] : c.headers) EXPECT_EQ(TestServer::header(got[0], n), v) << c.method << " " << n;
    if (c.body) {
      EXPECT_EQ(TestServer::header(got[0], "Content-Length"), std::to_string(c.body->size())) << c.method;
    }
    // Nothing is invented: no content type the caller did not give, no waiting for "100 Continue".
    if (c.headers.empty()) {
      EXPECT_EQ(TestServer::header(got[0], "Content-Type"), "") << c.method;
    }
    EXPECT_EQ(TestServer::header(got[0], "Expect"), "") << c.method;
  }
}

TEST_F(HttpTest, AnswersWithoutBodyOrContentType) {
  server().script(json::array({{{"path", "/empty"}, {"status", 204}}, {{"path", "/missing"}, {"status", 404}}}));
  auto r = fetch(Request{"POST", url("/empty"), {}, "{}"}, 1024);
  ASSERT_TRUE(r) << r.error().error.text();
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(r->header("Content-Type"), "");
  EXPECT_EQ(r->body, "");
  auto m = fetch(Request{"GET", url("/nowhere")}, 1024);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 404);
}

TEST_F(HttpTest, FollowsRedirectsAsBrowsersDo) {
  struct {
    const char* path;
    const char* sentMethod;
    const char* finalMethod;
    const char* finalBody;
  } cases[] = {
      {"/r302", "GET", "GET", ""},
      {"/r302", "POST", "GET", ""},
      {"/r303", "POST", "GET", ""},
      {"/r307", "POST", "POST", "payload"},
  };
  for (const auto& c : cases) {
    server().script(json::array({
        {{"path", "/r302"}, {"status", 302}, {"headers", {{"Location", "/final"}}}},
        {{"path", "/r303"}, {"status", 303}, {"headers", {{"Location", "final"}}}},
        {{"path", "/r307"}, {"status", 307}, {"headers", {{"Location", "/final?kept=1"}}}},
        {{"path", "/final"}, {"headers", {{"Content-Type", "text/plain"}}}, {"body", "arrived"}},
    }));
    std::optional<std::string> body;
    if (std::string(c.sentMethod) == "POST") body = "payload";
    auto r = fetch(Request{c.sentMethod, url(c.path), {{"Authorization", "Bearer same-origin"}}, body}, 1024);
    ASSERT_TRUE(r) << c.path << ": " << r.error().error.text();
    EXPECT_EQ(r->status, 200) << c.path;
    EXPECT_EQ(r->body, "arrived") << c.path;
    auto got = server().requests();
    ASSERT_EQ(got.size(), 2u) << c.path;
    EXPECT_EQ(got[1]["method"], c.finalMethod) << c.path << " " << c.sentMethod;
    EXPECT_EQ(got[1]["body"], c.finalBody) << c.path << " " << c.sentMethod;
    EXPECT_EQ(TestServer::header(got[1], "Authorization"), "Bearer same-origin") << c.path;
  }
}

TEST_F(HttpTest, RedirectLimitsAndCredentials) {
  TestServer other;
  ASSERT_TRUE(other.ok());
  other.script(json::array({{{"path", "/there"}, {"body", "x"}}}));
  server().script(json::array({
      {{"path", "/loop"}, {"status", 302}, {"headers", {{"Location", "/loop"}}}},
      {{"path", "/away"}, {"status", 307}, {"headers", {{"Location", other.base() + "/there"}}}},
  }));
  auto loop = send(Request{"GET", url("/loop")});
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().text(), "stopped after 10 redirects");
  EXPECT_EQ(server().requests().size(), 11u);

  // A token meant for one server is not handed to the next.
  auto away = fetch(Request{"GET", url("/away"), {{"Authorization", "Bearer secret"}, {"X-Kept", "1"}}}, 1024);
  ASSERT_TRUE(away) << away.error().error.text();
  auto there = other.requests();
  ASSERT_EQ(there.size(), 1u);
  EXPECT_EQ(TestServer::header(there[0], "Authorization"), "");
  EXPECT_EQ(TestServer::header(there[0], "X-Kept"), "1");
}

TEST_F(HttpTest, NoAnswerIsASendFailure) {
  // Port 1: nothing listens there, and only an administrator could make something.
  auto r = fetch(Request{"GET", "http://127.0.0.1:1/x"}, 1024);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, Stage::Send);
  EXPECT_FALSE(r.error().error.text().empty());
}

TEST_F(HttpTest, TheTimeOutCoversTheWholeExchange) {
  server().script(json::array({
      {{"path", "/slow-headers"}, {"delayMs", 6000}, {"body", "late"}},
      {{"path", "/slow-body"},
       {"headers", {{"Content-Type", "application/json"}}},
       {"body", "0123456789"},
       {"repeat", 100},
       {"stallAfter", 10},
       {"stallMs", 6000}},
  }));
  const Options opts{.timeout = std::chrono::milliseconds(1500)};
  auto t0 = Clock::now();
  auto headers = fetch(Request{"GET", url("/slow-headers")}, 1024, opts);
  ASSERT_FALSE(headers);
  EXPECT_EQ(headers.error().stage, Stage::Send);
  EXPECT_LT(msSince(t0), 4500);

  t0 = Clock::now();
  auto body = fetch(Request{"GET", url("/slow-body")}, 1 << 20, opts);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().stage, Stage::Body) << body.error().error.text();
  EXPECT_EQ(body.error().status, 200);
  EXPECT_LT(msSince(t0), 4500);
}

TEST_F(HttpTest, BodiesAreBounded) {
  server().script(json::array({{{"path", "/big"}, {"body", "abcdefgh"}, {"repeat", 128}},
                               {{"path", "/big-chunked"}, {"body", "abcdefgh"}, {"repeat", 128}, {"chunked", true}}}));
  for (const char* path : {"/big", "/big-chunked"}) {
    auto exact = fetch(Request{"GET", url(path)}, 1024);
    ASSERT_TRUE(exact) << path << ": " << exact.error().error.text();
    EXPECT_EQ(exact->body.size(), 1024u);
    auto over = fetch(Request{"GET", url(path)}, 1023);
    ASSERT_FALSE(over) << path;
    EXPECT_EQ(over.error().stage, Stage::Body);
    EXPECT_EQ(over.error().error.text(), "response body larger than 1023 bytes");
  }
}

TEST_F(HttpTest, ABodyIsItsStatedLength) {
  server().script(json::array({
      {{"path", "/cut"}, {"body", "abcdefgh"}, {"repeat", 1024}, {"length", 16384}},
      {{"path", "/overlong"}, {"body", "abcdefgh"}, {"repeat", 2048}, {"length", 4096}},
      {{"path", "/after"}, {"body", "next"}},
  }));
  auto cut = fetch(Request{"GET", url("/cut")}, 1 << 20);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().stage, Stage::Body);
  EXPECT_TRUE(cut.error().error.text().starts_with("the body ended after 8192 of 16384 bytes"))
      << cut.error().error.text();
  // What a server sends past the length is neither read nor waited for, nor taken for the next
  // answer.
  auto over = fetch(Request{"GET", url("/overlong")}, 1 << 20);
  ASSERT_TRUE(over) << over.error().error.text();
  EXPECT_EQ(over->body.size(), 4096u);
  auto after = fetch(Request{"GET", url("/after")}, 1024);
  ASSERT_TRUE(after) << after.error().error.text();
  EXPECT_EQ(after->body, "next");
}

TEST_F(HttpTest, HttpsOnlyLeavesPlainHttpToThisMachine) {
  EXPECT_TRUE(isLoopback(*parseUrl("http://127.0.0.1:1/")));
  EXPECT_TRUE(isLoopback(*parseUrl("http://127.9.8.7/")));
  EXPECT_TRUE(isLoopback(*parseUrl("http://[::1]:8080/")));
  for (const char* other : {"http://localhost/", "http://128.0.0.1/", "http://127.0.0.1.example.com/", "http://127.1/"})
    EXPECT_FALSE(isLoopback(*parseUrl(other))) << other;

  server().script(json::array({
      {{"path", "/here"}, {"body", "ok"}},
      {{"path", "/away"}, {"status", 302}, {"headers", {{"Location", "http://example.com/x"}}}},
  }));
  const Options only{.httpsOnly = true};
  auto here = fetch(Request{"GET", url("/here")}, 1024, only);
  ASSERT_TRUE(here) << here.error().error.text();
  auto plain = send(Request{"GET", "http://example.com/x"}, only);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text(), "plain http to a host that is not a loopback address refused: example.com");
  auto away = send(Request{"GET", url("/away")}, only);
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().text(),
            "redirect refused: plain http to a host that is not a loopback address refused: example.com");
}

TEST_F(HttpTest, DownloadsIntoAFile) {
  testutil::TempDir dir;
  const std::string file = dir / "download.bin";
  server().script(json::array({
      {{"path", "/sized"}, {"body", "0123456789abcdef"}, {"repeat", 8192}},
      {{"path", "/unsized"}, {"body", "0123456789abcdef"}, {"repeat", 8192}, {"chunked", true}},
      {{"path", "/moved"}, {"status", 302}, {"headers", {{"Location", "/sized"}}}},
  }));
  std::string want;
  for (int i = 0; i < 8192; ++i) want += "0123456789abcdef";
  for (const char* path : {"/sized", "/unsized", "/moved"}) {
    std::vector<std::pair<uint64_t, std::optional<uint64_t>>> seen;
    auto n = download(Request{"GET", url(path)}, file, Options{.timeout = std::chrono::seconds(60)},
                      [&](uint64_t got, std::optional<uint64_t> total) { seen.emplace_back(got, total); });
    ASSERT_TRUE(n) << path << ": " << n.error().error.text();
    EXPECT_EQ(*n, want.size()) << path;
    auto data = fs::readFile(file);
    ASSERT_TRUE(data);
    EXPECT_TRUE(*data == want) << path;
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().first, want.size());
    for (size_t i = 1; i < seen.size(); ++i) {
      EXPECT_GT(seen[i].first, seen[i - 1].first);
      EXPECT_LE(seen[i].first - seen[i - 1].first, kDownloadChunk);
    }
    if (std::string(path) == "/unsized") {
      EXPECT_FALSE(seen.back().second) << "no length was given";
    } else {
      EXPECT_EQ(seen.back().second, want.size()) << path;
    }
  }
}

TEST_F(HttpTest, AFailedStatusCreatesNoFile) {
  testutil::TempDir dir;
  const std::string file = dir / "download.bin";
  server().script(json::array({{{"path", "/broken"}, {"status", 500}, {"body", "oops"}}}));
  auto n = download(Request{"GET", url("/broken")}, file, Options{});
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().stage, Stage::Status);
  EXPECT_EQ(n.error().status, 500);
  EXPECT_FALSE(fs::exists(file));

  auto bad = download(Request{"GET", url("/broken")}, dir / "no/such/folder/f.bin", Options{});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().stage, Stage::Status);

  server().script(json::array({{{"path", "/ok"}, {"body", "data"}}}));
  auto nofolder = download(Request{"GET", url("/ok")}, dir / "no/such/folder/f.bin", Options{});
  ASSERT_FALSE(nofolder);
  EXPECT_EQ(nofolder.error().stage, Stage::CreateFile);
}

TEST_F(HttpTest, ACancelledDownloadStopsAndKeepsWhatArrived) {
  testutil::TempDir dir;
  const std::string file = dir / "download.bin";
  server().script(json::array({{{"path", "/long"},
                                {"body", "0123456789abcdef"},
                                {"repeat", 65536},
                                {"stallAfter", 65536},
                                {"stallMs", 5000}}}));
  std::stop_source stop;
  auto t0 = Clock::now();
  auto n = download(Request{"GET", url("/long")}, file,
                    Options{.timeout = std::chrono::seconds(60), .stop = stop.get_token()},
                    [&](uint64_t got, std::optional<uint64_t>) {
                      if (got >= 16384) stop.request_stop();
                    });
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().stage, Stage::Body);
  EXPECT_EQ(n.error().error.text(), base::kCanceled);
  EXPECT_LT(msSince(t0), 4000);
  auto data = fs::readFile(file);
  ASSERT_TRUE(data);
  EXPECT_GE(data->size(), 16384u);
  EXPECT_LE(data->size(), 65536u);
}

TEST_F(HttpTest, ManyExchangesAtOnce) {
  server().script(json::array({{{"path", "/n"}, {"body", "n"}, {"delayMs", 100}}}));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      auto r = fetch(Request{"GET", url("/n")}, 16);
      if (r && r->status == 200 && r->body == "n") ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
}

class HttpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new TestServer(true); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static TestServer* server_;
};
TestServer* HttpsTest::server_ = nullptr;

TEST_F(HttpsTest, OnlyACertificateTheSystemTrustsForThisHostIsAccepted) {
  ASSERT_TRUE(server_->ok());
  server_->script(json::array({{{"path", "/health"}, {"body", "ok"}}}));
  auto good = fetch(Request{"GET", server_->tlsBase(TestServer::Cert::Good) + "/health"}, 1024);
  ASSERT_TRUE(good) << good.error().error.text();
  EXPECT_EQ(good->status, 200);
  EXPECT_EQ(good->body, "ok");

  for (auto cert : {TestServer::Cert::SelfSigned, TestServer::Cert::Expired, TestServer::Cert::WrongHost}) {
    auto r = fetch(Request{"GET", server_->tlsBase(cert) + "/health"}, 1024);
    ASSERT_FALSE(r) << "certificate " << static_cast<int>(cert) << " was accepted";
    EXPECT_EQ(r.error().stage, Stage::Send);
    std::printf("certificate %d refused: %s\n", static_cast<int>(cert), r.error().error.text().c_str());
  }
  // Only the good listener ever saw a request: the others were refused during the handshake.
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(HttpsTest, NeverFollowsARedirectFromHttpsToHttp) {
  TestServer plain;
  ASSERT_TRUE(plain.ok());
  plain.script(json::array({{{"path", "/landing"}, {"body", "x"}}}));
  server_->script(
      json::array({{{"path", "/down"}, {"status", 302}, {"headers", {{"Location", plain.base() + "/landing"}}}}}));
  auto r = send(Request{"GET", server_->tlsBase(TestServer::Cert::Good) + "/down"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "redirect from https to http refused");
  EXPECT_TRUE(plain.requests().empty());
}

}  // namespace
}  // namespace kelvaro::platform::http
