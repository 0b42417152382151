#include "backend/platform/shell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#ifdef _WIN32
#include "backend/platform/win_util.h"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "backend/base/path.h"
#include "backend/base/strings.h"
#include "backend/platform/file_identity.h"
#include "backend/platform/fs.h"
#include "backend/platform/process.h"
#include "backend/platform/system.h"
#include "testutil/testutil.h"

namespace kelvaro::platform::shell {
namespace {

using testutil::TempDir;

using testutil::makeReadOnly;
constexpr unsigned long kNotFound = testutil::kNotFoundCode;
constexpr unsigned long kNotEmpty = testutil::kNotEmptyCode;

TEST(Shell, RemovePathTakesFilesAndEmptyFoldersOnly) {
  TempDir d;
  testutil::writeFile(d / "plain.txt", "x");
  testutil::writeFile(d / "readonly.txt", "x");
  makeReadOnly(d / "readonly.txt");
  testutil::makeDirs(d / "empty");
  testutil::writeFile(d / "full/keep.txt", "keep");

  struct Case {
    std::string path;
    bool removed;
    unsigned long code;  // the system error ending the text when not removed
  };
  const Case cases[] = {
      {d / "plain.txt", true, 0},     {d / "readonly.txt", true, 0},         {d / "empty", true, 0},
      {d / "full", false, kNotEmpty}, {d / "missing.txt", false, kNotFound},
  };
  for (const auto& c : cases) {
    auto s = removePath(c.path);
    EXPECT_EQ(s.has_value(), c.removed) << c.path;
    EXPECT_EQ(pathExists(c.path), !c.removed && c.code != kNotFound) << c.path;
    if (!c.removed && !s) {
      EXPECT_EQ(s.error().text(), "remove " + c.path + ": " + system::errorText(c.code));
    }
  }
  auto kept = fs::readFile(d / "full/keep.txt");
  EXPECT_EQ(kept.value_or(""), "keep");
}

TEST(Shell, CheckedFileRemovesWhatItOpened) {
  TempDir d;
  testutil::writeFile(d / "plain.txt", "x");
  testutil::writeFile(d / "readonly.txt", "x");
  makeReadOnly(d / "readonly.txt");
  testutil::makeDirs(d / "empty");
  testutil::writeFile(d / "full/keep.txt", "keep");
  struct Case {
    std::string path;
    unsigned long code;  // 0: removed; else the system error ending the text
  };
  const Case cases[] = {
      {d / "plain.txt", 0},
      {d / "readonly.txt", 0},
      {d / "empty", 0},
      {d / "full", kNotEmpty},
      {d / "missing.txt", kNotFound},
      {d / "no-folder/missing.txt", testutil::kPathNotFoundCode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto f = CheckedFile::open(c.path);
    Status s = f ? f->remove() : Status(std::unexpected(f.error()));
    EXPECT_EQ(s.has_value(), c.code == 0);
    if (!s) {
      EXPECT_EQ(s.error().text(), "remove " + c.path + ": " + system::errorText(c.code));
      EXPECT_EQ(s.error().isNotFound(), c.code == kNotFound || c.code == testutil::kPathNotFoundCode);
    }
    EXPECT_EQ(pathExists(c.path), c.code == kNotEmpty);
  }
  EXPECT_EQ(fs::readFile(d / "full/keep.txt").value_or(""), "keep");
  auto spent = CheckedFile::open(d / "full");
  ASSERT_TRUE(spent);
  (void)spent->remove();
  EXPECT_FALSE(spent->remove());  // the opening is spent: nothing is removed by name later
}

// What the opening says is the opened file, and what is done through it happens to that file
// only: a file put under its name after the open is never removed or moved in its stead.
TEST(Shell, CheckedFileActsOnlyOnTheOpenedFile) {
  TempDir d;
  for (const bool recycle : {false, true}) {
    SCOPED_TRACE(recycle ? "recycle" : "remove");
    const std::string name = d / (recycle ? "r.tmp" : "p.tmp"), away = name + ".away";
    testutil::writeFile(name, "opened");
    auto before = fs::identify(name);
    ASSERT_TRUE(before) << before.error().text();
    auto f = recycle ? CheckedFile::look(name) : CheckedFile::open(name);
    ASSERT_TRUE(f) << f.error().text();
    auto info = f->info();
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_TRUE(info->isRegular());
    EXPECT_EQ(info->size, 6u);
    EXPECT_EQ(info->volume, before->volume);
    EXPECT_EQ(info->fileId, before->fileId);
    EXPECT_EQ(info->modTime, before->modTime);
    auto chain = f->folderChain();
    ASSERT_TRUE(chain) << chain.error().text();
    auto parent = folderId(d.path());
    ASSERT_TRUE(parent) << parent.error().text();
    ASSERT_FALSE(chain->empty());
    EXPECT_EQ(chain->front(), *parent);
    if (chain->size() > 1) EXPECT_NE(chain->at(1), *parent);
    // The opened file is renamed away and a new one takes its name.
    ASSERT_TRUE(fs::renamePath(name, away));
    testutil::writeFile(name, "in its place");
#ifdef _WIN32
    if (testutil::underWine()) {
      // Wine keeps a handle's path as it was opened: a rename made by name is not seen through
      // the handle, so neither removing through it nor its final path can be shown here.
      (void)fs::removeFile(away);
      continue;
    }
    if (!recycle) {
      // The handle removes the file it holds, under whatever name it has now.
      EXPECT_TRUE(f->remove());
      EXPECT_FALSE(pathExists(away));
      EXPECT_EQ(fs::readFile(name).value_or(""), "in its place");
      continue;
    }
#else
    // Linux removes and moves by name within the opened folder: the name no longer names the
    // opened file, so nothing is done.
    auto now = f->info();
    ASSERT_FALSE(now);
    EXPECT_TRUE(now.error().is(kReplaced)) << now.error().text();
    auto s = recycle ? f->recycle() : f->remove();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is(kReplaced)) << s.error().text();
    EXPECT_EQ(fs::readFile(away).value_or(""), "opened");
    EXPECT_EQ(fs::readFile(name).value_or(""), "in its place");
    if (!recycle) continue;
#endif
    // Closing says the opened file did not go to the bin, whatever its old name holds now.
    auto gone = f->closeAndGone();
#ifdef _WIN32
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().text().starts_with(std::string(kLeftForElsewhere))) << gone.error().text();
#else
    EXPECT_TRUE(gone);  // Linux asks the name; recycle() above refused before anything moved
#endif
  }
}

#ifndef _WIN32
TEST(Shell, CheckedFileFollowsNoLinkOnTheWay) {
  // A link among the folders is refused, whichever walk the kernel allows, also where ".."
  // would lead back out of it; ".." of a real folder is its parent; a link as the last element
  // is the link itself.
  TempDir d;
  testutil::writeFile(d / "a/b", "text-parent");
  testutil::writeFile(d / "elsewhere/b", "kernel-parent");
  testutil::writeFile(d / "elsewhere/target/c", "through-link");
  testutil::makeDirs(d / "a/real");
  ASSERT_EQ(::symlink((d / "elsewhere/target").c_str(), (d / "a/link").c_str()), 0);
  ASSERT_EQ(::symlink("../elsewhere/b", (d / "a/rel-link").c_str()), 0);
  for (const bool byElement : {false, true}) {
    SCOPED_TRACE(byElement ? "element by element" : "openat2");
    walkElementByElementForTesting(byElement);
    for (const std::string& p : {d.path() + "/a/link/../b", d / "a/link/c"}) {
      auto f = CheckedFile::open(p);
      ASSERT_FALSE(f) << p;
      EXPECT_TRUE(f.error().is(kLinkInPath)) << f.error().text();
      EXPECT_FALSE(CheckedFile::look(p)) << p;
      auto moved = recycleNow(p);
      ASSERT_FALSE(moved);
      EXPECT_TRUE(moved.error().is(kLinkInPath)) << moved.error().text();
    }
    auto up = CheckedFile::look(d.path() + "/a/real/../b");
    ASSERT_TRUE(up) << up.error().text();
    EXPECT_EQ(up->finalPath().value_or(""), d / "a/b");
    auto link = CheckedFile::look(d / "a/rel-link");
    ASSERT_TRUE(link) << link.error().text();
    EXPECT_EQ(link->finalPath().value_or(""), d / "a/rel-link");
  }
  walkElementByElementForTesting(false);
  EXPECT_EQ(fs::readFile(d / "a/b").value_or(""), "text-parent");
  EXPECT_EQ(fs::readFile(d / "elsewhere/b").value_or(""), "kernel-parent");
  EXPECT_EQ(fs::readFile(d / "elsewhere/target/c").value_or(""), "through-link");
}
#endif

#ifdef _WIN32
TEST(Shell, SecurityDescriptorRuleForRestartDeletions) {
  const std::string ti = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
  struct Case {
    std::string sddl;
    bool parent, above;  // others may change it as the file's own folder / as a folder above
  };
  const Case cases[] = {
      {"O:BAD:(A;;FA;;;SY)(A;;FA;;;BA)", false, false},
      {"O:BAD:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)", false, false},  // users may only read
      {"O:" + ti + "D:(A;;FA;;;" + ti + ")(A;;FA;;;SY)", false, false},
      {"O:BAD:(A;;FA;;;SY)(A;OICIIO;FA;;;CO)", false, false},  // only for what is created inside
      {"O:BAD:(D;;FA;;;BU)(A;;FA;;;BA)", false, false},
      {"O:BAD:", false, false},            // an empty list allows nobody
      {"O:BUD:(A;;FA;;;SY)", true, true},  // a user owns it
      {"O:BA", true, true},                // no list: everyone may do everything
      {"O:BAD:(A;;FA;;;WD)", true, true},
      {"O:BAD:(A;;0x40;;;BU)", true, true},     // delete a child
      {"O:BAD:(A;;0x10000;;;AU)", true, true},  // delete the folder itself
      {"O:BAD:(A;;0x40000;;;BU)", true, true},  // rewrite the access list
      {"O:BAD:(A;;0x4;;;AU)", true, false},     // add a folder, as C:\\ allows
      {"O:BAD:(A;;0x2;;;BU)", true, false},     // add a file
      {"not a descriptor", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sddlLetsOthersChange(c.sddl, true), c.parent) << c.sddl;
    EXPECT_EQ(sddlLetsOthersChange(c.sddl, false), c.above) << c.sddl;
  }
  // A scratch folder of the user's own can be changed by the user.
  TempDir d;
  testutil::writeFile(d / "f.txt", "x");
  EXPECT_TRUE(othersMayRedirect(d / "f.txt"));
}
#endif

TEST(Shell, ClearReadOnlyKeepsOtherAttributes) {
  TempDir d;
  const std::string f = d / "a.txt";
  testutil::writeFile(f, "x");
  makeReadOnly(f, /*hidden=*/true);
  ASSERT_TRUE(fs::lstat(f)->attributes & fs::kAttrReadOnly);
  ASSERT_TRUE(clearReadOnly(f));
  auto info = fs::lstat(f);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->attributes & fs::kAttrReadOnly);
#ifdef _WIN32
  EXPECT_TRUE(info->attributes & fs::kAttrHidden);
#endif
  EXPECT_TRUE(clearReadOnly(f));  // nothing to do is no error
  EXPECT_FALSE(clearReadOnly(d / "missing"));
}

