#include "backend/updater/service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "backend/base/path.h"
#include "backend/platform/fs.h"
#include "backend/platform/process.h"
#include "backend/updater/packaged_windows.h"
#include "testutil/test_server.h"
#include "testutil/testutil.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kelvaro::updater {
namespace {

namespace fs = platform::fs;
using nlohmann::json;
using testutil::TempDir;
using testutil::TestServer;

// The temporary folder the service writes its download into, moved into a test folder.
class TempFolderScope {
 public:
#ifdef _WIN32
  explicit TempFolderScope(const std::string& dir) : tmp_("TMP", dir), temp_("TEMP", dir) {}
#else
  explicit TempFolderScope(const std::string& dir) : tmp_("TMPDIR", dir) {}
#endif
  // Where the service's temporary files land.
  static std::string folder() { return fs::tempDir().value_or(""); }

 private:
  testutil::EnvScope tmp_;
#ifdef _WIN32
  testutil::EnvScope temp_;
#endif
};

class UpdaterHttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new TestServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server_->ok()); }
  static TestServer& server() { return *server_; }
  static std::string url(const std::string& path) { return server_->base() + path; }

  static TestServer* server_;
  Service service_{Service::Options{.packaged = [] { return false; }}};
};
TestServer* UpdaterHttpTest::server_ = nullptr;

const char* kDescription =
    R"({"version":"2.6.0","url":"https://example.com/Kelvaro.exe","size":1048576,"changelog":"修复若干问题","releaseDate":"2026-12-01","extra":{"a":[1,2]}})";
const UpdateInfo kOffered{"2.6.0", "https://example.com/Kelvaro.exe", 1048576, "修复若干问题"};

TEST_F(UpdaterHttpTest, CheckForUpdateAnswersAndFailures) {
  server().script(json::array({
      {{"path", "/desc"}, {"headers", {{"Content-Type", "text/plain"}}}, {"body", kDescription}},
      {{"path", "/trailing"}, {"body", std::string(kDescription) + "\n<!-- cached -->"}},
      {{"path", "/moved"}, {"status", 302}, {"headers", {{"Location", "/desc"}}}},
      {{"path", "/missing"}, {"status", 404}, {"body", "{}"}},
      {{"path", "/broken"}, {"status", 500}},
      {{"path", "/html"}, {"body", "<html>维护中</html>"}},
      {{"path", "/size-text"}, {"body", R"({"version":"2.6.0","size":"1048576"})"}},
      {{"path", "/empty"}, {"body", ""}},
  }));
  struct {
    const char* path;
    const char* error;  // "" when the description is expected; else the text or its start
    bool prefix;
  } cases[] = {
      {"/desc", "", false},
      {"/trailing", "", false},
      {"/moved", "", false},
      {"/missing", "更新服务器返回状态码 404", false},
      {"/broken", "更新服务器返回状态码 500", false},
      {"/html", "解析更新信息失败: ", true},
      {"/size-text", "解析更新信息失败: \"size\" must be a whole number, got string", false},
      {"/empty", "解析更新信息失败: ", true},
  };
  for (const auto& c : cases) {
    auto got = service_.CheckForUpdate(url(c.path));
    if (!*c.error) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().text();
      EXPECT_EQ(*got, kOffered) << c.path;
      EXPECT_EQ(
          json(*got),
          json::parse(
              R"({"version":"2.6.0","url":"https://example.com/Kelvaro.exe","size":1048576,"changelog":"修复若干问题"})"));
    } else {
      ASSERT_FALSE(got) << c.path;
      if (c.prefix) {
        EXPECT_TRUE(got.error().text().starts_with(c.error)) << c.path << ": " << got.error().text();
        EXPECT_GT(got.error().text().size(), std::string(c.error).size()) << c.path << ": the cause is kept";
      } else {
        EXPECT_EQ(got.error().text(), c.error) << c.path;
      }
    }
  }
  auto none = service_.CheckForUpdate("http://127.0.0.1:1/desc");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().text().starts_with("检查更新失败: ")) << none.error().text();
}

