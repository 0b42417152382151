/*
 * Drives a running HttpShell over real loopback sockets and checks what it answers, refuses and
 * counts. The fixture starts a new shell for each test, on a port of its own, with a small bridged
 * service whose call counter tells whether a request got as far as the bridge. Ordinary requests
 * go through an HTTP client with a new connection each, while requests whose framing or timing
 * matters are written as raw text. Tests that need a session redeem the launch token first and
 * then send the cookie and CSRF token they got; a token works once, so a second session needs
 * newLaunchUrl(). A test with its own options restarts the shell before it builds anything from
 * the port or the tokens, since both belong to one shell.
 */
#include "backend/shell/http_shell.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "backend/net/test_client.h"
#include "backend/platform/fs.h"
#include "backend/shell/window_files.h"
#include "testutil/testutil.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace kelvaro::shell {
namespace {

using namespace std::chrono_literals;

using net::testing::Raw;
using net::testing::statusOf;
using net::testing::waitFor;

// Counts overlapping matches too, because the search resumes one character after the last hit:
// "aa" is found twice in "aaa". The tests count "HTTP/1.1 " with it, so the result is the number
// of answers on a connection.
size_t countOf(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// The service behind the bridge. Its methods run on the shell's workers, several at once, while
// the test reads the counter from its own thread, so the counter is atomic and the meeting state
// has a mutex.
struct Svc {
  std::atomic<int> calls{0};
  std::string Echo(std::string s) { return ++calls, s; }
  // Fails after it was reached: the call still counts, and the text must come back as {"error":
  // "disk on fire"} with status 200.
  base::Result<int> Fail() { return ++calls, base::fail("disk on fire"); }

  std::mutex mu;  // guards inside
  std::condition_variable cv;
  int inside = 0;
  // Returns true only if n calls are inside at the same time within 10 s. With n = 4 the first
  // three wait, and the fourth finds inside at 4, passes at once and wakes the others. The count
  // never goes down, so a second round on the same object would pass without meeting anyone.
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
  // A read error is kept apart from a name that does not exist: the page test expects 500 for this
  // file and 404 for an absent one.
  base::Result<std::optional<std::string>> read(const std::string& name) const override {
    if (name == "broken.js") return base::fail("decrypt broken.js: message authentication failed");
    return mem_.read(name);
  }

 private:
  // The names are chosen for the page test: an upper-case extension that must still map to
  // image/png, an extension without a known type, and an index.html in a subdirectory that is
  // asked for as "/sub/".
  MemoryFileSource mem_{{{"index.html", "<!doctype html><title>Kelvaro</title>"},
                         {"app.js", "console.log(1)"},
                         {"style.css", "body{}"},
                         {"img/logo.PNG", "\x89PNG"},
                         {"fonts/a.woff2", "wOF2"},
                         {"data.bin", "\x01\x02"},
                         {"sub/index.html", "<p>sub</p>"}}};
};

// What a page holds after redeeming its launch token. The cookie is the bare name=value pair,
// ready to be sent back as a Cookie header.
struct Session {
  std::string cookie;  // "kelvaro_session=..."
  std::string csrf;
};

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override { startShell({}); }

  // Also replaces a shell that is already running. The old one goes first, since it was given the
  // old bridge by reference and its destructor waits for calls in progress. An ASSERT that fails
  // in here returns from this helper only, so a test that calls it directly carries on.
  void startShell(ShellOptions opts) {
    shell_.reset();
    bridge_ = std::make_unique<Bridge>();
    bridge_->bind("scanner", &svc_).method("Echo", &Svc::Echo).method("Fail", &Svc::Fail).method("Meet", &Svc::Meet);
    shell_ = std::make_unique<HttpShell>(*bridge_, files_, opts);
    ASSERT_TRUE(shell_->start().has_value());
    // Each start gets another port from the system, so a Host line or URL built before a restart
    // names the wrong server.
    port_ = shell_->port();
    ASSERT_GT(port_, 0);
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // Reads the token from the current launch URL; 8 is the length of "#launch=". After
  // newLaunchUrl() this is the new token, so a test that needs the earlier one has to save it
  // first.
  std::string launchToken() const {
    std::string url = shell_->launchUrl();
    return url.substr(url.find("#launch=") + 8);
  }

  // Uses a client of its own for each request, as the shell ends the connection with its answer;
  // this also lets several threads call it at once. Host is filled in only when the caller gave
  // none, so a foreign or even empty Host goes out as given. The result is false when no answer
  // came, and must be tested before it is dereferenced.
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

  // Spends the current launch token, so a second call succeeds only after newLaunchUrl(). It uses
  // EXPECT rather than ASSERT because ASSERT works only in functions that return void; without an
  // answer it returns an empty Session.
  Session openSession() {
    auto r = post("/api/session", Json{{"launch", launchToken()}}.dump(), {{"Origin", "http://" + host()}});
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->status, 200) << r->body;
    std::string setCookie = r->get_header_value("Set-Cookie");
    Session s;
    // Cuts off the attributes, which belong to Set-Cookie only: "kelvaro_session=ab; HttpOnly"
    // becomes "kelvaro_session=ab".
    s.cookie = setCookie.substr(0, setCookie.find(';'));
    s.csrf = Json::parse(r->body).at("csrf").get<std::string>();
    return s;
  }

  // Header names are compared in lower case because HTTP ignores their case. rfind with position 0
  // is a prefix test: it gives 0 when the name starts with the text and npos otherwise.
  static void expectNoCors(const httplib::Response& r) {
    for (const auto& [k, v] : r.headers)
      EXPECT_NE(base::asciiLower(k).rfind("access-control-", 0), 0u) << k << ": " << v;
  }

  // The order of these members matters: they are destroyed from the last to the first, so the
  // shell stops and waits for its calls while the bridge, the files and the service still exist.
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
  // The wrong token comes first on purpose: the 200 that follows also shows that a failed attempt
  // does not spend the right one.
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

  // A reloaded page renews its session with the cookie and the CSRF token it kept; the cookie
  // alone (which reaches every loopback server) yields nothing.
  std::string cookie = setCookie.substr(0, setCookie.find(';'));
  // One attempt to renew the session without a usable launch token. Only the matching pair of
  // cookie and CSRF token may succeed; an empty launch text counts the same as none.
  struct Renewal {
    const char* what;
    httplib::Headers headers;
    const char* body;
    int status;
  } renewals[] = {
      {"cookie and CSRF token", {{"Cookie", cookie}, {"X-Kelvaro-CSRF", csrf}}, "{}", 200},
      {"with an empty launch token", {{"Cookie", cookie}, {"X-Kelvaro-CSRF", csrf}}, R"({"launch": ""})", 200},
      {"cookie alone", {{"Cookie", cookie}}, "{}", 401},
      {"cookie alone, empty launch token", {{"Cookie", cookie}}, R"({"launch": ""})", 401},
      {"cookie and a wrong CSRF token", {{"Cookie", cookie}, {"X-Kelvaro-CSRF", std::string(64, '0')}}, "{}", 401},
      {"CSRF token without the cookie", {{"X-Kelvaro-CSRF", csrf}}, "{}", 401},
  };
  for (const auto& r : renewals) {
    auto reload = post("/api/session", r.body, r.headers);
    ASSERT_TRUE(reload) << r.what;
    EXPECT_EQ(reload->status, r.status) << r.what << ": " << reload->body;
    // A renewal hands back the CSRF token the page already had, not a new one, so other requests
    // of that page stay valid. A refusal must not show the token anywhere in its body.
    if (r.status == 200)
      EXPECT_EQ(Json::parse(reload->body).at("csrf"), csrf) << r.what;
    else
      EXPECT_EQ(reload->body.find(csrf), std::string::npos) << r.what;
    EXPECT_TRUE(reload->get_header_value("Set-Cookie").empty()) << r.what;
  }

  // Text that is not JSON, JSON that is not an object, and a launch value that is not text are
  // malformed requests, hence 400; 401 is for a well-formed request with a wrong token.
  for (const char* body : {"launch", "[]", R"({"launch": 5})"}) {
    auto bad = post("/api/session", body);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400) << body;
  }
}

