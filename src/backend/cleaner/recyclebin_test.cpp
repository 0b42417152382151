#include "backend/cleaner/recyclebin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#ifdef _WIN32
#include "backend/platform/win_util.h"
// after windows.h
#include <winioctl.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "backend/base/log.h"
#include "backend/base/strings.h"
#include "backend/cleaner/test_trash.h"
#include "backend/platform/fs.h"
#include "backend/platform/process.h"
#include "backend/platform/system.h"
#include "testutil/testutil.h"

namespace kelvaro::cleaner {
namespace {

namespace fs = platform::fs;
namespace shell = platform::shell;
using testutil::TempDir;

using testutil::kNotEmptyCode;
using testutil::kNotFoundCode;
using testutil::LogCapture;
using testutil::makeReadOnly;

// Known by its code: a system message that happens to read the same is not the outcome.
TEST(Primitives, ScheduledOnRebootIsKnownByItsCode) {
  EXPECT_EQ(errScheduledOnReboot().text(), "文件已安排在下次重启时删除");
  EXPECT_TRUE(errScheduledOnReboot().isScheduledOnReboot());
  EXPECT_TRUE(base::wrap("x", errScheduledOnReboot()).isScheduledOnReboot());
  EXPECT_FALSE(base::Error(std::string(kScheduledOnRebootText)).isScheduledOnReboot());
  EXPECT_FALSE(base::Error("remove a: denied").isScheduledOnReboot());
}

TEST(Primitives, ReadOnlyFilesGoEitherWay) {
  TempDir d;
  testing::Trash trash;
  const std::string a = d / "fast.txt", b = d / testutil::uniqueName("kelvaro-", ".txt");
  testutil::writeFile(a, "a");
  testutil::writeFile(b, "b");
  makeReadOnly(a);
  makeReadOnly(b);
  auto fast = fastDelete(a);
  EXPECT_TRUE(fast) << fast.error().text();
  EXPECT_FALSE(shell::pathExists(a));
  auto safe = safeDelete(b);
  EXPECT_TRUE(safe) << safe.error().text();
  EXPECT_FALSE(shell::pathExists(b));
  if (trash.known()) {
    EXPECT_EQ(fs::readFile(trash.file(base::path::baseName(b))).value_or(""), "b");
  }
}

TEST(Primitives, RecycleBinIsAPromise) {
  // Whatever keeps the shell from taking the file, the file stays where it is.
  struct Case {
    const char* name;
    shell::RecycleCall call;
    std::string why;
  };
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  const Case cases[] = {
      {"fails", [](const std::string&) -> Status { return base::fail("SHFileOperationW 删除失败 (code=1223)"); },
       "SHFileOperationW 删除失败 (code=1223)"},
      {"aborted", [](const std::string&) -> Status { return base::fail("SHFileOperationW 操作被中止"); },
       "SHFileOperationW 操作被中止"},
      {"hangs",
       [released](const std::string&) -> Status {
         released.wait();
         return {};
       },
       "SHFileOperationW 超时"},
      {"claims success", [](const std::string&) -> Status { return {}; }, "回收站操作返回成功但文件仍然存在"},
  };
  TempDir d;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string f = d / (std::string(c.name) + ".tmp");
    testutil::writeFile(f, "keep");
    std::atomic<int> scheduled{0};
    Primitives p;
    p.recycle = c.call;
    p.recycleBound = std::chrono::milliseconds(200);
    p.deleteAtRestart = [&](const std::string&) -> Status {
      ++scheduled;
      return {};
    };
    auto s = safeDelete(f, p);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "无法移入回收站: " + c.why);
    EXPECT_EQ(fs::readFile(f).value_or(""), "keep");
    EXPECT_EQ(scheduled, 0);
  }
  release->set_value();

  // Once the shell has removed the file, safeDelete cannot tell a removal from a move; the shell
  // call itself refuses a file that the bin would not keep.
  const std::string gone = d / "gone.tmp";
  testutil::writeFile(gone, "x");
  Primitives outright;
  outright.recycle = [](const std::string& p) { return fs::removeFile(p); };
  EXPECT_TRUE(safeDelete(gone, outright));
}

// The host's (Linux) name of a folder of the test, as the desktop trash's setting takes it.
std::string hostPath(const std::string& path) {
#ifdef _WIN32
  using UnixName = char*(CDECL*)(const wchar_t*);
  auto unixName = reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!unixName) return {};
  char* name = unixName(platform::win::wide(path).c_str());
  if (!name) return {};
  std::string out = name;
  HeapFree(GetProcessHeap(), 0, name);
  return out;
#else
  return path;
#endif
}