TEST(UpdaterDecode, MembersAndTypes) {
  struct {
    const char* body;
    bool ok;
    UpdateInfo want;
  } cases[] = {
      {R"({"version":"3.0"})", true, {"3.0", "", 0, ""}},
      {R"({"version":null,"size":null,"url":"u"})", true, {"", "u", 0, ""}},
      {R"({"size":-1})", true, {"", "", -1, ""}},
      {R"( {"size":7} {"size":8})", true, {"", "", 7, ""}},
      {R"({"size":1.5})", false, {}},
      {R"({"size":18446744073709551615})", false, {}},
      {R"({"version":2})", false, {}},
      {R"(["2.6.0"])", false, {}},
      {R"({"version":"2.6.0")", false, {}},
  };
  for (const auto& c : cases) {
    auto got = decodeUpdateInfo(c.body);
    EXPECT_EQ(got.has_value(), c.ok) << c.body;
    if (got && c.ok) {
      EXPECT_EQ(*got, c.want) << c.body;
    }
  }
}

TEST_F(UpdaterHttpTest, DownloadUpdateWritesTheFileOrNothing) {
  TempDir dir;
  TempFolderScope scope(dir.path());
  const std::string file = base::path::join(TempFolderScope::folder(), kDownloadName);
  std::string want;
  for (int i = 0; i < 4096; ++i) want += "0123456789abcdef";
  server().script(json::array({
      {{"path", "/sized"}, {"body", "0123456789abcdef"}, {"repeat", 4096}},
      {{"path", "/unsized"}, {"body", "0123456789abcdef"}, {"repeat", 4096}, {"chunked", true}},
      {{"path", "/moved"}, {"status", 302}, {"headers", {{"Location", "/sized"}}}},
      {{"path", "/broken"}, {"status", 500}, {"body", "oops"}},
      {{"path", "/missing"}, {"status", 404}},
  }));
  for (const char* path : {"/sized", "/unsized", "/moved"}) {
    testutil::writeFile(file, "an older, longer download that must not survive in the file's tail" + want);
    auto got = service_.DownloadUpdate(url(path));
    ASSERT_TRUE(got) << path << ": " << got.error().text();
    EXPECT_EQ(*got, file) << path;
    auto data = fs::readFile(file);
    ASSERT_TRUE(data) << path;
    EXPECT_TRUE(*data == want) << path;
    auto p = service_.GetDownloadProgress();
    EXPECT_FALSE(p.Running);
    EXPECT_EQ(p.Received, want.size()) << path;
    EXPECT_EQ(p.Total, std::string(path) == "/unsized" ? 0u : want.size()) << path;
  }
  ASSERT_TRUE(fs::removeFile(file));
  for (auto [path, text] :
       {std::pair{"/broken", "下载服务器返回状态码 500"}, {"/missing", "下载服务器返回状态码 404"}}) {
    auto got = service_.DownloadUpdate(url(path));
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().text(), text);
    EXPECT_FALSE(fs::exists(file)) << path << ": no file for a failed status";
  }
  auto none = service_.DownloadUpdate("http://127.0.0.1:1/x");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().text().starts_with("下载更新失败: ")) << none.error().text();
}

