/*
 * Runs child processes through CreateProcessW. createChild() wires the standard streams and limits
 * which handles are inherited; run() adds a pipe that a detached thread drains while the caller
 * waits for the process, and start() keeps only the process id. A start with its own console
 * bypasses createChild(), since its streams are that console. kill() opens the process by id,
 * terminates it and waits for its end.
 */
#include <future>
#include <memory>
#include <thread>

#include "backend/base/strings.h"
#include "backend/platform/process.h"
#include "backend/platform/win_util.h"

namespace kelvaro::platform::process {
namespace {

// Owns the process handle. Dropping it closes the handle but does not end the process.
struct Child {
  win::Handle process;
  DWORD pid = 0;
};

// Starts the program with stdin and stderr on NUL and stdout on `out` (NUL when null). Only the
// listed handles are inherited, so concurrent starts never leak each other's pipe ends.
base::Result<Child> createChild(const std::string& program, const std::vector<std::string>& args, HANDLE out,
                                bool hideWindow, const std::string& workingDir = {}) {
  // TRUE makes the NUL handle inheritable, which a handle must be before it may stand in the
  // inherit list.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  // Opened for reading and writing because one handle serves as stdin, stderr and, when no pipe is
  // given, stdout.
  win::Handle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                              OPEN_EXISTING, 0, nullptr));
  if (!nul) return std::unexpected(win::apiError("open", "NUL", GetLastError()));
  HANDLE std_out = out ? out : nul.get();
  HANDLE inherit[2] = {nul.get(), std_out};
  // CreateProcessW rejects a list that names the same handle twice, so NUL is counted once when it
  // is stdout too.
  const DWORD inheritCount = std_out == nul.get() ? 1 : 2;

  SIZE_T attrSize = 0;
  // Meant to fail: with no buffer, the call only reports the size needed.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::string attrBuf(attrSize, '\0');
  auto attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  // The attribute list keeps a pointer to inherit rather than a copy, so that array must live
  // until the process is created.
  bool haveList = InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) &&
                  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                            inheritCount * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = std_out;
  si.StartupInfo.hStdError = nul.get();
  if (haveList) si.lpAttributeList = attrs;

  // CreateProcessW may write into the command line, so it needs a buffer of its own that can be
  // changed.
  std::wstring cmd = win::wide(windowsCommandLine(program, args));
  PROCESS_INFORMATION pi{};
  DWORD flags =
      CREATE_UNICODE_ENVIRONMENT | (haveList ? EXTENDED_STARTUPINFO_PRESENT : 0) | (hideWindow ? CREATE_NO_WINDOW : 0);
  std::wstring dir = win::wide(workingDir);
  // With no application name, the program is the first token of the command line and is looked up
  // on the search path. Handle inheritance must be TRUE for the handle list to work.
  BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, flags, nullptr,
                           dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
  // Saved at once, since the clean-up below could overwrite the last error.
  DWORD err = GetLastError();
  if (haveList) DeleteProcThreadAttributeList(attrs);
  if (!ok)
    return base::fail(
        base::Error(win::codeOf(err), base::strf("exec: \"%s\": %s", program.c_str(), win::errorText(err).c_str())));
  CloseHandle(pi.hThread);
  Child c;
  c.process = win::Handle(pi.hProcess);
  c.pid = pi.dwProcessId;
  return c;
}

}  // namespace