TEST(Shell, RecycleWaitsAtMostItsBound) {
  // A shell call that hangs: the caller gets the time-out while the call runs on.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  auto hanging = [released, &finished](const std::string&) -> Status {
    released.wait();
    finished = true;
    return {};
  };
  LateOutcome late;
  auto s = recycle("C:\\x\\a.tmp", kRecycleBound, hanging, &late);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "SHFileOperationW 超时");
  EXPECT_TRUE(s.error().isDeadlineExceeded());
  EXPECT_FALSE(finished);
  ASSERT_TRUE(late.valid());
  release.set_value();
  // The call's own outcome reaches the caller once it returns.
  EXPECT_TRUE(late.get());
  EXPECT_TRUE(finished);

  // A call that answers in time is passed through, success or error.
  LateOutcome none;
  EXPECT_TRUE(recycle(
      "p", kRecycleBound, [](const std::string&) -> Status { return {}; }, &none));
  EXPECT_FALSE(none.valid());
  auto failed = recycle("p", kRecycleBound, [](const std::string& p) -> Status {
    return base::fail("SHFileOperationW 删除失败 (code=2) " + p);
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "SHFileOperationW 删除失败 (code=2) p");
}

TEST(Shell, RecycleBinRefusesWhatItWouldNotKeep) {
  constexpr uint64_t MB = 1024 * 1024;
  const std::optional<uint64_t> unknown;
  auto facts = [](bool fixed, bool off, std::optional<uint64_t> capacity, std::optional<uint64_t> volume,
                  uint64_t file) {
    RecycleBinFacts f;
    f.fixedDrive = fixed;
    f.turnedOff = off;
    f.capacityBytes = capacity;
    f.volumeBytes = volume;
    f.fileBytes = file;
    return f;
  };
  struct Case {
    const char* name;
    RecycleBinFacts facts;
    std::string why;  // empty: the bin keeps the file
  };
  const Case cases[] = {
      {"fixed drive, room", facts(true, false, 100 * MB, 1000 * MB, 10 * MB), ""},
      {"exactly the capacity", facts(true, false, 100 * MB, unknown, 100 * MB), ""},
      {"removable or network", facts(false, false, 100 * MB, 1000 * MB, 1),
       "此驱动器没有回收站（可移动、网络或光盘驱动器）"},
      {"turned off", facts(true, true, 100 * MB, 1000 * MB, 1), "此驱动器的回收站已关闭"},
      {"larger than the bin", facts(true, false, 100 * MB, 100000 * MB, 100 * MB + 1), "文件大于回收站的容量 (100 MB)"},
      {"bin never sized: 5% of the volume", facts(true, false, unknown, 2000 * MB, 100 * MB), ""},
      {"bin never sized, past 5%", facts(true, false, unknown, 2000 * MB, 100 * MB + 1),
       "文件大于回收站的容量 (100 MB)"},
      {"nothing known of the size", facts(true, false, unknown, unknown, 0), "无法读取回收站的容量"},
      {"an empty folder in a bin of size 0", facts(true, false, 0, 1000 * MB, 0), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(recycleBinRefusal(c.facts), c.why) << c.name;
}

TEST(Shell, ShellCodesKeepTheirReason) {
  // The shell's older codes mean what the shell says, not what the same number means as a
  // Windows error (0x78 is "not implemented" there); Windows errors read as the system says.
  const std::pair<int, std::string> cases[] = {
      {0x78, "Access is denied."},
      {0x75, "The operation was canceled."},
      {0x7C, "The path is invalid."},
      {0x402, "An unknown error occurred (typically an invalid path)."},
      {0x10074, "An error occurred on the destination."},
      {32, system::errorText(32)},
      {5, system::errorText(5)},
  };
  for (const auto& [code, reason] : cases) EXPECT_EQ(shellCodeReason(code), reason) << code;
}

#ifdef _WIN32
// The Linux user's trash, seen from Wine: the home folder comes as WINEHOMEDIR ("\\??\\Z:\\root").
std::string wineTrash() {
  auto home = fs::getEnv("WINEHOMEDIR");
  if (!home || home->empty()) return {};
  std::string h = *home;
  if (h.rfind("\\??\\", 0) == 0) h = h.substr(4);
  return h + "\\.local\\share\\Trash";
}
#endif

#ifdef _WIN32
TEST(Shell, RecycleNowAsksTheVolumesBinFirst) {
  if (!testutil::underWine()) GTEST_SKIP() << "it would change this machine's recycle bin settings";
  // The test's folder seen through drive Z: (Wine's view of the host's root), so the bin settings
  // it writes are those of a volume that the other suites do not recycle from.
  using UnixName = char*(CDECL*)(const wchar_t*);
  auto unixName = reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  ASSERT_NE(unixName, nullptr);
  TempDir d;
  char* host = unixName(win::wide(d.path()).c_str());
  ASSERT_NE(host, nullptr);
  std::string dir = std::string("Z:") + host;
  HeapFree(GetProcessHeap(), 0, host);
  std::replace(dir.begin(), dir.end(), '/', '\\');
  wchar_t guid[64] = {};
  ASSERT_TRUE(GetVolumeNameForVolumeMountPointW(L"Z:\\", guid, 64));
  std::wstring g = guid;
  const std::wstring key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\BitBucket\\Volume\\" +
                           g.substr(g.find(L'{'), g.find(L'}') - g.find(L'{') + 1);
  HKEY existing = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &existing) == ERROR_SUCCESS) {
    RegCloseKey(existing);
    GTEST_SKIP() << "the volume's bin settings exist already and are not the test's";
  }
  struct Removed {
    std::wstring key;
    ~Removed() { RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str()); }
  } removed{key};

  struct Case {
    const char* name;
    DWORD nukeOnDelete, maxCapacityMB;
    std::string why;  // empty: recycled
  };
  const Case cases[] = {
      {"turned off", 1, 100, "此驱动器的回收站已关闭"},
      {"smaller than the file", 0, 0, "文件大于回收站的容量 (0 MB)"},
      {"room for it", 0, 100, ""},
  };
  const std::string trash = wineTrash();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(
        RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), L"NukeOnDelete", REG_DWORD, &c.nukeOnDelete, sizeof(DWORD)),
        ERROR_SUCCESS);
    ASSERT_EQ(
        RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), L"MaxCapacity", REG_DWORD, &c.maxCapacityMB, sizeof(DWORD)),
        ERROR_SUCCESS);
    const std::string name = testutil::uniqueName("bin-", ".tmp");
    const std::string f = dir + "\\" + name;
    testutil::writeFile(f, "keep");
    auto s = recycleNow(f);
    if (c.why.empty()) {
      EXPECT_TRUE(s) << s.error().text();
      EXPECT_FALSE(pathExists(f));
      if (!trash.empty()) {
        (void)fs::removeFile(base::path::join(base::path::join(trash, "files"), name));
        (void)fs::removeFile(base::path::join(base::path::join(trash, "info"), name + ".trashinfo"));
      }
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text(), c.why);
      EXPECT_EQ(fs::readFile(f).value_or(""), "keep");
    }
  }
}
#endif

