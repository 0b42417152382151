#include "backend/platform/win_util.h"  // windows.h first: shellapi.h needs it

#include <shellapi.h>
#include <winsafer.h>

#include "backend/base/strings.h"
#include "backend/platform/browser.h"
#include "backend/platform/fs.h"
#include "backend/platform/process.h"
#include "backend/platform/system.h"

namespace kelvaro::platform::browser {

struct AppWindow::Impl {
  win::Handle process;
  DWORD pid = 0;
};

AppWindow::AppWindow() = default;
AppWindow::AppWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AppWindow::~AppWindow() = default;
AppWindow::AppWindow(AppWindow&&) noexcept = default;
AppWindow& AppWindow::operator=(AppWindow&&) noexcept = default;

int64_t AppWindow::pid() const { return impl_ ? impl_->pid : 0; }

int AppWindow::wait() {
  if (!impl_ || !impl_->process) return -1;
  WaitForSingleObject(impl_->process.get(), INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(impl_->process.get(), &code)) return -1;
  return static_cast<int>(code);
}

namespace {

BOOL WINAPI onConsoleEvent(DWORD type) {
  requestStop();
  // Windows ends the process when this handler returns from a close, logoff or shutdown event
  // (after about 5 s at most), so wait here until Shutdown has run.
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT)
    detail::waitShutdownFinished(4500);
  return TRUE;
}

bool isElevated() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  win::Handle token(raw);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size)) return false;
  return elevation.TokenIsElevated != 0;
}

// A primary token of the desktop shell (explorer.exe), which runs with the user's normal rights
// even when this process was elevated. Starting the browser with it keeps administrator rights
// away from everything the page's browser loads.
base::Result<win::Handle> shellToken() {
  HWND shell = GetShellWindow();
  if (!shell) return base::fail("no desktop shell window");
  DWORD pid = 0;
  if (!GetWindowThreadProcessId(shell, &pid) || pid == 0)
    return std::unexpected(win::apiError("GetWindowThreadProcessId", "", GetLastError()));
  win::Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return std::unexpected(win::apiError("OpenProcess", "desktop shell", GetLastError()));
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process.get(), TOKEN_DUPLICATE, &raw))
    return std::unexpected(win::apiError("OpenProcessToken", "desktop shell", GetLastError()));
  win::Handle token(raw);
  HANDLE primary = nullptr;
  const DWORD access =
      TOKEN_QUERY | TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE | TOKEN_ADJUST_DEFAULT | TOKEN_ADJUST_SESSIONID;
  if (!DuplicateTokenEx(token.get(), access, nullptr, SecurityImpersonation, TokenPrimary, &primary))
    return std::unexpected(win::apiError("DuplicateTokenEx", "desktop shell", GetLastError()));
  return win::Handle(primary);
}

// The caller's own token reduced to a normal user's (the administrators group made deny-only,
// privileges dropped): for machines without a desktop shell window.
base::Result<win::Handle> normalUserToken() {
  SAFER_LEVEL_HANDLE level = nullptr;
  if (!SaferCreateLevel(SAFER_SCOPEID_USER, SAFER_LEVELID_NORMALUSER, SAFER_LEVEL_OPEN, &level, nullptr))
    return std::unexpected(win::apiError("SaferCreateLevel", "", GetLastError()));
  HANDLE token = nullptr;
  BOOL ok = SaferComputeTokenFromLevel(level, nullptr, &token, 0, nullptr);
  DWORD err = GetLastError();
  SaferCloseLevel(level);
  if (!ok) return std::unexpected(win::apiError("SaferComputeTokenFromLevel", "", err));
  return win::Handle(token);
}

