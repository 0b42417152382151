#include "backend/scanner/scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <thread>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "backend/base/path.h"
#include "backend/base/strings.h"
#include "backend/base/timefmt.h"
#include "backend/base/utf.h"
#include "backend/ntfs/mft_reader.h"
#include "backend/ntfs/testdata/hostile_images.h"
#include "backend/ntfs/testdata/image_builder.h"
#include "backend/platform/file_identity.h"
#include "backend/platform/fs.h"
#include "backend/platform/system.h"
#include "backend/scanner/classifier.h"
#include "backend/scanner/test_debug_log.h"
#include "testutil/testutil.h"

namespace kelvaro::scanner {
namespace {

namespace fs = platform::fs;
using namespace std::chrono_literals;
using testutil::TempDir;
using testutil::writeFile;

// Every file this suite writes, the scan cache and the debug log included, goes to a private
// temporary folder, never to the user's one (other programs and test runs share that).
class PrivateTempFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    auto t = fs::tempDir();
    ASSERT_TRUE(t);
    dir_ = base::path::join(*t, testutil::uniqueName("scanner-test-"));
    ASSERT_TRUE(fs::createDirs(dir_));
#ifdef _WIN32
    ASSERT_TRUE(fs::setEnv("TMP", dir_));
    ASSERT_TRUE(fs::setEnv("TEMP", dir_));
#else
    ASSERT_TRUE(fs::setEnv("TMPDIR", dir_));
#endif
  }
  void TearDown() override { (void)fs::removeTree(dir_); }

 private:
  std::string dir_;
};
const auto* const kPrivateTemp = ::testing::AddGlobalTestEnvironment(new PrivateTempFolder);

// Trees to scan must lie where no rule claims a path by its folders: the temporary folder
// ("\tmp", "\Temp") would make every file "temp". The first candidate folder without such a
// fragment holds them.
std::string scratchBase() {
  static const std::string base = [] {
    std::vector<std::string> candidates = {testutil::programDir()};
    if (auto h = fs::homeDir()) candidates.push_back(*h);
#ifdef _WIN32
    candidates.push_back("C:\\");
#endif
    for (const auto& c : candidates) {
      platform::fs::FileInfo probe;
      probe.name = "probe.zzz";
      const std::string p = base::path::join(c, "kelvaro-scan-tests");
      if (!classifyFile(base::path::join(p, "x/probe.zzz"), probe).empty() || IsProtectedPath(p) ||
          ShouldSkipDir(base::path::join(p, "x"), "x"))
        continue;
      if (fs::createDirs(p)) return p;
    }
    ADD_FAILURE() << "no folder for scan trees";
    return std::string(".");
  }();
  return base;
}

// A scratch folder under scratchBase(), removed afterwards.
class Tree {
 public:
  Tree() {
    path_ = base::path::join(scratchBase(), testutil::uniqueName("t-"));
    EXPECT_TRUE(fs::createDirs(path_));
  }
  ~Tree() {
    (void)fs::removeTree(path_);
    (void)fs::removeEmptyDir(scratchBase());  // the last one out takes the base along
  }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const {
    std::string r(rel);
    for (char& c : r)
      if (c == '/') c = base::path::kSeparator;
    return base::path::join(path_, r);
  }

 private:
  std::string path_;
};

std::string native(std::string p) {
  for (char& c : p)
    if (c == '/') c = base::path::kSeparator;
  return p;
}

using LogCapture = testing::DebugLogCapture;

