#include "backend/net/http_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "backend/net/test_client.h"

namespace kelvaro::net {
namespace {

using namespace std::chrono_literals;
using testing::Raw;
using testing::statusOf;
using testing::waitFor;

class ServerTest : public ::testing::Test {
 protected:
  void serve(ServerOptions o, Handler h = {}) {
    server_.reset();
    if (!h) h = [this](Request& r) { return echo(r); };
    server_ = std::make_unique<HttpServer>(std::move(o), std::move(h));
    ASSERT_TRUE(server_->listen("127.0.0.1", 0).has_value());
    ASSERT_TRUE(server_->start().has_value());
    port_ = server_->port();
  }

  // Answers what it saw of the request.
  Response echo(Request& r) {
    ++handled_;
    std::string s = r.method + " " + r.path + " q=" + r.query;
    for (const auto& [k, v] : r.params) s += " [" + k + "=" + v + "]";
    s += " x=" + r.header("x-THING") + " n=" + std::to_string(r.headerCount("X-Thing"));
    s += " from=" + r.remoteAddress + " port=" + std::to_string(r.remotePort != 0);
    s += " body=" + r.body;
    return Response::text(200, s);
  }

  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
  std::atomic<int> handled_{0};
};

TEST_F(ServerTest, RequestsAreParsedAndConnectionsKeptAlive) {
  serve({});
  httplib::Client c("127.0.0.1", port_);
  c.set_keep_alive(true);
  auto r = c.Get("/a/b?x=1&name=J%C3%B6rg%20K&flag&=v&&y=%zz", {{"X-Thing", "one"}, {"x-thing", "two"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body,
            "GET /a/b q=x=1&name=J%C3%B6rg%20K&flag&=v&&y=%zz [x=1] [name=J\xC3\xB6rg K] [flag=] [=v] [y=%zz] x=one "
            "n=2 from=127.0.0.1 port=1 body=");
  auto p = c.Post("/p", "hello", "text/plain");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->body, "POST /p q= x= n=0 from=127.0.0.1 port=1 body=hello");
  EXPECT_EQ(server_->connections(), 1u) << "two requests on one kept-alive connection";
  auto h = c.Head("/h");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_TRUE(h->body.empty());
  EXPECT_NE(h->get_header_value("Content-Length"), "0");
  // '+' is a space in a query (httplib's client would escape it).
  Raw raw(port_);
  raw.send("GET /q?a+b=c+d%2B HTTP/1.1\r\n\r\n");
  EXPECT_NE(raw.read(10s, "body=").find("[a b=c d+]"), std::string::npos);
}

// Everything the server refuses by itself, from the head alone: the answers come although no
// body is ever sent, and the connection ends with them.
TEST_F(ServerTest, HeadsAreBoundedAndRefused) {
  ServerOptions o;
  o.headerLimit = 4096;
  o.lineLimit = 1024;
  o.maxFields = 20;
  o.admit = [](const Request& head) {
    if (head.path == "/secret" && head.header("Authorization") != "yes")
      return Admission::refuse(Response::text(401, "who are you"));
    return Admission::accept(head.path == "/small" ? 10 : 1000);
  };
  serve(o);
  const std::string line(1100, 'a');
  std::string many;
  for (int i = 0; i < 21; ++i) many += "F" + std::to_string(i) + ": x\r\n";
  std::string big;
  for (int i = 0; i < 10; ++i) big += "G" + std::to_string(i) + ": " + std::string(500, 'b') + "\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
    const char* text;
  } cases[] = {
      {"a header line over the line limit", "GET / HTTP/1.1\r\nX: " + line + "\r\n\r\n", 431,
       "request header line too long"},
      {"a target over the line limit", "GET /" + line + " HTTP/1.1\r\n\r\n", 431, "request header line too long"},
      {"more fields than allowed", "GET / HTTP/1.1\r\n" + many + "\r\n", 431, "too many header fields"},
      {"a head over the total", "GET / HTTP/1.1\r\n" + big + "\r\n", 431, "request head too large"},
      {"an endless head, never finished", "GET / HTTP/1.1\r\n" + std::string(64 << 10, 'h'), 431,
       "request head too large"},
      {"PRI without a length", "PRI /x HTTP/1.1\r\n\r\n", 405, "method not allowed"},
      {"DELETE", "DELETE /x HTTP/1.1\r\nContent-Length: 5\r\n\r\n", 405, "method not allowed"},
      {"chunked body", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 411, "chunked request bodies"},
      {"POST without a length", "POST /x HTTP/1.1\r\n\r\n", 411, "request body needs a Content-Length"},
      {"a length with letters", "POST /x HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 400, "invalid Content-Length"},
      {"two lengths", "POST /x HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400,
       "invalid Content-Length"},
      {"over the route's limit", "POST /small HTTP/1.1\r\nContent-Length: 11\r\n\r\n", 413,
       "request body too large (limit 10 bytes)"},
      {"over the limit, waiting for 100 Continue",
       "POST /x HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1001\r\n\r\n", 413, "request body too large"},
      {"refused by admit before its body", "POST /secret HTTP/1.1\r\nContent-Length: 100\r\n\r\n", 401, "who are you"},
      {"garbage", "\x01\x02 nonsense\r\n\r\n", 400, "malformed request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Raw raw(port_);
    ASSERT_TRUE(raw.connected());
    raw.send(c.request);
    const std::string answer = raw.read(10s);
    EXPECT_EQ(statusOf(answer), c.status) << answer.substr(0, 200);
    EXPECT_NE(answer.find(c.text), std::string::npos) << answer.substr(0, 300);
    EXPECT_NE(answer.find("Connection: close"), std::string::npos);
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos);
    EXPECT_TRUE(raw.closed());
    if (c.status == 405) EXPECT_NE(answer.find("Allow: GET, HEAD, POST, OPTIONS"), std::string::npos);
  }
  EXPECT_EQ(handled_.load(), 0);

  // Within the limits: a body exactly at the route's limit, one after 100 Continue.
  Raw ok(port_);
  ok.send("POST /small HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789");
  std::string answer = ok.read(10s, "body=0123456789");
  EXPECT_EQ(statusOf(answer), 200) << answer;
  Raw cont(port_);
  cont.send("POST /x HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  EXPECT_EQ(statusOf(cont.read(10s, "\r\n\r\n")), 100);
  cont.send("abc");
  EXPECT_NE(cont.read(10s, "body=abc").find("body=abc"), std::string::npos);
}

// A client that is slow or silent loses its connection: the head has a deadline from the first
// byte (or the connection's start), a kept-alive connection an idle time, and a body its own.
TEST_F(ServerTest, SlowClientsAreClosed) {
  ServerOptions o;
  o.headTimeout = 300ms;
  o.idleTimeout = 300ms;
  o.bodyTimeout = 300ms;
  serve(o);
  Raw silent(port_), trickle(port_), slowBody(port_), idle(port_);
  trickle.send("GET / HTTP/1.1\r\n");
  slowBody.send("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n12");
  idle.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(statusOf(idle.read(10s, "body=")), 200);
  // The trickle keeps sending a line now and then; the head's deadline ends it all the same.
  for (int i = 0; i < 100 && !trickle.closed(); ++i) {
    trickle.send("X-A: b\r\n");
    trickle.read(50ms);
  }
  for (Raw* r : {&silent, &trickle, &slowBody, &idle}) {
    r->read(20s);
    EXPECT_TRUE(r->closed());
  }
  EXPECT_TRUE(waitFor([&] { return server_->connections() == 0; }));
  EXPECT_EQ(handled_.load(), 1);
}

// Over a cap, a new connection takes the place of the oldest one still waiting for its head, so
// idle connections never keep a real request out; with no such connection the new one is closed.
TEST_F(ServerTest, ConnectionCapsMakeRoomFromWaitingConnections) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  ServerOptions o;
  o.maxConnections = 8;
  o.maxPerPeer = 4;
  o.workers = 2;
  o.keepAlive = false;
  serve(o, [&](Request& r) {
    if (r.path == "/hold") {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    }
    return echo(r);
  });
  // Every client here is 127.0.0.1: the per-address cap (4) is the one that bites.
  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<Raw>(port_));
  ASSERT_TRUE(waitFor([&] { return server_->connections() == 4; }));
  Raw r(port_);
  r.send("GET /x HTTP/1.1\r\n\r\n");
  EXPECT_EQ(statusOf(r.read(10s)), 200);
  // The oldest idle connection made room; the others are still open.
  idle[0]->read(10s);
  EXPECT_TRUE(idle[0]->closed());
  for (int i = 1; i < 4; ++i) {
    idle[i]->read(100ms);
    EXPECT_FALSE(idle[i]->closed()) << i;
  }
  idle.clear();
  ASSERT_TRUE(waitFor([&] { return server_->connections() == 0; }));

  // Connections whose requests are being handled are never closed to make room.
  std::vector<std::unique_ptr<Raw>> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(std::make_unique<Raw>(port_));
    busy.back()->send("GET /hold HTTP/1.1\r\n\r\n");
  }
  ASSERT_TRUE(waitFor([&] { return server_->connections() == 4; }));
  std::this_thread::sleep_for(100ms);  // all four heads read
  Raw refused(port_);
  refused.send("GET /x HTTP/1.1\r\n\r\n");
  refused.read(10s);
  EXPECT_TRUE(refused.closed());
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& b : busy) EXPECT_EQ(statusOf(b->read(10s)), 200);
}

