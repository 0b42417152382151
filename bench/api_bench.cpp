// How kelvaro-api answers while it is attacked, on loopback:
//   1. idle: /health and login latency (the reference);
//   2. trickle: 200 connections each sending one byte of a request head per second for 20 s,
//      while /health and a login are timed on fresh connections;
//   3. flood: 96 connections registering a taken name as fast as they are answered for 10 s,
//      while the account's profile is read again and again.
// Prints medians, p99 and the worst, the share of requests that got no answer within 5 s, and the
// ratios to the budgets (/health and login within 2 s during the trickle, profile p99 under
// 200 ms during the flood) and to the idle figures.
//
//   kelvaro_api_bench [--api PATH] [--trickle-seconds N] [--flood-seconds N] [--workdir DIR]
// (--workdir: an existing empty folder, kept; by default a temporary one, removed at the end)
//
// The service runs with its defaults (Argon2id 64 MiB, 2 passes) on an SQLite file in a
// temporary folder, plain HTTP on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Both load phases pick a source by index modulo 4, so the 200 trickle sockets come to 50 per
// address and the 96 flood clients to 24. The 4 is written out where it is used, so it must change
// along with this list.
constexpr const char* kAttackers[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// From a loopback address of its own: the attackers come from 127.0.0.2-5 (each under the service's
// cap of connections per address), the measured client from 127.0.0.1.
int connectTo(int port, const char* source = "127.0.0.1") {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, source, &local.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    close(fd);
    return -1;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  // Without this, small writes may be held back until earlier data is acknowledged, which would
  // merge the single trickle bytes and add delay to the timed requests.
  int yes = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  return fd;
}

struct Answer {
  // A failed connect or send, or a connection closed before the whole response came, leaves 0 as
  // well.
  int status = 0;  // 0: none within the time-out
  std::string body;
};

// One request on a connection (fd: an open one to reuse, or -1 for a new one, closed after).
Answer exchange(int port, int& fd, const std::string& method, const std::string& path, const std::string& body,
                const std::string& token, int timeoutMs, const char* source = "127.0.0.1") {
  const bool own = fd < 0;
  if (own) fd = connectTo(port, source);
  Answer a;
  if (fd < 0) return a;
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
  if (method != "GET")
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  // The clock for the time-out starts once connected; callers take their own start time earlier,
  // so their figures include the connect.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string got;
  // A partial send counts as a failure and is not continued.
  bool ok = send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  while (ok) {
    // The buffer is checked before every read. A response is complete once the blank line and the
    // announced body are in: with the blank line at offset 100 and a length of 20, that takes 124
    // bytes.
    const size_t head = got.find("\r\n\r\n");
    if (head != std::string::npos) {
      size_t len = 0;
      const size_t cl = got.find("Content-Length: ");
      // 16 is the length of the searched text, which is matched with exactly this spelling. A
      // match beyond the head belongs to the body and is ignored; with no length given, the body
      // is taken as empty.
      if (cl != std::string::npos && cl < head) len = std::strtoul(got.c_str() + cl + 16, nullptr, 10);
      if (got.size() >= head + 4 + len) {
        // The status code follows "HTTP/1.1 ", which is 9 characters long.
        if (got.size() > 9) a.status = std::atoi(got.c_str() + 9);
        a.body = got.substr(head + 4, len);
        break;
      }
    }
    // The remaining time is worked out anew on every pass, so a response arriving in small pieces
    // cannot stretch the time-out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[8192];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  // A connection without a complete answer is closed too, since a late response on it would be
  // read as the answer to the next request.
  if (own || a.status == 0) {
    close(fd);
    fd = -1;
  }
  return a;
}

Answer once(int port, const std::string& method, const std::string& path, const std::string& body = {},
            const std::string& token = {}, int timeoutMs = 5000) {
  int fd = -1;
  return exchange(port, fd, method, path, body, token, timeoutMs);
}

// A plain text search, not a parser: it needs the key, colon and opening quote without spaces
// between, and stops at the next quote even if escaped. From {"accessToken":"abc"} it takes abc; a
// missing key gives an empty string.
std::string jsonText(const std::string& body, const std::string& key) {
  const std::string k = "\"" + key + "\":\"";
  size_t at = body.find(k);
  if (at == std::string::npos) return {};
  at += k.size();
  return body.substr(at, body.find('"', at) - at);
}

// Any status other than 0 is timed, error statuses included; requests without an answer are only
// counted. There is no lock, so a Timings filled by another thread may be read only after that
// thread is joined.
struct Timings {
  std::vector<double> ms;
  int unanswered = 0;
  std::map<int, int> statuses;
  void add(const Answer& a, double t) {
    ++statuses[a.status];
    if (a.status == 0)
      ++unanswered;
    else
      ms.push_back(t);
  }
  double pct(double p) const {
    if (ms.empty()) return -1;
    std::vector<double> s = ms;
    std::sort(s.begin(), s.end());
    // Takes a sample as it is, without interpolation: with 200 samples p99 is index 198, the
    // second slowest, while with 20 it is index 19, the slowest. The min keeps p = 100 inside the
    // vector.
    return s[std::min(s.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(s.size())))];
  }
  double worst() const { return ms.empty() ? -1 : *std::max_element(ms.begin(), ms.end()); }
  void print(const char* what) const {
    std::printf("  %-28s n=%-5zu median %8.1f ms  p99 %8.1f ms  worst %8.1f ms  no answer in 5 s: %d", what,
                ms.size() + unanswered, pct(50), pct(99), worst(), unanswered);
    std::printf("  statuses:");
    for (auto [s, n] : statuses) std::printf(" %d×%d", s, n);
    std::printf("\n");
  }
};

struct Service {
  pid_t pid = -1;
  int port = 0;
};

// Starts the service on port 0, so the system picks a free port, and learns the number by polling
// the file that receives the child's standard output. It returns only with a port in hand;
// otherwise it ends the whole program.
Service startService(const std::string& api, const std::string& dir) {
  Service s;
  const std::string out = dir + "/api.out", err = dir + "/api.err";
  // Read before the fork so that the child has something to compare its parent with.
  const pid_t parent = getpid();
  s.pid = fork();
  if (s.pid == 0) {
    freopen(out.c_str(), "w", stdout);
    freopen(err.c_str(), "w", stderr);
    // The kernel kills the service when the benchmark ends, so the early returns in main leave no
    // process behind. The setting survives exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no signal would come; a changed parent id
    // reveals that case.
    if (getppid() != parent) _exit(125);
    const std::string db = dir + "/api.db";
    execl(api.c_str(), api.c_str(), "--listen", "127.0.0.1", "--port", "0", "--db", db.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    std::ifstream in(out);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    const size_t at = text.find("KELVARO_API_LISTENING=");
    // Waits for the end of the line as well, so a half-written port, such as 412 of 41234, is not
    // taken.
    if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
      s.port = std::atoi(text.c_str() + text.find(':', at) + 1);
      return s;
    }
    int st = 0;
    // A child that has already exited ends the wait at once instead of after 60 s.
    if (waitpid(s.pid, &st, WNOHANG) == s.pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "kelvaro-api did not start; see %s\n", err.c_str());
  std::exit(1);
}

// Times /health and a login on fresh connections, one after the other, until stop.
void probe(int port, const std::atomic<bool>& stop, Timings& health, Timings& login) {
  const std::string creds = R"({"username":"bench","password":"secret12","deviceId":"bench"})";
  // The flag is looked at only between rounds, so a join can also wait for a health check, a login
  // and the pause.
  while (!stop) {
    auto t0 = Clock::now();
    Answer h = once(port, "GET", "/health");
    health.add(h, msSince(t0));
    t0 = Clock::now();
    Answer l = once(port, "POST", "/api/v1/auth/login", creds);
    login.add(l, msSince(t0));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string api = KELVARO_API_BINARY;
  int trickleSeconds = 20, floodSeconds = 10, trickleSockets = 200, floodClients = 96;
  std::string workdir;
  bool ownWorkdir = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--api")
      api = v;
    else if (k == "--trickle-seconds")
      trickleSeconds = std::atoi(v.c_str());
    else if (k == "--flood-seconds")
      floodSeconds = std::atoi(v.c_str());
    else if (k == "--workdir")
      workdir = v;
    else {
      std::fprintf(stderr, "unknown flag %s\n", k.c_str());
      return 2;
    }
  }
  // Ignored signals stay ignored across exec, so the service started below begins with SIGPIPE
  // ignored too.
  signal(SIGPIPE, SIG_IGN);
  if (workdir.empty()) {
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char tmpl[] = "/tmp/kelvaro-api-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    workdir = tmpl;
    ownWorkdir = true;
  }
  Service svc = startService(api, workdir);
  std::printf("kelvaro-api %s on 127.0.0.1:%d (SQLite, default Argon2id cost), %u processors\n", api.c_str(), svc.port,
              std::thread::hardware_concurrency());
  // The later logins and the profile reads depend on this account, so anything but 201 ends the
  // run.
  Answer reg = once(svc.port, "POST", "/api/v1/auth/register",
                    R"({"username":"bench","password":"secret12","deviceId":"bench"})", {}, 60000);
  if (reg.status != 201) {
    std::fprintf(stderr, "register: %d %s\n", reg.status, reg.body.c_str());
    return 1;
  }

  // 1. Idle.
  Timings idleHealth, idleLogin, idleProfile;
  {
    std::atomic<bool> stop{false};
    std::thread t([&] { probe(svc.port, stop, idleHealth, idleLogin); });
    // With a 200 ms pause per round this gives about 20 samples at most, so the idle p99 of these
    // two equals their worst.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    stop = true;
    t.join();
  }
  // Fetched after the probe has stopped and used again in the flood. If the login fails the token
  // is empty and no Authorization header is sent, which shows in the printed profile statuses.
  const std::string token = jsonText(once(svc.port, "POST", "/api/v1/auth/login",
                                          R"({"username":"bench","password":"secret12","deviceId":"bench"})", {}, 60000)
                                         .body,
                                     "accessToken");
  {
    int fd = -1;
    for (int i = 0; i < 200; ++i) {
      auto t0 = Clock::now();
      Answer a = exchange(svc.port, fd, "GET", "/api/v1/user/profile", {}, token, 5000);
      idleProfile.add(a, msSince(t0));
    }
    if (fd >= 0) close(fd);
  }
  std::printf("idle:\n");
  idleHealth.print("/health");
  idleLogin.print("login");
  idleProfile.print("profile (kept alive)");

  // 2. Trickle: each socket sends the next byte of a request head every second.
  Timings trickleHealth, trickleLogin;
  int reconnects = 0;
  {
    // The head breaks off inside a header value and the blank line is never sent, so the request
    // never completes. It has 59 bytes: a default run of 20 s gets only about as far as "POST
    // /api/v1/auth/lo", and a longer one goes on with x characters.
    const std::string head = "POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    std::vector<int> fds(static_cast<size_t>(trickleSockets), -1);
    // Bytes sent on the current connection of each slot; a reconnect starts again from the first
    // byte of the head.
    std::vector<size_t> sent(fds.size(), 0);
    auto source = [](size_t i) { return kAttackers[i % 4]; };
    // The sockets are opened before the probe starts, so its first samples already meet the load.
    // A failed connect leaves -1 and is tried again in the loop.
    for (size_t i = 0; i < fds.size(); ++i) fds[i] = connectTo(svc.port, source(i));
    std::atomic<bool> stop{false};
    std::thread t([&] { probe(svc.port, stop, trickleHealth, trickleLogin); });
    const auto end = Clock::now() + std::chrono::seconds(trickleSeconds);
    while (Clock::now() < end) {
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i] < 0) {
          fds[i] = connectTo(svc.port, source(i));
          sent[i] = 0;
          // Counts the attempt even when it fails.
          ++reconnects;
          if (fds[i] < 0) continue;
        }
        const char c = sent[i] < head.size() ? head[sent[i]] : 'x';
        // After the service closes a connection, the first byte may still be accepted locally, so
        // the loss can show up one pass later.
        if (send(fds[i], &c, 1, MSG_NOSIGNAL) != 1) {
          close(fds[i]);
          fds[i] = -1;
        } else {
          ++sent[i];
        }
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    // The trickle sockets stay open until the probe has finished its last round, so that round is
    // measured under load too.
    stop = true;
    t.join();
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  std::printf(
      "during the trickle (%d sockets, one byte a second each, %d s; %d reconnects after the service closed "
      "one):\n",
      trickleSockets, trickleSeconds, reconnects);
  trickleHealth.print("/health");
  trickleLogin.print("login");

  // 3. Flood of registrations with a taken name, while the profile is read.
  Timings floodProfile;
  std::atomic<long> floodAnswers{0};
  // Guards floodStatuses, which each client updates once, at its end, from its own map; the
  // clients therefore do not wait for one another between requests.
  std::mutex floodMu;
  std::map<int, int> floodStatuses;
  {
    std::atomic<bool> stop{false};
    std::vector<std::thread> flood;
    for (int i = 0; i < floodClients; ++i)
      flood.emplace_back([&, i] {
        int fd = -1;
        std::map<int, int> mine;
        // A client sends its next request only after an answer or a time-out, so at most one
        // request per client is under way.
        while (!stop) {
          Answer a =
              exchange(svc.port, fd, "POST", "/api/v1/auth/register",
                       R"({"username":"BENCH","password":"secret12","deviceId":"x"})", {}, 5000, kAttackers[i % 4]);
          ++mine[a.status];
          if (a.status) ++floodAnswers;
        }
        if (fd >= 0) close(fd);
        std::lock_guard lock(floodMu);
        for (auto [s, n] : mine) floodStatuses[s] += n;
      });
    // Gives the flood time to build up before the first profile read is timed.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int fd = -1;
    const auto end = Clock::now() + std::chrono::seconds(floodSeconds);
    while (Clock::now() < end) {
      auto t0 = Clock::now();
      Answer a = exchange(svc.port, fd, "GET", "/api/v1/user/profile", {}, token, 5000);
      floodProfile.add(a, msSince(t0));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (fd >= 0) close(fd);
    stop = true;
    // Clients finish their current request first, which can take up to the 5 s time-out, so the
    // counts include answers that came after the nominal duration. The statuses are read only
    // after these joins.
    for (std::thread& t : flood) t.join();
  }
  std::printf("during the flood (%d connections registering a taken name, %d s; %ld answered:", floodClients,
              floodSeconds, floodAnswers.load());
  for (auto [s, n] : floodStatuses) std::printf(" %d×%d", s, n);
  std::printf("):\n");
  floodProfile.print("profile (kept alive)");

  std::printf("ratios (below 1 is within the budget):\n");
  // A negative value is the -1 that Timings gives without samples. Otherwise 500 ms against a
  // budget of 2000 and an idle 100 prints 0.250 and 5.0x; the floor of 0.001 prevents a division
  // by zero.
  auto ratio = [](const char* what, double value, double budget, double idle) {
    if (value < 0)
      std::printf("  %-40s no answer at all\n", what);
    else
      std::printf("  %-40s %.3f (%.1fx the idle figure)\n", what, value / budget, value / std::max(idle, 0.001));
  };
  ratio("trickle /health worst / 2000 ms:", trickleHealth.worst(), 2000, idleHealth.worst());
  ratio("trickle login worst / 2000 ms:", trickleLogin.worst(), 2000, idleLogin.worst());
  ratio("flood profile p99 / 200 ms:", floodProfile.pct(99), 200, idleProfile.pct(99));
  // The ratios rest on answered requests alone, so a good ratio can hide lost ones; this line
  // points to them.
  if (trickleHealth.unanswered || trickleLogin.unanswered || floodProfile.unanswered)
    std::printf("  some requests got no answer within 5 s (counted above, not in the times)\n");

  // The service keeps its database in the work folder, so its exit is awaited before the folder is
  // removed.
  kill(svc.pid, SIGTERM);
  int st = 0;
  waitpid(svc.pid, &st, 0);
  if (ownWorkdir) std::filesystem::remove_all(workdir);
  return 0;
}
