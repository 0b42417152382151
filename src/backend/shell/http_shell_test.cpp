#include "backend/shell/http_shell.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kelvaro::shell {
namespace {

struct Svc {
  std::atomic<int> calls{0};
  std::string Echo(std::string s) { return ++calls, s; }
  base::Result<int> Fail() { return ++calls, base::fail("disk on fire"); }

  std::mutex mu;  // guards inside
  std::condition_variable cv;
  int inside = 0;
  bool Meet(int n) {
    std::unique_lock lock(mu);
    ++inside;
    cv.notify_all();
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside >= n; });
  }
};

// A file tree with one file that cannot be read.
class Files final : public FileSource {
 public:
  base::Result<std::optional<std::string>> read(const std::string& name) const override {
    if (name == "broken.js") return base::fail("decrypt broken.js: message authentication failed");
    return mem_.read(name);
  }

 private:
  MemoryFileSource mem_{{{"index.html", "<!doctype html><title>Kelvaro</title>"},
                         {"app.js", "console.log(1)"},
                         {"style.css", "body{}"},
                         {"img/logo.PNG", "\x89PNG"},
                         {"fonts/a.woff2", "wOF2"},
                         {"data.bin", "\x01\x02"},
                         {"sub/index.html", "<p>sub</p>"}}};
};

struct Session {
  std::string cookie;  // "kelvaro_session=..."
  std::string csrf;
};

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override { startShell({}); }

  void startShell(ShellOptions opts) {
    shell_.reset();
    bridge_ = std::make_unique<Bridge>();
    bridge_->bind("scanner", &svc_).method("Echo", &Svc::Echo).method("Fail", &Svc::Fail).method("Meet", &Svc::Meet);
    shell_ = std::make_unique<HttpShell>(*bridge_, files_, opts);
    ASSERT_TRUE(shell_->start().has_value());
    port_ = shell_->port();
    ASSERT_GT(port_, 0);
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string launchToken() const {
    std::string url = shell_->launchUrl();
    return url.substr(url.find("#launch=") + 8);
  }

  httplib::Result post(const std::string& path, const std::string& body, httplib::Headers h = {}) {
    httplib::Client c("127.0.0.1", port_);
    if (!h.count("Host")) h.emplace("Host", host());
    return c.Post(path.c_str(), h, body, "application/json");
  }
  httplib::Result get(const std::string& path, httplib::Headers h = {}) {
    httplib::Client c("127.0.0.1", port_);
    if (!h.count("Host")) h.emplace("Host", host());
    return c.Get(path.c_str(), h);
  }

  Session openSession() {
    auto r = post("/api/session", Json{{"launch", launchToken()}}.dump(), {{"Origin", "http://" + host()}});
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->status, 200) << r->body;
    std::string setCookie = r->get_header_value("Set-Cookie");
    Session s;
    s.cookie = setCookie.substr(0, setCookie.find(';'));
    s.csrf = Json::parse(r->body).at("csrf").get<std::string>();
    return s;
  }

  static void expectNoCors(const httplib::Response& r) {
    for (const auto& [k, v] : r.headers)
      EXPECT_NE(base::asciiLower(k).rfind("access-control-", 0), 0u) << k << ": " << v;
  }

  Svc svc_;
  Files files_;
  std::unique_ptr<Bridge> bridge_;
  std::unique_ptr<HttpShell> shell_;
  int port_ = 0;
};

TEST_F(ShellTest, LaunchUrlNamesLoopbackPortAndToken) {
  std::string url = shell_->launchUrl();
  EXPECT_EQ(url.rfind("http://127.0.0.1:" + std::to_string(port_) + "/#launch=", 0), 0u) << url;
  EXPECT_EQ(launchToken().size(), 64u);
}

TEST_F(ShellTest, SessionIsOpenedOnceWithTheLaunchToken) {
  auto wrong = post("/api/session", R"({"launch": "0123"})");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);

  auto r = post("/api/session", Json{{"launch", launchToken()}}.dump());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  std::string setCookie = r->get_header_value("Set-Cookie");
  EXPECT_EQ(setCookie.rfind("kelvaro_session=", 0), 0u);
  EXPECT_NE(setCookie.find("; HttpOnly"), std::string::npos);
  EXPECT_NE(setCookie.find("; SameSite=Strict"), std::string::npos);
  std::string csrf = Json::parse(r->body).at("csrf").get<std::string>();
  EXPECT_EQ(csrf.size(), 64u);

  // The token is spent: a second browser (no cookie) is refused, even with the right token.
  auto again = post("/api/session", Json{{"launch", launchToken()}}.dump());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 401);
  EXPECT_TRUE(again->get_header_value("Set-Cookie").empty());

  // The page that holds the cookie (reloaded) gets its CSRF token back.
  std::string cookie = setCookie.substr(0, setCookie.find(';'));
  auto reload = post("/api/session", "{}", {{"Cookie", cookie}});
  ASSERT_TRUE(reload);
  EXPECT_EQ(reload->status, 200);
  EXPECT_EQ(Json::parse(reload->body).at("csrf"), csrf);

  for (const char* body : {"launch", "[]", R"({"launch": 5})"}) {
    auto bad = post("/api/session", body);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400) << body;
  }
}