TEST_F(UpdaterHttpTest, DownloadProgressAndOneDownloadAtATime) {
  TempDir dir;
  TempFolderScope scope(dir.path());
  server().script(json::array({
      {{"path", "/slow"}, {"body", "0123456789abcdef"}, {"repeat", 4096}, {"stallAfter", 20000}, {"stallMs", 1500}},
      {{"path", "/other"}, {"body", "x"}},
  }));
  auto running = std::async(std::launch::async, [&] { return service_.DownloadUpdate(url("/slow")); });
  ASSERT_TRUE(testutil::eventually([&] { return service_.GetDownloadProgress().Received > 0; }));
  auto mid = service_.GetDownloadProgress();
  EXPECT_TRUE(mid.Running);
  EXPECT_EQ(mid.Total, 65536u);
  EXPECT_LT(mid.Received, 65536u);
  EXPECT_EQ(json(mid), (json{{"receivedBytes", mid.Received}, {"totalBytes", 65536}, {"running", true}}));

  auto second = service_.DownloadUpdate(url("/other"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "已有更新正在下载");

  auto first = running.get();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(fs::readFile(*first).value_or("").size(), 65536u) << "the refused download left the file alone";
  EXPECT_FALSE(service_.GetDownloadProgress().Running);
}

TEST(UpdaterPackaged, StorePackagesAreLeftToTheStore) {
  struct {
    std::optional<long> code;
    bool packaged;
  } cases[] = {{15700, false}, {0, false}, {std::nullopt, false}, {122, true}, {87, true}};
  for (const auto& c : cases) EXPECT_EQ(packagedFrom(c.code), c.packaged) << c.code.value_or(-1);
  // Neither Wine nor Linux runs this test as a package.
  EXPECT_FALSE(isPackaged());
  EXPECT_FALSE(Service().IsPackaged());

  TestServer server;
  ASSERT_TRUE(server.ok());
  server.script(json::array({{{"path", "/desc"}, {"body", kDescription}}}));
  Service packaged(Service::Options{.packaged = [] { return true; }});
  auto info = packaged.CheckForUpdate(server.base() + "/desc");
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(*info, (UpdateInfo{kVersion, "", 0, ""}));
  EXPECT_TRUE(server.requests().empty()) << "a packaged program asks nobody";
  auto applied = packaged.ApplyUpdate("C:\\whatever.exe");
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().text(), "应用商店版本请通过 Microsoft Store 更新");
  EXPECT_EQ(packaged.GetVersion(), "2.5.0");
}

TEST(UpdaterScript, PathsAreQuotedAndPercentSignsDoubled) {
  ScriptPaths paths{"C:\\Program Files\\K %PATH% & (x)\\Kelvaro.exe",
                    "C:\\Program Files\\K %PATH% & (x)\\update\\Kelvaro.exe.old",
                    "C:\\Program Files\\K %PATH% & (x)\\update\\Kelvaro_Update.exe",
                    "C:\\Program Files\\K %PATH% & (x)\\update\\Kelvaro_Update.bat",
                    "C:\\Windows\\system32\\chcp.com",
                    "C:\\Windows\\system32\\timeout.exe"};
  auto script = updateScript(paths);
  ASSERT_TRUE(script) << script.error().text();
  EXPECT_EQ(script->find('\r'), std::string::npos);
  EXPECT_TRUE(script->ends_with("del \"C:\\Program Files\\K %%PATH%% & (x)\\update\\Kelvaro_Update.bat\"\n"))
      << *script;
  EXPECT_NE(script->find("copy /y \"C:\\Program Files\\K %%PATH%% & (x)\\update\\Kelvaro_Update.exe\" "
                         "\"C:\\Program Files\\K %%PATH%% & (x)\\Kelvaro.exe\"\n"),
            std::string::npos)
      << *script;
  // Outside the paths only the script's own variables remain.
  std::string rest = *script;
  for (size_t at; (at = rest.find("%%PATH%%")) != std::string::npos;) rest.erase(at, 8);
  for (size_t at; (at = rest.find("%ERRORLEVEL%")) != std::string::npos;) rest.erase(at, 12);
  EXPECT_EQ(rest.find('%'), std::string::npos) << rest;

  for (std::string bad : {"C:\\a\"b\\Kelvaro.exe", "C:\\a\nb\\Kelvaro.exe", ""}) {
    ScriptPaths p = paths;
    p.Update = bad;
    EXPECT_FALSE(updateScript(p)) << bad;
  }
}

