#include "backend/cleaner/cleaner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#ifdef _WIN32
#include "backend/platform/win_util.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "backend/base/log.h"
#include "backend/base/strings.h"
#include "backend/base/timefmt.h"
#include "backend/base/utf.h"
#include "backend/cleaner/test_trash.h"
#include "backend/platform/file_identity.h"
#include "backend/platform/fs.h"
#include "backend/platform/process.h"
#include "backend/platform/system.h"
#include "backend/scanner/cache.h"
#include "backend/scanner/classifier.h"
#include "backend/storage/database.h"
#include "testutil/testutil.h"

namespace kelvaro::cleaner {
namespace {

namespace fs = platform::fs;
namespace shell = platform::shell;
using Json = nlohmann::json;
using testutil::TempDir;

using testutil::LogCapture;

std::string uniqueName(std::string_view ext) { return testutil::uniqueName("kelvaro-", ext); }

// Gives a file the modification time of another, to the second and below.
void copyModTime(const std::string& from, const std::string& to) {
#ifdef _WIN32
  platform::win::Handle src(CreateFileW(platform::win::longPath(from).c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  platform::win::Handle dst(CreateFileW(platform::win::longPath(to).c_str(), FILE_WRITE_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  FILETIME c, a, w;
  ASSERT_TRUE(src && dst && GetFileTime(src.get(), &c, &a, &w) && SetFileTime(dst.get(), nullptr, nullptr, &w));
#else
  struct stat st;
  ASSERT_EQ(::stat(from.c_str(), &st), 0);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, to.c_str(), times, 0), 0);
#endif
}

// The scan's record of a file as it is now, its time moved back by `ago` seconds.
scanner::ScannedFile scannedNow(const std::string& f, int64_t ago = 0, std::string category = "temp") {
  const auto id = fs::identify(f);
  EXPECT_TRUE(id) << f;
  scanner::ScannedFile r{base::path::baseName(f), f, static_cast<int64_t>(id ? id->size : 0), std::move(category),
                         base::formatRFC3339Local(id ? id->modTime - ago : 0)};
  if (id) {
    r.Volume = id->volume;
    r.FileID = id->fileId;
  }
  return r;
}

// A cleaner over a real history file in a scratch folder, not elevated unless a test says so.
class Clean : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = storage::Database::InitializeAt(dir / "history.db");
    ASSERT_TRUE(db) << db.error().text();
    db_ = *db;
    opts.elevated = [this]() -> base::Result<bool> { return elevated; };
  }
  void TearDown() override { (void)db_->Close(); }

  CleanResult run(std::vector<std::string> paths, bool recycle = false) {
    Service svc(db_, opts);
    return svc.ExecuteClean(CleanRequest{"junk", std::move(paths), recycle});
  }
  storage::CleanupTask task(const std::string& id) {
    auto tasks = db_->GetTasks(-1, 0);
    EXPECT_TRUE(tasks);
    for (const auto& t : tasks.value_or(std::vector<storage::CleanupTask>{}))
      if (t.ID == id) return t;
    ADD_FAILURE() << "no task " << id;
    return {};
  }
  std::vector<storage::CleanedFileRecord> files(const std::string& id) {
    auto f = db_->GetTaskFiles(id);
    EXPECT_TRUE(f);
    return f.value_or(std::vector<storage::CleanedFileRecord>{});
  }

  TempDir dir;
  Service::Options opts;
  bool elevated = false;
  std::shared_ptr<storage::Database> db_;
};

TEST(CleanRules, IsSkipped) {
  const std::pair<const char*, bool> cases[] = {
      {"文件不存在", true},
      {"受保护文件，跳过", true},
      {"remove C:\\a: Access is denied.", true},
      {"remove C:\\a: ACCESS IS DENIED.", true},
      {"remove /a: Permission denied", true},
      {"remove C:\\a: The process cannot access the file because it is being used by another process.", true},
      {"remove C:\\a: Sharing violation.", true},
      {"remove C:\\a: The system cannot find the file specified.", true},
      {"remove C:\\a: 拒绝访问。", true},
      {"remove C:\\a: 另一个程序正在使用此文件，进程无法访问。", true},
      {"remove C:\\a: 系统找不到指定的文件。", true},
      {"文件已安排在下次重启时删除", true},
      {"remove C:\\a: The directory is not empty.", false},
      {"remove C:\\a: The media is write protected.", false},
      {"remove 返回成功但文件仍然存在", false},
      {"无法移入回收站: SHFileOperationW 超时", false},
      {"", false},
  };
  for (const auto& [text, skipped] : cases) EXPECT_EQ(isSkipped(text), skipped) << text;
}

TEST(CleanRules, HasPermissionFailure) {
  using V = std::vector<std::string>;
  EXPECT_FALSE(hasPermissionFailure({}, {}));
  EXPECT_FALSE(hasPermissionFailure(V{"a: The directory is not empty."}, V{"b: Sharing violation."}));
  EXPECT_TRUE(hasPermissionFailure(V{"a: ACCESS IS DENIED."}, {}));
  EXPECT_TRUE(hasPermissionFailure({}, V{"x", "y", "z", "w", "v", "u: 拒绝访问。"}));  // past the first five
  EXPECT_TRUE(hasPermissionFailure({}, V{"b: Permission denied"}));
  EXPECT_TRUE(hasPermissionFailure(V{"c: 没有权限"}, {}));
}

TEST(CleanRules, UuidIsVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string u = newUUID();
    ASSERT_EQ(u.size(), 36u) << u;
    for (int p : {8, 13, 18, 23}) EXPECT_EQ(u[p], '-') << u;
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    EXPECT_EQ(u, base::asciiLower(u));
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(CleanRules, ResultJsonLeavesOutEmptyFields) {
  CleanResult r;
  r.TaskID = "t";
  const Json empty = r;
  EXPECT_EQ(empty, Json::parse(R"({"taskId":"t","filesCount":0,"freedBytes":0,"durationSec":0,
                                  "status":"completed","skippedCount":0})"));
  r.ErrorMsg = "e";
  r.SkippedItems = {"a: b"};
  r.SkippedPaths = {"/a"};
  r.CleanedPaths = {"/c"};
  r.FreedBytes = 5000000000;
  const Json full = r;
  EXPECT_EQ(full["errorMsg"], "e");
  EXPECT_EQ(full["skippedItems"], Json::array({"a: b"}));
  EXPECT_EQ(full["skippedPaths"], Json::array({"/a"}));
  EXPECT_EQ(full["cleanedPaths"], Json::array({"/c"}));
  EXPECT_EQ(full["freedBytes"], 5000000000LL);

  const auto req = Json::parse(R"({"taskType":"quick","fileIds":null,"useRecycleBin":true})").get<CleanRequest>();
  EXPECT_EQ(req.TaskType, "quick");
  EXPECT_TRUE(req.FileIDs.empty());
  EXPECT_TRUE(req.UseRecycleBin);
  const auto req2 = Json::parse(R"({"taskType":"x","fileIds":["a","b"],"useRecycleBin":false})").get<CleanRequest>();
  EXPECT_EQ(req2.FileIDs, (std::vector<std::string>{"a", "b"}));
}

TEST_F(Clean, EmptyRequestIsRecordedToo) {
  LogCapture log;
  const CleanResult r = run({});
  const Json j = r;
  EXPECT_EQ(j.size(), 6u) << j.dump();
  EXPECT_EQ(r.FilesCount, 0);
  EXPECT_EQ(r.Status, "completed");
  const auto t = task(r.TaskID);
  EXPECT_EQ(t.Status, "completed");
  EXPECT_EQ(t.TaskType, "junk");
  EXPECT_FALSE(t.StartedAt.empty());
  EXPECT_FALSE(t.CompletedAt.empty());
  EXPECT_TRUE(files(r.TaskID).empty());
  EXPECT_TRUE(log.has("[cleaner] ExecuteClean start — taskID=" + r.TaskID + " fileCount=0 recycleBin=false"));
  EXPECT_TRUE(log.has("[cleaner] workers done — cleaned=0 skipped=0 errors=0"));
  EXPECT_TRUE(log.has("[cleaner] ExecuteClean done — taskID=" + r.TaskID + " cleaned=0 freed=0 duration=0s"));
}

TEST_F(Clean, RemovesRecordsAndSortsOutcomes) {
  // The category is what the rules say at clean time, whatever the scan called the file. The
  // scratch folder lies outside every temp folder, whose rule would claim everything.
  const std::string work = base::path::join(testutil::programDir(), uniqueName(""));
  struct Scratch {
    std::string path;
    ~Scratch() { (void)fs::removeTree(path); }
  } scratch{work};
  const std::string tmp = base::path::join(work, "a.tmp"), bin = base::path::join(work, "data.bin"),
                    log1 = base::path::join(base::path::join(work, "logs"), "app.txt");
  testutil::writeFile(tmp, "12345");
  testutil::writeFile(bin, "1234567");
  testutil::writeFile(log1, "1");
  const std::string missing = dir / "missing.txt";
#ifdef _WIN32
  const std::string prot = "C:\\Windows\\System32\\kelvaro-none.dll";
#else
  const std::string prot = "/usr/lib/kelvaro-none.so";
#endif
  // Where the build tree lies decides what its folders' rules claim (a checkout under /tmp makes
  // everything "temp"), so the expected categories come from the rules, read before the clean.
  std::map<std::string, std::string> want;
  for (const auto& p : {tmp, bin, log1}) want[p] = std::string(scanner::classifyFile(p, *fs::lstat(p)));
  if (want[bin].empty()) {
    EXPECT_EQ(want[tmp], "temp");
    EXPECT_EQ(want[log1], "log");
  }
  const CleanResult r = run({tmp, bin, missing, prot, log1});
  EXPECT_EQ(r.FilesCount, 3);
  EXPECT_EQ(r.FreedBytes, 13);
  EXPECT_EQ(r.SkippedCount, 2);
  EXPECT_TRUE(r.ErrorMsg.empty()) << r.ErrorMsg;
  std::set<std::string> cleaned(r.CleanedPaths.begin(), r.CleanedPaths.end());
  EXPECT_EQ(cleaned, (std::set<std::string>{tmp, bin, log1}));
  std::set<std::string> notes(r.SkippedItems.begin(), r.SkippedItems.end());
  EXPECT_EQ(notes,
            (std::set<std::string>{"missing.txt: 文件不存在", base::path::baseName(prot) + ": 受保护文件，跳过"}));
  std::set<std::string> skipped(r.SkippedPaths.begin(), r.SkippedPaths.end());
  EXPECT_EQ(skipped, (std::set<std::string>{missing, prot}));
  for (const auto& p : {tmp, bin, log1}) EXPECT_FALSE(shell::pathExists(p)) << p;

  const auto t = task(r.TaskID);
  EXPECT_EQ(t.Status, "completed");
  EXPECT_EQ(t.FilesCleaned, 3);
  EXPECT_EQ(t.SpaceFreedBytes, 13);
  EXPECT_EQ(t.ErrorMessage, "");
  auto rows = files(r.TaskID);
  ASSERT_EQ(rows.size(), 3u);
  std::map<std::string, std::pair<std::string, int64_t>> byPath;
  for (const auto& f : rows) {
    EXPECT_EQ(f.TaskID, r.TaskID);
    EXPECT_EQ(f.FileName, base::path::baseName(f.Path));
    EXPECT_EQ(f.ID.size(), 36u);
    byPath[f.Path] = {f.Category, f.Size};
  }
  EXPECT_EQ(byPath[tmp], std::make_pair(want.at(tmp), int64_t{5}));
  EXPECT_EQ(byPath[bin], std::make_pair(want.at(bin), int64_t{7}));
  EXPECT_EQ(byPath[log1], std::make_pair(want.at(log1), int64_t{1}));
}

TEST_F(Clean, ReadOnlyFilesGo) {
  testing::Trash trash;
  const std::string a = dir / "ro1.txt", b = dir / uniqueName(".txt");
  for (const auto& p : {a, b}) {
    testutil::writeFile(p, "x");
#ifdef _WIN32
    const std::u16string w = base::utf8ToUtf16(p);
    ASSERT_TRUE(SetFileAttributesW(reinterpret_cast<const wchar_t*>(w.c_str()), FILE_ATTRIBUTE_READONLY));
#else
    ASSERT_EQ(::chmod(p.c_str(), 0444), 0);
#endif
  }
  EXPECT_EQ(run({a}).FilesCount, 1);
  EXPECT_EQ(run({b}, /*recycle=*/true).FilesCount, 1);
  EXPECT_FALSE(shell::pathExists(a));
  EXPECT_FALSE(shell::pathExists(b));
  if (trash.known()) {
    EXPECT_TRUE(fs::exists(trash.file(base::path::baseName(b))));
  }
}

TEST_F(Clean, RecycleBinCleanupLeavesTheFileInTheRecycleBin) {
  testing::Trash trash;
  const std::string name = uniqueName(".log");
  const std::string f = dir / name;
  testutil::writeFile(f, "old log");
  const CleanResult r = run({f}, /*recycle=*/true);
  EXPECT_EQ(r.FilesCount, 1);
  EXPECT_EQ(r.FreedBytes, 7);
  EXPECT_TRUE(r.ErrorMsg.empty()) << r.ErrorMsg;
  EXPECT_FALSE(shell::pathExists(f));
  ASSERT_TRUE(trash.known());
  EXPECT_EQ(fs::readFile(trash.file(name)).value_or(""), "old log");
  EXPECT_EQ(files(r.TaskID).size(), 1u);
}

TEST_F(Clean, ShellCallPastItsBoundLeavesTheFileInPlace) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  opts.prims.recycle = [released](const std::string&) -> Status {
    released.wait();
    return {};
  };
  opts.prims.recycleBound = std::chrono::milliseconds(300);
  opts.prims.lateRecycleWait = std::chrono::milliseconds(0);  // given up as soon as it is late
  const std::string f = dir / "slow.tmp";
  testutil::writeFile(f, "stay");
  const CleanResult r = run({f}, /*recycle=*/true);
  release->set_value();
  EXPECT_EQ(r.FilesCount, 0);
  EXPECT_EQ(r.ErrorMsg, "");
  EXPECT_EQ(r.SkippedCount, 1);
  EXPECT_EQ(r.SkippedItems, std::vector<std::string>{"slow.tmp: 无法移入回收站: SHFileOperationW 超时"});
  EXPECT_EQ(fs::readFile(f).value_or(""), "stay");
}

// Whatever keeps the bin from taking a file leaves it where it is, as a skip that says why, as
// a file in use does in a permanent cleanup.
TEST_F(Clean, FilesTheBinWillNotTakeAreSkipped) {
  opts.prims.recycle = [](const std::string& p) -> Status {
    const std::string name = base::path::baseName(p);
    if (name == "off.tmp")
      return base::fail(base::Error("此驱动器的回收站已关闭", base::Error(std::string(shell::kBinRefused))));
    if (name == "big.tmp")
      return base::fail(base::Error("文件大于回收站的容量 (10 MB)", base::Error(std::string(shell::kBinRefused))));
    return base::fail("SHFileOperationW 操作被中止");  // not a refusal: the shell gave up midway
  };
  const std::string off = dir / "off.tmp", big = dir / "big.tmp", aborted = dir / "aborted.tmp";
  for (const auto& f : {off, big, aborted}) testutil::writeFile(f, "keep");
  opts.workers = 1;
  const CleanResult r = run({off, big, aborted}, /*recycle=*/true);
  EXPECT_EQ(r.FilesCount, 0);
  EXPECT_EQ(r.SkippedCount, 2);
  EXPECT_EQ(r.SkippedItems, (std::vector<std::string>{"off.tmp: 无法移入回收站: 此驱动器的回收站已关闭",
                                                      "big.tmp: 无法移入回收站: 文件大于回收站的容量 (10 MB)"}));
  EXPECT_EQ(r.ErrorMsg, "1 个错误: [aborted.tmp: 无法移入回收站: SHFileOperationW 操作被中止]");
  for (const auto& f : {off, big, aborted}) EXPECT_EQ(fs::readFile(f).value_or(""), "keep");
}

#ifndef _WIN32
TEST_F(Clean, AnUnusableTrashIsASkip) {
  // The trash's folder is a file: nothing can go there, and nothing is removed instead.
  TempDir data;
  testutil::writeFile(data / "Trash", "not a folder");
  testutil::EnvScope env("XDG_DATA_HOME", data.path());
  const std::string f = dir / "stays.tmp";
  testutil::writeFile(f, "keep");
  ASSERT_EQ(::chmod(f.c_str(), 0444), 0);
  const CleanResult r = run({f}, /*recycle=*/true);
  EXPECT_EQ(r.SkippedCount, 1);
  EXPECT_EQ(r.ErrorMsg, "");
  ASSERT_EQ(r.SkippedItems.size(), 1u);
  EXPECT_TRUE(r.SkippedItems[0].starts_with("stays.tmp: 无法移入回收站: ")) << r.SkippedItems[0];
  EXPECT_EQ(fs::readFile(f).value_or(""), "keep");
  EXPECT_TRUE(fs::lstat(f)->attributes & fs::kAttrReadOnly);
}
#endif

#ifdef _WIN32
// The host's path of a path under Wine (empty elsewhere), for the host's own tools.
std::string host(const std::string& p) {
  using UnixName = char*(CDECL*)(const wchar_t*);
  auto unixName = reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  char* n = unixName ? unixName(platform::win::wide(p).c_str()) : nullptr;
  std::string out = n ? n : "";
  if (n) HeapFree(GetProcessHeap(), 0, n);
  return out;
}
#endif

// A folder of a listed path swapped for a link to a folder holding files of the same names,
// after the scan: in either mode nothing outside the scanned tree goes, and the result says why.
TEST_F(Clean, AFolderSwappedForALinkIsNotFollowed) {
  testing::Trash trash;
  const std::vector<std::string> names{"thesis.tmp", "notes.log"};
  for (const auto& n : names) {
    testutil::writeFile(dir / ("victim/" + n), "keep");
    testutil::writeFile(dir / ("junk/sub/" + n), "junk");
  }
  ASSERT_TRUE(fs::renamePath(dir / "junk/sub", dir / "junk/sub.old"));
#ifdef _WIN32
  if (!testutil::underWine()) GTEST_SKIP() << "needs the host's ln under Wine";
  // Wine makes no links itself; the host's ln makes one that Wine's file calls follow.
  auto made = platform::process::run("Z:\\bin\\ln", {"-s", host(dir / "victim"), host(dir / "junk/sub")},
                                     {.timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(made && made->exitCode == 0 && fs::exists(dir / "junk/sub"));
#else
  ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "junk/sub").c_str()), 0);
#endif
  for (bool recycle : {false, true}) {
    std::vector<std::string> paths;
    for (const auto& n : names) paths.push_back(dir / ("junk/sub/" + n));
    const CleanResult r = run(paths, recycle);
    EXPECT_EQ(r.FilesCount, 0);
    EXPECT_EQ(r.SkippedCount, 2);
    EXPECT_EQ(r.ErrorMsg, "");
    std::set<std::string> notes(r.SkippedItems.begin(), r.SkippedItems.end());
    EXPECT_EQ(notes, (std::set<std::string>{"thesis.tmp: 路径中的文件夹已被替换为链接",
                                            "notes.log: 路径中的文件夹已被替换为链接"}));
    EXPECT_TRUE(files(r.TaskID).empty());
  }
  for (const auto& n : names) {
    EXPECT_EQ(fs::readFile(dir / ("victim/" + n)).value_or(""), "keep");
    EXPECT_EQ(fs::readFile(dir / ("junk/sub.old/" + n)).value_or(""), "junk");
  }
#ifdef _WIN32
  (void)platform::process::run("Z:\\bin\\rm", {"-f", host(dir / "junk/sub")}, {.timeout = std::chrono::seconds(60)});
#else
  (void)fs::removeFile(dir / "junk/sub");
#endif
}

// While a cleanup of 3 000 planted files runs, another thread keeps swapping their folder for a
// link to a decoy folder holding files of the same names, and back. No decoy file goes, and
// every file reported as cleaned is really gone from the planted folder (nothing else was
// removed in its name).
// Under Wine the host's Python makes the flips (Wine makes no links), each state held 5 ms, as
// one Wine file call takes a good part of a millisecond; the recycle round takes 300 files, its
// shell call costing far more there. Wine cannot show the rest of the promise: it removes a
// file at its last close by the name it was opened under, and its shell moves a file by name,
// so a flip between the check and the act leaves the checked file in the renamed folder while
// the removal reports success, and the shell's move takes the decoy. Windows refuses to rename
// a folder while a file in it is open, and removes through the handle. Now and then a flip sends
// Wine's removal or move to a decoy by name, so under Wine the decoys reached are only counted.
// What Wine shows: the folder comes back, the counts hold, and skipped files stay.
// (Wine's lookups through the flipping folder mostly fail, so most files are skipped as missing.)
TEST_F(Clean, AFolderFlippedToALinkDuringTheCleanupLeadsNowhere) {
  const bool byHandle = !testutil::underWine();  // removal and the bin's move act on the opening
  for (bool recycle : {false, true}) {
    SCOPED_TRACE(recycle ? "recycle" : "permanent");
    testing::Trash trash;
    const int files = recycle && testutil::underWine() ? 300 : 3000;
    const std::string base = dir / (recycle ? "recycle" : "permanent");
    const std::string sub = base + "/junk/sub", real = base + "/junk/sub.real", decoy = base + "/decoy";
    std::vector<std::string> names, paths;
    for (int i = 0; i < files; ++i) {
      names.push_back(base::strf("f%04d.tmp", i));
      testutil::writeFile(sub + "/" + names.back(), "junk");
      testutil::writeFile(decoy + "/" + names.back(), "decoy");
      paths.push_back(sub + "/" + names.back());
    }
    std::atomic<bool> stop{false};
    std::atomic<int> flips{0};
#ifdef _WIN32
    if (!testutil::underWine()) GTEST_SKIP() << "the flips need the host's links under Wine";
    // Wine does not wait for a host program it starts, so the flipper says itself when it has
    // begun and when it has ended (its last act), with its count and any failure, after putting the folder back.
    testutil::writeFile(base + "/flipper.py", R"(import os, sys, time
os.chdir(sys.argv[1])
n, err = 0, ""
try:
    while not os.path.exists("stop"):
        os.rename("junk/sub", "junk/sub.real")
        os.symlink(os.path.abspath("decoy"), "junk/sub")
        n += 1
        if n == 1:
            open("flipped", "w").close()
        time.sleep(0.005)
        os.unlink("junk/sub")
        os.rename("junk/sub.real", "junk/sub")
        time.sleep(0.005)
except Exception as e:
    err = repr(e)
finally:
    if os.path.islink("junk/sub"):
        os.unlink("junk/sub")
    if os.path.isdir("junk/sub.real") and not os.path.lexists("junk/sub"):
        os.rename("junk/sub.real", "junk/sub")
    with open("flips.part", "w") as f:
        f.write("%d %s" % (n, err))
    os.rename("flips.part", "flips")
)");
    const std::string python = "Z:\\usr\\bin\\python3";
    if (!fs::exists(python)) GTEST_SKIP() << "the flips need the host's Python under Wine";
    std::thread flipper([&] {
      (void)platform::process::run(python, {host(base + "/flipper.py"), host(base)},
                                   {.timeout = std::chrono::minutes(30)});
    });
    auto stopFlipper = [&] {
      testutil::writeFile(base + "/stop", "");
      flipper.join();
      ASSERT_TRUE(testutil::eventually([&] { return fs::exists(base + "/flips"); }, std::chrono::minutes(5)))
          << "the flipper did not end";
      const std::string out = fs::readFile(base + "/flips").value_or("");
      flips = std::atoi(out.c_str());
      EXPECT_TRUE(out.ends_with(" ")) << "the flipper failed: " << out;
    };
    if (!testutil::eventually([&] { return fs::exists(base + "/flipped"); }, std::chrono::minutes(5))) {
      stopFlipper();
      FAIL() << "the flipper did not start";
    }
#else
    std::thread flipper([&] {
      while (!stop) {
        if (::rename(sub.c_str(), real.c_str()) != 0) continue;
        (void)::symlink(decoy.c_str(), sub.c_str());
        ++flips;
        // Each state lasts a moment, so the cleanup meets the folder, the link and the gap.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        (void)::unlink(sub.c_str());
        (void)::rename(real.c_str(), sub.c_str());
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    while (flips == 0) std::this_thread::yield();
    auto stopFlipper = [&] {
      stop = true;
      flipper.join();
    };
#endif
    const CleanResult r = run(paths, recycle);
    stopFlipper();
    EXPECT_GT(flips.load(), 0);
    // The folder is back in its place whatever moment the flipper stopped at.
    ASSERT_FALSE(shell::pathExists(real));
    ASSERT_TRUE(fs::lstat(sub)->isDir());
    int decoysTaken = 0;  // Wine only: it removes and recycles by name, so a flip can redirect it
    for (const auto& n : names) {
      const std::string d = fs::readFile(decoy + "/" + n).value_or("gone");
      if (byHandle)
        EXPECT_EQ(d, "decoy") << n;
      else
        decoysTaken += d != "decoy";
    }
    if (!byHandle)
      std::printf("under Wine %d decoy(s) were reached by name through a flip (Windows acts on the handle)\n",
                  decoysTaken);
    int stayed = 0;  // reported cleaned, still in the planted folder (Wine only)
    for (const auto& p : r.CleanedPaths) {
      if (recycle) (void)trash.file(base::path::baseName(p));
      if (!byHandle) {
        stayed += shell::pathExists(p);
        continue;
      }
      EXPECT_FALSE(shell::pathExists(p)) << "reported cleaned, still there: " << p;
      if (recycle) {
        EXPECT_EQ(fs::readFile(trash.file(base::path::baseName(p))).value_or(""), "junk") << p;
      }
    }
    for (const auto& p : r.SkippedPaths) EXPECT_EQ(fs::readFile(p).value_or(""), "junk") << p;
    EXPECT_EQ(r.FilesCount, static_cast<int64_t>(r.CleanedPaths.size()));
    EXPECT_EQ(r.FreedBytes, 4 * r.FilesCount);
    if (byHandle) {
      EXPECT_EQ(files - r.FilesCount - r.SkippedCount, [&] {
        int missing = 0;  // failures: neither cleaned nor skipped, and still in place
        for (const auto& p : paths)
          if (std::find(r.CleanedPaths.begin(), r.CleanedPaths.end(), p) == r.CleanedPaths.end() &&
              std::find(r.SkippedPaths.begin(), r.SkippedPaths.end(), p) == r.SkippedPaths.end())
            missing += fs::readFile(p).value_or("") == "junk";
        return missing;
      }());
    }
    std::printf("flipper, %s: %d files, %lld cleaned (%d still there), %lld skipped, %d flips; %s\n",
                recycle ? "recycle" : "permanent", files, static_cast<long long>(r.FilesCount), stayed,
                static_cast<long long>(r.SkippedCount), flips.load(), r.ErrorMsg.c_str());
  }
}

// A recycle call past its bound goes on; the cleanup reports what it really did, and only what
// the bin took reaches the history.
TEST_F(Clean, RecycleCallsPastTheirBoundAreReportedByWhatTheyDid) {
  opts.workers = 1;  // one worker: the shell gets the files in request order
  opts.prims.recycleBound = std::chrono::milliseconds(1);
  opts.prims.lateRecycleWait = std::chrono::minutes(10);
  const std::string moved = dir / "moved.tmp", refused = dir / "refused.tmp", last = dir / "last.tmp";
  for (const auto& f : {moved, refused, last}) testutil::writeFile(f, "12345");
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  opts.prims.recycle = [=](const std::string& p) -> Status {
    if (p == last) {
      release->set_value();  // the first two are past their bound by now, whatever the load
      return fs::removeFile(p);
    }
    released.wait();
    if (p == refused) return base::fail("SHFileOperationW 删除失败 (code=5)");
    return fs::removeFile(p);
  };
  const CleanResult r = run({moved, refused, last}, /*recycle=*/true);
  EXPECT_EQ(r.FilesCount, 2);
  EXPECT_EQ(r.FreedBytes, 10);
  EXPECT_EQ(r.ErrorMsg, "1 个错误: [refused.tmp: 无法移入回收站: SHFileOperationW 删除失败 (code=5)]");
  EXPECT_FALSE(shell::pathExists(moved));
  EXPECT_EQ(fs::readFile(refused).value_or(""), "12345");
  std::set<std::string> recorded;
  for (const auto& f : files(r.TaskID)) recorded.insert(f.Path);
  EXPECT_EQ(recorded, (std::set<std::string>{moved, last}));
  EXPECT_EQ(task(r.TaskID).FilesCleaned, 2);
}

// The user confirmed what the scan listed: a file grown, replaced or only touched since is
// kept and named, also a replacement of the same size and the same modification time (another
// file: its volume and file id differ); a file as the scan saw it goes, and a path the scan
// never listed gets the other checks only.
TEST_F(Clean, FilesChangedSinceTheScanAreKept) {
  TempDir cacheDir;
  scanner::ScanCache cache(cacheDir.path());
  opts.scanned = [&](const std::vector<std::string>& paths) { return cache.Lookup(paths); };
  for (bool recycle : {false, true}) {
    SCOPED_TRACE(recycle ? "recycle" : "permanent");
    testing::Trash trash;
    ASSERT_TRUE(cache.Init());
    const std::string sub = dir / (recycle ? "recycle" : "permanent");
    const std::string same = sub + "/same.tmp", grown = sub + "/grown.tmp", replaced = sub + "/replaced.tmp",
                      touched = sub + "/touched.tmp", swapped = sub + "/swapped.tmp", unlisted = sub + "/unlisted.tmp";
    for (const auto& f : {same, grown, replaced, touched, swapped, unlisted}) testutil::writeFile(f, "12345");
    // What the scan saw: the replaced and touched files carried an older time then.
    ASSERT_TRUE(cache.InsertBatch({scannedNow(same), scannedNow(grown), scannedNow(replaced, 3600),
                                   scannedNow(touched, 3600), scannedNow(swapped)}));
    testutil::writeFile(grown, std::string(5000, 'x'));
    ASSERT_TRUE(fs::removeFile(replaced));
    testutil::writeFile(replaced, "other");
    // Another file of the same size under the name, with the time the scan saw to the second.
    ASSERT_TRUE(fs::renamePath(swapped, swapped + ".old"));
    testutil::writeFile(swapped, "54321");
    copyModTime(swapped + ".old", swapped);
    ASSERT_EQ(fs::identify(swapped)->modTime, fs::identify(swapped + ".old")->modTime);
    const CleanResult r = run({same, grown, replaced, touched, swapped, unlisted}, recycle);
    EXPECT_EQ(std::set<std::string>(r.CleanedPaths.begin(), r.CleanedPaths.end()),
              (std::set<std::string>{same, unlisted}));
    EXPECT_EQ(r.FreedBytes, 10);
    EXPECT_EQ(r.SkippedCount, 4);
    EXPECT_EQ(r.ErrorMsg, "");
    EXPECT_EQ(std::set<std::string>(r.SkippedItems.begin(), r.SkippedItems.end()),
              (std::set<std::string>{"grown.tmp: 文件已在扫描后更改", "replaced.tmp: 文件已在扫描后更改",
                                     "touched.tmp: 文件已在扫描后更改", "swapped.tmp: 文件已在扫描后更改"}));
    EXPECT_EQ(fs::readFile(grown).value_or("").size(), 5000u);
    EXPECT_EQ(fs::readFile(replaced).value_or(""), "other");
    EXPECT_EQ(fs::readFile(touched).value_or(""), "12345");
    EXPECT_EQ(fs::readFile(swapped).value_or(""), "54321");
    if (recycle)
      for (const auto& f : {same, unlisted}) (void)trash.file(base::path::baseName(f));
  }
}

// A file a community rule entry listed is recorded under that entry, which no built-in rule
// knows; a file the scan listed under a built-in category, or did not list, gets the category
// the built-in rules give it at clean time.
TEST_F(Clean, RuleEntriesFilesKeepTheirCategoryInTheHistory) {
  TempDir cacheDir;
  scanner::ScanCache cache(cacheDir.path());
  ASSERT_TRUE(cache.Init());
  opts.scanned = [&](const std::vector<std::string>& paths) { return cache.Lookup(paths); };
  const std::string byRule = dir / "app/a.log", byDuplicate = dir / "app/b.log", unlisted = dir / "app/c.log";
  for (const auto& f : {byRule, byDuplicate, unlisted}) testutil::writeFile(f, "12345");
  ASSERT_TRUE(cache.InsertBatch({scannedNow(byRule, 0, "rule:Test App"), scannedNow(byDuplicate, 0, "duplicate")}));
  std::map<std::string, std::string> want{{byRule, "rule:Test App"}};
  for (const auto& p : {byDuplicate, unlisted}) want[p] = std::string(scanner::classifyFile(p, *fs::lstat(p)));
  const CleanResult r = run({byRule, byDuplicate, unlisted});
  ASSERT_EQ(r.FilesCount, 3) << r.ErrorMsg;
  std::map<std::string, std::string> got;
  for (const auto& f : files(r.TaskID)) got[f.Path] = f.Category;
  EXPECT_EQ(got, want);
}

// A rule entry with REMOVESELF: the folders under its folder that the cleanup leaves empty go
// afterwards, deepest first, and its folder too once empty; a folder still holding something, one
// that was empty already, one of another entry or category, and a folder that never goes itself
// (a variable's folder, an excepted protected folder) stay.
TEST_F(Clean, RuleFoldersLeftEmptyAreRemoved) {
  TempDir cacheDir;
  scanner::ScanCache cache(cacheDir.path());
  opts.scanned = [&](const std::vector<std::string>& paths) { return cache.Lookup(paths); };
  enum class Keep { kNone, kVariable, kExcepted };
  struct Case {
    std::string name;
    std::vector<std::string> removed;  // files asked for, under the rule's folder
    std::vector<std::string> left;     // files not asked for
    std::vector<std::string> empty;    // folders empty before the cleanup
    std::set<std::string> gone;        // folders removed afterwards ("." is the rule's folder)
    std::string category = "rule:App";
    Keep keep = Keep::kNone;
  };
  const Case cases[] = {
      {"all emptied", {"a.log", "sub/b.log", "sub/deeper/c.log"}, {}, {}, {"sub/deeper", "sub", "."}},
      {"a folder still holding a file", {"a.log", "sub/b.log", "other/c.log"}, {"sub/keep.txt"}, {}, {"other"}},
      {"an empty folder the cleanup did not empty", {"a.log", "sub/b.log"}, {}, {"untouched"}, {"sub"}},
      {"listed under a built-in category", {"a.log", "sub/b.log"}, {}, {}, {}, "temp"},
      {"an entry without REMOVESELF", {"a.log", "sub/b.log"}, {}, {}, {}, "rule:Other"},
      {"a variable's folder", {"a.log", "sub/b.log"}, {}, {}, {"sub"}, "rule:App", Keep::kVariable},
      {"an excepted protected folder", {"a.log", "sub/b.log"}, {}, {}, {"sub"}, "rule:App", Keep::kExcepted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(cache.Init());
    const std::string name = uniqueName(""), base = dir / name;
    auto at = [&](const std::string& rel) { return dir / (name + "/rule" + (rel == "." ? "" : "/" + rel)); };
    opts.emptiedFolders = [&](const std::vector<std::string>& categories) {
      EXPECT_EQ(categories, std::vector<std::string>{c.category});
      EmptiedFolderRules r;
      r.roots["rule:App"] = {at(".")};
      r.roots["rule:Other"] = {};
      if (c.keep == Keep::kVariable) r.keep = {at(".")};
      return r;
    };
    opts.protectedFolders = [&] {
      shell::ProtectedFolders f;
      if (c.keep == Keep::kExcepted) f.except = {at(".")};
      return f;
    };
    std::vector<std::string> asked;
    std::vector<scanner::ScannedFile> scanned;
    for (const auto& f : c.removed) {
      testutil::writeFile(at(f), "12345");
      asked.push_back(at(f));
      scanned.push_back(scannedNow(at(f), 0, c.category));
    }
    for (const auto& f : c.left) testutil::writeFile(at(f), "x");
    for (const auto& d : c.empty) testutil::makeDirs(at(d));
    ASSERT_TRUE(cache.InsertBatch(scanned));
    const CleanResult r = run(asked);
    EXPECT_EQ(r.FilesCount, static_cast<int64_t>(c.removed.size())) << r.ErrorMsg;
    std::set<std::string> folders{"."};
    for (const auto* list : {&c.removed, &c.left, &c.empty})
      for (const auto& f : *list) {
        for (std::string d = list == &c.empty ? f : f.substr(0, f.rfind('/') == std::string::npos ? 0 : f.rfind('/'));
             !d.empty(); d = d.substr(0, d.rfind('/') == std::string::npos ? 0 : d.rfind('/')))
          folders.insert(d);
      }
    for (const auto& d : folders) EXPECT_EQ(shell::pathExists(at(d)), !c.gone.contains(d)) << d;
    for (const auto& f : c.left) EXPECT_TRUE(shell::pathExists(at(f))) << f;
    EXPECT_TRUE(shell::pathExists(base));
  }
}

// A folder that is no longer the one the cleanup met (renamed away, another made under its
// name) is not removed, though empty; nor is the renamed one, which no longer lies on its path.
TEST_F(Clean, AnEmptiedFolderReplacedSinceStays) {
  TempDir cacheDir;
  scanner::ScanCache cache(cacheDir.path());
  ASSERT_TRUE(cache.Init());
  opts.scanned = [&](const std::vector<std::string>& paths) { return cache.Lookup(paths); };
  opts.workers = 1;
  const std::string root = dir / "rule", one = dir / "rule/one", two = dir / "rule/two";
  const std::string first = dir / "rule/one/a.log", second = dir / "rule/two/b.log";
  for (const auto& f : {first, second}) testutil::writeFile(f, "12345");
  ASSERT_TRUE(cache.InsertBatch({scannedNow(first, 0, "rule:App"), scannedNow(second, 0, "rule:App")}));
  opts.emptiedFolders = [&](const std::vector<std::string>&) {
    EmptiedFolderRules r;
    r.roots["rule:App"] = {root};
    return r;
  };
  // After the first file went and before the second goes, its folder is swapped.
  opts.prims.afterCheck = [&](const std::string& path) {
    if (base::path::baseName(path) != "b.log") return;
    ASSERT_TRUE(fs::renamePath(one, one + "-old"));
    testutil::makeDirs(one);
  };
  const CleanResult r = run({first, second});
  EXPECT_EQ(r.FilesCount, 2) << r.ErrorMsg;
  EXPECT_TRUE(shell::pathExists(one));
  EXPECT_TRUE(shell::pathExists(one + "-old"));
  EXPECT_FALSE(shell::pathExists(two));
  EXPECT_TRUE(shell::pathExists(root));
}

// A copy of a duplicate group goes only while another copy stays as the scan saw it: when the
// copies the request leaves alone have all changed or gone, the first requested one is kept.
TEST_F(Clean, TheLastCopyOfADuplicateStays) {
  TempDir cacheDir;
  scanner::ScanCache cache(cacheDir.path());
  opts.scanned = [&](const std::vector<std::string>& paths) { return cache.Lookup(paths); };
  opts.groupMembers = [&](const std::vector<int64_t>& groups) { return cache.GroupMembers(groups); };
  opts.workers = 1;
  struct Case {
    std::string name;
    std::function<void(const std::string& original)> afterScan;  // done to the copy left alone
    bool requestOriginal;
    int removed;  // of the two requested copies (three with the original)
  };
  const Case cases[] = {
      {"original intact", [](const std::string&) {}, false, 2},
      {"original grown", [](const std::string& o) { testutil::writeFile(o, "same content, and more"); }, false, 1},
      {"original gone", [](const std::string& o) { ASSERT_TRUE(fs::removeFile(o)); }, false, 1},
      {"every copy asked for", [](const std::string&) {}, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(cache.Init());
    const std::string sub = dir / uniqueName("");
    const std::string original = sub + "/a.dat", copy1 = sub + "/b.dat", copy2 = sub + "/c.dat";
    for (const auto& f : {original, copy1, copy2}) testutil::writeFile(f, "same content");
    scanner::DupGroup g;
    g.Size = 12;
    g.Files = {scannedNow(original, 0, "other"), scannedNow(copy1, 0, "duplicate"), scannedNow(copy2, 0, "duplicate")};
    ASSERT_TRUE(cache.InsertBatch(g.Files));
    ASSERT_TRUE(cache.RecordGroups({g}));
    c.afterScan(original);
    std::vector<std::string> asked{copy1, copy2};
    if (c.requestOriginal) asked = {copy1, copy2, original};
    const CleanResult r = run(asked);
    EXPECT_EQ(r.FilesCount, c.removed);
    EXPECT_EQ(r.ErrorMsg, "");
    if (c.removed == 1) {
      EXPECT_EQ(r.SkippedItems,
                (std::vector<std::string>{"b.dat: 重复文件的其他副本已在扫描后更改或不存在，保留此副本"}));
      EXPECT_EQ(fs::readFile(copy1).value_or(""), "same content");
      EXPECT_FALSE(shell::pathExists(copy2));
    } else {
      EXPECT_EQ(r.SkippedCount, 0);
      EXPECT_FALSE(shell::pathExists(copy1));
      EXPECT_FALSE(shell::pathExists(copy2));
    }
  }
}

// The protected folders are known by identity: whatever spelling reaches a file in one (another
// case, a short name, a device prefix, a drive letter made for a folder as subst makes one), and
// whatever the text rules say of its path, it stays; a folder excepted inside one is cleaned.
// Each spelling is a cleanup of its own: one request names a file once, in any spelling.
TEST_F(Clean, ProtectedFoldersAreKnownByIdentity) {
  const std::string sys = dir / "protectedsystemfolder";
  testutil::writeFile(sys + "/inside.tmp", "keep");
  testutil::writeFile(sys + "/deeper/inside.tmp", "keep");
  testutil::writeFile(sys + "/Temp/cleanable.tmp", "x");
  opts.protectedFolders = [&] { return shell::ProtectedFolders{{sys}, {sys + "/Temp"}}; };
  std::vector<std::string> spellings{sys + "/inside.tmp", sys + "/deeper/inside.tmp"};
  std::string substituted;  // through a drive letter made for the folder's parent
#ifdef _WIN32
  auto shortSys = shell::shortPath(sys);
  ASSERT_TRUE(shortSys) << shortSys.error().text();
  spellings.push_back(*shortSys + "\\inside.tmp");
  spellings.push_back("\\\\?\\" + sys + "\\deeper\\inside.tmp");
  std::string upper = sys;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  spellings.push_back(upper + "\\INSIDE.TMP");
  // A free drive letter for the protected folder's parent, as subst makes one, removed at the end.
  std::wstring drive;
  const DWORD used = GetLogicalDrives();
  for (wchar_t c = L'Y'; c >= L'M' && drive.empty(); --c)
    if (!(used & (1u << (c - L'A')))) drive = std::wstring(1, c) + L":";
  ASSERT_FALSE(drive.empty()) << "no free drive letter";
  ASSERT_TRUE(DefineDosDeviceW(0, drive.c_str(), platform::win::wide(dir.path()).c_str())) << GetLastError();
  struct Undefine {
    std::wstring d;
    ~Undefine() { DefineDosDeviceW(DDD_REMOVE_DEFINITION, d.c_str(), nullptr); }
  } undefine{drive};
  substituted = platform::win::narrow(drive) + "\\protectedsystemfolder\\inside.tmp";
  // Windows reads the file's place through the drive as the folder's own path, which differs
  // from the spelling: refused as a path through a link before the protection is asked.
  // Wine keeps such a drive in its object namespace only; its file calls never reach through it.
  if (fs::exists(substituted))
    spellings.push_back(substituted);
  else if (testutil::underWine())
    std::printf("Wine does not reach files through a drive made by DefineDosDevice: %s\n", substituted.c_str());
  else
    ADD_FAILURE() << "the drive made for the folder does not reach it: " << substituted;
#endif
  for (const auto& p : spellings) {
    for (bool recycle : {false, true}) {
      SCOPED_TRACE(p + (recycle ? ", recycle" : ", permanent"));
      const CleanResult r = run({p}, recycle);
      EXPECT_EQ(r.FilesCount, 0);
      EXPECT_EQ(r.SkippedCount, 1);
      ASSERT_EQ(r.SkippedItems.size(), 1u);
      const std::string note = r.SkippedItems[0].substr(r.SkippedItems[0].find(": ") + 2);
      EXPECT_TRUE(note == kProtectedSkip || (p == substituted && note == shell::kLinkInPath)) << r.SkippedItems[0];
      EXPECT_TRUE(r.SkippedItems[0].starts_with(base::path::baseName(p) + ": ")) << r.SkippedItems[0];
    }
  }
  EXPECT_EQ(fs::readFile(sys + "/inside.tmp").value_or(""), "keep");
  EXPECT_EQ(fs::readFile(sys + "/deeper/inside.tmp").value_or(""), "keep");
  const CleanResult r = run({sys + "/Temp/cleanable.tmp"});
  EXPECT_EQ(r.FilesCount, 1) << r.ErrorMsg;
}

#ifdef _WIN32
// Files on a share are never cleaned, whichever machine it names.
TEST_F(Clean, NetworkPathsAreRefused) {
  for (const std::string p : {"\\\\fileserver\\share\\a.tmp", "//fileserver/share/b.tmp",
                              "\\\\?\\UNC\\fileserver\\share\\c.tmp", "\\\\.\\unc\\fileserver\\share\\d.tmp"}) {
    EXPECT_TRUE(isNetworkPath(p)) << p;
    const CleanResult r = run({p});
    EXPECT_EQ(r.FilesCount, 0);
    ASSERT_EQ(r.SkippedItems.size(), 1u) << p;
    EXPECT_TRUE(r.SkippedItems[0].ends_with(": 不清理网络路径（UNC）上的文件")) << r.SkippedItems[0];
  }
  for (const std::string p : {"C:\\x.tmp", "\\\\?\\C:\\x.tmp", "\\\\.\\C:\\x.tmp"}) EXPECT_FALSE(isNetworkPath(p)) << p;
}
#endif

TEST_F(Clean, SixFailuresAreSummed) {
  opts.workers = 1;  // one worker: outcomes arrive in request order
  std::vector<std::string> paths;
  for (int i = 1; i <= 6; ++i) {
    paths.push_back(dir / base::strf("full%d", i));
    testutil::writeFile(dir / base::strf("full%d/keep.txt", i), "k");
  }
#ifdef _WIN32
  const unsigned long notEmpty = ERROR_DIR_NOT_EMPTY;
#else
  const unsigned long notEmpty = ENOTEMPTY;
#endif
  std::string quoted;
  for (int i = 0; i < 5; ++i)
    quoted += (i ? " " : "") + base::strf("full%d: remove %s: %s", i + 1, paths[i].c_str(),
                                          platform::system::errorText(notEmpty).c_str());
  const CleanResult r = run(paths);
  EXPECT_EQ(r.ErrorMsg, "6 个错误: [" + quoted + "]");
  EXPECT_EQ(r.SkippedCount, 0);
  for (int i = 1; i <= 6; ++i) EXPECT_TRUE(fs::exists(dir / base::strf("full%d/keep.txt", i)));
}

TEST_F(Clean, AdministratorHint) {
  // A removal refused for missing rights (the shell's answer, its code DE_ACCESSDENIEDSRC, stands
  // in for one) is a skip; not elevated, the hint is the whole summary, or follows the count
  // summary.
  opts.prims.recycle = [](const std::string& p) -> Status {
    if (base::path::baseName(p) == "denied.tmp")
      return base::fail("SHFileOperationW 删除失败 (code=120): " + shell::shellCodeReason(0x78));
    return platform::shell::recycleNow(p);
  };
  testing::Trash trash;
  const std::string denied = dir / "denied.tmp";
  testutil::writeFile(denied, "x");
  testutil::writeFile(dir / "full/keep.txt", "k");

  CleanResult r = run({denied}, true);
  EXPECT_EQ(r.SkippedCount, 1);
  EXPECT_EQ(r.ErrorMsg, "当前程序未以管理员身份运行，系统目录中的文件无法删除，请以管理员身份运行后重试");

  r = run({denied, dir / "full"}, true);
  EXPECT_EQ(r.ErrorMsg,
            "1 个错误: [full: 无法移入回收站: 文件夹不为空]；当前程序未以管理员身份运行，系统目录中的"
            "文件无法删除，请以管理员身份运行后重试");

  elevated = true;
  r = run({denied}, true);
  EXPECT_EQ(r.ErrorMsg, "");
  opts.elevated = []() -> base::Result<bool> { return base::fail("no token"); };  // unreadable: not elevated
  r = run({denied}, true);
  EXPECT_EQ(r.ErrorMsg, kAdminHint);
}

TEST_F(Clean, TheRecycleBinWindowComesFromTheSystemFolder) {
  // A program folder of the test's own that holds no file manager: the start fails naming the
  // program's full path there, never falling back to one found by name on the search path.
  TempDir programs;
  platform::system::setProgramFolderForTesting(programs.path());
  Service svc(db_, opts);
  auto s = svc.OpenRecycleBin();
  platform::system::setProgramFolderForTesting("");
  ASSERT_FALSE(s);
#ifdef _WIN32
  const std::string program = programs / "explorer.exe";
#else
  const std::string program = programs / "xdg-open";
#endif
  EXPECT_NE(s.error().text().find(program), std::string::npos) << s.error().text();
}

TEST_F(Clean, HistoryRowsThatCannotBeStoredAreAnError) {
  // More files than may wait for their records: a history that cannot be written must not hold
  // the cleanup up.
  std::vector<std::string> paths;
  for (int i = 0; i < 600; ++i) {
    paths.push_back(dir / base::strf("a%03d.tmp", i));
    testutil::writeFile(paths.back(), "x");
  }
  ASSERT_TRUE(db_->Close());
  const CleanResult r = run(paths);
  EXPECT_EQ(r.FilesCount, 600);  // gone all the same
  for (const auto& f : paths) EXPECT_FALSE(shell::pathExists(f)) << f;
  EXPECT_TRUE(r.ErrorMsg.starts_with("1 个错误: [记录保存失败: ")) << r.ErrorMsg;
}

// A process may end at any moment of a cleanup: its history must keep up with the removals,
// never run ahead of them, and keep each task's totals equal to its rows. The recycle call
// stands in for the removal so the history can be read between removals.
TEST_F(Clean, RecordsReachTheHistoryWhileTheWorkersRun) {
  constexpr int kFiles = 1000;
  constexpr int64_t kMostUnrecorded = 256;
  std::vector<std::string> paths;
  for (int i = 0; i < kFiles; ++i) {
    paths.push_back(dir / base::strf("f%04d.tmp", i));
    testutil::writeFile(paths.back(), std::string(static_cast<size_t>(i % 7), 'x'));
  }
  std::atomic<int64_t> removed{0}, calls{0};
  std::mutex mu;  // guards the observations below
  int64_t widestGap = 0, recordedMidway = 0;
  std::vector<std::string> faults;
  // Calls past the default bound (a loaded machine) still count by what they did.
  opts.prims.lateRecycleWait = std::chrono::minutes(10);
  opts.prims.recycle = [&](const std::string& p) -> Status {
    const int64_t before = removed.load();
    auto tasks = db_->GetTasks(-1, 0);
    const int64_t recorded = tasks && tasks->size() == 1 ? (*tasks)[0].FilesCleaned : -1;
    const int64_t after = removed.load();
    std::string fault;
    if (recorded < 0 || recorded > after)
      fault = base::strf("%lld recorded after %lld removals", static_cast<long long>(recorded),
                         static_cast<long long>(after));
    if (calls.fetch_add(1) % 100 == 0) {
      // Every recorded file is really gone, and the task's totals are its rows.
      auto rows = db_->GetTaskFiles(tasks && tasks->size() == 1 ? (*tasks)[0].ID : "");
      const auto totals = db_->GetTasks(-1, 0);
      if (!rows || !totals || totals->empty())
        fault = "history unreadable";
      else {
        int64_t bytes = 0;
        for (const auto& r : *rows) {
          bytes += r.Size;
          if (shell::pathExists(r.Path)) fault = "recorded but still there: " + r.Path;
        }
        // Rows and totals are read apart; a batch may land between the two reads.
        if ((*totals)[0].FilesCleaned < static_cast<int64_t>(rows->size()) ||
            ((*totals)[0].FilesCleaned == static_cast<int64_t>(rows->size()) && (*totals)[0].SpaceFreedBytes != bytes))
          fault = "totals differ from the rows";
      }
    }
    {
      std::lock_guard lock(mu);
      widestGap = std::max(widestGap, before - recorded);
      if (after < kFiles - kMostUnrecorded) recordedMidway = std::max(recordedMidway, recorded);
      if (!fault.empty() && faults.size() < 5) faults.push_back(fault);
    }
    auto s = fs::removeFile(p);
    removed.fetch_add(1);
    return s;
  };
  const CleanResult r = run(paths, /*recycle=*/true);
  EXPECT_EQ(r.FilesCount, kFiles) << r.ErrorMsg;
  EXPECT_EQ(r.ErrorMsg, "");
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
  EXPECT_LE(widestGap, kMostUnrecorded);
  EXPECT_GT(recordedMidway, 0);
  const auto t = task(r.TaskID);
  EXPECT_EQ(t.Status, "completed");
  EXPECT_EQ(t.FilesCleaned, kFiles);
  EXPECT_EQ(t.SpaceFreedBytes, r.FreedBytes);
  EXPECT_EQ(files(r.TaskID).size(), static_cast<size_t>(kFiles));
}

// A slow cleanup of a few files still writes them before it ends: a batch is due a second
// after its first record, however few it holds.
TEST_F(Clean, AFewRecordsAreWrittenWithoutWaitingForMore) {
  const std::vector<std::string> paths = {dir / "a.tmp", dir / "b.tmp", dir / "last.tmp"};
  for (const auto& p : paths) testutil::writeFile(p, "xy");
  opts.workers = 4;
  opts.prims.recycleBound = std::chrono::milliseconds(30000);
  std::atomic<bool> sawTwo{false};
  opts.prims.recycle = [&](const std::string& p) -> Status {
    if (p == paths.back()) {
      sawTwo = testutil::eventually(
          [&] {
            auto tasks = db_->GetTasks(-1, 0);
            return tasks && !tasks->empty() && (*tasks)[0].FilesCleaned == 2;
          },
          std::chrono::milliseconds(20000));
    }
    return fs::removeFile(p);
  };
  const CleanResult r = run(paths, /*recycle=*/true);
  EXPECT_EQ(r.FilesCount, 3) << r.ErrorMsg;
  EXPECT_TRUE(sawTwo);
  EXPECT_EQ(task(r.TaskID).FilesCleaned, 3);
}

// A cancel starts no new file: the files under way (a recycle call past its bound too) finish
// and are recorded, the others stay untouched and are reported, and the task's totals are its
// rows.
TEST_F(Clean, ACancelStopsBetweenFiles) {
  constexpr int kFiles = 200, kWorkers = 4;
  struct Case {
    const char* name;
    bool recycle;
    int stopAt;  // the file whose check requests the stop; 0: requested before the call
  };
  for (const Case& c : {Case{"permanent", false, 10}, Case{"recycle, the last call past its bound", true, 10},
                        Case{"before the call", false, 0}}) {
    SCOPED_TRACE(c.name);
    TempDir tree;
    std::vector<std::string> paths;
    for (int i = 0; i < kFiles; ++i) {
      paths.push_back(tree / base::strf("f%03d.tmp", i));
      testutil::writeFile(paths.back(), std::string(static_cast<size_t>(1 + i % 5), 'x'));
    }
    std::stop_source stop;
    if (c.stopAt == 0) stop.request_stop();
    std::atomic<int> checked{0};
    std::atomic<std::thread::id> stopper{};
    opts = Service::Options{};
    opts.elevated = [] { return base::Result<bool>(false); };
    opts.workers = kWorkers;
    opts.stop = stop.get_token();
    opts.source = std::string(storage::kSourceCommandLine);
    opts.prims.afterCheck = [&](const std::string&) {
      if (checked.fetch_add(1) + 1 == c.stopAt) {
        stopper = std::this_thread::get_id();
        stop.request_stop();
      }
    };
    opts.prims.recycleBound = std::chrono::milliseconds(20);
    opts.prims.lateRecycleWait = std::chrono::minutes(10);
    opts.prims.recycle = [&](const std::string& p) -> Status {
      // The call that asked for the stop outlives its bound on any machine.
      if (stopper.load() == std::this_thread::get_id()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return fs::removeFile(p);
    };
    const CleanResult r = run(paths, c.recycle);

    EXPECT_EQ(r.Status, "cancelled");
    // The file that asked for the stop goes, and at most one under way on each other worker.
    EXPECT_LE(r.FilesCount, c.stopAt == 0 ? 0 : c.stopAt + kWorkers - 1);
    EXPECT_GE(r.FilesCount, c.stopAt == 0 ? 0 : 1);
    EXPECT_EQ(r.FilesCount + r.SkippedCount, kFiles);
    EXPECT_EQ(static_cast<int64_t>(r.CleanedPaths.size()), r.FilesCount);
    EXPECT_EQ(r.ErrorMsg, base::strf("已取消，%lld 个文件未处理", static_cast<long long>(r.SkippedCount)));
    ASSERT_FALSE(r.SkippedItems.empty());
    EXPECT_NE(r.SkippedItems[0].find(kCancelledSkip), std::string::npos) << r.SkippedItems[0];
    for (const auto& p : r.CleanedPaths) EXPECT_FALSE(shell::pathExists(p)) << p;
    for (const auto& p : r.SkippedPaths) EXPECT_TRUE(shell::pathExists(p)) << p;

    const auto t = task(r.TaskID);
    EXPECT_EQ(t.Status, storage::kStatusInterrupted);
    EXPECT_EQ(t.Source, storage::kSourceCommandLine);
    const auto rows = files(r.TaskID);
    std::set<std::string> recorded;
    int64_t bytes = 0;
    for (const auto& row : rows) {
      recorded.insert(row.Path);
      bytes += row.Size;
    }
    EXPECT_EQ(recorded, std::set<std::string>(r.CleanedPaths.begin(), r.CleanedPaths.end()));
    EXPECT_EQ(t.FilesCleaned, static_cast<int64_t>(rows.size()));
    EXPECT_EQ(t.SpaceFreedBytes, bytes);
    EXPECT_EQ(r.FreedBytes, bytes);
  }
}

TEST_F(Clean, OneFileOneRemovalWhateverItsSpelling) {
  const std::string f = dir / "twice.tmp";
  testutil::writeFile(f, "x");
  std::vector<std::string> spellings{f, f, dir.path() + "/./twice.tmp", dir.path() + "//twice.tmp"};
#ifdef _WIN32
  std::string slashes = f, upper = f;
  for (char& c : slashes)
    if (c == '\\') c = '/';
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  spellings.insert(spellings.end(), {slashes, upper, (dir / "sub") + "\\..\\twice.tmp"});
#endif
  // One file, removed once: no second outcome that could count it twice or call it missing.
  const CleanResult r = run(spellings);
  EXPECT_EQ(r.FilesCount, 1);
  EXPECT_EQ(r.FreedBytes, 1);
  EXPECT_EQ(r.SkippedCount, 0) << (r.SkippedItems.empty() ? "" : r.SkippedItems[0]);
  EXPECT_EQ(r.ErrorMsg, "");
  EXPECT_EQ(r.CleanedPaths, std::vector<std::string>{f});
  EXPECT_FALSE(shell::pathExists(f));
}

TEST(CleanRules, SameFileKey) {
#ifdef _WIN32
  EXPECT_EQ(sameFileKey("C:/Temp/./A.TMP"), sameFileKey("c:\\temp\\a.tmp"));
  EXPECT_EQ(sameFileKey("C:\\Temp\\x\\..\\a.tmp"), sameFileKey("C:\\Temp\\a.tmp"));
  EXPECT_NE(sameFileKey("C:\\Temp\\a.tmp"), sameFileKey("C:\\Temp\\b.tmp"));
#else
  EXPECT_EQ(sameFileKey("/tmp//./a"), "/tmp/a");
  EXPECT_NE(sameFileKey("/tmp/A"), sameFileKey("/tmp/a"));          // case-sensitive here
  EXPECT_NE(sameFileKey("/tmp/link/../a"), sameFileKey("/tmp/a"));  // ".." after a link is elsewhere
  EXPECT_EQ(sameFileKey("a/./b"), "a/b");
#endif
}

TEST(CleanRules, ReachesAroundProtection) {
  const std::vector<std::string> names{"kelvaro-pc", "kelvaro-pc.example.org"};
  const std::pair<const char*, bool> cases[] = {
      {"\\\\localhost\\C$\\Windows\\System32\\x.dll", true},
      {"\\\\LOCALHOST.\\c$\\Windows\\x", true},
      {"\\\\127.0.0.1\\c$\\Windows\\x", true},
      {"\\\\127.1.2.3\\c$\\x", true},
      {"//127.0.0.1/c$/Windows/x", true},
      {"\\\\[::1]\\c$\\x", true},
      {"\\\\0--1.ipv6-literal.net\\c$\\x", true},
      {"\\\\Kelvaro-PC\\C$\\Windows\\x", true},
      {"\\\\kelvaro-pc.example.org\\share\\x", true},
      {"\\\\?\\UNC\\kelvaro-pc\\C$\\Windows\\x", true},
      {"\\\\?\\unc\\localhost\\c$\\x", true},
      {"C:Windows\\System32\\x.dll", true},
      {"C:", true},
      {"\\Windows\\x", true},
      {"Windows\\x", true},
      {"", true},
      {"C:\\Users\\a\\AppData\\Local\\Temp\\x.tmp", false},
      {"c:/users/a/x.tmp", false},
      {"\\\\fileserver\\share\\x.tmp", false},
      {"\\\\?\\UNC\\fileserver\\share\\x.tmp", false},
      {"\\\\?\\C:\\Temp\\x.tmp", false},
  };
  for (const auto& [path, refused] : cases) EXPECT_EQ(reachesAroundProtection(path, names), refused) << path;
}

#ifdef _WIN32
// Another program holding files open without delete sharing.
class Holder {
 public:
  explicit Holder(const std::vector<std::string>& files, const std::string& ready) {
    std::vector<std::string> args{ready};
    args.insert(args.end(), files.begin(), files.end());
    auto pid = platform::process::start(base::path::join(testutil::programDir(), "kelvaro_hold_files.exe"), args);
    EXPECT_TRUE(pid) << pid.error().text();
    pid_ = pid.value_or(0);
    for (int i = 0; i < 1000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(fs::exists(ready));
  }
  ~Holder() {
    if (pid_) (void)platform::process::kill(pid_);
  }

 private:
  int64_t pid_ = 0;
};

TEST_F(Clean, FilesInUseBySomeoneElse) {
  std::vector<std::string> locked;
  for (int i = 1; i <= 7; ++i) {
    locked.push_back(dir / base::strf("locked%d.log", i));
    testutil::writeFile(locked.back(), "busy");
  }
  Holder holder(locked, dir / "ready");
  const std::string sharing = platform::system::errorText(ERROR_SHARING_VIOLATION);

  // Without the rights to register deletions at restart: skipped with the system's message.
  opts.prims.deleteAtRestart = [](const std::string&) -> Status { return base::fail("Access is denied."); };
  CleanResult r = run(locked);
  EXPECT_EQ(r.FilesCount, 0);
  EXPECT_EQ(r.SkippedCount, 7);
  EXPECT_EQ(r.SkippedItems.size(), 5u);
  EXPECT_EQ(r.SkippedPaths.size(), 7u);
  EXPECT_EQ(r.ErrorMsg, "");
  for (const auto& n : r.SkippedItems) {
    EXPECT_TRUE(n.ends_with(sharing)) << n;
    EXPECT_NE(n.find(": remove "), std::string::npos) << n;
  }

  // Elevated (as Wine runs every program), a deletion at the next restart is registered only
  // where nobody without administrator rights could change what the path names by then. The
  // scratch folder is the user's own, so nothing is registered there.
  opts.prims = Primitives{};
  std::vector<std::string> registered;
  opts.prims.deleteAtRestart = [&](const std::string& p) -> Status {
    registered.push_back(p);
    return platform::shell::deleteAtRestart(p);
  };
  ASSERT_TRUE(platform::shell::othersMayRedirect(locked[0]));
  r = run({locked[0]});
  ASSERT_EQ(r.SkippedItems.size(), 1u);
  EXPECT_TRUE(r.SkippedItems[0].ends_with(sharing)) << r.SkippedItems[0];
  EXPECT_TRUE(registered.empty());

  // A folder only administrators may change: registered under the place read from the file.
  auto real = shell::CheckedFile::look(locked[0]);
  ASSERT_TRUE(real);
  const std::string place = real->finalPath().value_or("?");
  opts.prims.othersMayRedirect = [](const std::string&) { return false; };
  LogCapture log;
  r = run({locked[0]});
  ASSERT_EQ(r.SkippedItems.size(), 1u);
  EXPECT_EQ(r.SkippedItems[0], "locked1.log: 文件已安排在下次重启时删除");
  EXPECT_EQ(registered, std::vector<std::string>{place});
  EXPECT_TRUE(log.has("[cleaner] 已安排在下次重启时删除: " + place));
  EXPECT_TRUE(files(r.TaskID).empty());

  // Into the recycle bin: the file stays where it is, and the shell's reason makes it a skip
  // as in a permanent cleanup.
  r = run({locked[1]}, true);
  EXPECT_EQ(r.FilesCount, 0);
  EXPECT_TRUE(fs::exists(locked[1]));
  EXPECT_EQ(r.ErrorMsg, "");
  ASSERT_EQ(r.SkippedItems.size(), 1u) << r.ErrorMsg;
  EXPECT_TRUE(r.SkippedItems[0].starts_with("locked2.log: 无法移入回收站: ")) << r.SkippedItems[0];
  EXPECT_TRUE(r.SkippedItems[0].ends_with(sharing)) << r.SkippedItems[0];
}

TEST_F(Clean, WildcardsNeverReachTheShell) {
  testutil::writeFile(dir / "a.tmp", "a");
  testutil::writeFile(dir / "b.tmp", "b");
  for (bool recycle : {false, true}) {
    const CleanResult r = run({dir / "*.tmp", dir / "?.tmp", "\\\\?\\" + (dir / "*")}, recycle);
    EXPECT_EQ(r.FilesCount, 0);
    EXPECT_EQ(r.SkippedCount, 0);
    EXPECT_EQ(r.ErrorMsg,
              "3 个错误: [*.tmp: 路径含有通配符（* 或 ?），不予处理 ?.tmp: 路径含有通配符（* 或 ?），不予处理 "
              "*: 路径含有通配符（* 或 ?），不予处理]")
        << r.ErrorMsg;
  }
  EXPECT_EQ(fs::readFile(dir / "a.tmp").value_or(""), "a");
  EXPECT_EQ(fs::readFile(dir / "b.tmp").value_or(""), "b");
}

TEST_F(Clean, TheLocalMachineThroughItsSharesIsProtected) {
  // The system drive reached through the local machine's administrative share, and a
  // drive-relative spelling: left alone as protected before anything is opened.
  const std::string name = uniqueName(".tmp");
  const std::string inWindows = "C:\\Windows\\" + name;
  testutil::writeFile(inWindows, "keep");
  const auto& names = platform::system::machineNames();
  ASSERT_FALSE(names.empty());
  for (bool recycle : {false, true}) {
    const CleanResult r = run({"\\\\localhost\\C$\\Windows\\" + name, "\\\\127.0.0.1\\c$\\Windows\\" + name,
                               "\\\\?\\UNC\\" + names[0] + "\\C$\\Windows\\" + name, "C:Windows\\" + name},
                              recycle);
    EXPECT_EQ(r.FilesCount, 0);
    EXPECT_EQ(r.SkippedCount, 4);
    for (const auto& n : r.SkippedItems) EXPECT_EQ(n, name + ": 受保护文件，跳过");
  }
  EXPECT_EQ(fs::readFile(inWindows).value_or(""), "keep");
  (void)fs::removeFile(inWindows);
}

TEST_F(Clean, ProtectedFoldersHoldForTheRealLocation) {
  // Files in protected folders of the (Wine) system drive, reached by ways the text alone hides.
  const std::string folder = "C:\\Program Files\\" + uniqueName("");
  const std::string inProgramFiles = folder + "\\victim.txt";
  const std::string inWindows = "C:\\Windows\\" + uniqueName(".tmp");
  testutil::writeFile(inProgramFiles, "keep");
  testutil::writeFile(inWindows, "keep");
  auto shortPf = shell::shortPath("C:\\Program Files");
  ASSERT_TRUE(shortPf) << shortPf.error().text();
  ASSERT_NE(base::asciiLower(*shortPf), "c:\\program files");
  const std::string viaShort = *shortPf + "\\" + base::path::baseName(folder) + "\\victim.txt";
  const std::string viaDots = "C:\\users\\..\\Program Files\\" + base::path::baseName(folder) + "\\victim.txt";
  for (bool recycle : {false, true}) {
    const CleanResult r =
        run({viaShort, viaDots, "\\\\?\\" + inWindows, "\\\\.\\" + inWindows, "\\\\?\\" + inProgramFiles}, recycle);
    EXPECT_EQ(r.FilesCount, 0);
    EXPECT_EQ(r.SkippedCount, 5);
    EXPECT_EQ(r.ErrorMsg, "");
    for (const auto& n : r.SkippedItems) EXPECT_TRUE(n.ends_with(": 受保护文件，跳过")) << n;
  }
  EXPECT_EQ(fs::readFile(inProgramFiles).value_or(""), "keep");
  EXPECT_EQ(fs::readFile(inWindows).value_or(""), "keep");
  (void)fs::removeTree(folder);
  (void)fs::removeFile(inWindows);
}

#else
TEST_F(Clean, ProtectedFoldersHoldForTheRealLocation) {
  // A link in a parent folder into a protected system folder (/dev here: /dev/shm is writable
  // and holds nothing else of ours).
  if (!fs::exists("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  const std::string target = "/dev/shm/" + uniqueName("");
  testutil::writeFile(target + "/victim.txt", "keep");
  ASSERT_EQ(::symlink(target.c_str(), (dir / "innocent").c_str()), 0);
  ASSERT_EQ(::symlink("innocent", (dir / "relative").c_str()), 0);
  ASSERT_EQ(::symlink((target + "/victim.txt").c_str(), (dir / "link.txt").c_str()), 0);
  for (bool recycle : {false, true}) {
    const CleanResult r = run({dir / "innocent/victim.txt", dir / "relative/victim.txt"}, recycle);
    EXPECT_EQ(r.SkippedCount, 2);
    for (const auto& n : r.SkippedItems) EXPECT_EQ(n, "victim.txt: 路径中的文件夹已被替换为链接");
  }
  // A link given as the path goes itself; what it points to stays.
  const CleanResult r = run({dir / "link.txt"});
  EXPECT_EQ(r.FilesCount, 1);
  EXPECT_FALSE(shell::pathExists(dir / "link.txt"));
  EXPECT_EQ(fs::readFile(target + "/victim.txt").value_or(""), "keep");
  (void)fs::removeTree(target);
}
#endif

}  // namespace
}  // namespace kelvaro::cleaner
