/*
 * Starts browsers as child processes on POSIX and turns stop signals into a stop request. Each
 * started child has to be collected with waitpid: by AppWindow::wait, or by a detached thread when
 * the window object goes first or the default browser was opened. Signals are blocked process-wide
 * and taken by one thread, so children are spawned with an empty mask.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "backend/base/strings.h"
#include "backend/platform/browser.h"
#include "backend/platform/fs.h"
#include "backend/platform/posix_util.h"
#include "backend/platform/system.h"

extern char** environ;

namespace kelvaro::platform::browser {

struct AppWindow::Impl {
  pid_t pid = 0;
  // Set after the first wait, so the pid is not waited for again: once collected, the system may
  // give it to another process.
  bool reaped = false;
  int code = 0;
};

AppWindow::AppWindow() = default;
AppWindow::AppWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AppWindow::~AppWindow() {
  // The browser outlives this owner; reap it in the background so it leaves no zombie.
  if (impl_ && impl_->pid > 0 && !impl_->reaped) {
    // Copied out because Impl is gone before the thread ends.
    pid_t pid = impl_->pid;
    std::thread([pid] {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
}
AppWindow::AppWindow(AppWindow&&) noexcept = default;
AppWindow& AppWindow::operator=(AppWindow&&) noexcept = default;

int64_t AppWindow::pid() const { return impl_ ? impl_->pid : 0; }

int AppWindow::wait() {
  if (!impl_ || impl_->pid <= 0) return -1;
  if (!impl_->reaped) {
    int status = 0;
    pid_t r;
    // A signal handler can interrupt waitpid without the child having ended, so EINTR means try
    // again.
    while ((r = waitpid(impl_->pid, &status, 0)) < 0 && errno == EINTR) {
    }
    impl_->reaped = true;
    // Follows the shell's convention: exit code 3 stays 3, and an end by SIGTERM (15) gives 143. A
    // failed waitpid gives -1, the same as having no process.
    impl_->code = r < 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return impl_->code;
}

namespace {

// Starts the program with its standard streams on /dev/null (browsers talk a lot on stderr).
base::Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args) {
  // The pointers borrow from program and args, which both outlive the spawn call. The closing null
  // marks the end of the list.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // The child must not inherit the blocked stop signals.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Without this flag the mask set above would be ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns its error number instead of setting errno.
  if (rc != 0)
    return base::fail(
        base::Error(posix::codeOf(rc), base::strf("exec: \"%s\": %s", program.c_str(), std::strerror(rc))));
  return pid;
}

std::string findInPath(const std::string& name) {
  auto path = fs::getEnv("PATH");
  if (!path) return {};
  size_t pos = 0;
  while (pos <= path->size()) {
    size_t end = path->find(':', pos);
    if (end == std::string::npos) end = path->size();
    std::string dir = path->substr(pos, end - pos);
    // Steps past the colon; after the last element this is size + 1, which ends the loop.
    pos = end + 1;
    // By POSIX rules an empty element means the current folder; it is skipped, so no browser is
    // picked up from there.
    if (dir.empty()) continue;
    std::string full = dir + "/" + name;
    if (access(full.c_str(), X_OK) == 0) return full;
  }
  return {};
}

}  // namespace

void installStopHandlers() {
  // Blocked here, before other threads exist, so every later thread inherits the mask and only
  // the waiting thread below takes the signals.
  static sigset_t set;
  // Static, because the detached thread goes on using the set after this function has returned.
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([] {
    int sig = 0;
    // Takes one signal and then the thread ends. Later stop signals stay blocked and pending, so a
    // second Ctrl+C does not cut the shutdown short.
    while (sigwait(&set, &sig) != 0) {
    }
    requestStop();
  }).detach();
}

std::vector<std::string> appBrowsers() {
  std::vector<std::string> out;
  for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
    std::string full = findInPath(name);
    if (!full.empty()) out.push_back(full);
  }
  return out;
}

base::Result<AppWindow> startAppWindow(const std::string& browser, const AppWindowOptions& opts) {
  auto args = appWindowArgs(opts);
  // Chromium refuses to start as root unless its sandbox is switched off (containers, live media).
  if (geteuid() == 0) args.insert(args.begin(), "--no-sandbox");
  auto pid = spawn(browser, args);
  if (!pid) return base::fail(pid.error());
  auto impl = std::make_unique<AppWindow::Impl>();
  impl->pid = *pid;
  return AppWindow(std::move(impl));
}

base::Status openDefault(const std::string& url) {
  auto opener = system::programPath("xdg-open");
  if (!opener) return base::fail(opener.error());
  auto pid = spawn(*opener, {url});
  if (!pid) return base::fail(pid.error());
  // Success means only that the opener was started; its exit code is dropped by the thread that
  // collects it.
  pid_t p = *pid;
  std::thread([p] {
    while (waitpid(p, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

bool canShowWindow() {
  auto x = fs::getEnv("DISPLAY");
  auto w = fs::getEnv("WAYLAND_DISPLAY");
  // A variable that is set but empty counts as no display.
  return (x && !x->empty()) || (w && !w->empty());
}

void releaseOwnConsole() {}

}  // namespace kelvaro::platform::browser