#ifndef _WIN32
TEST(UpdaterApply, OnlyWindowsUpdatesItself) {
  TempDir dir;
  testutil::writeFile(dir / "kelvaro", "program");
  testutil::writeFile(dir / "new", "update");
  Service service(Service::Options{.executablePath = [&]() -> base::Result<std::string> { return dir / "kelvaro"; },
                                   .packaged = [] { return false; }});
  auto st = service.ApplyUpdate(dir / "new");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "自动更新仅支持 Windows 版本");
  EXPECT_FALSE(fs::exists(dir / "update"));
}
#endif

#ifdef _WIN32
// The test programs, signed at build time: "ours" by the test publisher, "other" by another.
std::string testProgram(const std::string& name) {
  return base::path::join(base::path::join(testutil::programDir(), "update_testdata"), name);
}

std::string contentOf(const std::string& path) { return fs::readFile(path).value_or("<unreadable>"); }

// A program folder holding a copy of a test program as the running executable.
struct ProgramFolder {
  TempDir root;
  std::string folder;
  std::string exe;
  explicit ProgramFolder(const std::string& running, const std::string& name = "Kelvaro") {
    folder = root / name;
    testutil::makeDirs(folder);
    exe = base::path::join(folder, "Kelvaro.exe");
    testutil::writeFile(exe, contentOf(testProgram(running)));
  }
  std::string update(const std::string& file) const {
    return base::path::join(base::path::join(folder, kUpdateFolder), file);
  }
  std::string started() const { return contentOf(base::path::join(folder, "started.txt")); }
  Service service() const {
    return Service(Service::Options{.executablePath = [exe = exe]() -> base::Result<std::string> { return exe; },
                                    .packaged = [] { return false; },
                                    .scriptWindow = false});
  }
};

TEST(UpdaterApply, OnlyOurPublishersValidSignaturePasses) {
  TempDir downloads;
  struct {
    const char* running;
    const char* update;
    bool accepted;
    const char* reason;  // part of the refusal
  } cases[] = {
      {"running_ours.exe", "update_unsigned.exe", false, "not signed"},
      {"running_ours.exe", "update_tampered.exe", false, "0x80096010"},
      {"running_ours.exe", "update_other.exe", false, "Another Publisher"},
      {"running_unsigned.exe", "update_unsigned.exe", false, "not signed"},
      {"running_unsigned.exe", "update_tampered.exe", false, "0x80096010"},
      {"running_ours.exe", "update_ours.exe", true, ""},
      {"running_unsigned.exe", "update_other.exe", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.running) + " <- " + c.update);
    ProgramFolder program(c.running);
    const std::string downloaded = downloads / testutil::uniqueName("Kelvaro_Update", ".exe");
    testutil::writeFile(downloaded, contentOf(testProgram(c.update)));
    testutil::LogCapture log;
    auto pid = program.service().applyUpdate(downloaded);
    if (!c.accepted) {
      ASSERT_FALSE(pid);
      EXPECT_TRUE(pid.error().text().starts_with(std::string(kSignatureRefused) + ": ")) << pid.error().text();
      EXPECT_NE(pid.error().text().find(c.reason), std::string::npos) << pid.error().text();
      EXPECT_FALSE(fs::exists(program.update(kScriptName)));
      EXPECT_FALSE(fs::exists(program.update(kDownloadName))) << "nothing is copied before the check";
      EXPECT_EQ(contentOf(program.exe), contentOf(testProgram(c.running)));
      continue;
    }
    ASSERT_TRUE(pid) << pid.error().text();
    EXPECT_EQ(log.has("not signed (a development build)"), std::string(c.running) == "running_unsigned.exe");
    // Nothing runs the old program, so the script replaces it at once and starts the new one.
    EXPECT_TRUE(testutil::eventually([&] { return program.started() == "2\n"; }, std::chrono::seconds(30)))
        << program.started();
    EXPECT_EQ(contentOf(program.exe), contentOf(testProgram(c.update)));
    EXPECT_TRUE(testutil::eventually([&] { return !fs::exists(program.update(kScriptName)); }))
        << "the script removes itself";
    EXPECT_FALSE(fs::exists(program.update("Kelvaro.exe.old")));
    // The script's cmd works in the program's folder until it has ended.
    EXPECT_TRUE(testutil::eventually([&] { return fs::removeTree(program.folder).has_value(); }));
  }
}

