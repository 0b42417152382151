/*
 * Drives the updater's parsing, download checks, script text and installation against a scripted
 * local HTTP server and temporary folders. The HTTP fixture shares one server across its tests but
 * gives each test its own folder and service. A download test checks a description first, because
 * DownloadUpdate works from what CheckForUpdate remembered. The Windows cases set a test program
 * up as the running executable, apply an update, then poll started.txt and the folder, since the
 * script runs on after the call returns. Version cases are written for a program built as 2.5.0
 * and fail under another KELVARO_VERSION.
 */
#include "backend/updater/service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "backend/base/path.h"
#include "backend/base/strings.h"
#include "backend/platform/fs.h"
#include "backend/platform/process.h"
#include "backend/updater/packaged_windows.h"
#include "testutil/test_server.h"
#include "testutil/testutil.h"

#ifdef _WIN32
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kelvaro::updater {
namespace {

namespace fs = platform::fs;
using nlohmann::json;
using testutil::TempDir;
using testutil::TestServer;

// Because the server outlives each test, a test scripts the routes it needs before its first
// request and cannot count on those of another test.
class UpdaterHttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new TestServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // A fatal failure here keeps the test body from running, so no test works against a server that
  // did not start.
  void SetUp() override { ASSERT_TRUE(server_->ok()); }
  static TestServer& server() { return *server_; }
  static std::string url(const std::string& path) { return server_->base() + path; }

  // The files in the download folder.
  std::vector<std::string> downloads() const {
    std::vector<std::string> names;
    // A folder that cannot be listed gives no names. A download refused before its folder was made
    // therefore also counts as having left nothing behind.
    if (auto list = fs::listDir(folder_); list)
      for (const auto& e : *list) names.push_back(e.name);
    return names;
  }

  static TestServer* server_;
  TempDir data_;
  // Declaration order matters: folder_ is built from data_, and service_ copies folder_ into its
  // options. Destruction runs the other way, so the service is gone before its temporary folder.
  std::string folder_ = data_ / "update";
  // The fixed answer keeps these tests on the unpackaged path; a packaged service would answer
  // CheckForUpdate without any request.
  Service service_{Service::Options{.packaged = [] { return false; }, .downloadFolder = folder_}};
};
TestServer* UpdaterHttpTest::server_ = nullptr;

// Holds two members the decoder does not know, one of them nested, and no "sha256", which is why
// kOffered ends in an empty hash.
const char* kDescription =
    R"({"version":"2.6.0","url":"https://example.com/Kelvaro.exe","size":1048576,"changelog":"修复若干问题","releaseDate":"2026-12-01","extra":{"a":[1,2]}})";
const UpdateInfo kOffered{"2.6.0", "https://example.com/Kelvaro.exe", 1048576, "修复若干问题", ""};

TEST_F(UpdaterHttpTest, CheckForUpdateAnswersAndFailures) {
  // Inside the object of the "/deep" route these brackets reach level 41, well past the limit of
  // 16. They are never closed, yet the expected error names the depth, so the limit has to act
  // before the parser meets the missing ends.
  std::string deep(40, '[');
  server().script(json::array({
      {{"path", "/desc"}, {"headers", {{"Content-Type", "text/plain"}}}, {"body", kDescription}},
      {{"path", "/trailing"}, {"body", std::string(kDescription) + "\n<!-- cached -->"}},
      {{"path", "/moved"}, {"status", 302}, {"headers", {{"Location", "/desc"}}}},
      {{"path", "/away"}, {"status", 302}, {"headers", {{"Location", "http://example.com/desc"}}}},
      {{"path", "/missing"}, {"status", 404}, {"body", "{}"}},
      {{"path", "/broken"}, {"status", 500}},
      {{"path", "/html"}, {"body", "<html>维护中</html>"}},
      {{"path", "/size-text"}, {"body", R"({"version":"2.6.0","size":"1048576"})"}},
      {{"path", "/bad-hash"}, {"body", R"({"version":"2.6.0","sha256":"abc"})"}},
      {{"path", "/deep"}, {"body", R"({"version":"2.6.0","extra":)" + deep + "}"}},
      {{"path", "/empty"}, {"body", ""}},
  }));
  // The start of each error tells which stage refused: the address check and the transport share
  // one prefix, a status other than 200 has its own text, and decoding has another prefix. A new
  // case should name the stage it means to reach.
  struct {
    std::string url;
    const char* error;  // "" when the description is expected; else the text or its start
    bool prefix;
  } cases[] = {
      {url("/desc"), "", false},
      {url("/trailing"), "", false},
      {url("/moved"), "", false},
      {url("/missing"), "更新服务器返回状态码 404", false},
      {url("/broken"), "更新服务器返回状态码 500", false},
      {url("/html"), "解析更新信息失败: ", true},
      {url("/size-text"), "解析更新信息失败: \"size\" must be a whole number, got string", false},
      {url("/bad-hash"), "解析更新信息失败: \"sha256\" must be 64 hexadecimal digits", false},
      {url("/deep"), "解析更新信息失败: JSON nested deeper than 16 levels", false},
      {url("/empty"), "解析更新信息失败: ", true},
      // Plain http only to this machine, redirects included; nothing is sent elsewhere.
      {"http://example.com/desc", "检查更新失败: 更新信息地址必须使用 HTTPS: http://example.com/desc", false},
      {url("/away"),
       "检查更新失败: redirect refused: plain http to a host that is not a loopback address refused: example.com", false},
  };
  for (const auto& c : cases) {
    auto got = service_.CheckForUpdate(c.url);
    if (!*c.error) {
      ASSERT_TRUE(got) << c.url << ": " << got.error().text();
      EXPECT_EQ(*got, kOffered) << c.url;
      // What the page receives is built from the five known members alone: "releaseDate" and
      // "extra" are gone, and "sha256" is present although the server sent none.
      EXPECT_EQ(
          json(*got),
          json::parse(
              R"({"version":"2.6.0","url":"https://example.com/Kelvaro.exe","size":1048576,"changelog":"修复若干问题","sha256":""})"));
    } else {
      ASSERT_FALSE(got) << c.url;
      // For these cases the text after the prefix comes from the JSON parser, so only its presence
      // is required, not its wording.
      if (c.prefix) {
        EXPECT_TRUE(got.error().text().starts_with(c.error)) << c.url << ": " << got.error().text();
        EXPECT_GT(got.error().text().size(), std::string(c.error).size()) << c.url << ": the cause is kept";
      } else {
        EXPECT_EQ(got.error().text(), c.error) << c.url;
      }
    }
  }
  // Plain http to a loopback address passes the address check, so with nothing listening on port 1
  // the failure comes from the connection itself.
  auto none = service_.CheckForUpdate("http://127.0.0.1:1/desc");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().text().starts_with("检查更新失败: ")) << none.error().text();
}

// Decodes without a server. The body " {"size":7} {"size":8}" yields 7, because the text is cut
// where the first object closes. The size 18446744073709551615 is above the largest int64_t and
// must be refused, not wrapped to -1. A missing closing brace leaves the whole text to the parser,
// which rejects it.
TEST(UpdaterDecode, MembersAndTypes) {
  const std::string hash(64, 'a');
  struct {
    std::string body;
    bool ok;
    UpdateInfo want;
  } cases[] = {
      {R"({"version":"3.0"})", true, {"3.0", "", 0, "", ""}},
      {R"({"version":null,"size":null,"url":"u"})", true, {"", "u", 0, "", ""}},
      {R"( {"size":7} {"size":8})", true, {"", "", 7, "", ""}},
      {R"({"sha256":")" + std::string(64, 'A') + R"("})", true, {"", "", 0, "", hash}},
      {R"({"size":-1})", false, {}},
      {R"({"size":1.5})", false, {}},
      {R"({"size":18446744073709551615})", false, {}},
      {R"({"version":2})", false, {}},
      {R"({"sha256":")" + std::string(63, 'a') + R"(g"})", false, {}},
      {R"(["2.6.0"])", false, {}},
      {R"({"version":"2.6.0")", false, {}},
  };
  for (const auto& c : cases) {
    auto got = decodeUpdateInfo(c.body);
    EXPECT_EQ(got.has_value(), c.ok) << c.body;
    // The second condition skips the comparison for a body that was wrongly accepted; the
    // expectation above has already reported it.
    if (got && c.ok) {
      EXPECT_EQ(*got, c.want) << c.body;
    }
  }
}

// Each refused text stops at a different rule. "2.5." leaves an empty part after its last dot,
// "1.2.3.4.5" still has text once four parts are filled, and "2.65536.0" passes the five-digit
// check but exceeds 65535.
TEST(UpdaterVersion, OnlyReleasesParse) {
  using V = platform::codesign::FileVersion;
  // An empty {} in the second column means nullopt, a refusal, and not the version 0.0.0.0.
  struct {
    const char* text;
    std::optional<V> want;
  } cases[] = {
      {"2.5.0", V{2, 5, 0, 0}},      {"v2.6", V{2, 6, 0, 0}},  {"2.10.0.7", V{2, 10, 0, 7}},
      {"3", V{3, 0, 0, 0}},          {"2.5.0-beta", {}},       {"2.5.0+build", {}},
      {"garbage", {}},               {"2.5.x", {}},            {"", {}},
      {"2..5", {}},                  {"2.5.", {}},             {"1.2.3.4.5", {}},
      {"2.65536.0", {}},             {" 2.6.0", {}},           {"2.-1.0", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseVersion(c.text), c.want) << c.text;
}

// The bytes of a scripted body: text repeated.
std::string repeated(const std::string& text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Writes two lower-case digits per byte, so 10 becomes "0a". Without the fixed width the text
// could fall short of the 64 digits the decoder demands.
std::string sha256Of(std::string_view data) {
  platform::codesign::Sha256 d;
  d.update(data.data(), data.size());
  std::string out;
  for (uint8_t b : d.finish()) out += base::strf("%02x", b);
  return out;
}

// The other tests compute their expected hashes with this same Sha256 class, so a wrong digest
// would agree with itself there. These published values are the independent check.
TEST(UpdaterDigest, KnownValues) {
  EXPECT_EQ(sha256Of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // One million bytes are exactly 15625 blocks of 64, so the padding has to go into an extra block
  // of its own.
  EXPECT_EQ(sha256Of(repeated("a", 1000000)), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Runs each row through a check and then a download, so the refusals of DownloadUpdate are reached
// in the way the page reaches them.
TEST_F(UpdaterHttpTest, DownloadsOnlyWhatTheDescriptionDescribes) {
  const std::string body = repeated("0123456789abcdef", 4096);  // 65536 bytes
  const std::string hash = sha256Of(body);
  const std::string half = body.substr(0, 32768);
  // The routes differ in how the announced length relates to the body. "/cut" sends 2048 * 16 =
  // 32768 bytes but announces 65536, "/overlong" sends 65536 but announces 32768, and "/unsized"
  // announces none, which leaves the size to be checked while reading.
  const json routes = json::array({
      {{"path", "/sized"}, {"body", "0123456789abcdef"}, {"repeat", 4096}},
      {{"path", "/unsized"}, {"body", "0123456789abcdef"}, {"repeat", 4096}, {"chunked", true}},
      {{"path", "/moved"}, {"status", 302}, {"headers", {{"Location", "/sized"}}}},
      {{"path", "/cut"}, {"body", "0123456789abcdef"}, {"repeat", 2048}, {"length", 65536}},
      {{"path", "/overlong"}, {"body", "0123456789abcdef"}, {"repeat", 4096}, {"length", 32768}},
      {{"path", "/broken"}, {"status", 500}, {"body", "oops"}},
      {{"path", "/missing"}, {"status", 404}},
  });
  struct Case {
    const char* name;
    std::string version, path;
    int64_t size;
    std::string sha256;
    const char* error;  // "": the download succeeds with want
    std::string want;
  };
  const std::string wrong(64, '0');
  const Case cases[] = {
      {"size and hash", "2.6.0", "/sized", 65536, hash, "", body},
      {"hash alone, no length", "2.6.0", "/unsized", 0, hash, "", body},
      {"size alone (an older description)", "2.6.0", "/unsized", 65536, "", "", body},
      {"redirect", "v2.6.1", "/moved", 65536, hash, "", body},
      // A server that sends more than its length: the body is the stated length, read at once.
      {"past its own length", "2.6.0", "/overlong", 32768, sha256Of(half), "", half},
      {"wrong hash", "2.6.0", "/sized", 65536, wrong, "下载更新失败: 下载文件的 SHA-256 与更新信息不符", ""},
      {"length differs", "2.6.0", "/sized", 1000, hash,
       "下载更新失败: 服务器给出的大小 65536 字节与更新信息的 1000 字节不符", ""},
      {"longer than described", "2.6.0", "/unsized", 1000, "",
       "下载更新失败: 下载的文件超过更新信息给出的 1000 字节", ""},
      {"hash alone, longer than the length", "2.6.0", "/overlong", 65536, hash,
       "下载更新失败: 服务器给出的大小 32768 字节与更新信息的 65536 字节不符", ""},
      {"shorter than described", "2.6.0", "/unsized", 70000, "",
       "下载更新失败: 下载的文件只有 65536 字节，更新信息给出的是 70000 字节", ""},
      {"cut short", "2.6.0", "/cut", 65536, hash, "下载更新时出错: the body ended after 32768 of 65536 bytes", ""},
      {"no size, no hash", "2.6.0", "/sized", 0, "", "下载更新失败: 更新信息既没有文件大小也没有 SHA-256，无法核对下载",
       ""},
      {"older", "2.4.0", "/sized", 65536, hash, "下载更新失败: 更新版本 2.4.0 不高于当前版本 2.5.0", ""},
      {"the same", "2.5", "/sized", 65536, hash, "下载更新失败: 更新版本 2.5 不高于当前版本 2.5.0", ""},
      {"a prerelease", "2.6.0-beta", "/sized", 65536, hash, "下载更新失败: 无法识别更新版本 \"2.6.0-beta\"", ""},
      {"status 500", "2.6.0", "/broken", 4, "", "下载服务器返回状态码 500", ""},
      {"status 404", "2.6.0", "/missing", 4, "", "下载服务器返回状态码 404", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json desc = {{"version", c.version}, {"url", url(c.path)}, {"size", c.size}, {"sha256", c.sha256}};
    // A new service for each row starts with no remembered description, so a row cannot pass on
    // what an earlier one checked.
    Service service(Service::Options{.packaged = [] { return false; }, .downloadFolder = folder_});
    // The common routes are copied and completed with this row's own "/desc", because its version,
    // address, size and hash change each time.
    json script = routes;
    script.push_back({{"path", "/desc"}, {"body", desc.dump()}});
    server().script(script);
    // This succeeds even for "2.6.0-beta" or a description without size and hash: the decoder
    // checks types and form, and DownloadUpdate judges whether the offer can be used.
    auto checked = service.CheckForUpdate(url("/desc"));
    ASSERT_TRUE(checked) << checked.error().text();
    auto got = service.DownloadUpdate(url(c.path));
    if (*c.error) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().text().starts_with(c.error)) << got.error().text();
      // In the rows that fail while reading or at the hash, the file already exists by then. This
      // therefore requires that a file dropped without keep() disappears.
      EXPECT_TRUE(downloads().empty()) << "a failed download leaves nothing";
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(base::path::dirName(*got), folder_);
    EXPECT_TRUE(base::path::baseName(*got).starts_with(kDownloadPrefix)) << *got;
    // Comparing inside EXPECT_TRUE keeps up to 65536 bytes of content out of the failure message.
    EXPECT_TRUE(fs::readFile(*got).value_or("") == c.want);
    auto p = service.GetDownloadProgress();
    EXPECT_FALSE(p.Running);
    // The counter is reset only when another download begins, so the final number can still be
    // read after this one has ended.
    EXPECT_EQ(p.Received, c.want.size());
    // The rows share folder_, and a file left here would make the next failing row look as if it
    // had left something behind.
    ASSERT_TRUE(fs::removeFile(*got));
  }
}

// Covers the order of calls and the exact match of addresses, where
// DownloadsOnlyWhatTheDescriptionDescribes covers the content.
TEST_F(UpdaterHttpTest, DownloadsAreBoundToTheCheckedDescription) {
  const std::string body = repeated("x", 100);
  server().script(json::array({
      {{"path", "/file"}, {"body", body}},
      {{"path", "/desc"}, {"body", json{{"version", "2.6.0"}, {"url", url("/file")}, {"size", 100}}.dump()}},
      {{"path", "/plain"}, {"body", R"({"version":"2.6.0","url":"http://example.com/K.exe","size":100})"}},
  }));
  auto before = service_.DownloadUpdate(url("/file"));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().text(), "下载更新失败: 请先检查更新");

  ASSERT_TRUE(service_.CheckForUpdate(url("/desc")));
  // Addresses are compared as whole texts, so an added query is enough to be refused even though
  // it names the same path.
  auto other = service_.DownloadUpdate(url("/file?other"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "下载更新失败: 下载地址与更新信息中的地址不符");

  // Each download is a file of its own that did not exist before.
  auto first = service_.DownloadUpdate(url("/file"));
  // A finished download does not use up the remembered description, so the same offer may be
  // fetched again.
  auto second = service_.DownloadUpdate(url("/file"));
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(downloads().size(), 2u);

  // The check accepts this description because it looks only at the address it fetches, not at the
  // one inside. The https rule for the file is applied when the download is asked for.
  ASSERT_TRUE(service_.CheckForUpdate(url("/plain")));
  auto plain = service_.DownloadUpdate("http://example.com/K.exe");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text(), "下载更新失败: 下载地址必须使用 HTTPS: http://example.com/K.exe");
  // The four are the "/desc" check, two downloads of "/file" and the "/plain" check.
  EXPECT_EQ(server().requests().size(), 4u) << "nothing was fetched for the refused downloads";
}

#ifdef _WIN32
// Wine keeps no access list or owner on files (each reads back as the user's own), so the
// folder's security can be checked only on Windows; under Wine the same calls run and succeed.
bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }
#endif

TEST_F(UpdaterHttpTest, TheDownloadFolderIsForAdministratorsOnly) {
  // Made by anyone beforehand, with access for all: taken over.
  ASSERT_TRUE(fs::createDirs(folder_));
#ifndef _WIN32
  // Starting from the widest mode shows that the 0700 found later was set by the service and not
  // inherited from how the folder was made.
  ASSERT_EQ(::chmod(folder_.c_str(), 0777), 0);
#endif
  server().script(json::array({
      {{"path", "/file"}, {"body", "data"}},
      {{"path", "/desc"}, {"body", json{{"version", "2.6.0"}, {"url", url("/file")}, {"size", 4}}.dump()}},
  }));
  ASSERT_TRUE(service_.CheckForUpdate(url("/desc")));
  auto got = service_.DownloadUpdate(url("/file"));
  ASSERT_TRUE(got) << got.error().text();
#ifdef _WIN32
  if (!underWine()) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoA(folder_.c_str(), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                    nullptr, &sd),
              ERROR_SUCCESS);
    LPSTR text = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorA(
        sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION, &text, nullptr));
    // The text is copied before LocalFree releases it. Both it and the descriptor were allocated
    // by the system calls and have to be freed by the caller.
    const std::string sddl = text;
    LocalFree(text);
    LocalFree(sd);
    // The owner is the Administrators group, and P stops access entries from being inherited from
    // the parent folder. The two entries give full access to SYSTEM and Administrators, and OICI
    // passes them on to files and folders inside. The match is exact, so any further entry fails
    // it.
    EXPECT_EQ(sddl, "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  }
#else
  struct stat st{};
  ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so a stray one of those
  // fails too.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  ASSERT_EQ(::stat(got->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
#endif

  // Whatever else stands in the folder's place is refused, never followed.
  std::vector<std::string> places = {data_ / "file"};
  testutil::writeFile(places[0], "not a folder");
#ifndef _WIN32
  // The link leads to a real, writable folder, so a service that followed it would succeed and
  // leave its file there. The empty listing at the end rules that out.
  TempDir elsewhere;
  places.push_back(data_ / "linked");
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), places[1].c_str()), 0);
#endif
  for (const auto& place : places) {
    // Only the download folder differs from the good case above; the description and the file are
    // the same, so the refusal can come only from what stands in that place.
    Service service(Service::Options{.packaged = [] { return false; }, .downloadFolder = place});
    ASSERT_TRUE(service.CheckForUpdate(url("/desc")));
    auto refused = service.DownloadUpdate(url("/file"));
    ASSERT_FALSE(refused) << place;
    EXPECT_EQ(refused.error().text(), "创建临时文件失败: mkdir " + place + ": a file or link is in the folder's place");
  }
#ifndef _WIN32
  EXPECT_TRUE(fs::listDir(elsewhere.path()).value_or(std::vector<fs::FileInfo>{}).empty());
#endif
}

// The server pauses partway through the body, which leaves a window to look at the progress and to
// try a second download while the first holds its lock.
TEST_F(UpdaterHttpTest, DownloadProgressAndOneDownloadAtATime) {
  server().script(json::array({
      {{"path", "/slow"}, {"body", "0123456789abcdef"}, {"repeat", 4096}, {"stallAfter", 20000}, {"stallMs", 1500}},
      {{"path", "/desc"}, {"body", json{{"version", "2.6.0"}, {"url", url("/slow")}, {"size", 65536}}.dump()}},
  }));
  ASSERT_TRUE(service_.CheckForUpdate(url("/desc")));
  // Should an ASSERT below return early, the future's destructor still waits for the download, so
  // the thread never outlives the fixture it uses.
  auto running = std::async(std::launch::async, [&] { return service_.DownloadUpdate(url("/slow")); });
  // A count above zero means the download holds its lock and has already stored its total, since
  // total_ is set before the read loop. Without this wait the second call could win the lock.
  ASSERT_TRUE(testutil::eventually([&] { return service_.GetDownloadProgress().Received > 0; }));
  auto mid = service_.GetDownloadProgress();
  EXPECT_TRUE(mid.Running);
  EXPECT_EQ(mid.Total, 65536u);
  EXPECT_LT(mid.Received, 65536u);
  // The received count depends on timing, so the JSON is compared with the snapshot's own number.
  EXPECT_EQ(json(mid), (json{{"receivedBytes", mid.Received}, {"totalBytes", 65536}, {"running", true}}));

  // This has to come before running.get(). The lock is only tried, so the call returns at once
  // instead of queueing behind the first download.
  auto second = service_.DownloadUpdate(url("/slow"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "已有更新正在下载");

  auto first = running.get();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(fs::readFile(*first).value_or("").size(), 65536u);
  EXPECT_FALSE(service_.GetDownloadProgress().Running);
}

TEST(UpdaterPackaged, StorePackagesAreLeftToTheStore) {
  struct {
    std::optional<long> code;
    // 122 and 87 are both error codes other than 15700 and count as packaged, whichever they are;
    // nullopt stands for a system without the function.
    bool packaged;
  } cases[] = {{15700, false}, {0, false}, {std::nullopt, false}, {122, true}, {87, true}};
  for (const auto& c : cases) EXPECT_EQ(packagedFrom(c.code), c.packaged) << c.code.value_or(-1);
  // Neither Wine nor Linux runs this test as a package.
  EXPECT_FALSE(isPackaged());
  // A service built without options falls back to isPackaged(), so this covers the default that
  // the other tests replace.
  EXPECT_FALSE(Service().IsPackaged());

  TestServer server;
  ASSERT_TRUE(server.ok());
  // The route would answer properly, so the empty request list below shows that no request was
  // made, not that one failed.
  server.script(json::array({{{"path", "/desc"}, {"body", kDescription}}}));
  Service packaged(Service::Options{.packaged = [] { return true; }});
  auto info = packaged.CheckForUpdate(server.base() + "/desc");
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(*info, (UpdateInfo{kVersion, "", 0, ""}));
  EXPECT_TRUE(server.requests().empty()) << "a packaged program asks nobody";
  // The store refusal comes before the platform check and before the path is opened, so the result
  // is the same on every system and for a file that does not exist.
  auto applied = packaged.ApplyUpdate("C:\\whatever.exe");
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().text(), "应用商店版本请通过 Microsoft Store 更新");
  // Pins the version that the older, equal and newer cases throughout these tests are measured
  // against.
  EXPECT_EQ(packaged.GetVersion(), "2.5.0");
}

TEST(UpdaterScript, PathsAreQuotedAndPercentSignsDoubled) {
  // The folder name mixes blanks, an existing variable, "&" and parentheses, all of which cmd
  // would act on if a path stood unquoted or a "%" stayed single.
  ScriptPaths paths{"C:\\Program Files\\K %PATH% & (x)\\Kelvaro.exe",
                    "C:\\Program Files\\K %PATH% & (x)\\update\\Kelvaro.exe.old",
                    "C:\\Program Files\\K %PATH% & (x)\\update\\Kelvaro_Update.exe",
                    "C:\\Program Files\\K %PATH% & (x)\\update\\Kelvaro_Update.bat",
                    "C:\\Windows\\system32\\chcp.com",
                    "C:\\Windows\\system32\\timeout.exe"};
  auto script = updateScript(paths);
  ASSERT_TRUE(script) << script.error().text();
  EXPECT_EQ(script->find('\r'), std::string::npos);
  // The line that deletes the script has to be the last one, because cmd reads a batch file while
  // running it.
  EXPECT_TRUE(script->ends_with("del \"C:\\Program Files\\K %%PATH%% & (x)\\update\\Kelvaro_Update.bat\"\n"))
      << *script;
  EXPECT_NE(script->find("copy /y \"C:\\Program Files\\K %%PATH%% & (x)\\update\\Kelvaro_Update.exe\" "
                         "\"C:\\Program Files\\K %%PATH%% & (x)\\Kelvaro.exe\"\n"),
            std::string::npos)
      << *script;
  // Outside the paths only the script's own variables remain.
  std::string rest = *script;
  // Erases the 8 characters of each doubled path variable and then the 12 of each "%ERRORLEVEL%".
  // A "%" still left would be one that cmd could expand unexpectedly.
  for (size_t at; (at = rest.find("%%PATH%%")) != std::string::npos;) rest.erase(at, 8);
  for (size_t at; (at = rest.find("%ERRORLEVEL%")) != std::string::npos;) rest.erase(at, 12);
  EXPECT_EQ(rest.find('%'), std::string::npos) << rest;

  // A double quote would end the quoting early, a line break would split the command, and an empty
  // path would leave a command without its operand. All six paths pass through the same quoting,
  // so changing one of them is enough.
  for (std::string bad : {"C:\\a\"b\\Kelvaro.exe", "C:\\a\nb\\Kelvaro.exe", ""}) {
    ScriptPaths p = paths;
    p.Update = bad;
    EXPECT_FALSE(updateScript(p)) << bad;
  }
}

#ifndef _WIN32
// The platform check precedes everything that touches the disk, so not even the "update" folder
// beside the program may appear.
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

// The marker differs from the content the tests wait for, so a missing or locked file simply keeps
// a polling check going. Two unreadable files would compare equal, however.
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
    // The test program is copied under the fixed name Kelvaro.exe, so the script can delete and
    // replace it without touching the original.
    testutil::writeFile(exe, contentOf(testProgram(running)));
  }
  std::string update(const std::string& file) const {
    return base::path::join(base::path::join(folder, kUpdateFolder), file);
  }
  // The tests read this as a log of starts: "1" from the first running program and "2" from the
  // update.
  std::string started() const { return contentOf(base::path::join(folder, "started.txt")); }
  Service service() const {
    // The path is captured by value, so the service does not depend on this object staying alive.
    return Service(Service::Options{.executablePath = [exe = exe]() -> base::Result<std::string> { return exe; },
                                    .packaged = [] { return false; },
                                    .scriptWindow = false});
  }
};

// Pairs a running program with an update file and expects either a refusal that changes nothing or
// a complete replacement. These files never went through DownloadUpdate, so no described version
// is compared here.
TEST(UpdaterApply, OnlyANewerProgramOfOurPublisherPasses) {
  TempDir downloads;
  const std::string refused = std::string(kSignatureRefused) + ": ";
  // Wine's WinVerifyTrust checks no revocation (the whole chain is asked for) and trusts any
  // root, so a revoked or untrusted signer can be shown only on Windows; digests, signers,
  // issuers and versions are checked here as they are there.
  struct {
    const char* running;
    const char* update;
    std::string error;   // "" when accepted; else the refusal's start
    // Left empty where the error text already says everything; searching for "" finds it at
    // position 0, so that check then passes.
    const char* reason;  // part of the refusal
  } cases[] = {
      {"running_ours.exe", "update_unsigned.exe", refused, "not signed"},
      {"running_ours.exe", "update_tampered.exe", refused, "0x80096010"},
      {"running_ours.exe", "update_other.exe", refused, "Another Publisher"},
      // Our very name, vouched for by another authority.
      {"running_ours.exe", "update_impostor.exe", refused, "issued by \"CN=Impostor Test Root\""},
      {"running_unsigned.exe", "update_unsigned.exe", refused, "not signed"},
      {"running_unsigned.exe", "update_tampered.exe", refused, "0x80096010"},
      {"running_ours.exe", "update_older.exe", "更新文件的版本 2.4.9 不高于当前版本 2.5.0，不会安装", ""},
      {"running_ours.exe", "update_same.exe", "更新文件的版本 2.5.0 不高于当前版本 2.5.0，不会安装", ""},
      {"running_ours.exe", "update_unversioned.exe", "更新文件没有版本信息，不会安装", ""},
      {"running_unsigned.exe", "update_older.exe", "更新文件的版本 2.4.9 不高于当前版本 2.5.0", ""},
      {"running_ours.exe", "update_ours.exe", "", ""},
      {"running_unsigned.exe", "update_other.exe", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.running) + " <- " + c.update);
    ProgramFolder program(c.running);
    // The rows share one download folder, and a unique name keeps them from overwriting each
    // other's file.
    const std::string downloaded = downloads / testutil::uniqueName("Kelvaro_Update", ".exe");
    testutil::writeFile(downloaded, contentOf(testProgram(c.update)));
    testutil::LogCapture log;
    // The service is a temporary that is gone after this statement; the script it started works on
    // without it.
    auto pid = program.service().applyUpdate(downloaded);
    if (!c.error.empty()) {
      ASSERT_FALSE(pid);
      EXPECT_TRUE(pid.error().text().starts_with(c.error)) << pid.error().text();
      EXPECT_NE(pid.error().text().find(c.reason), std::string::npos) << pid.error().text();
      EXPECT_FALSE(fs::exists(program.update(kScriptName)));
      EXPECT_FALSE(fs::exists(program.update(kDownloadName))) << "nothing is copied before the check";
      // A refused update must also leave the installed program exactly as it was.
      EXPECT_EQ(contentOf(program.exe), contentOf(testProgram(c.running)));
      continue;
    }
    ASSERT_TRUE(pid) << pid.error().text();
    // Only an unsigned running program has no publisher to compare with, and only then may the log
    // say that any signer is accepted.
    EXPECT_EQ(log.has("not signed (a development build)"), std::string(c.running) == "running_unsigned.exe");
    // Nothing runs the old program, so the script replaces it at once and starts the new one.
    EXPECT_TRUE(testutil::eventually([&] { return program.started() == "2\n"; }, std::chrono::seconds(30)))
        << program.started();
    // Can be checked at once, because the script starts the new program only after its copy has
    // succeeded.
    EXPECT_EQ(contentOf(program.exe), contentOf(testProgram(c.update)));
    // Needs polling: the script deletes itself after starting the new program, so "2" may appear
    // while the file is still there.
    EXPECT_TRUE(testutil::eventually([&] { return !fs::exists(program.update(kScriptName)); }))
        << "the script removes itself";
    EXPECT_FALSE(fs::exists(program.update("Kelvaro.exe.old")));
    // The script's cmd works in the program's folder until it has ended.
    EXPECT_TRUE(testutil::eventually([&] { return fs::removeTree(program.folder).has_value(); }));
  }
}