// Starts a command line with the user's normal rights: as is when this process is not
// elevated, else with the desktop shell's token, else with a normal-user copy of our own.
// Never elevated: when no such token can be had, the start fails.
base::Result<AppWindow> startUnelevated(const std::string& program, const std::vector<std::string>& args) {
  std::wstring cmd = win::wide(process::windowsCommandLine(program, args));
  std::wstring app = win::wide(program);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  auto execError = [&](DWORD err) {
    return base::fail(
        base::Error(win::codeOf(err), base::strf("exec: \"%s\": %s", program.c_str(), win::errorText(err).c_str())));
  };
  if (isElevated()) {
    if (auto token = shellToken()) {
      if (!CreateProcessWithTokenW(token->get(), 0, app.c_str(), cmd.data(), CREATE_UNICODE_ENVIRONMENT, nullptr,
                                   nullptr, &si, &pi))
        return execError(GetLastError());
    } else if (auto user = normalUserToken()) {
      if (!CreateProcessAsUserW(user->get(), app.c_str(), cmd.data(), nullptr, nullptr, FALSE,
                                CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &si, &pi))
        return execError(GetLastError());
    } else {
      return base::fail(base::wrap("start the browser without administrator rights", user.error()));
    }
  } else if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, nullptr,
                             nullptr, &si, &pi)) {
    return execError(GetLastError());
  }
  CloseHandle(pi.hThread);
  auto impl = std::make_unique<AppWindow::Impl>();
  impl->process = win::Handle(pi.hProcess);
  impl->pid = pi.dwProcessId;
  return AppWindow(std::move(impl));
}

std::string appPath(HKEY root, const wchar_t* exe) {
  std::wstring key = std::wstring(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\") + exe;
  wchar_t buf[MAX_PATH * 2];
  DWORD size = sizeof buf;
  if (RegGetValueW(root, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS) return {};
  return win::narrow(buf);
}

bool isFile(const std::string& path) {
  auto info = fs::stat(path);
  return info && info->isRegular();
}

}  // namespace

void installStopHandlers() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

std::vector<std::string> appBrowsers() {
  struct Browser {
    const wchar_t* exe;
    const char* folder;  // under Program Files or the user's local data
  };
  const Browser browsers[] = {{L"msedge.exe", "Microsoft\\Edge\\Application\\msedge.exe"},
                              {L"chrome.exe", "Google\\Chrome\\Application\\chrome.exe"}};
  std::vector<std::string> out;
  auto add = [&](const std::string& path) {
    if (path.empty() || !isFile(path)) return;
    for (const auto& p : out)
      if (base::asciiLower(p) == base::asciiLower(path)) return;
    out.push_back(path);
  };
  for (const auto& b : browsers) {
    add(appPath(HKEY_CURRENT_USER, b.exe));
    add(appPath(HKEY_LOCAL_MACHINE, b.exe));
    for (const char* var : {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA"}) {
      auto base = fs::getEnv(var);
      if (base && !base->empty()) add(*base + "\\" + b.folder);
    }
  }
  return out;
}

base::Result<AppWindow> startAppWindow(const std::string& browser, const AppWindowOptions& opts) {
  return startUnelevated(browser, appWindowArgs(opts));
}

base::Status openDefault(const std::string& url) {
  if (isElevated()) {
    // The URL handler of the shell, run with the shell's rights; from the system folder itself, not
    // one named by the environment.
    auto rundll = system::programPath("rundll32.exe");
    if (!rundll) return base::fail(rundll.error());
    auto w = startUnelevated(*rundll, {"url.dll,FileProtocolHandler", url});
    if (!w) return base::fail(w.error());
    return {};
  }
  auto rc = reinterpret_cast<intptr_t>(
      ShellExecuteW(nullptr, L"open", win::wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (rc <= 32) return base::fail(base::strf("open the default browser: %s", win::errorText(GetLastError()).c_str()));
  return {};
}

bool canShowWindow() { return true; }

void releaseOwnConsole() {
  DWORD ids[2];
  // Only this process on the console: it was made for us (a start from Explorer).
  if (GetConsoleProcessList(ids, 2) == 1) FreeConsole();
}

}  // namespace kelvaro::platform::browser