// Handlers that block hold workers, never the sockets: with one worker busy and many silent
// connections open, the next request is still read and answered once the worker is free.
TEST_F(ServerTest, SlowSocketsHoldNoWorker) {
  ServerOptions o;
  o.workers = 1;
  serve(o);
  std::vector<std::unique_ptr<Raw>> silent;
  for (int i = 0; i < 100; ++i) {
    silent.push_back(std::make_unique<Raw>(port_));
    silent.back()->send("GET / HTTP/1.1\r\nX-Slow: ");
  }
  for (int i = 0; i < 5; ++i) {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Get("/fine");
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
  }
}

// Two I/O threads and many clients at once: every request is answered with its own body.
TEST_F(ServerTest, ConcurrentClientsOnTwoIoThreads) {
  ServerOptions o;
  o.ioThreads = 2;
  o.workers = 3;
  serve(o);
  std::atomic<int> right{0};
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < 8; ++i)
      clients.emplace_back([&, i] {
        httplib::Client c("127.0.0.1", port_);
        c.set_keep_alive(i % 2 == 0);
        for (int j = 0; j < 20; ++j) {
          const std::string body = std::to_string(i) + "-" + std::to_string(j);
          auto r = c.Post("/c", body, "text/plain");
          if (r && r->body.ends_with("body=" + body)) ++right;
        }
      });
  }
  EXPECT_EQ(right.load(), 160);
}