TEST(Shell, RecycleNowMovesTheFileIntoTheTrash) {
  TempDir d;
#ifndef _WIN32
  // A private trash, so the test neither litters nor reads the user's own.
  testutil::EnvScope env("XDG_DATA_HOME", d / "data");
  const std::string trash = trashDir();
  EXPECT_EQ(trash, d / "data/Trash");
#else
  const std::string trash = wineTrash();
#endif
  const std::string name = testutil::uniqueName("回收 ", ".tmp");
  const std::string f = d / name;
  testutil::writeFile(f, "recycled");
  ASSERT_TRUE(recycleNow(f)) << recycleNow(f).error().text();
  EXPECT_FALSE(pathExists(f));
  if (!trash.empty()) {
    const std::string inTrash = base::path::join(base::path::join(trash, "files"), name);
    EXPECT_EQ(fs::readFile(inTrash).value_or(""), "recycled") << inTrash;
    const std::string info = base::path::join(base::path::join(trash, "info"), name + ".trashinfo");
    auto text = fs::readFile(info);
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_NE(text->find("[Trash Info]\nPath="), std::string::npos);
    EXPECT_NE(text->find("%E5%9B%9E%E6%94%B6%20"), std::string::npos) << *text;  // "回收 " escaped
    EXPECT_NE(text->find("\nDeletionDate="), std::string::npos);
#ifdef _WIN32
    (void)fs::removeFile(inTrash);
    (void)fs::removeFile(info);
#endif
  }
#ifndef _WIN32
  // A second file of the same name takes the next free name; nothing in the trash is replaced.
  testutil::writeFile(f, "second");
  ASSERT_TRUE(recycleNow(f));
  EXPECT_EQ(fs::readFile(base::path::join(trash, "files/" + name)).value_or(""), "recycled");
  const std::string second = name.substr(0, name.size() - 4) + ".2.tmp";
  EXPECT_EQ(fs::readFile(base::path::join(trash, "files/" + second)).value_or(""), "second");
  EXPECT_TRUE(fs::exists(base::path::join(trash, "info/" + second + ".trashinfo")));
#endif
  auto missing = recycleNow(d / "missing.txt");
  EXPECT_FALSE(missing);
  EXPECT_FALSE(recycleNow(std::string("a\0b", 3)));
}