// Sends a call for each combination of Host, session, CSRF token and Origin: 7 * 3 * 3 * 5 = 315
// requests. Three hosts and two origins are acceptable, so just 6 of them, those with a valid
// session and the right CSRF token, may reach the service.
TEST_F(ShellTest, SecurityTable) {
  Session s = openSession();
  const std::string port = std::to_string(port_);
  // Host must name both this machine and this port. The name is compared without regard to case,
  // and an address without a port is refused like one with the wrong port.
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
          // Another cookie stands in front, so the shell has to find its own in the list rather
          // than take the header as a whole.
          if (sess == Sess::Valid) h.emplace("Cookie", "theme=dark; " + s.cookie);
          if (sess == Sess::Bogus) h.emplace("Cookie", "kelvaro_session=" + std::string(64, 'a'));
          if (csrf == Csrf::Right) h.emplace("X-Kelvaro-CSRF", s.csrf);
          // The right token moved by one character, so its length stays the same and only the
          // value differs: "a1b2" would become "1b20".
          if (csrf == Csrf::Wrong) h.emplace("X-Kelvaro-CSRF", s.csrf.substr(1) + "0");
          // Origins are written in lower case, as browsers send them, even when Host is
          // "LOCALHOST". For a foreign host this origin agrees with the Host header, as it would
          // after DNS rebinding, and the request must still get 403.
          std::string lowerHost = base::asciiLower(host);
          if (orig == Orig::Own) h.emplace("Origin", "http://" + lowerHost);
          if (orig == Orig::Foreign) h.emplace("Origin", "http://evil.example");
          if (orig == Orig::Null) h.emplace("Origin", "null");
          if (orig == Orig::OtherPort) h.emplace("Origin", "http://127.0.0.1:1");
          // The expected status follows the order of the shell's checks: Host and Origin, then the
          // session, then the CSRF token. A foreign origin without a session is therefore 403, and
          // a missing cookie together with a missing CSRF token is 401.
          int want = 200;
          if (!hostOk || (orig != Orig::Absent && orig != Orig::Own))
            want = 403;
          else if (sess != Sess::Valid)
            want = 401;
          else if (csrf != Csrf::Right)
            want = 403;
          // Requests run one after another here, so the difference in the counter belongs to this
          // request alone: 1 for an accepted call, 0 for a refused one.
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
  // A browser sends the real cross-origin request only if the answer to its preflight allows it
  // through Access-Control headers, so leaving them out blocks the call. "null" is the origin
  // browsers send for sandboxed frames, among others.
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
  // The status tells two kinds of failure apart. Once the body names a service and a method,
  // whatever goes wrong comes back as an error text with 200, including an unknown service or a
  // wrong argument; a body that is no such request gets 400. Missing "args" count as an empty
  // list.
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

// Each caller asks Meet for all four, so the answers are true only when the calls overlap inside
// the service. A shell that ran them in turn would keep the first one waiting for partners that
// never get in.
TEST_F(ShellTest, CallsRunConcurrentlyOverHttp) {
  Session s = openSession();
  constexpr int kCallers = 4;
  std::atomic<int> met{0};
  {
    // The inner scope ends the threads: jthread joins in its destructor, so each caller has
    // finished before the count is compared.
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

// A body is admitted only with a declared length within the limit, and only after the Host and
// Origin checks: everything else is refused before a byte of it is read (the bodies below are
// never sent, so an answer means nothing was waited for), and the connection ends with the answer
// so an unread body is never taken for a request of its own.
TEST_F(ShellTest, BodiesAreRefusedBeforeTheyAreRead) {
  ShellOptions opts;
  // A small limit lets one case sit a single byte above it (1025) and the last part of the test
  // hit it exactly.
  opts.maxBodyBytes = 1024;
  startShell(opts);
  Session s = openSession();
  // The raw requests carry valid credentials where the route asks for them, so that the framing of
  // the body is what gets refused and not the caller.
  const std::string auth = "Cookie: " + s.cookie + "\r\nX-Kelvaro-CSRF: " + s.csrf + "\r\n";
  const std::string hostLine = "Host: " + host() + "\r\n";
  // A complete request hidden in or after a body. If the shell took leftover bytes for a new
  // request, it would answer this one as well and a second status line would show up.
  const std::string smuggled = "GET /index.html HTTP/1.1\r\n" + hostLine + "\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
    const char* error;  // start of the error text
  } cases[] = {
      {"chunked body, a request hidden in it",
       "POST /api/call HTTP/1.1\r\n" + hostLine + auth + "Transfer-Encoding: chunked\r\n\r\n" + smuggled, 411,
       "chunked request bodies are not accepted"},
      {"chunked body on a GET", "GET /index.html HTTP/1.1\r\n" + hostLine + "Transfer-Encoding: chunked\r\n\r\n", 411,
       "chunked"},
      {"body without a length (the connection stays open)", "POST /api/call HTTP/1.1\r\n" + hostLine + auth + "\r\n",
       411, "request body needs a Content-Length"},
      {"declared length over the limit",
       "POST /api/call HTTP/1.1\r\n" + hostLine + auth + "Content-Length: 1025\r\n\r\n", 413,
       "request body too large (limit 1024 bytes)"},
      {"a huge declared length", "POST /api/session HTTP/1.1\r\n" + hostLine + "Content-Length: 99999999999\r\n\r\n",
       413, "request body too large"},
      {"over the limit, waiting for 100 Continue",
       "POST /api/call HTTP/1.1\r\n" + hostLine + auth + "Expect: 100-continue\r\nContent-Length: 5000\r\n\r\n", 413,
       "request body too large"},
      {"foreign Host, body pending",
       "POST /api/call HTTP/1.1\r\nHost: evil.example:" + std::to_string(port_) + "\r\n" + auth +
           "Content-Length: 100\r\n\r\n",
       403, "forbidden: unexpected Host"},
      {"foreign Origin, body pending",
       "POST /api/call HTTP/1.1\r\n" + hostLine + auth + "Origin: http://evil.example\r\nContent-Length: 100\r\n\r\n",
       403, "forbidden: cross-origin request"},
      {"foreign Origin, chunked",
       "POST /api/session HTTP/1.1\r\n" + hostLine +
           "Origin: http://evil.example\r\nTransfer-Encoding: chunked\r\n\r\n",
       403, "forbidden: cross-origin"},
      {"length with letters", "POST /api/call HTTP/1.1\r\n" + hostLine + auth + "Content-Length: 12abc\r\n\r\n", 400,
       "invalid Content-Length"},
      {"negative length", "POST /api/call HTTP/1.1\r\n" + hostLine + auth + "Content-Length: -1\r\n\r\n", 400,
       "invalid Content-Length"},
      {"two lengths",
       "POST /api/call HTTP/1.1\r\n" + hostLine + auth + "Content-Length: 2\r\nContent-Length: 9\r\n\r\n", 400,
       "invalid Content-Length"},
      {"PRI without a length (would be read to the end)", "PRI /api/call HTTP/1.1\r\n" + hostLine + "\r\n", 405,
       "method not allowed"},
      {"PUT with a body", "PUT /api/call HTTP/1.1\r\n" + hostLine + auth + "Content-Length: 100\r\n\r\n", 405,
       "method not allowed"},
  };
  // Each case needs a connection of its own, since the refusal closes it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Raw raw(port_);
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.send(c.request));
    // Well within the server's 10 s read time-out, which a read of the body would wait for.
    std::string answer = raw.read(5s);
    EXPECT_EQ(statusOf(answer), c.status) << answer;
    EXPECT_NE(answer.find(std::string("{\"error\":\"") + c.error), std::string::npos) << answer;
    EXPECT_TRUE(raw.closed()) << "the connection stays open after a refusal";
    EXPECT_EQ(countOf(answer, "HTTP/1.1 "), 1u) << answer;
    // "100 Continue" would invite the client to send the very body that is being refused.
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;
  }
  EXPECT_EQ(svc_.calls.load(), 0);

  // A body of exactly the limit is read and served, on a connection of its own.
  std::string args(1024, ' ');
  const std::string call = R"({"service":"scanner","method":"Echo","args":["ok"]})";
  // Pads the call with spaces up to 1024 bytes: the substring has 1024 minus the call's length of
  // them. JSON permits white space after the value, so the body still parses.
  const std::string body = call + args.substr(call.size());
  ASSERT_EQ(body.size(), 1024u);
  Raw raw(port_);
  // The hidden request follows directly after the 1024 declared bytes. The body must end where its
  // length says, and the rest must go unanswered.
  ASSERT_TRUE(
      raw.send("POST /api/call HTTP/1.1\r\n" + hostLine + auth + "Content-Length: 1024\r\n\r\n" + body + smuggled));
  std::string answer = raw.read(5s);
  EXPECT_EQ(statusOf(answer), 200) << answer;
  EXPECT_NE(answer.find(R"({"result":"ok"})"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  EXPECT_EQ(countOf(answer, "HTTP/1.1 "), 1u) << "one request per connection: " << answer;
  EXPECT_TRUE(raw.closed());
  EXPECT_EQ(svc_.calls.load(), 1);
}

// What a program without the session can send costs the shell next to nothing: token routes take
// a few KB, and no body is parsed into more than a shallow value.
TEST_F(ShellTest, HostileBodiesAreRefusedCheaply) {
  Session s = openSession();
  const std::string hostLine = "Host: " + host() + "\r\n";
  const std::string auth = "Cookie: " + s.cookie + "\r\nX-Kelvaro-CSRF: " + s.csrf + "\r\n";
  // 8 MB is far above the 4096 bytes of the token routes but below the default 32 MB for calls. On
  // /api/call the size therefore passes, and the refusal has to come from the session check, the
  // CSRF check or the depth limit of the parser.
  const std::string brackets(8u << 20, '[');
  // The brackets are balanced, so this is valid JSON and can be refused for its depth only.
  const std::string deepArgs =
      R"({"service":"scanner","method":"Echo","args":[)" + std::string(100000, '[') + std::string(100000, ']') + "]}";
  struct Case {
    const char* what;
    std::string head;  // without the length
    std::string body;
    int status;
    const char* error;  // start of the error text
    bool sendBody;      // false: the refusal comes before the body is read
  } cases[] = {
      {"8 MB of [ to the session route", "POST /api/session HTTP/1.1\r\n" + hostLine, brackets, 413,
       "request body too large (limit 4096 bytes)", false},
      {"8 MB of [ to the hand-over route", "POST /api/handover HTTP/1.1\r\n" + hostLine, brackets, 413,
       "request body too large (limit 4096 bytes)", false},
      {"8 MB of [ to calls, no session", "POST /api/call HTTP/1.1\r\n" + hostLine, brackets, 401, "no valid session",
       false},
      {"8 MB of [ to calls, no CSRF token", "POST /api/call HTTP/1.1\r\n" + hostLine + "Cookie: " + s.cookie + "\r\n",
       brackets, 403, "forbidden: missing or wrong CSRF token", false},
      {"8 MB of [ to calls, with the session", "POST /api/call HTTP/1.1\r\n" + hostLine + auth, brackets, 400,
       "request body is not valid JSON: JSON nested deeper than 32 levels", true},
      {"arguments 100 000 deep", "POST /api/call HTTP/1.1\r\n" + hostLine + auth, deepArgs, 400,
       "request body is not valid JSON: JSON nested deeper than 32 levels", true},
      {"a deep session body", "POST /api/session HTTP/1.1\r\n" + hostLine, R"({"launch":[[[["x"]]]]})", 400,
       "request body must be a JSON object", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Raw raw(port_);
    ASSERT_TRUE(raw.connected());
    // The length is declared in full even when the body is never sent; an answer in that case
    // shows that the head alone was enough to decide.
    ASSERT_TRUE(raw.send(c.head + "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n"));
    if (c.sendBody) {
      ASSERT_TRUE(raw.send(c.body));
    }
    const std::string answer = raw.read(30s, "}");
    EXPECT_EQ(statusOf(answer), c.status) << answer.substr(0, 300);
    EXPECT_NE(answer.find(std::string("{\"error\":\"") + c.error), std::string::npos) << answer.substr(0, 300);
  }
  EXPECT_EQ(svc_.calls.load(), 0);
  // The session still works.
  auto r = post("/api/call", R"({"service":"scanner","method":"Echo","args":[["a",["b"]]]})",
                {{"Cookie", s.cookie}, {"X-Kelvaro-CSRF", s.csrf}});
  ASSERT_TRUE(r);
  // The argument is a list within the depth limit, which Echo does not take. The bridge reports
  // that in the body, so 200 shows only that the call was admitted and parsed.
  EXPECT_EQ(r->status, 200) << r->body;
}

// No other socket can bind the listening port, whatever options it sets: a second listener of
// the same user would otherwise receive some of the page's connections.
TEST_F(ShellTest, NoOtherSocketCanBindThePort) {
  struct Opt {
    const char* name;
    int level, option;
  };
  std::vector<Opt> opts = {{"SO_REUSEADDR", SOL_SOCKET, SO_REUSEADDR}};
#ifdef SO_REUSEPORT
  opts.push_back({"SO_REUSEPORT", SOL_SOCKET, SO_REUSEPORT});
#endif
#ifdef _WIN32
  opts.push_back({"SO_EXCLUSIVEADDRUSE", SOL_SOCKET, SO_EXCLUSIVEADDRUSE});
#endif
  // None, each option alone, and the sharing ones together (Windows refuses SO_EXCLUSIVEADDRUSE
  // beside SO_REUSEADDR); on the loopback and on every address.
  std::vector<std::vector<Opt>> sets = {{}};
  // With SO_REUSEPORT on POSIX this makes four sets with the pair added below: none, each option
  // alone, and both. Tried on two addresses, that is eight binds. On Windows it is three sets and
  // six binds.
  for (const Opt& o : opts) sets.push_back({o});
#ifdef SO_REUSEPORT
  // Relies on the order above: SO_REUSEADDR is entry 0 and SO_REUSEPORT entry 1.
  sets.push_back({opts[0], opts[1]});
#endif
  // Binding the port on every address overlaps the loopback listener, so it has to fail just like
  // binding it on the loopback itself.
  for (uint32_t addr : {uint32_t{INADDR_LOOPBACK}, uint32_t{INADDR_ANY}})
    for (const auto& set : sets) {
      std::string what = addr == INADDR_ANY ? "any address" : "loopback";
      ::socket_t sock = ::socket(AF_INET, SOCK_STREAM, 0);
      ASSERT_NE(sock, INVALID_SOCKET);
      for (const Opt& o : set) {
        what += std::string(" ") + o.name;
        int yes = 1;
        // The option must really be set, or the failed bind below would say nothing about it. The
        // cast to const char* suits Winsock, which wants that type, as well as POSIX, which takes
        // a void pointer.
        EXPECT_EQ(::setsockopt(sock, o.level, o.option, reinterpret_cast<const char*>(&yes), sizeof yes), 0) << what;
      }
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port_));
      a.sin_addr.s_addr = htonl(addr);
      EXPECT_NE(::bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << what << " could bind the port";
#ifdef _WIN32
      ::closesocket(sock);
#else
      ::close(sock);
#endif
    }

  // The listening socket's own options: nothing shared.
  ::socket_t sock = ::socket(AF_INET, SOCK_STREAM, 0);
  // Applied to a fresh socket that is not bound, and read back below. The sharing options are off
  // by default, so the check is that this function leaves them off.
  detail::setListenOptions(static_cast<uintptr_t>(sock));
  // v starts at -1, so a getsockopt that fails cannot pass for an option that reads 0 or 1.
  auto get = [&](int option) {
    int v = -1;
    socklen_t len = sizeof v;
    ::getsockopt(sock, SOL_SOCKET, option, reinterpret_cast<char*>(&v), &len);
    return v;
  };
  EXPECT_EQ(get(SO_REUSEADDR), 0);
#ifdef SO_REUSEPORT
  EXPECT_EQ(get(SO_REUSEPORT), 0);
#endif
#ifdef _WIN32
  EXPECT_EQ(get(SO_EXCLUSIVEADDRUSE), 1);
  ::closesocket(sock);
#else
  ::close(sock);
#endif
}

// A liveness channel is open while its page's connection is: connectedPages() counts them. It
// needs the session and the CSRF token, and ends when the shell stops.
TEST_F(ShellTest, LivenessChannelsCountConnectedPages) {
  Session s = openSession();
  // Builds the raw request for a channel. An empty csrf leaves the header out altogether, which
  // gives a missing token as well as a wrong one.
  auto liveRequest = [&](const std::string& csrf) {
    std::string r = "POST /api/live HTTP/1.1\r\nHost: " + host() + "\r\nCookie: " + s.cookie + "\r\n";
    if (!csrf.empty()) r += "X-Kelvaro-CSRF: " + csrf + "\r\n";
    return r + "Content-Length: 2\r\n\r\n{}";
  };
  EXPECT_EQ(shell_->connectedPages(), 0);
  // The cookie is valid in both cases, so the missing or wrong CSRF token gives 403; the request
  // after the loop lacks the cookie and gets 401 despite the right token.
  for (const std::string& csrf : {std::string(), std::string(64, 'f')}) {
    Raw refused(port_);
    ASSERT_TRUE(refused.send(liveRequest(csrf)));
    EXPECT_EQ(statusOf(refused.read(5s)), 403);
  }
  auto noSession = post("/api/live", "{}", {{"X-Kelvaro-CSRF", s.csrf}});
  ASSERT_TRUE(noSession);
  EXPECT_EQ(noSession->status, 401);
  EXPECT_EQ(shell_->connectedPages(), 0);

  Raw first(port_), second(port_);
  ASSERT_TRUE(first.send(liveRequest(s.csrf)));
  ASSERT_TRUE(second.send(liveRequest(s.csrf)));
  // Reads up to the blank line after the headers, because the stream behind it does not end while
  // the shell serves.
  std::string head = first.read(5s, "\r\n\r\n");
  EXPECT_EQ(statusOf(head), 200) << head;
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  EXPECT_NE(head.find("Cache-Control: no-store"), std::string::npos) << head;
  ASSERT_TRUE(waitFor([&] { return shell_->connectedPages() == 2; })) << shell_->connectedPages();
  // Held open: nothing ends it while the page is there.
  first.read(700ms);
  EXPECT_FALSE(first.closed());
  EXPECT_EQ(shell_->connectedPages(), 2);

  first.close();  // the page went away
  // Polls instead of comparing once: the shell learns of the closed connection on its own thread,
  // some time after close() returns here.
  EXPECT_TRUE(waitFor([&] { return shell_->connectedPages() == 1; })) << shell_->connectedPages();
  EXPECT_EQ(svc_.calls.load(), 0);
  // Other calls go on meanwhile.
  auto call = post("/api/call", R"({"service":"scanner","method":"Echo","args":["x"]})",
                   {{"Cookie", s.cookie}, {"X-Kelvaro-CSRF", s.csrf}});
  ASSERT_TRUE(call);
  EXPECT_EQ(call->body, R"({"result":"x"})");

  // stop() runs on another thread so that this one can read the end of the open stream while the
  // shell is shutting down.
  std::jthread stopper([&] { shell_->stop(); });
  std::string rest = second.read(10s);
  EXPECT_TRUE(second.closed());
  // A chunk of length zero is the regular end of a chunked answer; a connection that was simply
  // cut would lack it.
  EXPECT_NE(rest.find("0\r\n\r\n"), std::string::npos) << "the stream ends cleanly: " << rest;
  // The count must be zero once stop() has returned, so the thread is joined before it is read.
  stopper.join();
  EXPECT_EQ(shell_->connectedPages(), 0);
}

// The session's page on its way shows in its requests (its session, its files, its calls); a
// second start's hand-over and requests without the session's cookie do not.
TEST_F(ShellTest, PageRequestsAreNoted) {
  using Clock = std::chrono::steady_clock;
  // The default time point stands for "no page request yet". It must survive the next request too,
  // which is served but carries no cookie.
  EXPECT_EQ(shell_->lastPageRequest(), Clock::time_point{});
  auto r = get("/index.html");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(shell_->lastPageRequest(), Clock::time_point{});
  const auto before = Clock::now();
  Session s = openSession();
  // Redeeming the launch token counts as a page request although it came without a cookie, so the
  // time must lie between the two clock readings around it.
  const auto seen = shell_->lastPageRequest();
  EXPECT_GE(seen, before);
  EXPECT_LE(seen, Clock::now());
  // Carries the session's cookie, yet the hand-over route must not move the time; the refusal
  // itself comes from the wrong hand-over token.
  auto h = post("/api/handover", R"({"token":"x"})", {{"Cookie", s.cookie}});
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 403);
  r = get("/index.html", {{"Cookie", "kelvaro_session=" + std::string(64, 'a')}});
  ASSERT_TRUE(r);
  // Compared for equality after two requests, so neither the hand-over nor the page request with a
  // made-up cookie may have touched the time.
  EXPECT_EQ(shell_->lastPageRequest(), seen);
  std::this_thread::sleep_for(2ms);  // the steady clock moves on
  r = get("/index.html", {{"Cookie", s.cookie}});
  ASSERT_TRUE(r);
  EXPECT_GT(shell_->lastPageRequest(), seen);
}

// A new launch URL works once in place of the old one, and opens a session in place of the old.
TEST_F(ShellTest, NewLaunchReplacesTheOldOneAndItsSession) {
  int opened = 0;
  ShellOptions opts;
  // The hook runs on a worker and must be done before the answer arrives, as the count is read
  // right after openSession(). It refers to a local variable while the shell lives on until the
  // fixture goes, so nothing may redeem a token after the test body ends.
  opts.sessionOpened = [&] { ++opened; };
  startShell(opts);
  // Saved now, since launchToken() reads the current URL and will give the new token after
  // newLaunchUrl().
  const std::string oldToken = launchToken();
  Session first = openSession();
  EXPECT_EQ(opened, 1);
  auto url = shell_->newLaunchUrl();
  ASSERT_TRUE(url) << url.error().text();
  EXPECT_EQ(*url, shell_->launchUrl());
  const std::string newToken = launchToken();
  EXPECT_NE(newToken, oldToken);
  // This token was redeemed above; making a new launch URL must not bring it back to life.
  auto spent = post("/api/session", Json{{"launch", oldToken}}.dump());
  ASSERT_TRUE(spent);
  EXPECT_EQ(spent->status, 401);
  Session second = openSession();
  EXPECT_EQ(opened, 2);
  EXPECT_NE(second.csrf, first.csrf);
  const std::string call = R"({"service":"scanner","method":"Echo","args":["x"]})";
  // The cookie and CSRF token still match each other, but their session has been replaced. The
  // session is checked first, so the answer is 401 and not 403.
  auto old = post("/api/call", call, {{"Cookie", first.cookie}, {"X-Kelvaro-CSRF", first.csrf}});
  ASSERT_TRUE(old);
  EXPECT_EQ(old->status, 401);
  auto now = post("/api/call", call, {{"Cookie", second.cookie}, {"X-Kelvaro-CSRF", second.csrf}});
  ASSERT_TRUE(now);
  EXPECT_EQ(now->status, 200);
  auto again = post("/api/session", Json{{"launch", newToken}}.dump());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 401);
}