TEST_F(ServerTest, HandlerFaultsAnswer500AndRefusalsAreWordedByTheService) {
  ServerOptions o;
  o.refusal = [](int status, std::string_view text) {
    return Response::text(status, "{\"error\":\"" + std::string(text) + "\"}", "application/json");
  };
  serve(o, [](Request& r) -> Response {
    if (r.path == "/throw") throw std::runtime_error("boom");
    auto res = Response::text(200, "ok");
    res.set("X-Evil", "a\r\nSet-Cookie: x=1");
    return res;
  });
  httplib::Client c("127.0.0.1", port_);
  auto r = c.Get("/throw");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, R"({"error":"internal error"})");
  r = c.Get("/ok");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("X-Evil"), "a  Set-Cookie: x=1");
  EXPECT_FALSE(r->has_header("Set-Cookie"));
  Raw raw(port_);
  raw.send("PUT / HTTP/1.1\r\nContent-Length: 1\r\n\r\n");
  EXPECT_NE(raw.read(10s).find(R"({"error":"method not allowed"})"), std::string::npos);
}

// A stream stays open with heartbeats until the client leaves, the handler ends it, or the server
// stops; closed() runs once in every case, and stop() ends it with the last chunk.
TEST_F(ServerTest, StreamsLiveUntilEitherEndCloses) {
  std::mutex mu;
  std::vector<std::shared_ptr<Stream>> streams;
  std::atomic<int> open{0}, closed{0};
  ServerOptions o;
  serve(o, [&](Request&) {
    Response res;
    res.set("Cache-Control", "no-store");
    ++open;
    res.stream = StreamOptions{.heartbeat = 50ms,
                               .heartbeatData = "\n",
                               .opened =
                                   [&](std::shared_ptr<Stream> s) {
                                     s->write("hello");
                                     std::lock_guard lock(mu);
                                     streams.push_back(std::move(s));
                                   },
                               .closed = [&] { ++closed; }};
    return res;
  });
  Raw a(port_), b(port_), c(port_);
  for (Raw* r : {&a, &b, &c}) r->send("POST /live HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  std::string head = a.read(10s, "5\r\nhello\r\n1\r\n\n\r\n");
  EXPECT_EQ(statusOf(head), 200) << head;
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_NE(head.find("5\r\nhello\r\n1\r\n\n\r\n"), std::string::npos) << "a heartbeat follows: " << head;
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(mu);
    return streams.size() == 3;
  }));
  a.close();  // the client leaves
  EXPECT_TRUE(waitFor([&] { return closed == 1; }));
  std::shared_ptr<Stream> ofB;
  {
    std::lock_guard lock(mu);
    for (auto& s : streams)
      if (s->open()) {
        ofB = s;
        break;
      }
  }
  // The handler's end: one of the two left ends with its last chunk.
  ofB->end();
  EXPECT_TRUE(waitFor([&] { return closed == 2; }));
  ofB->write("after the end");  // a no-op
  b.read(5s);
  c.read(200ms);
  EXPECT_TRUE(b.closed() != c.closed());
  Raw& last = b.closed() ? c : b;
  server_->stop();
  EXPECT_EQ(closed.load(), 3);
  const std::string rest = last.read(10s);
  EXPECT_TRUE(last.closed());
  EXPECT_NE(rest.find("0\r\n\r\n"), std::string::npos) << rest;
  EXPECT_EQ(open.load(), 3);
}

TEST_F(ServerTest, ListenFailsClearlyAndStopIsSafe) {
  serve({});
  HttpServer other({}, [](Request&) { return Response::text(200, ""); });
  auto st = other.listen("127.0.0.1", static_cast<uint16_t>(port_));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("listen on 127.0.0.1 port " + std::to_string(port_)), std::string::npos)
      << st.error().text();
  EXPECT_FALSE(other.listen("not-an-address", 0));
  EXPECT_FALSE(other.start());
  other.stop();
  server_->stop();
  server_->stop();
  httplib::Client c("127.0.0.1", port_);
  c.set_connection_timeout(2, 0);
  EXPECT_FALSE(c.Get("/"));
}

}  // namespace
}  // namespace kelvaro::net