// A service with its cache in a folder of its own.
struct Harness {
  explicit Harness(Service::Config config = {}) {
    if (config.cacheFolder.empty()) config.cacheFolder = cacheDir.path();
    svc = std::make_unique<Service>(std::move(config));
  }
  // Waits until the scan task has ended and answers the final progress.
  ScanProgress wait(std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (svc->scanRunning() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
    EXPECT_FALSE(svc->scanRunning()) << "scan did not end";
    return svc->GetProgress();
  }
  ScanResult scan(const ScanOptions& o) {
    auto r = svc->Scan(o);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    EXPECT_EQ(r.value_or(""), "ok");
    auto p = wait();
    EXPECT_EQ(p.Phase, "done");
    auto res = svc->GetScanResult();
    EXPECT_TRUE(res) << (res ? "" : res.error().text());
    return res.value_or(ScanResult{});
  }
  std::vector<ScannedFile> files(const std::string& category = "") {
    auto p = svc->GetResultPage(0, 100000, category);
    EXPECT_TRUE(p);
    return p && p->Files ? *p->Files : std::vector<ScannedFile>{};
  }
  // name -> category of every stored file.
  std::map<std::string, std::string> byName() {
    std::map<std::string, std::string> m;
    for (const auto& f : files()) m[f.Name] = f.Category;
    return m;
  }

  TempDir cacheDir;
  std::unique_ptr<Service> svc;
};

using testutil::eventually;  // the reporter publishes every 200 ms

// A closed gate that a walker waits at until the test opens it.
struct Gate {
  std::atomic<bool> open{false};
  void wait() const {
    while (!open.load()) std::this_thread::sleep_for(1ms);
  }
};

// ---- Junk locations --------------------------------------------------------------------------

// A drive with the layout of a Windows system drive, in a scratch folder.
struct FakeDrive {
  Tree d;
  std::string root() const { return d.path(); }
  std::string at(const std::string& rel) const { return d / rel; }
  void file(const std::string& rel, std::string_view data = "x") const { writeFile(d / rel, data); }
  void dir(const std::string& rel) const { testutil::makeDirs(d / rel); }
};

TEST(JunkLocations, SystemDriveRootsInTableOrder) {
  FakeDrive drive;
  for (const char* rel : {"Windows/Temp", "Windows/Logs", "Windows/Prefetch", "ProgramData/Microsoft/Windows/WER",
                          "Users/alice/AppData/Local/Temp", "Users/alice/AppData/Local/CrashDumps",
                          "Users/alice/AppData/Roaming/Tencent/WeChat/log", "Users/Public/AppData/Local/Temp",
                          "Users/.hidden/AppData/Local/Temp", "Users/Default/AppData/Local/Temp",
                          "Users/alice/AppData/Local/Google/Chrome/User Data/GPUCache",
                          "Users/alice/AppData/Local/Google/Chrome/User Data/Default/Cache",
                          "Users/alice/AppData/Local/Google/Chrome/User Data/Profile 3/Code Cache",
                          "Users/alice/AppData/Local/Google/Chrome/User Data/Profile 3/Service Worker/CacheStorage",
                          "Users/alice/AppData/Local/Google/Chrome/User Data/Other/Cache",
                          "Users/alice/AppData/Local/Microsoft/Edge/User Data/Guest Profile/GPUCache",
                          "Users/bob/AppData/Local/Temp", "tmp", "$Recycle.Bin"})
    drive.dir(rel);
  drive.file("Users/notes.txt");  // a file among the profiles is no profile
  const std::string r = drive.root();
  auto roots = Service::collectJunkLocations({r});
  const std::string ud = "Users/alice/AppData/Local/Google/Chrome/User Data/";
  std::vector<std::string> want = {
      drive.at("Windows/Temp"),
      drive.at("Windows/Prefetch"),
      drive.at("Windows/Logs"),
      drive.at("ProgramData/Microsoft/Windows/WER"),
      drive.at("Users/alice/AppData/Local/Temp"),
      drive.at("Users/alice/AppData/Local/CrashDumps"),
      drive.at("Users/alice/AppData/Roaming/Tencent/WeChat/log"),
      drive.at(ud + "GPUCache"),
      drive.at(ud + "Default/Cache"),
      drive.at(ud + "Profile 3/Code Cache"),
      drive.at(ud + "Profile 3/Service Worker/CacheStorage"),
      drive.at("Users/alice/AppData/Local/Microsoft/Edge/User Data/Guest Profile/GPUCache"),
      drive.at("Users/bob/AppData/Local/Temp"),
      drive.at("tmp"),
      drive.at("$Recycle.Bin"),
  };
  EXPECT_EQ(roots, want);
}

TEST(JunkLocations, ADriveWithoutWindowsIsWalkedWhole) {
  TempDir a, b;
  const std::string missing = a / "no-such-drive";
  auto roots = Service::collectJunkLocations({missing, b.path(), b / "inside"});
  EXPECT_EQ(roots, (std::vector<std::string>{missing, b.path()}));
}

TEST(JunkLocations, DedupeRootsDropsRepeatsAndNestedRoots) {
  EXPECT_EQ(dedupeRoots({"C:\\A", "c:\\a\\", "C:\\A\\B", "D:\\"}), (std::vector<std::string>{"C:\\A", "D:\\"}));
  EXPECT_EQ(dedupeRoots({"C:\\a\\b", "C:\\ab", "C:\\a"}), (std::vector<std::string>{"C:\\ab", "C:\\a"}));
  EXPECT_EQ(dedupeRoots({"C:\\x", "C:\\"}), (std::vector<std::string>{"C:\\"}));
#ifndef _WIN32
  EXPECT_EQ(dedupeRoots({"/data/a/", "/data/a/b", "/data/ab", "/"}), (std::vector<std::string>{"/"}));
  EXPECT_EQ(dedupeRoots({"/data/a/", "/data/a/b", "/data/ab"}), (std::vector<std::string>{"/data/a", "/data/ab"}));
#endif
}

TEST(JunkLocations, DirExistsFollowsLinksAndRefusesFiles) {
  TempDir d;
  writeFile(d / "f", "x");
  EXPECT_TRUE(dirExists(d.path()));
  EXPECT_FALSE(dirExists(d / "f"));
  EXPECT_FALSE(dirExists(d / "missing"));
#ifndef _WIN32
  ASSERT_EQ(::symlink(d.path().c_str(), (d / "link").c_str()), 0);
  EXPECT_TRUE(dirExists(d / "link"));
#endif
}

TEST(JunkLocations, EstimateFromUsedBytes) {
  EXPECT_EQ(estimateFilesFromUsedBytes(40'000'000'000ull), 2000000);
  EXPECT_EQ(estimateFilesFromUsedBytes(10'000'000'000ull), 1000000);
  EXPECT_EQ(estimateFilesFromUsedBytes(0), 1000000);
  EXPECT_EQ(estimateFilesFromUsedBytes(1'000'000'000'000'000ull), 10000000);
  TempDir d;
  const int64_t e = Service::estimateDriveFiles(d.path());
  EXPECT_GE(e, 1000000);
  EXPECT_LE(e, 10000000);
  EXPECT_EQ(Service::estimateDriveFiles(d / "missing/x"), 2000000);
}

// ---- Full scans ------------------------------------------------------------------------------

TEST(Scan, FullScanRecordsEveryFileWithItsCategory) {
  Tree tree;
  writeFile(tree / "a.txt", std::string(100, 'a'));
  writeFile(tree / "logs/app.txt", std::string(300, 'l'));
  writeFile(tree / "x.TMP", std::string(20, 't'));
  writeFile(tree / "Cache/c.bin", std::string(50, 'c'));
  writeFile(tree / "sub/deeper/z.cache", std::string(7, 'z'));
  writeFile(tree / ".hidden/h.txt", "h");  // full scans skip names starting with "." or "$"
  writeFile(tree / "$junk/j.txt", "j");
  writeFile(tree / "empty.txt", "");
  Harness h;
  LogCapture log;
  ScanResult r = h.scan(ScanOptions{.Drives = {tree.path()}});
  EXPECT_EQ(r.TotalFiles, 6);
  EXPECT_EQ(r.TotalSize, 477);
  EXPECT_GE(r.ScanTime, 0);
  ASSERT_EQ(r.Categories.size(), 4u);
  EXPECT_EQ(r.Categories[0].ID, "log");
  EXPECT_EQ(r.Categories[0].Size, 300);
  EXPECT_EQ(r.Categories[0].Name, "应用日志文件");
  EXPECT_EQ(r.Categories[1].ID, "other");
  EXPECT_EQ(r.Categories[1].Icon, "fa-solid fa-ellipsis");
  EXPECT_EQ(r.Categories[2].ID, "cache");
  EXPECT_EQ(r.Categories[2].Size, 57);
  EXPECT_EQ(r.Categories[3].ID, "temp");
  EXPECT_EQ(h.byName(), (std::map<std::string, std::string>{{"a.txt", "other"},
                                                            {"app.txt", "log"},
                                                            {"x.TMP", "temp"},
                                                            {"c.bin", "cache"},
                                                            {"z.cache", "cache"},
                                                            {"empty.txt", "other"}}));
  auto files = h.files();
  ASSERT_EQ(files.size(), 6u);
  EXPECT_EQ(files[0].Path, tree / "logs/app.txt");  // largest first, root joined with the names
  auto info = fs::lstat(files[0].Path);
  ASSERT_TRUE(info);
  EXPECT_EQ(files[0].ModTime, base::formatRFC3339Local(info->modTime));

  auto j = nlohmann::json(r);
  EXPECT_FALSE(j.contains("duplicateGroups"));
  EXPECT_TRUE(j["categories"][0]["files"].is_null());
  EXPECT_EQ(j["totalFiles"], 6);
  EXPECT_TRUE(j.contains("scanTimeSeconds"));

  auto p = h.svc->GetProgress();
  EXPECT_EQ(p.Phase, "done");
  EXPECT_EQ(p.Percent, 100);
  EXPECT_EQ(p.FilesScanned, 6);
  EXPECT_EQ(p.TotalSize, 477);
  EXPECT_TRUE(log.hasLine("runScan: 1 roots to scan (fullScan=true)"));
  EXPECT_TRUE(log.hasLine("runScan: walk done — 6 files scanned"));
  EXPECT_TRUE(log.hasLine("runScan: FindDuplicates found 0 groups"));
  EXPECT_TRUE(log.hasLine("GetProgress() => phase=done pct=100 scanned=6"));
  EXPECT_TRUE(log.hasLine("GetScanResult() => 6 files, 4 categories"));
  EXPECT_TRUE(log.hasLine("Scan() called — drives=[" + tree.path() + "] cats=[] minSizeKB=0"));
}

// Listers that split every folder of four entries or more into parts of three: the small trees
// below then take the paths a folder of thousands of files takes.
constexpr ListerConfig kSmallParts{.splitAt = 4, .partSize = 3};

// A folder too large for one thread is examined in parts by several: every entry is still
// visited once and in name order, each file recorded with its own size and category, and every
// sub-folder, wherever it falls among the parts, entered in its place.
TEST(Scan, ALargeFolderIsWalkedWholeAndInOrder) {
  Tree tree;
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) {
    const std::string name = base::strf("f%02d.%s", i, i % 3 == 0 ? "tmp" : "dat");
    writeFile(tree / name, std::string(static_cast<size_t>(i * 7), 'x'));
    names.push_back(name);
    if (i % 5 == 1) {  // in the first part, a middle one and the last
      writeFile(tree / base::strf("f%02d.sub/inner.dat", i), "12345");
      names.push_back(base::strf("f%02d.sub", i));
    }
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> want;  // after the root itself
  for (const auto& n : names) {
    want.push_back(tree / n);
    if (n.ends_with(".sub")) want.push_back(tree / (n + "/inner.dat"));
  }
  std::mutex mu;
  std::vector<std::string> visits;
  Harness h(Service::Config{.onVisit =
                                [&](const std::string& path) {
                                  std::lock_guard lock(mu);
                                  visits.push_back(path);
                                },
                            .lister = kSmallParts});
  ScanResult r = h.scan(ScanOptions{.Drives = {tree.path()}});
  EXPECT_EQ(r.TotalFiles, 15);
  ASSERT_FALSE(visits.empty());
  EXPECT_EQ(std::vector<std::string>(visits.begin() + 1, visits.end()), want);
  std::map<std::string, int64_t> sizes;
  std::map<std::string, std::string> cats;
  for (const auto& f : h.files()) {
    EXPECT_TRUE(sizes.emplace(f.Path, f.Size).second) << "recorded twice: " << f.Path;
    cats[f.Name] = f.Category;
  }
  EXPECT_EQ(sizes.size(), 15u);
  EXPECT_EQ(sizes[tree / "f11.dat"], 77);
  EXPECT_EQ(sizes[tree / "f06.sub/inner.dat"], 5);
  EXPECT_EQ(cats["f03.tmp"], "temp");
  EXPECT_EQ(cats["f04.dat"], "other");
}

// The walker goes through a large folder while its later parts are still being examined: leaving
// it early (the cap, a cancel) must end the scan with every file before that point stored once.
// (The cap counts whole batches of 256, hence the 300 files.)
TEST(Scan, LeavingALargeFolderEarlyEndsTheWalkCleanly) {
  Tree tree;
  for (int i = 0; i < 300; ++i) writeFile(tree / base::strf("big%d/f%04d.dat", i % 2, i / 2), "x");
  {
    Harness h(Service::Config{.storedFileCap = 256, .lister = kSmallParts});
    EXPECT_EQ(h.scan(ScanOptions{.Drives = {tree.path()}}).TotalFiles, 256);
  }
  Gate gate;
  std::atomic<bool> reached{false};
  Harness h(Service::Config{.onVisit =
                                [&](const std::string& path) {
                                  if (path.ends_with("f0010.dat") && path.find("big0") != std::string::npos) {
                                    reached = true;
                                    gate.wait();
                                  }
                                },
                            .lister = kSmallParts});
  LogCapture log;
  ASSERT_TRUE(h.svc->Scan(ScanOptions{.Drives = {tree.path()}}));
  ASSERT_TRUE(eventually([&] { return reached.load(); }));
  h.svc->CancelScan();
  gate.open = true;
  EXPECT_EQ(h.wait().Phase, "cancelled");
  EXPECT_TRUE(log.hasLine("runScan: cancelled — 10 files scanned before cancel"));
  std::set<std::string> paths;
  for (const auto& f : h.files()) EXPECT_TRUE(paths.insert(f.Path).second) << "recorded twice: " << f.Path;
  EXPECT_EQ(paths.size(), 10u);
  EXPECT_TRUE(paths.contains(tree / "big0/f0009.dat"));
  EXPECT_FALSE(paths.contains(tree / "big0/f0010.dat"));
}

TEST(Scan, FiltersBySizeExtensionAndExclusion) {
  Tree tree;
  writeFile(tree / "big.log", std::string(3000, 'b'));
  writeFile(tree / "small.log", std::string(100, 's'));
  writeFile(tree / "big.txt", std::string(3000, 't'));
  writeFile(tree / "keep/k.LOG", std::string(2048, 'k'));
  writeFile(tree / "skip/s.log", std::string(4000, 's'));
  writeFile(tree / "skipfile.log", std::string(4000, 'f'));
  Harness h;
  struct Case {
    const char* what;
    ScanOptions o;
    std::vector<std::string> want;
  } cases[] = {
      {"min size", {.MinSizeKB = 2}, {"big.log", "big.txt", "k.LOG", "s.log", "skipfile.log"}},
      {"negative min size", {.MinSizeKB = -1}, {"big.log", "big.txt", "k.LOG", "s.log", "skipfile.log", "small.log"}},
      {"min size past every file", {.MinSizeKB = INT64_MAX}, {}},  // never overflows into "no filter"
      {"min size just past the bytes' range", {.MinSizeKB = kMaxMinSizeKB + 1}, {}},
      {"extension with dot", {.Extensions = {".LOG"}}, {"big.log", "k.LOG", "s.log", "skipfile.log", "small.log"}},
      {"extension without dot", {.Extensions = {"log"}}, {}},
      {"exclusions",
       {.ExcludePaths = {"", native(tree / "skip") + base::path::kSeparator, tree / "SKIPFILE.log"}},
       {"big.log", "big.txt", "k.LOG", "small.log"}},
  };
  for (auto& c : cases) {
    c.o.Drives = {tree.path()};
    h.scan(c.o);
    std::vector<std::string> names;
    for (const auto& [n, cat] : h.byName()) names.push_back(n);
    std::sort(c.want.begin(), c.want.end());
    EXPECT_EQ(names, c.want) << c.what;
  }
}

#ifndef _WIN32
TEST(Scan, LinksAreNeitherFollowedNorRecorded) {
  Tree tree, outside;
  writeFile(outside / "secret.log", "s");
  writeFile(tree / "real.log", "r");
  ASSERT_EQ(::symlink(outside.path().c_str(), (tree / "dirlink").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "secret.log").c_str(), (tree / "filelink.log").c_str()), 0);
  Harness h;
  h.scan(ScanOptions{.Drives = {tree.path()}});
  EXPECT_EQ(h.byName(), (std::map<std::string, std::string>{{"real.log", "log"}}));
  // A drive string that names a link is the folder it points to: the user chose it.
  h.scan(ScanOptions{.Drives = {tree / "dirlink"}});
  EXPECT_EQ(h.byName(), (std::map<std::string, std::string>{{"secret.log", "log"}}));
}
#endif

TEST(Scan, StoredFileCapEndsTheWalk) {
  Tree tree;
  for (int i = 0; i < 700; ++i) writeFile(tree / base::strf("d%d/f%03d.txt", i % 7, i), "x");
  Harness h(Service::Config{.storedFileCap = 256});
  ScanResult r = h.scan(ScanOptions{.Drives = {tree.path()}});
  EXPECT_EQ(r.TotalFiles, 256);  // one walker: it stops at the first entry after its first batch
}

// ---- Category scans --------------------------------------------------------------------------

struct JunkDrive : FakeDrive {
  JunkDrive() {
    file("Windows/Temp/a.tmp", "aaaa");
    file("Windows/Temp/plain.txt", "pp");          // temp by its folder
    file("Windows/Temp/node_modules/m.tmp", "m");  // skipped folder
    file("Windows/Logs/CBS/cbs.log", "llllll");
    file("Windows/System32/sys.tmp", "s");                // not a junk root
    file("Users/alice/AppData/Local/Temp/t.log", "ttt");  // temp folder outranks .log
    file("Users/Public/AppData/Local/Temp/p.tmp", "p");   // skipped profile
    file("Users/alice/AppData/Local/Google/Chrome/User Data/Default/Cache/data_1", "cccccccc");
    file("Users/alice/AppData/Local/Google/Chrome/User Data/Other/Cache/o", "o");  // no profile name
    file("$Recycle.Bin/S-1-5-21/$Rabc.txt", "rrrrr");
    file("Users/alice/Documents/d.tmp", "d");  // outside every root
  }
};

TEST(Scan, CategoryScanWalksTheJunkRoots) {
  JunkDrive drive;
  std::atomic<int> passes{0};
  Harness h(Service::Config{.duplicatePass = [&](const DuplicatePassContext& ctx) {
    if (++passes == 1) {
      EXPECT_EQ(ctx.filesRecorded, 6);
    }
    return noDuplicatePass(ctx);
  }});
  ScanResult r = h.scan(ScanOptions{.Drives = {drive.root()}, .Categories = {"TEMP", "cache", "log", "recycle"}});
  EXPECT_EQ(passes.load(), 1);
  EXPECT_EQ(h.byName(), (std::map<std::string, std::string>{{"a.tmp", "temp"},
                                                            {"plain.txt", "temp"},
                                                            {"cbs.log", "log"},
                                                            {"t.log", "temp"},
                                                            {"data_1", "cache"},
                                                            {"$Rabc.txt", "recycle"}}));
  EXPECT_EQ(r.TotalFiles, 6);
  EXPECT_EQ(r.Categories[0].ID, "temp");  // 9 bytes
  EXPECT_EQ(r.Categories[0].Size, 9);

  struct Case {
    std::vector<std::string> cats;
    std::vector<std::string> want;
  } cases[] = {
      {{"temp"}, {"a.tmp", "plain.txt", "t.log"}},
      {{"recycle", "LOG"}, {"$Rabc.txt", "cbs.log"}},
      {{"duplicate"}, {}},
  };
  for (auto& c : cases) {
    h.scan(ScanOptions{.Drives = {drive.root()}, .Categories = c.cats});
    std::vector<std::string> names;
    for (const auto& [n, cat] : h.byName()) names.push_back(n);
    std::sort(c.want.begin(), c.want.end());
    EXPECT_EQ(names, c.want) << c.cats[0];
  }
  EXPECT_EQ(passes.load(), 4);
  // Excluding a profile does not exclude a junk root inside it: only visited paths compare.
  h.scan(ScanOptions{.Drives = {drive.root()},
                     .Categories = {"temp"},
                     .ExcludePaths = {drive.at("Users/alice"), drive.at("Windows/Temp/a.tmp")}});
  EXPECT_EQ(h.byName(), (std::map<std::string, std::string>{{"plain.txt", "temp"}, {"t.log", "temp"}}));
}

// Folders of community rules: scanned as categories of their own, each file once however many
// roots name it, never beside the built-in category that records it already, links not followed.
TEST(Scan, RuleFoldersAreCategoriesOfTheirOwn) {
  JunkDrive drive;
  drive.file("Users/alice/AppData/Roaming/App/Logs/a.log", "aa");
  drive.file("Users/alice/AppData/Roaming/App/Logs/b.txt", "b");
  drive.file("Users/alice/AppData/Roaming/App/Logs/keep.log", "k");
  drive.file("Users/alice/AppData/Roaming/App/Logs/sub/c.log", "ccc");
  drive.file("Users/alice/Documents/precious.log", "p");
#ifndef _WIN32
  ASSERT_EQ(::symlink(drive.at("Users/alice/Documents").c_str(),
                      drive.at("Users/alice/AppData/Roaming/App/Logs/docs").c_str()),
            0);
#endif
  auto logs = [](std::string_view name) { return name.ends_with(".log"); };
  std::vector<RuleRoot> all{
      {"rule:App", "App", drive.at("Users/alice/AppData/Roaming/App/Logs"), true, logs,
       [](std::string_view path) { return path.ends_with("keep.log"); }},
      {"rule:Again", "Again", drive.at("Users/alice/AppData/Roaming/App/Logs"), true, logs, {}},
      {"rule:Temp",
       "Temp stuff",
       drive.at("Users/alice/AppData/Local/Temp"),
       false,
       [](std::string_view) { return true; },
       {}},
  };
  Harness h(Service::Config{.duplicatePass = noDuplicatePass, .ruleRoots = [&](const std::vector<std::string>& ids) {
                              std::vector<RuleRoot> out;
                              for (const auto& r : all)
                                if (std::find(ids.begin(), ids.end(), r.category) != ids.end()) out.push_back(r);
                              return out;
                            }});

  ScanResult r =
      h.scan(ScanOptions{.Drives = {drive.root()}, .Rules = {"rule:App", "rule:Again", "rule:Temp", "rule:Gone"}});
  std::map<std::string, int> seen;
  for (const auto& f : h.files()) {
    ++seen[f.Name];
    if (f.Name == "t.log") {
      EXPECT_EQ(f.Category, "rule:Temp");
    } else if (f.Name == "a.log" || f.Name == "c.log") {
      EXPECT_TRUE(f.Category == "rule:App" || f.Category == "rule:Again");
    } else if (f.Name == "keep.log") {
      EXPECT_EQ(f.Category, "rule:Again");  // only App's entry keeps it
    }
  }
  // Neither the rest of the drive (a full scan), nor unmatched or linked files.
  EXPECT_EQ(seen, (std::map<std::string, int>{{"a.log", 1}, {"c.log", 1}, {"keep.log", 1}, {"t.log", 1}}));
  EXPECT_EQ(r.TotalFiles, 4);
  bool named = false;
  for (const auto& c : r.Categories) {
    if (c.ID != "rule:Temp") continue;
    named = true;
    EXPECT_EQ(c.Name, "Temp stuff");
    EXPECT_EQ(c.Icon, "fa-solid fa-puzzle-piece");
  }
  EXPECT_TRUE(named);

  // Beside the built-in temp category, the temp folder's file is counted once, as temp.
  h.scan(ScanOptions{.Drives = {drive.root()}, .Categories = {"temp"}, .Rules = {"rule:Temp"}});
  EXPECT_EQ(h.byName(),
            (std::map<std::string, std::string>{{"a.tmp", "temp"}, {"plain.txt", "temp"}, {"t.log", "temp"}}));
}

TEST(Scan, DuplicateGroupsFromThePassReachTheResult) {
  JunkDrive drive;
  Harness h(Service::Config{.duplicatePass = [](const DuplicatePassContext& ctx) {
    ctx.setProgress("dupcheck", ctx.filesRecorded, ctx.bytesRecorded, 95);
    return std::vector<DupGroup>{DupGroup{"00112233445566778899aabbccddeeff", 4, {}, 4}};
  }});
  LogCapture log;
  ScanResult r = h.scan(ScanOptions{.Drives = {drive.root()}, .Categories = {"temp"}});
  ASSERT_EQ(r.DuplicateGroups.size(), 1u);
  EXPECT_EQ(nlohmann::json(r)["duplicateGroups"][0]["hash"], "00112233445566778899aabbccddeeff");
  EXPECT_TRUE(log.hasLine("runScan: FindDuplicates found 1 groups"));
}

TEST(Scan, ADriveWithoutJunkFoldersEndsAtOnce) {
  FakeDrive drive;
  drive.dir("Windows");
  Harness h;
  ScanResult r = h.scan(ScanOptions{.Drives = {drive.root()}, .Categories = {"temp"}});
  EXPECT_EQ(r.TotalFiles, 0);
  EXPECT_TRUE(r.Categories.empty());
  EXPECT_EQ(nlohmann::json(r)["categories"], nullptr);
  EXPECT_EQ(h.svc->GetProgress().Percent, 100);
  EXPECT_FALSE(fs::exists(h.cacheDir / "kelvaro_scan_cache.db"));  // the cache was not touched
}

TEST(Scan, CategoryScanPercentFollowsFinishedRoots) {
  FakeDrive drive;
  const char* folders[] = {"Windows/Temp", "Windows/Prefetch", "Windows/Logs", "Windows/Minidump"};
  std::vector<std::string> roots;
  for (const char* f : folders) {
    drive.file(std::string(f) + "/x.tmp");
    roots.push_back(drive.at(f));
  }
  std::array<Gate, 4> gates;
  Gate passGate;
  auto openAll = [&] {
    for (auto& g : gates) g.open = true;
    passGate.open = true;
  };
  Harness h(Service::Config{.duplicatePass =
                                [&](const DuplicatePassContext& ctx) {
                                  auto r = noDuplicatePass(ctx);
                                  passGate.wait();
                                  return r;
                                },
                            .onVisit =
                                [&](const std::string& path) {
                                  for (size_t i = 0; i < roots.size(); ++i)
                                    if (path == roots[i]) gates[i].wait();
                                }});
  ASSERT_TRUE(h.svc->Scan(ScanOptions{.Drives = {drive.root()}, .Categories = {"temp"}}));
  auto at = [&](const char* phase, int pct) {
    return eventually([&] {
      auto p = h.svc->GetProgress();
      return p.Phase == phase && p.Percent == pct;
    });
  };
  EXPECT_TRUE(at("scanning", 0));
  const int want[] = {22, 45, 67};
  for (int i = 0; i < 3; ++i) {
    gates[i].open = true;
    EXPECT_TRUE(at("scanning", want[i])) << i;
  }
  gates[3].open = true;
  EXPECT_TRUE(at("dupcheck", 90));
  EXPECT_EQ(h.svc->GetProgress().FilesScanned, 4);
  openAll();
  EXPECT_EQ(h.wait().Phase, "done");
  EXPECT_EQ(h.svc->GetProgress().Percent, 100);
}

// ---- Cancellation, take-over and failures ----------------------------------------------------

TEST(Scan, CancelDuringTheWalkAndTheResultTexts) {
  Tree tree;
  for (int i = 0; i < 40; ++i) writeFile(tree / base::strf("f%02d.txt", i), "x");
  Gate gate;
  std::atomic<bool> blocking{false}, reached{false};
  Harness h(Service::Config{.onVisit = [&](const std::string& path) {
    if (blocking && path.ends_with("f10.txt")) {
      reached = true;
      gate.wait();
    }
  }});
  LogCapture log;
  auto none = h.svc->GetScanResult();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no scan result available");
  EXPECT_EQ(h.svc->GetProgress().Phase, "idle");

  // Cancelled before any success: still "no scan result available".
  blocking = true;
  ASSERT_TRUE(h.svc->Scan(ScanOptions{.Drives = {tree.path()}}));
  ASSERT_TRUE(eventually([&] { return reached.load(); }));
  h.svc->CancelScan();
  gate.open = true;
  auto p = h.wait();
  EXPECT_EQ(p.Phase, "cancelled");
  EXPECT_EQ(p.Percent, 0);
  EXPECT_EQ(h.svc->GetScanResult().error().text(), "no scan result available");
  EXPECT_TRUE(log.hasLine("runScan: cancelled — 10 files scanned before cancel"));
  EXPECT_EQ(h.svc->GetResultPage(0, 100, "")->Total, 10);  // the walker flushed what it held

  blocking = false;
  ScanResult ok = h.scan(ScanOptions{.Drives = {tree.path()}});
  EXPECT_EQ(ok.TotalFiles, 40);

  gate.open = false;
  reached = false;
  blocking = true;
  ASSERT_TRUE(h.svc->Scan(ScanOptions{.Drives = {tree.path()}}));
  ASSERT_TRUE(eventually([&] { return reached.load(); }));
  h.svc->CancelScan();
  h.svc->CancelScan();  // twice does nothing more
  gate.open = true;
  EXPECT_EQ(h.wait().Phase, "cancelled");
  auto r = h.svc->GetScanResult();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "context canceled");
  EXPECT_TRUE(r.error().isCanceled());
  h.svc->CancelScan();  // with no scan
}

TEST(Scan, ASecondScanTakesOverOrGivesUp) {
  Tree tree;
  for (int i = 0; i < 20; ++i) writeFile(tree / base::strf("f%02d.log", i), "x");
  Gate gate;
  std::atomic<bool> reached{false};
  std::atomic<int> mode{0};  // 1: slow entries, 2: hold the walk until the gate opens
  Harness h(Service::Config{.onVisit = [&](const std::string&) {
    reached = true;
    if (mode == 1) std::this_thread::sleep_for(20ms);
    if (mode == 2) gate.wait();
  }});
  mode = 1;
  ASSERT_TRUE(h.svc->Scan(ScanOptions{.Drives = {tree.path()}}));
  ASSERT_TRUE(eventually([&] { return reached.load(); }));
  mode = 0;
  auto second = h.svc->Scan(ScanOptions{.Drives = {tree.path()}, .Categories = {"log"}});
  ASSERT_TRUE(second);  // the first one ended within 3 s of its cancellation
  EXPECT_EQ(h.wait().Phase, "done");
  EXPECT_EQ(h.svc->GetScanResult()->TotalFiles, 20);  // no system drive: walked whole, .log claimed
  mode = 2;
  reached = false;
  ASSERT_TRUE(h.svc->Scan(ScanOptions{.Drives = {tree.path()}}));
  ASSERT_TRUE(eventually([&] { return reached.load(); }));
  const auto t0 = std::chrono::steady_clock::now();
  auto refused = h.svc->Scan(ScanOptions{.Drives = {tree.path()}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "scan already in progress");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2900ms);
  h.svc->ClearScanCache();  // changes nothing while a scan runs
  gate.open = true;
  EXPECT_EQ(h.wait().Phase, "cancelled");  // the refused call cancelled it all the same
  mode = 0;
  h.scan(ScanOptions{.Drives = {tree.path()}});
  EXPECT_EQ(h.svc->GetResultPage(0, 1, "")->Total, 20);
  h.svc->ClearScanCache();
  EXPECT_EQ(h.svc->GetResultPage(0, 1, "")->Total, 0);
}

TEST(Scan, ClearingTheCacheAndAStartingScanExcludeEachOther) {
  // A scan asked for while the cache is being emptied waits for the clearing; its rows are never
  // emptied behind it.
  Tree tree;
  for (int i = 0; i < 5; ++i) writeFile(tree / base::strf("f%d.log", i), "x");
  Service* svc = nullptr;
  std::thread starter;
  std::atomic<bool> started{false};
  Harness h(Service::Config{.beforeClear = [&] {
    starter = std::thread([&] { started = svc->Scan(ScanOptions{.Drives = {tree.path()}}).has_value(); });
    std::this_thread::sleep_for(500ms);  // time enough for a scan that does not wait to end
  }});
  svc = h.svc.get();
  h.svc->ClearScanCache();
  starter.join();
  ASSERT_TRUE(started);
  EXPECT_EQ(h.wait().Phase, "done");
  EXPECT_EQ(h.svc->GetResultPage(0, 1, "")->Total, 5);
}

TEST(Scan, AFaultingWalkerLosesOnlyItsOwnRoot) {
  FakeDrive drive;
  for (int i = 0; i < 5; ++i) drive.file(base::strf("Windows/Temp/t%d.tmp", i));
  drive.file("Windows/Logs/l.log");
  const std::string faulty = drive.at("Windows/Temp/t3.tmp");
  Harness h(Service::Config{.onVisit = [&](const std::string& path) {
    if (path == faulty) throw std::runtime_error("walker broke");
  }});
  LogCapture log;
  ScanResult r = h.scan(ScanOptions{.Drives = {drive.root()}, .Categories = {"temp", "log"}});
  EXPECT_TRUE(log.hasLine("Panic while scanning " + drive.at("Windows/Temp") + ": walker broke"));
  EXPECT_EQ(h.byName(), (std::map<std::string, std::string>{{"l.log", "log"}}));  // t0..t2 were never flushed
  EXPECT_EQ(r.TotalFiles, 1);
}

TEST(Scan, FaultsAndFailuresOfTheScanTask) {
  JunkDrive drive;
  {
    Harness h(Service::Config{.duplicatePass = [](const DuplicatePassContext&) -> std::vector<DupGroup> {
      throw std::runtime_error("boom");
    }});
    LogCapture log;
    ASSERT_TRUE(h.svc->Scan(ScanOptions{.Drives = {drive.root()}, .Categories = {"temp"}}));
    EXPECT_EQ(h.wait().Phase, "error");
    EXPECT_TRUE(log.hasLine("scan panic: boom"));
    EXPECT_EQ(h.svc->GetScanResult().error().text(), "no scan result available");
  }
  {
    TempDir d;
    Harness h(Service::Config{.cacheFolder = d / "missing/folder"});
    ASSERT_TRUE(h.svc->Scan(ScanOptions{.Drives = {drive.root()}}));
    auto p = h.wait();
    EXPECT_EQ(p.Phase, "error");
    EXPECT_EQ(p.Percent, 0);
  }
}

#ifndef _WIN32
// (On Windows the open database file keeps its folder from being removed.)
TEST(Scan, InitFailureTextAfterASuccess) {
  Tree tree;
  writeFile(tree / "a.log", "a");
  TempDir cacheDir;
  testutil::makeDirs(cacheDir / "c");
  Harness h(Service::Config{.cacheFolder = cacheDir / "c"});
  h.scan(ScanOptions{.Drives = {tree.path()}});
  ASSERT_TRUE(fs::removeTree(cacheDir / "c"));
  ASSERT_TRUE(h.svc->Scan(ScanOptions{.Drives = {tree.path()}}));
  EXPECT_EQ(h.wait().Phase, "error");
  auto r = h.svc->GetScanResult();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("init scan cache: ")) << r.error().text();
  // The old connection is closed: pages report it until an Init succeeds again.
  EXPECT_FALSE(h.svc->GetResultPage(0, 10, ""));
  testutil::makeDirs(cacheDir / "c");
  h.scan(ScanOptions{.Drives = {tree.path()}});
  EXPECT_EQ(h.svc->GetResultPage(0, 10, "")->Total, 1);
}
#endif

// ---- A full scan through the volume's file table ---------------------------------------------

// A tree written on disk and the same tree written as an NTFS volume (names, sizes and times
// taken from the disk), so one scan can walk the folders and another read the file table.
struct TwinTree {
  Tree tree;
  ntfs::fixture::Image img{4096, 1024, 512};
  uint32_t next = 16;
  std::map<std::string, uint32_t> records;  // relative folder path -> record ("" the root)

  TwinTree() {
    img.mftRuns = {{16, 64}};  // 256 records
    img.addRoot();
    records[""] = 5;
  }
  static uint64_t filetime(int64_t unix) { return static_cast<uint64_t>(unix + 11644473600LL) * 10000000ULL; }
  static std::pair<std::string, std::string> split(const std::string& rel) {
    const size_t cut = rel.rfind('/');
    return cut == std::string::npos ? std::pair{std::string(), rel}
                                    : std::pair{rel.substr(0, cut), rel.substr(cut + 1)};
  }
  uint32_t folder(const std::string& rel) {
    if (auto it = records.find(rel); it != records.end()) return it->second;
    const auto [parent, name] = split(rel);
    const uint32_t p = folder(parent);
    testutil::makeDirs(tree / rel);
    img.addFolder(next, p, name);
    return records[rel] = next++;
  }
  // A file, and more names for it (hard links) when `links` are given.
  void file(const std::string& rel, size_t size, const std::vector<std::string>& links = {}) {
    writeFile(tree / rel, std::string(size, 'k'));
    for (const auto& l : links) {
      folder(split(l).first);
      ASSERT_TRUE(platform::fs::createHardLink(tree / rel, tree / l));
    }
    auto info = fs::lstat(tree / rel);
    ASSERT_TRUE(info);
    ntfs::fixture::Record r;
    r.attributes.push_back(ntfs::fixture::standardInfo(filetime(info->modTime), 0x20));
    for (const auto& name : [&] {
           auto v = links;
           v.insert(v.begin(), rel);
           return v;
         }()) {
      const auto [parent, leaf] = split(name);
      r.attributes.push_back(
          ntfs::fixture::fileName(ntfs::fixture::ref(folder(parent), img.seqOf(folder(parent))), leaf));
    }
    r.attributes.push_back(ntfs::fixture::residentData(size));
    img.put(next++, r);
  }
  // Entries only the volume has: a junction with a file behind it, a symbolic link to a file,
  // and a file deleted (its record no longer in use). A walk records none of them.
  void volumeOnly() {
    using namespace ntfs::fixture;
    const uint32_t docs = folder("docs");
    Record junction;
    junction.dir = true;
    junction.attributes = {standardInfo(0, 0x400),
                           fileName(ref(docs, 1), "junction", ntfs::format::kNameWin32, 0, 0xA0000003),
                           reparsePoint(0xA0000003)};
    const uint32_t j = next++;
    img.put(j, junction);
    img.addFile(next++, j, "behind the junction.log", 10);
    Record link;
    link.attributes = {standardInfo(0, 0x420),
                       fileName(ref(docs, 1), "link.log", ntfs::format::kNameWin32, 0, 0xA000000C),
                       reparsePoint(0xA000000C)};
    img.put(next++, link);
    Record gone;
    gone.inUse = false;
    gone.attributes = {standardInfo(0, 0x20), fileName(ref(docs, 1), "deleted.log"), residentData(5)};
    img.put(next++, gone);
  }
  std::shared_ptr<const ntfs::Table> table() {
    ntfs::MemorySource src(img.bytes());
    auto t = ntfs::readVolume(src);
    EXPECT_TRUE(t) << (t ? "" : t.error().text());
    return t ? std::make_shared<const ntfs::Table>(std::move(*t)) : nullptr;
  }
};

std::vector<std::string> rows(Harness& h) {
  std::vector<std::string> out;
  for (const auto& f : h.files())
    out.push_back(f.Path + " | " + f.Name + " | " + std::to_string(f.Size) + " | " + f.Category + " | " + f.ModTime);
  std::sort(out.begin(), out.end());
  return out;
}

// The same options give the same stored files whether the folders are listed or the file table
// serves them: skipped folders, categories, links, exclusions, filters, hard links each name.
TEST(Scan, FullScanThroughTheFileTableMatchesTheFolderWalk) {
  TwinTree twin;
  twin.file("a.txt", 100);
  twin.file("logs/app.txt", 300);
  twin.file("x.TMP", 20);
  twin.file("Cache/c.bin", 50);
  twin.file("sub/deeper/z.cache", 7);
  twin.file("sub/deeper/Ärger mit einem langen Namen.log", 600);
  twin.file(".hidden/h.txt", 1);
  twin.file("$junk/j.txt", 1);
  twin.file("System Volume Information/s.txt", 3);
  twin.file("empty.txt", 0);
  twin.file("docs/original.bin", 300, {"docs/second name.bin", "other/third.bin"});
  twin.file("docs/keep/k.log", 2);
  twin.volumeOnly();
  auto table = twin.table();
  ASSERT_TRUE(table);
  const std::string root = twin.tree.path();
  struct Case {
    const char* what;
    ScanOptions o;
  };
  const Case cases[] = {
      {"every file", ScanOptions{.Drives = {root}}},
      {"extensions", ScanOptions{.Drives = {root}, .Extensions = {".LOG", ".bin"}}},
      {"excluded", ScanOptions{.Drives = {root}, .ExcludePaths = {twin.tree / "docs/keep", twin.tree / "a.txt"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness walked(Service::Config{.treeSource = {}});
    walked.scan(c.o);
    LogCapture log;
    Harness read(Service::Config{
        .treeSource = [&](const std::string& r, std::stop_token) -> base::Result<std::shared_ptr<const TreeSource>> {
          EXPECT_EQ(r, root + std::string(1, base::path::kSeparator));  // drive strings get a separator
          return std::make_shared<const TableTree>(table, 0, r);
        }});
    read.scan(c.o);
    const auto expected = rows(walked);
    EXPECT_EQ(rows(read), expected);
    EXPECT_FALSE(expected.empty());
    EXPECT_TRUE(
        log.hasPrefix("runScan: " + root + std::string(1, base::path::kSeparator) + " by NTFS file table — read in "));
  }
  // Every name of a hard link is a file of its own; the volume's extra entries are not recorded.
  Harness read(Service::Config{
      .treeSource = [&](const std::string& r, std::stop_token) -> base::Result<std::shared_ptr<const TreeSource>> {
        return std::make_shared<const TableTree>(table, 0, r);
      }});
  read.scan(ScanOptions{.Drives = {root}});
  const auto names = read.byName();
  EXPECT_EQ(names.count("third.bin") + names.count("second name.bin") + names.count("original.bin"), 3u);
  for (const char* n : {"behind the junction.log", "link.log", "deleted.log", "h.txt", "j.txt", "s.txt"})
    EXPECT_EQ(names.count(n), 0u) << n;
  EXPECT_EQ(names.size(), 11u);
  // Each file is stored with its identity on the volume, as a listing of it gives it: the
  // volume's serial and the file's reference. The names of one file share it; no two files do.
  std::map<uint64_t, std::set<std::string>> byId;
  for (const auto& f : read.files()) {
    EXPECT_EQ(f.Volume, table->volume().serial & 0xFFFFFFFFu) << f.Path;
    EXPECT_NE(f.FileID >> 48, 0u) << f.Path << ": a file reference carries its record's sequence";
    byId[f.FileID].insert(f.Name);
  }
  EXPECT_EQ(byId.size(), 9u);
  EXPECT_TRUE(std::any_of(byId.begin(), byId.end(), [](const auto& kv) {
    return kv.second == std::set<std::string>{"original.bin", "second name.bin", "third.bin"};
  }));
}

// Where the file table cannot serve (here: not a volume the reader can open), the folder walk
// does, and the log says why.
TEST(Scan, FullScanFallsBackToTheFolderWalk) {
  Tree tree;
  writeFile(tree / "one.log", "1");
  const struct {
    const char* what;
    Service::Config config;
    std::string reason;
  } cases[] = {
      {"no such volume", Service::Config{}, ""},  // the real reader: this folder is no NTFS volume it may open
      {"read failed",
       Service::Config{
           .treeSource = [](const std::string&, std::stop_token) -> base::Result<std::shared_ptr<const TreeSource>> {
             return base::fail("file table record 0 is damaged");
           }},
       "file table record 0 is damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    Harness h(c.config);
    EXPECT_EQ(h.scan(ScanOptions{.Drives = {tree.path()}}).TotalFiles, 1);
    const std::string prefix =
        "runScan: " + tree.path() + std::string(1, base::path::kSeparator) + " by folder walk — no file table: ";
    EXPECT_TRUE(log.hasPrefix(prefix + c.reason)) << ::testing::PrintToString(log.lines());
  }
}

// ---- Records and the log ---------------------------------------------------------------------

// A crafted chain far deeper than Windows' path limit: folders past the limit are left out of
// the table's tree, so listing one fails as it would on Windows, and the paths kept stay bounded.
// Within the limit every level is found by its path, however deep (folders are kept by parent
// and name, not by path).
TEST(TableTree, FoldersPastThePathLimitCannotBeListed) {
  struct Case {
    uint32_t depth;
    size_t nameLength;
    int listed;
  };
  // The k-th folder's path is 103 + 101 k units: k = 323 is the last within 32 767.
  const Case cases[] = {{4000, 100, 324}, {4000, 1, 4000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nameLength);
    ntfs::MemorySource src(ntfs::fixture::deepChainImage(c.depth, c.nameLength).bytes());
    auto t = ntfs::readVolume(src);
    ASSERT_TRUE(t) << t.error().text();
    const std::string root = std::string("V:") + base::path::kSeparator;
    TableTree tree(std::make_shared<const ntfs::Table>(std::move(*t)), 0, root);
    std::string path = root;
    int listed = 0;
    for (uint32_t k = 0; k < c.depth; ++k) {
      if (k > 0) path.push_back(base::path::kSeparator);
      path.append(c.nameLength, static_cast<char>('a' + k % 26));
      auto entries = tree.list(path);
      if (!entries) break;
      ++listed;
      ASSERT_EQ(entries->size(), 1u);
    }
    EXPECT_EQ(listed, c.listed);
    if (c.listed < static_cast<int>(c.depth)) {
      EXPECT_EQ(tree.list(path).error().code(), base::ErrorCode::kNotFound);
    }
    auto bottom = tree.lstat(path + base::path::kSeparator + "bottom.bin");
    EXPECT_EQ(bottom.has_value(), c.listed == static_cast<int>(c.depth));
    EXPECT_FALSE(tree.list(path + base::path::kSeparator));  // not a path the walk builds
  }
}

TEST(Scan, OptionsFromThePage) {
  auto o = nlohmann::json::parse(R"({"drives":["C:","D:\\"],"categories":null,"minSizeKB":5,"scanHidden":true,
                                     "excludePaths":["C:\\x",""],"extensions":[".log"],"unknown":1})")
               .get<ScanOptions>();
  EXPECT_EQ(o.Drives, (std::vector<std::string>{"C:", "D:\\"}));
  EXPECT_TRUE(o.Categories.empty());
  EXPECT_EQ(o.MinSizeKB, 5);
  EXPECT_TRUE(o.ScanHidden);
  EXPECT_FALSE(o.ScanSystemFiles);
  EXPECT_EQ(o.ExcludePaths.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse("{}").get<ScanOptions>().MinSizeKB, 0);
  const std::pair<const char*, int64_t> minSizes[] = {
      {"2.9", 2},
      {"-7", 0},
      {"-1e300", 0},
      {"1e300", kMaxMinSizeKB},
      {"18446744073709551615", kMaxMinSizeKB},
      {"9223372036854775807", kMaxMinSizeKB},
      {"1024", 1024},
      {"\"5\"", 0},
      {"true", 0},
  };
  for (const auto& [text, want] : minSizes)
    EXPECT_EQ(nlohmann::json::parse(std::string(R"({"minSizeKB":)") + text + "}").get<ScanOptions>().MinSizeKB, want)
        << text;
  EXPECT_EQ(nlohmann::json(ScanProgress{"scanning", 3, 4, 5}).dump(),
            R"({"filesScanned":3,"percent":5,"phase":"scanning","totalSize":4})");
}

TEST(Scan, DebugLogFileLines) {
  Harness h;  // opens the log at the latest
  LogCapture log;
  h.svc->GetProgress();
  h.svc->CancelScan();
  EXPECT_TRUE(log.hasLine("GetProgress() => phase=idle pct=0 scanned=0"));
  auto t = fs::tempDir();
  ASSERT_TRUE(t);
  auto text = fs::readFile(base::path::join(*t, "kelvaro_debug.log"));
  ASSERT_TRUE(text) << text.error().text();
  const std::regex first(R"(^\[scanner\] \d\d:\d\d:\d\d\.\d{6} === scanner package initialized ===\n)");
  EXPECT_TRUE(std::regex_search(*text, first)) << text->substr(0, 200);
  EXPECT_NE(text->find(" CancelScan() called\n"), std::string::npos);
}

// ---- The system drive under Windows ----------------------------------------------------------

#ifdef _WIN32
// Files and folders planted on the system drive, removed afterwards: only what this made. A
// folder that was there before (on a real machine the user's own browser data) is left, and so
// is anything else inside a folder this made.
class Planted {
 public:
  void file(const std::string& path) {
    std::vector<std::string> missing;
    for (std::string d = base::path::dirName(path); !fs::exists(d); d = base::path::dirName(d)) missing.push_back(d);
    dirs_.insert(dirs_.begin(), missing.begin(), missing.end());  // deepest first
    ASSERT_FALSE(fs::exists(path)) << path;
    writeFile(path, "probe");
    files_.push_back(path);
  }
  ~Planted() {
    for (const auto& f : files_) (void)fs::removeFile(f);
    for (const auto& d : dirs_) (void)fs::removeEmptyDir(d);
  }

 private:
  std::vector<std::string> files_, dirs_;
};

TEST(Scan, CategoryScanOfTheSystemDrive) {
  auto profile = fs::getEnv("USERPROFILE");
  ASSERT_TRUE(profile && !profile->empty());
  const std::string tag = testutil::uniqueName("kelvaro-probe-");
  const std::string temp = *profile + "\\AppData\\Local\\Temp\\" + tag + ".txt";
  const std::string cacheDir = *profile + "\\AppData\\Local\\Google\\Chrome\\User Data\\Default\\Cache";
  const std::string cached = cacheDir + "\\" + tag + "_data";
  const std::string recycled = "C:\\$Recycle.Bin\\S-1-5-21-kelvaro\\$R" + tag + ".txt";
  const std::string system = "C:\\windows\\system32\\" + tag + ".tmp";
  Planted planted;
  for (const auto& p : {temp, cached, recycled, system}) planted.file(p);
  // The probes are copies of each other; the duplicate pass would relabel two of them.
  Harness h(Service::Config{.duplicatePass = noDuplicatePass});
  h.scan(ScanOptions{.Drives = {"C:"}, .Categories = {"temp", "cache", "log", "recycle"}});
  std::map<std::string, std::string> found;
  for (const auto& f : h.files())
    if (f.Name.find(tag) != std::string::npos) found[base::lowerUtf8(f.Path)] = f.Category;
  EXPECT_EQ(found, (std::map<std::string, std::string>{{base::lowerUtf8(temp), "temp"},
                                                       {base::lowerUtf8(cached), "cache"},
                                                       {base::lowerUtf8(recycled), "recycle"}}));
}

TEST(Scan, PlantedFilesLeaveWhatWasThereBefore) {
  TempDir d;
  writeFile(d / "Google/Chrome/User Data/Default/Cache/users-own", "keep");
  {
    Planted planted;
    planted.file(d / "Google/Chrome/User Data/Default/Cache/probe");
    planted.file(d / "Google/Chrome/User Data/Default/Code Cache/js/probe");
    planted.file(d / "Google/Other/probe");
    writeFile(d / "Google/Other/users-later", "keep");  // appeared meanwhile in a folder we made
  }
  EXPECT_EQ(fs::readFile(d / "Google/Chrome/User Data/Default/Cache/users-own").value_or(""), "keep");
  EXPECT_EQ(fs::readFile(d / "Google/Other/users-later").value_or(""), "keep");
  EXPECT_FALSE(fs::exists(d / "Google/Chrome/User Data/Default/Cache/probe"));
  EXPECT_FALSE(fs::exists(d / "Google/Chrome/User Data/Default/Code Cache"));
}

TEST(Scan, FullScanOfTheSystemDriveLeavesProtectedFoldersOut) {
  const std::string tag = testutil::uniqueName("kelvaro-probe-");
  const std::string visible = "C:\\" + tag + "\\found.tmp";
  Planted planted;
  for (const auto& p :
       {"C:\\Windows\\Fonts\\" + tag + ".tmp", "C:\\Windows\\System32\\" + tag + ".tmp", "C:\\Windows\\" + tag + ".tmp",
        "C:\\Program Files\\" + tag + ".tmp", "C:\\Program Files (x86)\\" + tag + ".tmp", visible})
    planted.file(p);
  Harness h;
  h.scan(ScanOptions{.Drives = {"C:"}});
  std::vector<std::string> found;
  for (const auto& f : h.files())
    if (base::lowerUtf8(f.Path).find(base::lowerUtf8(tag)) != std::string::npos)
      found.push_back(base::lowerUtf8(f.Path));
  EXPECT_EQ(found, std::vector<std::string>{base::lowerUtf8(visible)});
}
#endif

}  // namespace
}  // namespace kelvaro::scanner
