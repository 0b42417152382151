// Which process is at the other end of a loopback TCP connection, and whether a process descends
// from another: enough to tell that a connection to the window shell comes from the browser the
// program started. Windows asks the TCP table with owner ids and a process snapshot; Linux reads
// /proc/net/tcp(6) for the socket's inode and looks for it among the descriptors in /proc/*/fd
// (only the user's own processes can be read, which is where the browser is). Each call reads
// the system's tables once: tens of milliseconds at most, safe from any thread.
#pragma once

#include <cstdint>

#include "backend/base/error.h"

namespace kelvaro::platform::tcp_owner {

// The id of the process that owns the client end of the loopback connection from clientPort to
// serverPort (127.0.0.1 or ::1 at both ends; in any state that still has a socket, so a client
// that half-closed its end is found too). Fails with a clear text when no such connection is
// listed or its owner cannot be read (the owner may belong to another user; Wine may not report
// owners).
base::Result<int64_t> loopbackClient(uint16_t clientPort, uint16_t serverPort);

// Whether this system names the owners of loopback connections: a connection made here, inside
// the process, is looked up and must come out as this process. Answered once, then remembered.
bool reportsOwners();

// Whether pid is ancestor or descends from it (its parent chain, at most 64 steps, reaches it).
// A parent that ended and whose id was taken again by a younger process ends the chain.
base::Result<bool> descendsFrom(int64_t pid, int64_t ancestor);

}  // namespace kelvaro::platform::tcp_owner
