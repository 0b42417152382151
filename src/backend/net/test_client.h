// For tests: a raw TCP connection that sends whatever it is given, for requests no HTTP client
// would send, and small helpers. Header-only; sockets come from httplib's includes.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace kelvaro::net::testing {

inline bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline int statusOf(const std::string& answer) {
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
  return std::atoi(answer.substr(9, 3).c_str());
}

class Raw {
 public:
  explicit Raw(int port) {
    sock_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = sock_ != INVALID_SOCKET && ::connect(sock_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Raw() { close(); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  bool connected() const { return connected_; }
  // Sends all of data; false when the connection refused some of it (closed or reset).
  bool send(std::string_view data) {
    while (!data.empty()) {
      auto n = ::send(sock_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)), 0);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until the server closes the connection, `until` appears in what came, or `limit`
  // passes; answers everything read so far. closed() tells whether the server closed it (or
  // reset it).
  std::string read(std::chrono::milliseconds limit, std::string_view until = {}) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!closed_ && (until.empty() || got_.find(until) == std::string::npos)) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      fd_set set;
      FD_ZERO(&set);
      FD_SET(sock_, &set);
      timeval tv{static_cast<long>(left.count() / 1000000), static_cast<long>(left.count() % 1000000)};
      if (::select(static_cast<int>(sock_ + 1), &set, nullptr, nullptr, &tv) <= 0) continue;
      char buf[16384];
      auto n = ::recv(sock_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got_.append(buf, static_cast<size_t>(n));
    }
    return got_;
  }
  bool closed() const { return closed_; }
  void close() {
    if (sock_ == INVALID_SOCKET) return;
#ifdef _WIN32
    ::closesocket(sock_);
#else
    ::close(sock_);
#endif
    sock_ = INVALID_SOCKET;
  }

 private:
  ::socket_t sock_ = INVALID_SOCKET;
  bool connected_ = false;
  bool closed_ = false;
  std::string got_;
};

}  // namespace kelvaro::net::testing