#ifndef _WIN32
TEST(Shell, CheckedFileGoesToTheTrashFromItsFolder) {
  // The folder is renamed after the opening: the file still goes, from where it now lies, and
  // its record says that place.
  TempDir d;
  testutil::EnvScope env("XDG_DATA_HOME", d / "data");
  testutil::writeFile(d / "a/b", "opened");
  auto f = CheckedFile::look(d / "a/b");
  ASSERT_TRUE(f);
  ASSERT_TRUE(fs::renamePath(d / "a", d / "moved"));
  testutil::writeFile(d / "a/b", "newcomer");
  ASSERT_TRUE(f->recycle());
  EXPECT_EQ(fs::readFile(d / "data/Trash/files/b").value_or(""), "opened");
  EXPECT_EQ(fs::readFile(d / "a/b").value_or(""), "newcomer");
  EXPECT_NE(fs::readFile(d / "data/Trash/info/b.trashinfo").value_or("").find("Path=" + d / "moved/b" + "\n"),
            std::string::npos);
}

TEST(Shell, RecycleNowUsesTheTrashOfTheFilesOwnFileSystem) {
  // /dev/shm is a file system of its own on Linux; its trash is /dev/shm/.Trash-<uid>.
  struct stat shm, home;
  TempDir d;
  if (::stat("/dev/shm", &shm) != 0 || ::access("/dev/shm", W_OK) != 0 || ::stat(d.path().c_str(), &home) != 0 ||
      shm.st_dev == home.st_dev)
    GTEST_SKIP() << "no writable /dev/shm on a file system of its own";
  testutil::EnvScope env("XDG_DATA_HOME", d / "data");
  const std::string name = testutil::uniqueName("kelvaro-", ".tmp");
  const std::string f = "/dev/shm/" + name;
  testutil::writeFile(f, "x");
  const std::string trash = "/dev/shm/.Trash-" + std::to_string(::getuid());
  const bool trashExisted = fs::exists(trash);
  auto s = recycleNow(f);
  EXPECT_TRUE(s) << s.error().text();
  EXPECT_FALSE(pathExists(f));
  EXPECT_EQ(fs::readFile(trash + "/files/" + name).value_or(""), "x");
  EXPECT_NE(fs::readFile(trash + "/info/" + name + ".trashinfo").value_or("").find("Path=" + f), std::string::npos);
  (void)fs::removeFile(trash + "/files/" + name);
  (void)fs::removeFile(trash + "/info/" + name + ".trashinfo");
  if (!trashExisted) (void)fs::removeTree(trash);
}
#endif