TEST_F(ShellTest, SecurityTable) {
  Session s = openSession();
  const std::string port = std::to_string(port_);
  const std::vector<std::pair<std::string, bool>> hosts = {{"127.0.0.1:" + port, true},
                                                           {"localhost:" + port, true},
                                                           {"LOCALHOST:" + port, true},
                                                           {"evil.example:" + port, false},
                                                           {"127.0.0.1:1", false},
                                                           {"127.0.0.1", false},
                                                           {"", false}};
  enum class Sess { Valid, None, Bogus };
  enum class Csrf { Right, Missing, Wrong };
  enum class Orig { Absent, Own, Foreign, Null, OtherPort };
  int checked = 0;
  for (const auto& [host, hostOk] : hosts)
    for (Sess sess : {Sess::Valid, Sess::None, Sess::Bogus})
      for (Csrf csrf : {Csrf::Right, Csrf::Missing, Csrf::Wrong})
        for (Orig orig : {Orig::Absent, Orig::Own, Orig::Foreign, Orig::Null, Orig::OtherPort}) {
          httplib::Headers h{{"Host", host}};
          if (sess == Sess::Valid) h.emplace("Cookie", "theme=dark; " + s.cookie);
          if (sess == Sess::Bogus) h.emplace("Cookie", "kelvaro_session=" + std::string(64, 'a'));
          if (csrf == Csrf::Right) h.emplace("X-Kelvaro-CSRF", s.csrf);
          if (csrf == Csrf::Wrong) h.emplace("X-Kelvaro-CSRF", s.csrf.substr(1) + "0");
          std::string lowerHost = base::asciiLower(host);
          if (orig == Orig::Own) h.emplace("Origin", "http://" + lowerHost);
          if (orig == Orig::Foreign) h.emplace("Origin", "http://evil.example");
          if (orig == Orig::Null) h.emplace("Origin", "null");
          if (orig == Orig::OtherPort) h.emplace("Origin", "http://127.0.0.1:1");
          int want = 200;
          if (!hostOk || (orig != Orig::Absent && orig != Orig::Own))
            want = 403;
          else if (sess != Sess::Valid)
            want = 401;
          else if (csrf != Csrf::Right)
            want = 403;
          int before = svc_.calls;
          auto r = post("/api/call", R"({"service":"scanner","method":"Echo","args":["hi"]})", h);
          SCOPED_TRACE(testing::Message() << "host=" << host << " session=" << int(sess) << " csrf=" << int(csrf)
                                          << " origin=" << int(orig));
          ASSERT_TRUE(r);
          EXPECT_EQ(r->status, want) << r->body;
          EXPECT_EQ(svc_.calls - before, want == 200 ? 1 : 0);
          if (want == 200) {
            EXPECT_EQ(r->body, R"({"result":"hi"})");
          } else {
            EXPECT_TRUE(Json::parse(r->body).contains("error")) << r->body;
          }
          expectNoCors(*r);
          ++checked;
        }
  EXPECT_GT(checked, 0);

  // Pages need no session but the same Host and Origin checks.
  for (const auto& [host, hostOk] : hosts)
    for (Orig orig : {Orig::Absent, Orig::Own, Orig::Foreign}) {
      httplib::Headers h{{"Host", host}};
      if (orig == Orig::Own) h.emplace("Origin", "http://" + base::asciiLower(host));
      if (orig == Orig::Foreign) h.emplace("Origin", "http://evil.example");
      auto r = get("/", h);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, hostOk && orig != Orig::Foreign ? 200 : 403) << host << " " << int(orig);
    }
}