TEST(UpdaterApply, TheDownloadMustBeTheVersionItsDescriptionOffers) {
  TestServer server;
  ASSERT_TRUE(server.ok());
  const std::string file = contentOf(testProgram("update_ours.exe"));
  for (auto [offered, error] : {std::pair{"2.7.0", "更新文件的版本 2.6.0 与更新信息的版本 2.7.0 不符"}, {"2.6", ""}}) {
    SCOPED_TRACE(offered);
    ProgramFolder program("running_ours.exe");
    TempDir data;
    // One service must make all three calls: the offered version is kept in memory beside the
    // downloaded path and is compared only when that same path is applied.
    Service service(Service::Options{.executablePath = [exe = program.exe]() -> base::Result<std::string> { return exe; },
                                     .packaged = [] { return false; },
                                     .scriptWindow = false,
                                     .downloadFolder = data / "update"});
    const json desc = {{"version", offered},
                       {"url", server.base() + "/Kelvaro.exe"},
                       {"size", file.size()},
                       {"sha256", sha256Of(file)}};
    server.script(json::array({
        {{"path", "/desc"}, {"body", desc.dump()}},
        {{"path", "/Kelvaro.exe"}, {"bodyFile", testutil::hostPath(testProgram("update_ours.exe"))}},
    }));
    ASSERT_TRUE(service.CheckForUpdate(server.base() + "/desc"));
    auto path = service.DownloadUpdate(server.base() + "/Kelvaro.exe");
    ASSERT_TRUE(path) << path.error().text();
    auto pid = service.applyUpdate(*path);
    if (*error) {
      ASSERT_FALSE(pid);
      EXPECT_EQ(pid.error().text(), error);
      EXPECT_FALSE(fs::exists(program.update(kScriptName)));
      continue;
    }
    ASSERT_TRUE(pid) << pid.error().text();
    EXPECT_TRUE(testutil::eventually([&] { return program.started() == "2\n"; }, std::chrono::seconds(30)))
        << program.started();
    EXPECT_EQ(contentOf(program.exe), file);
    EXPECT_TRUE(testutil::eventually([&] { return fs::removeTree(program.folder).has_value(); }));
  }
}