TEST(Shell, DeleteAtRestart) {
  TempDir d;
  const std::string f = d / "later.txt";
  testutil::writeFile(f, "x");
  auto s = deleteAtRestart(f);
#ifdef _WIN32
  // Wine runs every program elevated, so the registration is accepted; the file stays for now.
  EXPECT_TRUE(s) << s.error().text();
#else
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "delete " + f + " at restart: this system keeps no list of deletions at restart");
#endif
  EXPECT_TRUE(pathExists(f));
}

TEST(Shell, FinalPathResolvesWhereTheFileReallyIs) {
  TempDir d;
  testutil::writeFile(d / "A Long Folder Name/inner file.txt", "x");
  auto base = finalPath(d.path());
  ASSERT_TRUE(base) << base.error().text();
  const std::string real =
      *base + base::path::kSeparator + "A Long Folder Name" + base::path::kSeparator + "inner file.txt";

  auto plain = finalPath(d / "A Long Folder Name/inner file.txt");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, real);
  auto dotted = finalPath(d / "A Long Folder Name/../A Long Folder Name/./inner file.txt");
  ASSERT_TRUE(dotted);
  EXPECT_EQ(*dotted, real);
  // A missing file is placed by its folder.
  auto missing = finalPath(d / "A Long Folder Name/none.txt");
  ASSERT_TRUE(missing);
  EXPECT_EQ(base::path::baseName(*missing), "none.txt");
  EXPECT_EQ(base::path::dirName(*missing), base::path::dirName(real));
  EXPECT_FALSE(finalPath(d / "no folder/none.txt"));

