/*
 * Finds out by a trial connection to itself whether the system can name the owner of a loopback
 * socket. probe listens on a loopback port, connects a client to it and expects loopbackClient to
 * answer this process's id. reportsOwners runs the probe once, with concurrent first callers
 * waiting for it, and keeps the answer, even a negative one.
 */
#include "backend/platform/tcp_owner.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <mutex>

namespace kelvaro::platform::tcp_owner {
namespace {

#ifdef _WIN32
using Sock = SOCKET;
constexpr Sock kNoSock = INVALID_SOCKET;
void closeSock(Sock s) { closesocket(s); }
int64_t ownPid() { return static_cast<int64_t>(GetCurrentProcessId()); }
#else
using Sock = int;
constexpr Sock kNoSock = -1;
void closeSock(Sock s) { close(s); }
int64_t ownPid() { return static_cast<int64_t>(getpid()); }
#endif

uint16_t portOf(Sock s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

bool probe() {
#ifdef _WIN32
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return false;
#endif
  Sock listener = socket(AF_INET, SOCK_STREAM, 0), client = kNoSock;
  bool ok = false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener != kNoSock && bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      listen(listener, 1) == 0) {
    // The bind used port 0, which lets the system pick a free port; the client needs the one it
    // picked.
    a.sin_port = htons(portOf(listener));
    client = socket(AF_INET, SOCK_STREAM, 0);
    // No accept is needed: the system completes the handshake into the listen backlog, so connect
    // can finish on this same thread.
    if (client != kNoSock && connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      auto owner = loopbackClient(portOf(client), portOf(listener));
      ok = owner && *owner == ownPid();
    }
  }
  if (client != kNoSock) closeSock(client);
  if (listener != kNoSock) closeSock(listener);
#ifdef _WIN32
  WSACleanup();
#endif
  return ok;
}

}  // namespace

bool reportsOwners() {
  static std::once_flag once;
  static bool reported = false;
  std::call_once(once, [] { reported = probe(); });
  return reported;
}

}  // namespace kelvaro::platform::tcp_owner
