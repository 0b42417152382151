/*
 * Runs child processes through posix_spawnp. Both run() and start() go through spawn(); run()
 * reads the child's output from a pipe until end of file and then reaps it, while start() hands
 * the reaping to a detached thread. kill() sends SIGKILL and polls running() until the process is
 * gone or a zombie, so it need not wait for that thread to collect it.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "backend/base/strings.h"
#include "backend/platform/posix_util.h"
#include "backend/platform/process.h"

// POSIX has the program declare this itself; it passes the caller's environment on to the child.
extern char** environ;

namespace kelvaro::platform::process {
namespace {

// The pointers lead into program and args, so both must outlive the result. The closing nullptr is
// how exec finds the end of the list.
std::vector<char*> argvOf(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Spawns with stdin and stderr on /dev/null and stdout on outFd (or /dev/null when -1), in
// workingDir when one is given.
base::Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args, int outFd,
                          const std::string& workingDir = {}) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // File actions run in the order added and before the exec, so a relative program path containing
  // a slash resolves against workingDir.
  if (!workingDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, workingDir.c_str());
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (outFd >= 0)
    posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // A child inherits the signal mask of the calling thread; an empty one keeps signals blocked
  // there from staying blocked in the child.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  auto argv = argvOf(program, args);
  pid_t pid = 0;
  // Searches PATH when the name has no slash. The error comes back as the return value, not in
  // errno.
  int rc = posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0)
    return base::fail(
        base::Error(posix::codeOf(rc), base::strf("exec: \"%s\": %s", program.c_str(), std::strerror(rc))));
  return pid;
}

// Death by signal maps to 128 plus its number, as shells do: SIGKILL (9) gives 137.
int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

base::Result<RunResult> run(const std::string& program, const std::vector<std::string>& args, const RunOptions& opts) {
  int fds[2];
  // Close-on-exec is set as the pipe is made, so a spawn on another thread cannot inherit these
  // ends and hold off end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail(std::string("pipe: ") + std::strerror(errno));
  // The parent's write end must be closed after this, or the read loop would never see end of
  // file.
  auto pid = spawn(program, args, fds[1]);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return std::unexpected(pid.error());
  }
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + opts.timeout;
  RunResult r;
  bool timedOut = false;
  char buf[65536];
  for (;;) {
    int waitMs = -1;
    if (opts.timeout.count() > 0) {
      // Cut to whole milliseconds, so less than 1 ms left counts as expired.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left <= 0) {
        timedOut = true;
        break;
      }
      waitMs = static_cast<int>(left);
    }
    pollfd p{fds[0], POLLIN, 0};
    int pr = ::poll(&p, 1, waitMs);
    if (pr < 0 && errno == EINTR) continue;
    // Nothing arrived in time; the check at the top of the loop decides whether the deadline has
    // passed.
    if (pr == 0) continue;
    // A hang-up also wakes poll; read then returns what is still buffered, and 0 once the pipe is
    // drained.
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // The child has not been reaped yet, so its id cannot have passed to another process.
  if (timedOut) ::kill(*pid, SIGKILL);
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Reported only after the child is reaped, so no zombie stays behind; output read so far is
  // dropped.
  if (timedOut) return base::fail(base::wrap("run " + program, base::deadlineExceededError()));
  r.exitCode = exitCodeOf(status);
  return r;
}

base::Result<int64_t> start(const std::string& program, const std::vector<std::string>& args) {
  return start(program, args, StartOptions{});
}

base::Result<int64_t> start(const std::string& program, const std::vector<std::string>& args,
                            const StartOptions& opts) {
  auto pid = spawn(program, args, -1, opts.workingDir);
  if (!pid) return std::unexpected(pid.error());
  pid_t p = *pid;
  // Without a wait the ended child would stay a zombie. The id is captured by value because the
  // thread outlives this call.
  std::thread([p] {
    int status;
    while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return static_cast<int64_t>(p);
}

namespace {
// True while the process exists and has not yet become a zombie (a zombie has ended; its parent
// merely has not collected it).
bool running(pid_t pid) {
  // Signal 0 only tests for existence; EPERM still means that the process is there.
  if (::kill(pid, 0) != 0) return errno != ESRCH;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = std::fopen(path, "r");
  if (!f) return true;
  char state = 0;
  // The command name in parentheses may hold blanks; the state follows the last ')'.
  char buf[512];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // For "42 (my prog) S 1" the last ')' is followed by a blank and then the state, 'S'.
  if (const char* close = std::strrchr(buf, ')'); close && close[1] == ' ') state = close[2];
  return state != 'Z' && state != 'X';
}
}  // namespace

base::Status kill(int64_t pid) {
  const auto p = static_cast<pid_t>(pid);
  // To the system call, 0 means the caller's own process group and negative values mean groups or,
  // for -1, every process it may signal.
  if (p <= 0) return base::fail(base::strf("kill %lld: invalid process id", static_cast<long long>(pid)));
  // A zombie would accept the signal, so ask first whether anything is left to end.
  if (!running(p)) return base::fail(base::strf("kill %lld: no such process", static_cast<long long>(pid)));
  if (::kill(p, SIGKILL) != 0)
    return base::fail(base::strf("kill %lld: %s", static_cast<long long>(pid), std::strerror(errno)));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (running(p)) {
    if (std::chrono::steady_clock::now() >= deadline)
      return base::fail(base::strf("kill %lld: process did not end", static_cast<long long>(pid)));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {};
}

}  // namespace kelvaro::platform::process