TEST(UpdaterApply, ScriptWaitsForTheProgramThenReplacesAndRestartsIt) {
  // Blanks, "%" and "!" in the folder: a variable that exists, so any expansion would show. (The
  // script's cmd runs with /d, so no AutoRun command runs first; Wine's cmd has no AutoRun to
  // show that with.)
  ProgramFolder program("running_ours.exe", "Kelvaro %PATH% 100% !PATH! x");
  TempDir downloads;
  const std::string downloaded = downloads / kDownloadName;
  testutil::writeFile(downloaded, contentOf(testProgram("update_ours.exe")));
  // The running process keeps its executable from being deleted, which is what holds the script in
  // its wait loop.
  auto running = platform::process::start(program.exe, {"wait"});
  ASSERT_TRUE(running) << running.error().text();
  // Waits until the program has really started; otherwise the script might delete the file before
  // anything holds it.
  ASSERT_TRUE(testutil::eventually([&] { return program.started() == "1\n"; }));

  auto script = program.service().applyUpdate(downloaded);
  ASSERT_TRUE(script) << script.error().text();
  auto text = fs::readFile(program.update(kScriptName));
  ASSERT_TRUE(text);
  // Each "%" in the folder name is doubled in the script, while "!" stays as it is, because cmd is
  // started with /v:off.
  EXPECT_NE(text->find("Kelvaro %%PATH%% 100%% !PATH! x\\Kelvaro.exe\""), std::string::npos) << *text;
  // The verified copy is what gets installed, whatever happens to the download afterwards.
  testutil::writeFile(downloaded, "changed after the check");

  // While the old program runs, it stays.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // Neither a second start nor a changed file may show while the old process lives.
  EXPECT_EQ(program.started(), "1\n");
  EXPECT_EQ(contentOf(program.exe), contentOf(testProgram("running_ours.exe")));

  // Once the process is gone, the next round of the loop can delete the file; each round first
  // waits about two seconds, hence the long limit below.
  ASSERT_TRUE(platform::process::kill(*running));
  EXPECT_TRUE(testutil::eventually([&] { return program.started() == "1\n2\n"; }, std::chrono::seconds(30)))
      << program.started();
  // The download was overwritten after the check, so this content can only have come from the
  // checked copy.
  EXPECT_EQ(contentOf(program.exe), contentOf(testProgram("update_ours.exe")));
  EXPECT_FALSE(fs::exists(program.update("Kelvaro.exe.old")));
  EXPECT_TRUE(testutil::eventually([&] { return fs::removeTree(program.folder).has_value(); }));
}