TEST(Primitives, ATrashThatCannotTakeTheFileLeavesItInPlace) {
#ifdef _WIN32
  if (!testutil::underWine()) GTEST_SKIP() << "only Wine's shell uses the desktop trash";
  const std::string helper = base::path::join(testutil::programDir(), "kelvaro_recycle_one.exe");
#else
  const std::string helper = base::path::join(testutil::programDir(), "kelvaro_recycle_one");
#endif
  // Each case in a process of its own whose desktop trash lies in a folder of the test: one the
  // trash can use, and one where "Trash" is a file. Wine's shell would delete the file outright
  // there and report success.
  TempDir d;
  for (const bool usable : {true, false}) {
    const std::string name = usable ? "usable" : "unusable";
    SCOPED_TRACE(name);
    const std::string data = d / name, file = d / (name + ".tmp");
    if (usable)
      testutil::makeDirs(data);
    else
      testutil::writeFile(data + "/Trash", "not a folder");
    testutil::writeFile(file, "keep");
    if (!usable) makeReadOnly(file);  // refused before anything is changed: it stays read-only
    const std::string host = hostPath(data);
    ASSERT_FALSE(host.empty());
    testutil::EnvScope env("XDG_DATA_HOME", host);
    auto r = platform::process::run(helper, {file}, {.timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(r) << r.error().text();
    const std::string out(base::trim(r->out));
    if (usable) {
      EXPECT_EQ(out, "ok");
      EXPECT_FALSE(shell::pathExists(file));
      EXPECT_EQ(fs::readFile(data + "/Trash/files/" + name + ".tmp").value_or(""), "keep");
    } else {
      EXPECT_TRUE(out.starts_with("无法移入回收站: ")) << out;
#ifdef _WIN32
      EXPECT_NE(out.find("桌面回收站不可用"), std::string::npos) << out;
#endif
      EXPECT_EQ(fs::readFile(file).value_or(""), "keep");
      EXPECT_TRUE(fs::lstat(file)->attributes & fs::kAttrReadOnly);
      (void)shell::clearReadOnly(file);
    }
  }
}

TEST(Primitives, FoldersWithContentAreNeverTaken) {
  TempDir d;
  testutil::writeFile(d / "full/keep.txt", "keep");
  testutil::makeDirs(d / "empty");
  std::atomic<int> shellCalls{0}, scheduled{0};
  Primitives p;
  p.recycle = [&](const std::string& path) -> Status {
    ++shellCalls;
    return fs::removeEmptyDir(path);
  };
  p.deleteAtRestart = [&](const std::string&) -> Status {
    ++scheduled;
    return {};
  };
  auto fast = fastDelete(d / "full", p);
  ASSERT_FALSE(fast);
  EXPECT_EQ(fast.error().text(), "remove " + d / "full" + ": " + platform::system::errorText(kNotEmptyCode));
  auto safe = safeDelete(d / "full", p);
  ASSERT_FALSE(safe);
  EXPECT_EQ(safe.error().text(), "无法移入回收站: 文件夹不为空");
  EXPECT_EQ(shellCalls, 0);
  EXPECT_EQ(scheduled, 0);  // a restart would not remove it either
  EXPECT_EQ(fs::readFile(d / "full/keep.txt").value_or(""), "keep");

  EXPECT_TRUE(safeDelete(d / "empty", p));
  EXPECT_EQ(shellCalls, 1);
  EXPECT_FALSE(shell::pathExists(d / "empty"));
}

TEST(Primitives, NothingGoneIsScheduledForTheRestart) {
  // A file that is not there (gone before its removal, or never there) is not found, never a
  // registration at the next restart, even where registering would succeed.
  TempDir d;
  const std::string missing = d / "missing.txt";
  LogCapture log;
  std::atomic<int> scheduled{0};
  Primitives p;
  p.deleteAtRestart = [&](const std::string&) -> Status {
    ++scheduled;
    return {};
  };
  p.othersMayRedirect = [](const std::string&) { return false; };
  for (const auto& [path, code] :
       {std::pair{missing, kNotFoundCode}, std::pair{d / "no-folder/missing.txt", testutil::kPathNotFoundCode}}) {
    auto s = fastDelete(path, p);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().isNotFound()) << s.error().text();
    EXPECT_EQ(s.error().text(), "remove " + path + ": " + platform::system::errorText(code));
  }
  EXPECT_EQ(scheduled, 0);
  EXPECT_FALSE(log.has("已安排在下次重启时删除"));
  auto later = moveFileExDelete(missing, Primitives{.deleteAtRestart = [](const std::string&) -> Status {
                                  return base::fail("The system cannot find the file specified.");
                                }});
  EXPECT_EQ(later.text(), "The system cannot find the file specified.");
}

// Replaces `link` by a link to the folder `target` (Windows: a directory symbolic link, else a
// junction, as far as the system allows). False when neither can be made.
bool linkFolder(const std::string& target, const std::string& link) {
#ifdef _WIN32
  const std::wstring t = platform::win::wide(target), l = platform::win::wide(link);
  if (CreateSymbolicLinkW(l.c_str(), t.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY | 0x2 /* unprivileged */)) return true;
  // A junction: an empty folder given a mount-point reparse point.
  if (!CreateDirectoryW(l.c_str(), nullptr)) return false;
  platform::win::Handle h(CreateFileW(l.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  const std::wstring sub = L"\\??\\" + t;
  const WORD subLen = static_cast<WORD>(sub.size() * 2), printLen = static_cast<WORD>(t.size() * 2);
  std::vector<BYTE> buf(16 + subLen + 2 + printLen + 2);
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  const WORD dataLen = static_cast<WORD>(buf.size() - 8), subOff = 0, printOff = static_cast<WORD>(subLen + 2);
  std::memcpy(buf.data(), &tag, 4);
  std::memcpy(buf.data() + 4, &dataLen, 2);
  std::memcpy(buf.data() + 8, &subOff, 2);
  std::memcpy(buf.data() + 10, &subLen, 2);
  std::memcpy(buf.data() + 12, &printOff, 2);
  std::memcpy(buf.data() + 14, &printLen, 2);
  std::memcpy(buf.data() + 16, sub.c_str(), subLen + 2);
  std::memcpy(buf.data() + 16 + printOff, t.c_str(), printLen + 2);
  DWORD got = 0;
  if (h && DeviceIoControl(h.get(), FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr, 0,
                           &got, nullptr))
    return true;
  h.reset();
  RemoveDirectoryW(l.c_str());
  return false;
#else
  return ::symlink(target.c_str(), link.c_str()) == 0;
#endif
}

// Wine removes a file at its last close by the name it was opened under, not the file itself
// (and renames a folder whatever is open inside); the swap can only be shown where the system
// removes what the handle holds.
bool removesByNameAtClose() { return testutil::underWine(); }

TEST(Primitives, RemovalGoesToTheCheckedFile) {
  if (removesByNameAtClose()) GTEST_SKIP() << "Wine deletes by the opened name at close";
  // Between the check and the removal the file's folder is swapped for a link to another folder
  // holding a file of the same name: what goes is the checked file, never the one the path now
  // leads to.
  TempDir d;
  testutil::writeFile(d / "victim/data.txt", "keep");
  testutil::writeFile(d / "sub/data.txt", "junk");
  std::string checked;
  bool swapped = false;
  Primitives p;
  p.afterCheck = [&](const std::string& real) {
    checked = real;
    if (!fs::renamePath(d / "sub", d / "sub.old")) return;  // a system that refuses the swap is safe too
    swapped = linkFolder(d / "victim", d / "sub");
    if (!swapped) (void)fs::renamePath(d / "sub.old", d / "sub");
  };
  auto s = fastDelete(d / "sub/data.txt", p);
  if (!swapped) GTEST_SKIP() << "this system keeps the folder in place or makes no folder links";
  EXPECT_EQ(base::asciiLower(base::path::baseName(base::path::dirName(checked))), "sub");
  EXPECT_EQ(fs::readFile(d / "victim/data.txt").value_or(""), "keep");
  EXPECT_FALSE(shell::pathExists(d / "sub.old/data.txt"));
  // Where the name still answers after the removal (the classic disposition), that is said.
  if (!s) {
    EXPECT_EQ(s.error().text(), "remove 返回成功但文件仍然存在");
  }
  (void)fs::removeFile(d / "sub");
  (void)fs::removeEmptyDir(d / "sub");
}

// A folder link made for the test, replacing nothing: natively a symbolic link (Windows: or a
// junction). Wine makes neither, so there the host's own ln makes a host symbolic link, which
// Wine shows as a plain folder while its file calls follow it, as Windows follows a junction.
bool makeFolderLink(const std::string& target, const std::string& link) {
  if (linkFolder(target, link) && fs::exists(link)) return true;  // Wine's CreateSymbolicLinkW succeeds doing nothing
#ifdef _WIN32
  if (!testutil::underWine()) return false;
  const std::string t = hostPath(target), l = hostPath(link);
  if (t.empty() || l.empty()) return false;
  auto r = platform::process::run("Z:\\bin\\ln", {"-s", t, l}, {.timeout = std::chrono::seconds(60)});
  // Wine may answer for a Unix program before it has run to its end: wait for its work.
  for (int i = 0; i < 600 && r && r->exitCode == 0 && !fs::exists(link); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return r && r->exitCode == 0 && fs::exists(link);
#else
  return false;
#endif
}

// Removes a link made by makeFolderLink, never what it leads to.
void removeFolderLink(const std::string& link) {
#ifdef _WIN32
  if (testutil::underWine() && !hostPath(link).empty()) {
    (void)platform::process::run("Z:\\bin\\rm", {"-f", hostPath(link)}, {.timeout = std::chrono::seconds(60)});
    for (int i = 0; i < 600 && fs::exists(link); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return;
  }
  (void)RemoveDirectoryW(platform::win::wide(link).c_str());
#endif
  (void)fs::removeFile(link);
}

// A folder of a scanned path swapped for a link to another folder holding a file of the same
// name. Before the cleanup: refused in either mode, nothing touched. Between the check and the
// act: the checked file goes, never the one the path now leads to.
TEST(Primitives, NoFolderOnTheWayIsFollowed) {
  struct Case {
    const char* name;
    bool recycle;
    bool swapAfterCheck;
    bool elementByElement;  // Linux: the walk of a kernel without openat2
  };
  const Case cases[] = {
      {"permanent, link before", false, false, false},
      {"recycle, link before", true, false, false},
      {"permanent, walked by element", false, false, true},
      {"recycle, walked by element", true, false, true},
      {"permanent, swapped after the check", false, true, false},
      {"recycle, swapped after the check", true, true, false},
  };
  testing::Trash trash;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string name = testutil::uniqueName("kelvaro-", ".tmp");
    testutil::writeFile(d / ("victim/" + name), "keep");
    testutil::writeFile(d / ("sub/" + name), "junk");
    const std::string path = d / ("sub/" + name);
    bool linked = false;
    auto swap = [&] {
      if (!fs::renamePath(d / "sub", d / "sub.old")) return;
      linked = makeFolderLink(d / "victim", d / "sub");
      if (!linked) (void)fs::renamePath(d / "sub.old", d / "sub");
    };
    Primitives p;
    std::atomic<int> scheduled{0};
    p.deleteAtRestart = [&](const std::string&) -> Status {
      ++scheduled;
      return {};
    };
    if (c.swapAfterCheck)
      p.afterCheck = [&](const std::string&) { swap(); };
    else
      swap();
    if (!c.swapAfterCheck && !linked) GTEST_SKIP() << "this system makes no folder links";
    if (c.swapAfterCheck && !c.recycle && removesByNameAtClose()) continue;  // see RemovalGoesToTheCheckedFile
    shell::walkElementByElementForTesting(c.elementByElement);
    auto s = c.recycle ? safeDelete(path, p) : fastDelete(path, p);
    shell::walkElementByElementForTesting(false);
    if (c.swapAfterCheck && !linked) continue;  // a system that refuses the swap is safe too
    EXPECT_EQ(fs::readFile(d / ("victim/" + name)).value_or(""), "keep");
    EXPECT_EQ(scheduled, 0);
#ifdef _WIN32
    // The shell takes a name: once that name leads elsewhere, the file is refused.
    const bool refused = true;
#else
    const bool refused = !c.swapAfterCheck;
#endif
    if (refused) {
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().is(shell::kLinkInPath)) << s.error().text();
      EXPECT_EQ(fs::readFile(d / ("sub.old/" + name)).value_or(""), "junk");
    } else {
      EXPECT_TRUE(s) << s.error().text();
      EXPECT_FALSE(shell::pathExists(d / ("sub.old/" + name)));
      if (c.recycle) {
        EXPECT_EQ(fs::readFile(trash.file(name)).value_or(""), "junk");
      }
    }
    removeFolderLink(d / "sub");
  }
}

#ifndef _WIN32
TEST(Primitives, LinksAreRemovedAsLinks) {
  TempDir d;
  testutil::writeFile(d / "target/data.txt", "data");
  ASSERT_EQ(::symlink((d / "target/data.txt").c_str(), (d / "file-link").c_str()), 0);
  ASSERT_EQ(::symlink((d / "target").c_str(), (d / "dir-link").c_str()), 0);
  ASSERT_EQ(::chmod((d / "target/data.txt").c_str(), 0444), 0);
  EXPECT_TRUE(fastDelete(d / "file-link"));
  EXPECT_TRUE(fastDelete(d / "dir-link"));
  EXPECT_FALSE(shell::pathExists(d / "file-link"));
  EXPECT_FALSE(shell::pathExists(d / "dir-link"));
  EXPECT_EQ(fs::readFile(d / "target/data.txt").value_or(""), "data");
  EXPECT_TRUE(fs::lstat(d / "target/data.txt")->attributes & fs::kAttrReadOnly);  // not made writable
}
#endif

}  // namespace
}  // namespace kelvaro::cleaner