TEST_F(ShellTest, ForeignPreflightGetsNoCorsHeaders) {
  for (const char* origin : {"http://evil.example", "null"}) {
    httplib::Client c("127.0.0.1", port_);
    httplib::Headers h{{"Host", host()},
                       {"Origin", origin},
                       {"Access-Control-Request-Method", "POST"},
                       {"Access-Control-Request-Headers", "content-type, x-kelvaro-csrf"}};
    auto r = c.Options("/api/call", h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    expectNoCors(*r);
  }
}

TEST_F(ShellTest, CallsAnswerResultOrError) {
  Session s = openSession();
  httplib::Headers h{{"Cookie", s.cookie}, {"X-Kelvaro-CSRF", s.csrf}};
  struct Case {
    std::string body;
    int status;
    std::string answer;  // exact body, or the start of the error text
  };
  const Case cases[] = {
      {R"({"service":"scanner","method":"Echo","args":["x"]})", 200, R"({"result":"x"})"},
      {R"({"service":"scanner","method":"Fail","args":[]})", 200, R"({"error":"disk on fire"})"},
      {R"({"service":"scanner","method":"Fail"})", 200, R"({"error":"disk on fire"})"},
      {R"({"service":"nosuch","method":"Echo","args":[]})", 200, R"({"error":"unknown service \"nosuch\""})"},
      {R"({"service":"scanner","method":"Echo","args":[1]})", 200,
       R"({"error":"scanner.Echo: argument 1: expected a string, got number"})"},
      {R"({"service":"scanner","method":"Echo","args":"x"})", 200,
       R"({"error":"scanner.Echo: arguments must be an array, got string"})"},
      {"service=scanner&method=Echo", 400, R"({"error":"request body is not valid JSON"})"},
      {"", 400, R"({"error":"request body is not valid JSON"})"},
      {R"(["scanner","Echo"])", 400, R"({"error":"request body must be a JSON object"})"},
      {R"({"service":"scanner"})", 400, R"({"error":"request needs \"service\" and \"method\" texts"})"},
  };
  for (const Case& c : cases) {
    auto r = post("/api/call", c.body, h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.body;
    EXPECT_EQ(r->body, c.answer) << c.body;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
  }
}

TEST_F(ShellTest, CallsRunConcurrentlyOverHttp) {
  Session s = openSession();
  constexpr int kCallers = 4;
  std::atomic<int> met{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kCallers; ++i)
      threads.emplace_back([&] {
        auto r = post("/api/call", Json{{"service", "scanner"}, {"method", "Meet"}, {"args", {kCallers}}}.dump(),
                      {{"Cookie", s.cookie}, {"X-Kelvaro-CSRF", s.csrf}});
        if (r && r->body == R"({"result":true})") ++met;
      });
  }
  EXPECT_EQ(met.load(), kCallers);
}

TEST_F(ShellTest, BodiesAreBounded) {
  ShellOptions opts;
  opts.maxBodyBytes = 1024;
  startShell(opts);
  Session s = openSession();
  httplib::Headers h{{"Cookie", s.cookie}, {"X-Kelvaro-CSRF", s.csrf}};
  std::string big = Json{{"service", "scanner"}, {"method", "Echo"}, {"args", {std::string(2000, 'x')}}}.dump();
  auto r = post("/api/call", big, h);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, R"x({"error":"request body too large (limit 1024 bytes)"})x");
  EXPECT_EQ(svc_.calls.load(), 0);
  auto small = post("/api/call", R"({"service":"scanner","method":"Echo","args":["ok"]})", h);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body, R"({"result":"ok"})");
}

TEST_F(ShellTest, ServesPageFilesWithTypesAndPolicy) {
  struct Case {
    std::string path;
    int status;
    std::string type;
    std::string body;
  };
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8", "<!doctype html><title>Kelvaro</title>"},
      {"/index.html", 200, "text/html; charset=utf-8", "<!doctype html><title>Kelvaro</title>"},
      {"/app.js", 200, "text/javascript; charset=utf-8", "console.log(1)"},
      {"/style.css", 200, "text/css; charset=utf-8", "body{}"},
      {"/img/logo.PNG", 200, "image/png", "\x89PNG"},
      {"/fonts/a.woff2", 200, "font/woff2", "wOF2"},
      {"/data.bin", 200, "application/octet-stream", "\x01\x02"},
      {"/sub/", 200, "text/html; charset=utf-8", "<p>sub</p>"},
      {"/nosuch.js", 404, "", ""},
      {"/img", 404, "", ""},
      {"/img/../index.html", 404, "", ""},
      {"/%2e%2e/index.html", 404, "", ""},
      {"/img//logo.PNG", 404, "", ""},
      {"/img%5clogo.PNG", 404, "", ""},
      {"/broken.js", 500, "", ""},
  };
  for (const Case& c : cases) {
    auto r = get(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff") << c.path;
    if (c.status != 200) continue;
    EXPECT_EQ(r->get_header_value("Content-Type"), c.type) << c.path;
    EXPECT_EQ(r->body, c.body) << c.path;
    std::string csp = r->get_header_value("Content-Security-Policy");
    EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << c.path;
    EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << c.path;
    EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos) << c.path;
    EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << c.path;
  }
}

TEST_F(ShellTest, UnknownRoutesAndMethods) {
  Session s = openSession();
  httplib::Headers h{{"Cookie", s.cookie}, {"X-Kelvaro-CSRF", s.csrf}};
  auto r = post("/api/nosuch", "{}", h);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  r = get("/api/call", h);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->get_header_value("Allow"), "POST");
  r = post("/index.html", "{}", h);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
}

TEST_F(ShellTest, StopEndsServing) {
  shell_->stop();
  httplib::Client c("127.0.0.1", port_);
  c.set_connection_timeout(2, 0);
  EXPECT_FALSE(c.Get("/"));
  shell_->stop();  // twice is fine
}

}  // namespace
}  // namespace kelvaro::shell