#ifdef _WIN32
  auto shortName = shortPath(d / "A Long Folder Name/inner file.txt");
  ASSERT_TRUE(shortName) << shortName.error().text();
  EXPECT_NE(*shortName, d / "A Long Folder Name/inner file.txt");
  EXPECT_EQ(finalPath(*shortName).value_or(""), real);
  auto prefixed = finalPath("\\\\?\\" + d / "A Long Folder Name/inner file.txt");
  ASSERT_TRUE(prefixed) << prefixed.error().text();
  EXPECT_EQ(*prefixed, real);
  // The machine's own short name for a system folder leads back to it.
  auto pf = shortPath("C:\\Program Files");
  ASSERT_TRUE(pf) << pf.error().text();
  EXPECT_NE(base::asciiLower(*pf), "c:\\program files");
  EXPECT_EQ(base::asciiLower(finalPath(*pf).value_or("")), "c:\\program files");
#else
  // A link in a folder of the path is followed; a link given as the path is not.
  testutil::makeDirs(d / "elsewhere");
  ASSERT_EQ(::symlink((d / "A Long Folder Name").c_str(), (d / "elsewhere/via").c_str()), 0);
  EXPECT_EQ(finalPath(d / "elsewhere/via/inner file.txt").value_or(""), real);
  EXPECT_EQ(finalPath(d / "elsewhere/via").value_or(""), *base + "/elsewhere/via");
  EXPECT_EQ(shortPath(d.path()).value_or(""), d.path());
#endif
}

TEST(Shell, OpenRecycleBinReturnsOnceStarted) {
  auto pid = openRecycleBin();
#ifdef _WIN32
  ASSERT_TRUE(pid) << pid.error().text();
#else
  if (!pid) {
    // A machine without a desktop has no xdg-open: the start itself is what fails.
    EXPECT_NE(pid.error().text().find("xdg-open"), std::string::npos) << pid.error().text();
    return;
  }
#endif
  (void)process::kill(*pid);  // the window is not wanted here
}

TEST(Shell, ElevationCanBeRead) {
  auto e = isElevated();
  ASSERT_TRUE(e) << e.error().text();
#ifdef _WIN32
  EXPECT_TRUE(*e);  // Wine gives every process an elevated token
#else
  EXPECT_EQ(*e, ::geteuid() == 0);
#endif
}

}  // namespace
}  // namespace kelvaro::platform::shell