TEST(UpdaterApply, ScriptWaitsForTheProgramThenReplacesAndRestartsIt) {
  // Blanks and "%" in the folder: a variable that exists, so any expansion would show.
  ProgramFolder program("running_ours.exe", "Kelvaro %PATH% 100% x");
  TempDir downloads;
  const std::string downloaded = downloads / kDownloadName;
  testutil::writeFile(downloaded, contentOf(testProgram("update_ours.exe")));
  auto running = platform::process::start(program.exe, {"wait"});
  ASSERT_TRUE(running) << running.error().text();
  ASSERT_TRUE(testutil::eventually([&] { return program.started() == "1\n"; }));

  auto script = program.service().applyUpdate(downloaded);
  ASSERT_TRUE(script) << script.error().text();
  auto text = fs::readFile(program.update(kScriptName));
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("Kelvaro %%PATH%% 100%% x\\Kelvaro.exe\""), std::string::npos) << *text;
  // The verified copy is what gets installed, whatever happens to the download afterwards.
  testutil::writeFile(downloaded, "changed after the check");

  // While the old program runs, it stays.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(program.started(), "1\n");
  EXPECT_EQ(contentOf(program.exe), contentOf(testProgram("running_ours.exe")));

  ASSERT_TRUE(platform::process::kill(*running));
  EXPECT_TRUE(testutil::eventually([&] { return program.started() == "1\n2\n"; }, std::chrono::seconds(30)))
      << program.started();
  EXPECT_EQ(contentOf(program.exe), contentOf(testProgram("update_ours.exe")));
  EXPECT_FALSE(fs::exists(program.update("Kelvaro.exe.old")));
  EXPECT_TRUE(testutil::eventually([&] { return fs::removeTree(program.folder).has_value(); }));
}

TEST(UpdaterApply, AFailedCopyPutsTheOldProgramBack) {
  ProgramFolder program("running_ours.exe");
  TempDir downloads;
  const std::string downloaded = downloads / kDownloadName;
  testutil::writeFile(downloaded, contentOf(testProgram("update_ours.exe")));
  auto running = platform::process::start(program.exe, {"wait"});
  ASSERT_TRUE(running) << running.error().text();
  ASSERT_TRUE(testutil::eventually([&] { return program.started() == "1\n"; }));

  auto script = program.service().applyUpdate(downloaded);
  ASSERT_TRUE(script) << script.error().text();
  // Held without sharing, the new program cannot be read: the script's copy fails.
  const std::string copyPath = program.update(kDownloadName);
  const std::wstring copy(copyPath.begin(), copyPath.end());
  HANDLE lock = CreateFileW(copy.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(lock, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(testutil::eventually([&] { return fs::exists(program.update("Kelvaro.exe.old")); }))
      << "the old program is copied aside first";
  ASSERT_TRUE(platform::process::kill(*running));

  // Deleted, not replaced, then moved back: the aside copy disappears when it is back.
  EXPECT_TRUE(
      testutil::eventually([&] { return !fs::exists(program.update("Kelvaro.exe.old")); }, std::chrono::seconds(30)));
  CloseHandle(lock);
  EXPECT_EQ(contentOf(program.exe), contentOf(testProgram("running_ours.exe")));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(program.started(), "1\n") << "nothing was restarted";
  EXPECT_TRUE(fs::exists(program.update(kScriptName))) << "a failed script stays for the user";
  EXPECT_TRUE(testutil::eventually([&] { return fs::removeTree(program.folder).has_value(); }));
}
#endif

}  // namespace
}  // namespace kelvaro::updater
