#include "backend/platform/tcp_owner.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
using Sock = SOCKET;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
using Sock = int;
#endif

namespace kelvaro::platform::tcp_owner {
namespace {

int64_t ownPid() {
#ifdef _WIN32
  return static_cast<int64_t>(GetCurrentProcessId());
#else
  return static_cast<int64_t>(getpid());
#endif
}

void closeSock(Sock s) {
#ifdef _WIN32
  closesocket(s);
#else
  close(s);
#endif
}

uint16_t localPort(Sock s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A loopback connection made by this process: its client end is this process's.
TEST(TcpOwner, FindsTheProcessAtTheClientEnd) {
#ifdef _WIN32
  WSADATA wsa;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
#endif
  Sock listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  a.sin_port = htons(localPort(listener));
  Sock client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  Sock served = accept(listener, nullptr, nullptr);
  const uint16_t serverPort = localPort(listener), clientPort = localPort(client);

  auto owner = loopbackClient(clientPort, serverPort);
#ifdef _WIN32
  // Wine lists connections with their owners only in part; what it cannot show is said here.
  if (!owner) {
    closeSock(served);
    closeSock(client);
    closeSock(listener);
    EXPECT_FALSE(reportsOwners());
    GTEST_SKIP() << "Wine does not report the connection's owner: " << owner.error().text();
  }
#endif
  ASSERT_TRUE(owner) << owner.error().text();
  EXPECT_EQ(*owner, ownPid());
  EXPECT_TRUE(reportsOwners());
  // A client that half-closed its end is still found.
#ifdef _WIN32
  shutdown(client, SD_SEND);
#else
  shutdown(client, SHUT_WR);
#endif
  auto halfClosed = loopbackClient(clientPort, serverPort);
  ASSERT_TRUE(halfClosed) << halfClosed.error().text();
  EXPECT_EQ(*halfClosed, ownPid());
  // A port with no connection is not found.
  auto none = loopbackClient(clientPort, static_cast<uint16_t>(serverPort + 1));
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().text().find("no loopback connection from port"), std::string::npos) << none.error().text();
  closeSock(served);
  closeSock(client);
  closeSock(listener);
}

TEST(TcpOwner, DescentFollowsTheParentChain) {
  const int64_t self = ownPid();
  auto same = descendsFrom(self, self);
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_TRUE(*same);
#ifndef _WIN32
  auto fromParent = descendsFrom(self, getppid());
  ASSERT_TRUE(fromParent) << fromParent.error().text();
  EXPECT_TRUE(*fromParent);
  auto fromInit = descendsFrom(self, 1);
  ASSERT_TRUE(fromInit);
  EXPECT_TRUE(*fromInit);
#endif
  // Nobody descends from a process that is not its ancestor, nor from a made-up id.
  auto notMine = descendsFrom(self, self + 1000000);
  ASSERT_TRUE(notMine);
  EXPECT_FALSE(*notMine);
  EXPECT_FALSE(descendsFrom(0x7ffffff0, self).value_or(false));
}

}  // namespace
}  // namespace kelvaro::platform::tcp_owner
