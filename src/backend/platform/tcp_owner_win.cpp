/*
 * Looks up connection owners in the system's TCP tables and follows parent ids through a process
 * snapshot. loopbackClient searches the IPv4 table first and the IPv6 one when nothing matched;
 * tcpTable delivers both as raw bytes that are then read as the matching table structure.
 * descendsFrom takes all parent ids from one snapshot but asks for creation times during the walk,
 * through createdAt, to notice ids that were reused.
 */
#include "backend/platform/tcp_owner.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <tlhelp32.h>
// clang-format on

#include <unordered_map>
#include <vector>

#include "backend/base/strings.h"
#include "backend/platform/win_util.h"

namespace kelvaro::platform::tcp_owner {
namespace {

// The table of one address family with owner ids; grows the buffer while the table grows.
template <class Table>
base::Result<std::vector<unsigned char>> tcpTable(ULONG family) {
  std::vector<unsigned char> buf(64 << 10);
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD size = static_cast<DWORD>(buf.size());
    const DWORD rc = GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (rc == NO_ERROR) return buf;
    if (rc != ERROR_INSUFFICIENT_BUFFER || size > (64u << 20))
      return base::fail(win::apiError("GetExtendedTcpTable", "", rc));
    // size now holds what the table needed at that moment; the extra 4096 bytes leave room for
    // connections opened before the next try.
    buf.resize(size + 4096);
  }
  return base::fail("GetExtendedTcpTable: the table keeps growing");
}

// The port sits in the low 16 bits in network byte order, and the upper bits may hold anything. On
// a little-endian machine 0x901F becomes 0x1F90, port 8080.
uint16_t portOf(DWORD raw) { return ntohs(static_cast<u_short>(raw & 0xFFFF)); }

}  // namespace

base::Result<int64_t> loopbackClient(uint16_t clientPort, uint16_t serverPort) {
  auto v4 = tcpTable<MIB_TCPTABLE_OWNER_PID>(AF_INET);
  if (!v4) return base::fail(v4.error());
  const auto* t4 = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4->data());
  for (DWORD i = 0; i < t4->dwNumEntries; ++i) {
    const auto& row = t4->table[i];
    const bool loopback = (ntohl(row.dwLocalAddr) >> 24) == 127 && (ntohl(row.dwRemoteAddr) >> 24) == 127;
    // A loopback connection has a row for each end. The client's row has clientPort as its local
    // port; swapping the two ports would find the server instead.
    if (row.dwState != MIB_TCP_STATE_LISTEN && row.dwState != MIB_TCP_STATE_TIME_WAIT && loopback &&
        portOf(row.dwLocalPort) == clientPort && portOf(row.dwRemotePort) == serverPort) {
      if (row.dwOwningPid == 0)
        return base::fail(base::strf("the system names no owner for the connection from port %u", clientPort));
      return static_cast<int64_t>(row.dwOwningPid);
    }
  }
  auto v6 = tcpTable<MIB_TCP6TABLE_OWNER_PID>(AF_INET6);
  if (v6) {
    const auto* t6 = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6->data());
    static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    for (DWORD i = 0; i < t6->dwNumEntries; ++i) {
      const auto& row = t6->table[i];
      if (row.dwState != MIB_TCP_STATE_LISTEN && row.dwState != MIB_TCP_STATE_TIME_WAIT &&
          memcmp(row.ucLocalAddr, kLoop, 16) == 0 && memcmp(row.ucRemoteAddr, kLoop, 16) == 0 &&
          portOf(row.dwLocalPort) == clientPort && portOf(row.dwRemotePort) == serverPort && row.dwOwningPid != 0)
        return static_cast<int64_t>(row.dwOwningPid);
    }
  }
  return base::fail(base::strf("no loopback connection from port %u to port %u is listed", clientPort, serverPort));
}

namespace {

// The creation time of a process, or 0 when it cannot be opened.
uint64_t createdAt(DWORD pid) {
  // The limited right is enough for GetProcessTimes and is granted for more processes than the
  // full query right.
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return 0;
  FILETIME created, exited, kernel, user;
  uint64_t t = 0;
  // The two halves form one 64-bit count of 100-nanosecond units, so a larger value means a
  // younger process.
  if (GetProcessTimes(h, &created, &exited, &kernel, &user))
    t = (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  CloseHandle(h);
  return t;
}

}  // namespace

base::Result<bool> descendsFrom(int64_t pid, int64_t ancestor) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return base::fail(win::apiError("CreateToolhelp32Snapshot", "", GetLastError()));
  std::unordered_map<DWORD, DWORD> parents;
  PROCESSENTRY32W e{};
  // Process32FirstW fails unless dwSize is set beforehand.
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok && parents.size() < 100000; ok = Process32NextW(snap, &e))
    parents[e.th32ProcessID] = e.th32ParentProcessID;
  CloseHandle(snap);
  auto cur = static_cast<DWORD>(pid);
  // An unknown starting process is an error, while an unknown ancestor just lets the walk end in
  // false.
  if (!parents.count(cur)) return base::fail(base::strf("process %lld is not running", static_cast<long long>(pid)));
  uint64_t started = createdAt(cur);
  for (int step = 0; step < 64; ++step) {
    // Tested before the first step to a parent, so a process counts as descending from itself.
    if (cur == static_cast<DWORD>(ancestor)) return true;
    auto it = parents.find(cur);
    // Parent id 0 ends the chain, and so does a process listed as its own parent, which would
    // otherwise repeat until the step limit.
    if (it == parents.end() || it->second == 0 || it->second == cur) return false;
    // Windows keeps a parent's id after the parent ended: a younger process with that id is not it.
    const uint64_t parentStarted = createdAt(it->second);
    // A parent whose creation time cannot be read ends the chain as well. With a child created at
    // 500, a parent from 300 is followed and one from 700 is refused.
    if (parentStarted == 0 || (started != 0 && parentStarted > started)) return false;
    cur = it->second;
    started = parentStarted;
  }
  return false;
}

}  // namespace kelvaro::platform::tcp_owner