TEST_F(ShellTest, ServesPageFilesWithTypesAndPolicy) {
  struct Case {
    std::string path;
    int status;
    std::string type;
    std::string body;
  };
  // A directory is served through its index.html only with the slash at the end: "/sub/" works,
  // "/img" is 404. Names with "..", an empty segment or a backslash are refused even where the
  // cleaned-up path would name a real file. %2e%2e and %5c are the encoded forms of ".." and the
  // backslash, so the rule has to hold for the decoded name.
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
    // Checked before the error cases are skipped, so 404 and 500 answers must carry this header as
    // well.
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff") << c.path;
    if (c.status != 200) continue;
    EXPECT_EQ(r->get_header_value("Content-Type"), c.type) << c.path;
    EXPECT_EQ(r->body, c.body) << c.path;
    // The policy is checked by its essential parts, on each file served and not only on HTML, so
    // other directives can change without touching this test.
    std::string csp = r->get_header_value("Content-Security-Policy");
    EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << c.path;
    EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << c.path;
    EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos) << c.path;
    EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << c.path;
  }
}

TEST_F(ShellTest, UnknownRoutesAndMethods) {
  Session s = openSession();
  // Valid credentials are sent along so that the route or the method decides the answer, and not a
  // 401 from the session check.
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
  // Bounds the wait to 2 s in case the system does not refuse the connection at once. A false
  // result means that no HTTP answer came at all.
  c.set_connection_timeout(2, 0);
  EXPECT_FALSE(c.Get("/"));
  shell_->stop();  // twice is fine
}

}  // namespace
}  // namespace kelvaro::shell