// Makes the second copy of the script fail after the old program was deleted, the one moment when
// the folder holds no working executable.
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
  // A share mode of 0 bars every other open. It is taken only after applyUpdate has returned,
  // since the service holds the same file until then, and while the old program still keeps the
  // script from reaching its copy.
  HANDLE lock = CreateFileW(copy.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(lock, INVALID_HANDLE_VALUE);
  // This wait also gives the later one its meaning: before the aside copy exists, a check that it
  // is gone would pass immediately.
  ASSERT_TRUE(testutil::eventually([&] { return fs::exists(program.update("Kelvaro.exe.old")); }))
      << "the old program is copied aside first";
  ASSERT_TRUE(platform::process::kill(*running));

  // Deleted, not replaced, then moved back: the aside copy disappears when it is back.
  EXPECT_TRUE(
      testutil::eventually([&] { return !fs::exists(program.update("Kelvaro.exe.old")); }, std::chrono::seconds(30)));
  // The lock is released only after the old program is back; earlier, the copy might still
  // succeed. It also has to go before the folder can be removed.
  CloseHandle(lock);
  EXPECT_EQ(contentOf(program.exe), contentOf(testProgram("running_ours.exe")));
  // Gives a mistaken restart time to write its line before the log is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(program.started(), "1\n") << "nothing was restarted";
  // The failure branch exits before the lines that restart the program and delete the script.
  EXPECT_TRUE(fs::exists(program.update(kScriptName))) << "a failed script stays for the user";
  EXPECT_TRUE(testutil::eventually([&] { return fs::removeTree(program.folder).has_value(); }));
}
#endif

}  // namespace
}  // namespace kelvaro::updater
