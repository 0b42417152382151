// Slow clients cannot starve the service: 200 connections that trickle their request head (or
// their TLS ClientHello) one byte a second for 20 s, reconnecting whenever the service closes
// one, while /health and a login must still be answered. Their times are printed, not asserted:
// the machine may be loaded.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "server/testing.h"
#include "testutil/testutil.h"

namespace kelvaro::server {
namespace {

using testing::ApiServer;
using testing::Json;
using testing::RequestOptions;
using testing::Response;
using Clock = std::chrono::steady_clock;

int connectFrom(const std::string& source, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(port));
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Keeps `count` connections open from four loopback addresses (50 each, under the cap per
// address), sending each one more byte of `prefix` (then 'x') every second, until stop.
struct Trickle {
  int port = 0;
  std::string prefix;
  int count = 200;
  std::atomic<bool> stop{false};
  std::atomic<int> reconnects{0};
  std::atomic<int> answered{0};  // of those closed by the service, the ones it wrote to first (a refusal)

  void run() {
    struct Sock {
      int fd = -1;
      size_t sent = 0;
      std::string source;
    };
    std::vector<Sock> socks(static_cast<size_t>(count));
    for (size_t i = 0; i < socks.size(); ++i) {
      socks[i].source = "127.0.0." + std::to_string(10 + i % 4);
      socks[i].fd = connectFrom(socks[i].source, port);
    }
    while (!stop) {
      for (Sock& s : socks) {
        if (s.fd >= 0) {
          // Closed by the service (its deadline for the head): read what it said, then go again.
          pollfd p{s.fd, POLLIN, 0};
          if (poll(&p, 1, 0) > 0) {
            char buf[512];
            if (recv(s.fd, buf, sizeof buf, 0) > 0) ++answered;
            close(s.fd);
            s.fd = -1;
          }
        }
        if (s.fd < 0) {
          s.fd = connectFrom(s.source, port);
          s.sent = 0;
          ++reconnects;
          continue;
        }
        const char c = s.sent < prefix.size() ? prefix[s.sent] : 'x';
        if (send(s.fd, &c, 1, MSG_NOSIGNAL) == 1) ++s.sent;
      }
      for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (Sock& s : socks)
      if (s.fd >= 0) close(s.fd);
  }
};

class SlowClientTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(testing::makeTestCertificates(dir_.path())); }
  testutil::TempDir dir_;
  ApiServer server_{dir_.path()};
};

TEST_P(SlowClientTest, TrickledHeadsDoNotStopHealthOrLogin) {
  const bool tls = GetParam();
  std::vector<std::string> flags = {
      "--db", dir_ / "api.db", "--weak-hashes-for-tests", "--argon2-passes", "1", "--argon2-memory", "1024"};
  if (tls) flags.insert(flags.end(), {"--tls-cert", dir_ / "server.pem", "--tls-key", dir_ / "server.key"});
  ASSERT_TRUE(server_.start(flags, {}, tls)) << server_.error();
  const RequestOptions options{{}, tls ? dir_ / "ca.pem" : std::string(), "127.0.0.1", {}};
  const Json creds = {{"username", "slow"}, {"password", "secret1"}, {"deviceId", "d"}};
  ASSERT_EQ(testing::postJson(server_.url("/api/v1/auth/register"), creds, options).status, 201);

  Trickle trickle;
  trickle.port = std::stoi(server_.hostPort().substr(server_.hostPort().rfind(':') + 1));
  // A TLS record header announcing a ClientHello, then its body a byte at a time; or a request head.
  trickle.prefix = tls ? std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)
                       : "POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  std::thread trickler([&] { trickle.run(); });
  std::this_thread::sleep_for(std::chrono::seconds(2));  // let every trickling connection in

  std::vector<double> health, login;
  const auto end = Clock::now() + std::chrono::seconds(18);
  while (Clock::now() < end) {
    auto t0 = Clock::now();
    Response h = testing::request("GET", server_.url("/health"), std::nullopt, options);
    health.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    EXPECT_EQ(h.status, 200) << h.error;
    t0 = Clock::now();
    Response l = testing::postJson(server_.url("/api/v1/auth/login"), creds, options);
    login.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    EXPECT_EQ(l.status, 200) << l.error << l.body;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  trickle.stop = true;
  trickler.join();

  auto worst = [](const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); };
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf(
      "[ info ] %s, 200 trickling connections for 20 s (%d reconnects after the service closed one): "
      "/health %zu answers, median %.1f ms, worst %.1f ms; login %zu answers, median %.1f ms, worst %.1f ms; "
      "%d closed with an answer\n",
      tls ? "HTTPS" : "HTTP", trickle.reconnects.load(), health.size(), median(health), worst(health), login.size(),
      median(login), worst(login), trickle.answered.load());
  EXPECT_GT(trickle.reconnects.load(), 0) << "the service closes heads that do not arrive in time";
  EXPECT_EQ(server_.stop(), 0) << server_.output();
}

INSTANTIATE_TEST_SUITE_P(, SlowClientTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Https") : std::string("Http"); });

}  // namespace
}  // namespace kelvaro::server