base::Result<RunResult> run(const std::string& program, const std::vector<std::string>& args, const RunOptions& opts) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE rd = nullptr, wr = nullptr;
  if (!CreatePipe(&rd, &wr, &sa, 0)) return std::unexpected(win::apiError("CreatePipe", "", GetLastError()));
  win::Handle readEnd(rd), writeEnd(wr);
  // CreatePipe made both ends inheritable; the child needs only the write end.
  SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);

  auto child = createChild(program, args, writeEnd.get(), opts.hideWindow);
  writeEnd.reset();  // the child holds the only write end now, so EOF follows its exit
  if (!child) return std::unexpected(child.error());

  // The reader owns its state: if a grandchild keeps the pipe open after a time-out, the reader
  // is left behind instead of blocking the caller.
  struct Reader {
    win::Handle pipe;
    std::string out;
    std::promise<void> done;
  };
  // Shared by the caller and the thread, so it lives until the later of the two is done with it.
  auto st = std::make_shared<Reader>();
  st->pipe = std::move(readEnd);
  auto finished = st->done.get_future();
  // Reading has to go on while the caller waits: a child that fills the pipe would block in its
  // write and never exit.
  std::thread([st] {
    char buf[65536];
    DWORD got = 0;
    while (ReadFile(st->pipe.get(), buf, sizeof buf, &got, nullptr) && got > 0) st->out.append(buf, got);
    // Set after the last append; the caller touches out only after waiting for this, so no lock is
    // needed.
    st->done.set_value();
  }).detach();
  DWORD wait = WaitForSingleObject(child->process.get(),
                                   opts.timeout.count() > 0 ? static_cast<DWORD>(opts.timeout.count()) : INFINITE);
  if (wait == WAIT_TIMEOUT) {
    TerminateProcess(child->process.get(), 1);
    WaitForSingleObject(child->process.get(), INFINITE);
    // Leaves st->out alone, because the reader may still be appending to it.
    return base::fail(base::wrap("run " + program, base::deadlineExceededError()));
  }
  // The process can end before its last output has been read, so the reader's end of file is
  // awaited too.
  finished.wait();
  RunResult r;
  r.out = std::move(st->out);
  DWORD code = 0;
  GetExitCodeProcess(child->process.get(), &code);
  // Codes above the int range turn negative: an access violation, 0xC0000005, becomes -1073741819.
  r.exitCode = static_cast<int>(code);
  return r;
}

base::Result<int64_t> start(const std::string& program, const std::vector<std::string>& args) {
  auto child = createChild(program, args, nullptr, false);
  if (!child) return std::unexpected(child.error());
  // The process handle closes as child goes out of scope; the program runs on, and Windows needs
  // no reaping.
  return static_cast<int64_t>(child->pid);
}

base::Result<int64_t> start(const std::string& program, const std::vector<std::string>& args,
                            const StartOptions& opts) {
  if (!opts.console) {
    auto child = createChild(program, args, nullptr, false, opts.workingDir);
    if (!child) return std::unexpected(child.error());
    return static_cast<int64_t>(child->pid);
  }
  // A console of its own: no handle is inherited and the console is the standard streams.
  STARTUPINFOW si{};
  si.cb = sizeof si;
  std::wstring cmd = win::wide(windowsCommandLine(program, args));
  std::wstring dir = win::wide(opts.workingDir);
  PROCESS_INFORMATION pi{};
  // Inheritance is FALSE and STARTF_USESTDHANDLES is unset, so the child takes its streams from
  // the new console.
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_CONSOLE,
                      nullptr, dir.empty() ? nullptr : dir.c_str(), &si, &pi)) {
    DWORD err = GetLastError();
    return base::fail(
        base::Error(win::codeOf(err), base::strf("exec: \"%s\": %s", program.c_str(), win::errorText(err).c_str())));
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int64_t>(pi.dwProcessId);
}

base::Status kill(int64_t pid) {
  const auto id = static_cast<DWORD>(pid);
  // Termination needs the first right, and both waits below need SYNCHRONIZE.
  win::Handle h(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id));
  if (!h) {
    const DWORD err = GetLastError();
    if (err == ERROR_INVALID_PARAMETER)  // the answer for an id that names no process
      return base::fail(base::strf("kill %lld: no such process", static_cast<long long>(pid)));
    return std::unexpected(win::apiError("OpenProcess", std::to_string(pid), err));
  }
  // An ended process can still be opened while something holds its object; it is gone all the same.
  if (WaitForSingleObject(h.get(), 0) == WAIT_OBJECT_0)
    return base::fail(base::strf("kill %lld: no such process", static_cast<long long>(pid)));
  if (!TerminateProcess(h.get(), 1))
    return std::unexpected(win::apiError("TerminateProcess", std::to_string(pid), GetLastError()));
  // TerminateProcess only starts the ending and returns; the handle is signalled once the process
  // has really ended.
  if (WaitForSingleObject(h.get(), 10000) != WAIT_OBJECT_0)
    return base::fail(base::strf("kill %lld: process did not end", static_cast<long long>(pid)));
  return {};
}

}  // namespace kelvaro::platform::process
