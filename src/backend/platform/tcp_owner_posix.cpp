#include "backend/platform/tcp_owner.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "backend/base/strings.h"

namespace kelvaro::platform::tcp_owner {
namespace {

// The inode of the socket listed in /proc/net/<table> whose local end is the loopback at
// clientPort and whose remote end is the loopback at serverPort, established; 0 when none.
uint64_t socketInode(const char* table, uint16_t clientPort, uint16_t serverPort) {
  std::ifstream in(std::string("/proc/net/") + table);
  std::string line;
  std::getline(in, line);  // the column names
  int rows = 0;
  while (std::getline(in, line) && ++rows < 1000000) {
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    char local[64], remote[64];
    unsigned state = 0;
    unsigned long long inode = 0;
    if (std::sscanf(line.c_str(), " %*s %63s %63s %x %*s %*s %*s %*u %*u %llu", local, remote, &state, &inode) != 4)
      continue;
    if (state == 0x06 || state == 0x0A) continue;  // TIME_WAIT and LISTEN have no client socket
    auto split = [](const char* field, std::string& addr, unsigned& port) {
      const char* colon = std::strchr(field, ':');
      if (!colon) return false;
      addr.assign(field, colon);
      return std::sscanf(colon + 1, "%x", &port) == 1;
    };
    std::string la, ra;
    unsigned lp = 0, rp = 0;
    if (!split(local, la, lp) || !split(remote, ra, rp) || lp != clientPort || rp != serverPort) continue;
    // 127.0.0.0/8 as the kernel prints it (little-endian words), ::1, and ::ffff:127.x.
    auto loopback = [](const std::string& a) {
      if (a.size() == 8) return a.substr(6) == "7F";
      return a == "00000000000000000000000001000000" ||
             (a.substr(0, 16) == "0000000000000000" && a.substr(16, 8) == "FFFF0000" && a.substr(30) == "7F");
    };
    if (loopback(la) && loopback(ra)) return inode;
  }
  return 0;
}

}  // namespace

base::Result<int64_t> loopbackClient(uint16_t clientPort, uint16_t serverPort) {
  uint64_t inode = socketInode("tcp", clientPort, serverPort);
  if (inode == 0) inode = socketInode("tcp6", clientPort, serverPort);
  if (inode == 0)
    return base::fail(base::strf("no loopback connection from port %u to port %u is listed", clientPort, serverPort));
  const std::string want = base::strf("socket:[%llu]", static_cast<unsigned long long>(inode));
  DIR* proc = opendir("/proc");
  if (!proc) return base::fail("read /proc: " + std::string(std::strerror(errno)));
  int64_t found = 0;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = opendir(fdDir.c_str());
    if (!fds) continue;  // another user's process, or gone
    while (dirent* f = readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      char target[64];
      const std::string link = fdDir + "/" + f->d_name;
      const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      if (want == target) {
        found = pid;
        break;
      }
    }
    closedir(fds);
    if (found) break;
  }
  closedir(proc);
  if (!found)
    return base::fail(
        base::strf("the owner of the connection from port %u is not among this user's processes", clientPort));
  return found;
}

namespace {

// The parent id and start time (clock ticks after boot) of a process; false when unreadable.
bool parentOf(int64_t pid, int64_t& parent, unsigned long long& started) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  // The name is in parentheses and may hold anything; the fields follow the last ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  char st = 0;
  long long ppid = 0;
  // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime cutime
  // cstime priority nice num_threads itrealvalue starttime
  if (std::sscanf(stat.c_str() + close + 1,
                  " %c %lld %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &st, &ppid,
                  &started) != 3)
    return false;
  if (st == 'Z' || st == 'X') return false;  // ended, not yet reaped
  parent = ppid;
  return true;
}

}  // namespace

base::Result<bool> descendsFrom(int64_t pid, int64_t ancestor) {
  int64_t parent = 0;
  unsigned long long started = 0;
  if (!parentOf(pid, parent, started)) return base::fail(base::strf("read process %lld", static_cast<long long>(pid)));
  for (int step = 0; step < 64; ++step) {
    if (pid == ancestor) return true;
    if (parent <= 0) return false;
    int64_t grand = 0;
    unsigned long long parentStarted = 0;
    // A parent younger than its child is another process that took the ended parent's id.
    if (!parentOf(parent, grand, parentStarted) || parentStarted > started) return false;
    pid = parent;
    parent = grand;
    started = parentStarted;
  }
  return false;
}

}  // namespace kelvaro::platform::tcp_owner
