// The service as its clients see it: kelvaro-api started as a process on loopback, driven over
// HTTP, once on an SQLite file and once on a PostgreSQL server of the test's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "server/secrets.h"
#include "server/testing.h"
#include "testutil/testutil.h"

namespace kelvaro::server {
namespace {

using testing::ApiServer;
using testing::Json;
using testing::PgServer;
using testing::RequestOptions;
using testing::Response;

// Runs the service as a separate process and checks its answers over HTTP, for the whole API on
// both databases and for request framing on SQLite alone. A test first calls start(), which
// launches the process on this test's own database with cheap password hashes, then sends requests
// through helpers that end in call(), where the JSON form of the answer is checked. Sessions
// returned by login() and refreshed() carry tokens from one request to the next. TearDown() stops
// a started process and expects exit status 0. Failure counts, quotas and spent tokens build up in
// the service, so the order of requests within a test matters.
enum class Backend { Sqlite, Postgres };

// These texts are compared byte for byte with the service's answers, so a change of wording there
// has to be made here too. The first belongs to a refused access token, the second to a refused
// refresh token.
constexpr const char* kUnauthorized = "未登录或登录已过期，请重新登录";
constexpr const char* kRefreshInvalid = "登录已失效，请重新登录";
constexpr const char* kLoginFailed = "用户名或密码错误";
constexpr const char* kTooManyFailures = "登录失败次数过多，请稍后再试";

// Whole seconds with the fraction cut off, so the result can be almost a second behind the clock.
// It counts on the wall clock, as the service's expiresAt does, and can be compared with it
// directly.
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Sleeps until the wall clock has passed the given Unix second.
void sleepPast(int64_t unixSecond) {
  // Wakes 50 ms after the given second begins: for 100 the target is 100.05. A moment already past
  // makes the sleep return at once, so a slow run loses nothing here.
  const auto target =
      std::chrono::system_clock::time_point(std::chrono::seconds(unixSecond)) + std::chrono::milliseconds(50);
  std::this_thread::sleep_until(target);
}

// What one login or refresh answered. It is a snapshot: after refreshed(s.refresh) the old Session
// still holds the replaced access token and the spent refresh token, which the tests use to replay
// them. Tokens stay empty when the answer held none.
struct Session {
  std::string access;
  std::string refresh;
  int64_t expiresAt = 0;
  Json user;
};

class ApiTest : public ::testing::TestWithParam<Backend> {
 protected:
  // A fatal failure here makes GoogleTest skip the test body but still run TearDown(), which is
  // why started_ exists. With PostgreSQL the tests get a database each from one server, so names
  // registered in one test are free in the next.
  void SetUp() override {
    if (GetParam() == Backend::Postgres) {
      pg_ = PgServer::instance();
      ASSERT_NE(pg_, nullptr) << PgServer::startError();
      conninfo_ = pg_->createDatabase();
    }
  }
  // A clean stop; a sanitizer's report at exit would change the status.
  void TearDown() override {
    // A test that was skipped, or whose start failed, has no process to stop. started_ stays true
    // after a test stops the service itself, so stop() is then called a second time and has to
    // answer 0 again.
    if (started_) {
      EXPECT_EQ(server_.stop(), 0) << server_.output();
    }
  }

  // Starts the service on this test's database. Password hashing is cheap unless the flags say
  // otherwise (later flags win).
  void start(const std::vector<std::string>& flags = {}) {
    // The registration limit is raised to a million because a test registers its users from the
    // same loopback address and would otherwise run into the limit per address. The test of that
    // limit passes its own value.
    std::vector<std::string> all = {"--weak-hashes-for-tests",  "--argon2-passes", "1", "--argon2-memory", "1024",
                                    "--register-limit-address", "1000000"};
    std::map<std::string, std::string> env;
    if (GetParam() == Backend::Sqlite) {
      all.insert(all.end(), {"--db", dbPath()});
    } else {
      // The password travels in libpq's own variable, never on the command line.
      all.insert(all.end(), {"--postgres", conninfo_});
      env["PGPASSWORD"] = pg_->password();
    }
    // The test's flags go last so that they override the ones above: start({"--argon2-passes",
    // "2"}) passes 1 first and 2 afterwards, and 2 holds.
    all.insert(all.end(), flags.begin(), flags.end());
    // A failed ASSERT leaves this function, not the test that called it. The test then goes on and
    // its requests fail, while started_ stays false and TearDown() has nothing to stop.
    ASSERT_TRUE(server_.start(all, env)) << server_.error();
    started_ = true;
  }

  // The path depends on whether the tmpfs is mounted, so sqliteOnTmpfs() has to come before
  // start(); afterwards the service and storeContents() would look at different files.
  std::string dbPath() const { return tmpfs_ ? tmpfs_->path + "/api.db" : dir_ / "api.db"; }

  // Every answer of the service is JSON, errors included.
  Response call(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt,
                const RequestOptions& options = {}) {
    // No body at all and an empty object are different requests: std::nullopt sends none,
    // Json::object() sends "{}". The checks below are not fatal, so the caller gets the answer
    // even when its form is wrong.
    Response r =
        testing::request(method, server_.url(path), body ? std::optional(body->dump()) : std::nullopt, options);
    EXPECT_EQ(r.error, "") << method << " " << path;
    EXPECT_TRUE(r.contentType.starts_with("application/json")) << method << " " << path << ": " << r.contentType;
    // An error has to carry a text. For a success errorText() is expected to be empty, which lets
    // the tables in the tests compare it with "" in their 201 rows.
    if (r.status >= 400) {
      EXPECT_FALSE(r.errorText().empty()) << r.body;
    }
    return r;
  }
  // RequestOptions is filled by position: the access token is first, the local address to send
  // from is third, extra header lines are fourth. An empty token stands for a caller who is not
  // logged in.
  Response post(const std::string& path, const Json& body, const std::string& token = {}) {
    return call("POST", path, body, RequestOptions{token, {}, {}, {}});
  }

  Json registerUser(const std::string& name, const std::string& password, Json extra = Json::object()) {
    Json body = {{"username", name}, {"password", password}, {"email", ""},
                 {"phone", ""},      {"deviceId", "dev"},    {"avatar", ""}};
    body.update(extra);
    Response r = post("/api/v1/auth/register", body);
    EXPECT_EQ(r.status, 201) << name << ": " << r.body;
    return r.json();
  }

  Response tryLogin(const std::string& name, const std::string& password, const std::string& from = {},
                    std::vector<std::string> headers = {}) {
    return call("POST", "/api/v1/auth/login", Json{{"username", name}, {"password", password}, {"deviceId", "dev"}},
                RequestOptions{{}, {}, from, std::move(headers)});
  }

  Session login(const std::string& name, const std::string& password) {
    Response r = tryLogin(name, password);
    EXPECT_EQ(r.status, 200) << name << ": " << r.body;
    Json j = r.json();
    // value() throws on anything but an object, so such an answer ends here with an empty Session.
    // An error answer is an object without these members: the tokens become "" and the user null,
    // and the status check above has already recorded the failure.
    if (!j.is_object()) return {};
    return Session{j.value("accessToken", ""), j.value("refreshToken", ""), j.value("expiresAt", int64_t{0}),
                   j["user"]};
  }

  // Returns the answer as it is, for tests that expect a refusal; refreshed() is the form for an
  // expected success. A successful call spends the token, so a second call with the same one is a
  // replay and ends the session.
  Response refresh(const std::string& token) { return post("/api/v1/auth/refresh", Json{{"refreshToken", token}}); }
  Session refreshed(const std::string& token) {
    Response r = refresh(token);
    EXPECT_EQ(r.status, 200) << r.body;
    Json j = r.json();
    if (!j.is_object()) return {};
    return Session{j.value("accessToken", ""), j.value("refreshToken", ""), j.value("expiresAt", int64_t{0}),
                   j["user"]};
  }

  // The tests' probe for whether an access token still works: 200 while its session lives, 401
  // once it has expired, been replaced or been ended. It only reads the profile, so it can be
  // repeated without changing the session.
  long profileStatus(const std::string& token) {
    return call("GET", "/api/v1/user/profile", std::nullopt, {token, {}, {}, {}}).status;
  }

  // What the database holds: the SQLite file's bytes (free pages included), or every row.
  std::string storeContents() {
    // SQLite in WAL mode keeps committed pages in "-wal" until a checkpoint copies them into the
    // main file, and a rollback journal holds earlier page contents. Leaving these files out could
    // miss an entry just written, or a secret that lingers there.
    if (GetParam() == Backend::Sqlite)
      return testing::readFile(dbPath()) + testing::readFile(dbPath() + "-wal") +
             testing::readFile(dbPath() + "-journal");
    return pg_->dump(conninfo_);
  }

  // A small file system of the test's own (root only), unmounted after the service has stopped.
  struct Tmpfs {
    explicit Tmpfs(std::string p) : path(std::move(p)) {}
    // Not copyable, because the destructor of a copy would unmount the same path a second time.
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;
    std::string path;
    ~Tmpfs() {
      // A plain unmount fails with EBUSY while a process still has a file open there. MNT_DETACH
      // then takes the mount out of the tree at once and lets the kernel release it when its last
      // user is gone, so the temporary directory can be removed.
      if (umount2(path.c_str(), 0) != 0) umount2(path.c_str(), MNT_DETACH);
    }
  };
  // Puts the SQLite file on a 4 MiB tmpfs (before start); false when mounting is not allowed.
  bool sqliteOnTmpfs() {
    const std::string path = dir_ / "tmpfs";
    if (mkdir(path.c_str(), 0700) != 0) return false;
    if (mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0700") != 0) return false;
    // Set only after the mount has succeeded, so the destructor unmounts nothing that was not
    // mounted here. From this line on dbPath() points into the tmpfs.
    tmpfs_.emplace(path);
    return true;
  }

  // Makes every write of failed logins fail, as on a full disk; mendWrites undoes it.
  void breakWrites() {
    // For SQLite this needs sqliteOnTmpfs() to have returned true before, since tmpfs_ is read
    // without a check.
    if (GetParam() == Backend::Sqlite) {
      // Fills the tmpfs to its last byte; never any other file system.
      struct statfs fs {};
      ASSERT_EQ(statfs(tmpfs_->path.c_str(), &fs), 0);
      // Both checks stand before the first write: the file system must be a tmpfs and at most 4u
      // << 20 = 4194304 bytes large. If the mount were not in place, the path would lie on the
      // disk of the machine, and filling that would harm far more than the test.
      ASSERT_EQ(fs.f_type, TMPFS_MAGIC);
      ASSERT_LE(fs.f_blocks * fs.f_bsize, 4u << 20);
      // O_EXCL makes a second call fail while the filler of the first is still there; mendWrites()
      // has to remove it in between.
      const int fd = ::open((tmpfs_->path + "/filler").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      const std::string block(64 * 1024, 'x');
      // Writes blocks of 65536 bytes until one is refused, then of 32768, and so on down to single
      // bytes. Stopping at the first refused large block could leave up to 64 KiB free, enough for
      // the database to record a few more failures.
      for (size_t n = block.size(); n > 0; n /= 2)
        while (::write(fd, block.data(), n) > 0) {
        }
      ::close(fd);
    } else {
      // The trigger sits on login_failures alone, so other tables stay writable and reads go on.
      // Being a row trigger, it fires for rows actually inserted, changed or deleted; a DELETE
      // that matches no row still succeeds.
      pg_->exec(conninfo_,
                "CREATE FUNCTION refuse_write() RETURNS trigger LANGUAGE plpgsql AS "
                "$$BEGIN RAISE EXCEPTION 'could not extend file: No space left on device'; END$$; "
                "CREATE TRIGGER full_disk BEFORE INSERT OR UPDATE OR DELETE ON login_failures "
                "FOR EACH ROW EXECUTE FUNCTION refuse_write()");
    }
  }
  // Deleting the filler gives the tmpfs its space back. On PostgreSQL the trigger goes but its
  // function stays, so breakWrites() can be used once per database.
  void mendWrites() {
    if (GetParam() == Backend::Sqlite)
      ASSERT_EQ(std::remove((tmpfs_->path + "/filler").c_str()), 0);
    else
      pg_->exec(conninfo_, "DROP TRIGGER full_disk ON login_failures");
  }

  // Declared before server_, which is built from its path, and therefore destroyed after it. The
  // members below go first, in reverse order.
  testutil::TempDir dir_;
  ApiServer server_{dir_.path()};
  bool started_ = false;
  // Null in SQLite runs, so it also tells which database is in use. The tests do not own it.
  PgServer* pg_ = nullptr;
  std::string conninfo_;
  std::optional<Tmpfs> tmpfs_;  // destroyed before dir_, after TearDown stopped the service
};

TEST_P(ApiTest, AnswersInTheFormTheProgramReads) {
  start({"--argon2-passes", "2", "--argon2-memory", "65536"});  // the production cost
  Response health = call("GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.json(), (Json{{"status", "ok"}}));

  Response reg = post("/api/v1/auth/register", Json{{"username", "Alice"},
                                                    {"email", "alice@example.cn"},
                                                    {"password", "secret1"},
                                                    {"phone", "13800000000"},
                                                    {"deviceId", "dev-1"},
                                                    {"avatar", "https://example.cn/a.png"}});
  ASSERT_EQ(reg.status, 201) << reg.body;
  Json user = reg.json();
  ASSERT_TRUE(user["id"].is_number_integer()) << user;
  EXPECT_GT(user["id"].get<int64_t>(), 0);
  EXPECT_EQ(user["username"], "Alice");
  EXPECT_EQ(user["email"], "alice@example.cn");
  EXPECT_EQ(user["phone"], "13800000000");
  EXPECT_EQ(user["avatar"], "https://example.cn/a.png");
  EXPECT_EQ(user["totalCleanups"], 0);
  EXPECT_EQ(user["totalSpaceFreed"], 0);
  EXPECT_TRUE(
      std::regex_match(user["registeredAt"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << user;
  // Registering is not a login, so the time is still empty; the login further down has to fill it.
  EXPECT_EQ(user["lastLoginAt"], "");

  // The name is found whatever the case of its letters.
  Response in = tryLogin("alice", "secret1");
  ASSERT_EQ(in.status, 200) << in.body;
  Json login = in.json();
  std::set<std::string> keys;
  for (auto& [k, v] : login.items()) keys.insert(k);
  // Compared as a whole set, so a member too many fails the test just as a missing one does.
  EXPECT_EQ(keys, (std::set<std::string>{"user", "accessToken", "refreshToken", "expiresAt"}));
  EXPECT_EQ(login["user"]["id"], user["id"]);
  EXPECT_NE(login["user"]["lastLoginAt"], "");
  const std::string access = login["accessToken"], refreshToken = login["refreshToken"];
  EXPECT_GE(access.size(), 32u);
  EXPECT_NE(access, refreshToken);
  ASSERT_TRUE(login["expiresAt"].is_number_integer());
  // 86400 seconds is the default accessTtl of 24 hours. The tolerance of 30 seconds covers the
  // time between the service's clock reading and this one on a slow machine.
  EXPECT_NEAR(static_cast<double>(login["expiresAt"].get<int64_t>()), static_cast<double>(unixNow() + 86400), 30);

  Response profile = call("GET", "/api/v1/user/profile", std::nullopt, {access, {}, {}, {}});
  EXPECT_EQ(profile.status, 200);
  EXPECT_EQ(profile.json()["id"], user["id"]);
  EXPECT_EQ(profile.json()["email"], "alice@example.cn");
  // The refresh token is in the list because it is genuine but of the wrong kind: it may buy a new
  // pair, yet it must not open the profile.
  for (const std::string& token : {std::string(), std::string("not-a-token"), refreshToken}) {
    Response denied = call("GET", "/api/v1/user/profile", std::nullopt, {token, {}, {}, {}});
    EXPECT_EQ(denied.status, 401) << token;
    EXPECT_EQ(denied.errorText(), kUnauthorized);
  }
  // Argon2id at libsodium's interactive cost.
  EXPECT_NE(storeContents().find("$argon2id$v=19$m=65536,t=2,p=1$"), std::string::npos);
}

TEST_P(ApiTest, RegisterChecksWhatItStores) {
  start();
  registerUser("Taken", "secret1");
  struct Case {
    Json body;
    long status;
    std::string error;
  };
  const std::string longName(65, 'n');
  // Lengths are counted in UTF-8 bytes: seven Chinese characters make 21 and are refused, six make
  // 18 and pass. Zero bytes need the explicit length, as a plain literal would end there;
  // "secret\0x" has 8 bytes, so the refusal is for the byte and not the length. "bob" and "carol"
  // appear only in refused rows, so the names stay free and no row is answered as taken.
  const Case cases[] = {
      {{{"username", ""}, {"password", "secret1"}}, 400, "用户名和密码不能为空"},
      {{{"username", "bob"}, {"password", ""}}, 400, "用户名和密码不能为空"},
      {Json::object(), 400, "用户名和密码不能为空"},
      {{{"username", "bob"}, {"password", "12345"}}, 400, "密码长度需为6-18位"},
      {{{"username", "bob"}, {"password", "1234567890123456789"}}, 400, "密码长度需为6-18位"},
      {{{"username", "bob"}, {"password", "七个汉字的密码"}}, 400, "密码长度需为6-18位"},  // 21 bytes
      {{{"username", "six"}, {"password", "123456"}}, 201, ""},
      {{{"username", "eighteen"}, {"password", "六个汉字密码"}}, 201, ""},  // 18 bytes
      {{{"username", "taken"}, {"password", "secret1"}}, 409, "用户名已被注册"},
      {{{"username", 5}, {"password", "secret1"}}, 400, "用户名必须是文本"},
      {{{"username", std::string("a\0b", 3)}, {"password", "secret1"}}, 400, "用户名含有无效字符"},
      {{{"username", longName}, {"password", "secret1"}}, 400, "用户名过长（最多64字节）"},
      {{{"username", " bob"}, {"password", "secret1"}}, 400, "用户名不能以空格开头或结尾"},
      {{{"username", "bob "}, {"password", "secret1"}}, 400, "用户名不能以空格开头或结尾"},
      {{{"username", "   "}, {"password", "secret1"}}, 400, "用户名不能以空格开头或结尾"},
      {{{"username", "bob\u3000"}, {"password", "secret1"}}, 400, "用户名不能以空格开头或结尾"},
      {{{"username", "\u00a0bob"}, {"password", "secret1"}}, 400, "用户名不能以空格开头或结尾"},
      {{{"username", "bo\u200bb"}, {"password", "secret1"}}, 400, "用户名含有无效字符"},
      {{{"username", "\u202eboB"}, {"password", "secret1"}}, 400, "用户名含有无效字符"},
      {{{"username", "bob\u2066"}, {"password", "secret1"}}, 400, "用户名含有无效字符"},
      {{{"username", "bob\u0085"}, {"password", "secret1"}}, 400, "用户名含有无效字符"},
      {{{"username", "bob\u2028x"}, {"password", "secret1"}}, 400, "用户名含有无效字符"},
      {{{"username", "bob"}, {"password", std::string("secret\0x", 8)}}, 400, "密码含有无效字符"},
      {{{"username", "carol"}, {"password", "secret1"}, {"contact", "x"}, {"deviceId", "d\u202e"}},
       400,
       "设备标识含有无效字符"},
      {{{"username", "b o b"}, {"password", "secret1"}}, 201, ""},
      {{{"username", "carol"}, {"password", "secret1"}, {"email", "not-an-email"}}, 400, "邮箱格式不正确"},
      {{{"username", "carol"}, {"password", "secret1"}, {"phone", "call me"}}, 400, "手机号格式不正确"},
      {{{"username", "carol"}, {"password", "secret1"}, {"avatar", "javascript:alert(1)"}}, 400, "头像地址无效"},
      {{{"username", "carol"}, {"password", "secret1"}, {"deviceId", std::string(129, 'd')}},
       400,
       "设备标识过长（最多128字节）"},
  };
  for (const Case& c : cases) {
    Response r = post("/api/v1/auth/register", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_EQ(r.errorText(), c.error) << c.body.dump();
  }
  EXPECT_EQ(tryLogin("eighteen", "六个汉字密码").status, 200);
  EXPECT_EQ(tryLogin("carol", "secret1").status, 401);  // no refused registration left an account
}

// The file holds password hashes: whatever mode it was left with, the service takes it back to
// its owner alone at start.
TEST_P(ApiTest, TheDatabaseFileIsTheOwnersAlone) {
  if (GetParam() != Backend::Sqlite) GTEST_SKIP() << "SQLite only";
  { std::ofstream(dbPath()).flush(); }
  // Sets the mode outright, because the mode of a newly created file depends on the umask. The
  // file has to exist before start(), or the service would create it and the test would not see a
  // wide mode being narrowed.
  ASSERT_EQ(::chmod(dbPath().c_str(), 0644), 0);
  start();
  registerUser("li", "secret1");
  struct stat st {};
  ASSERT_EQ(::stat(dbPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_P(ApiTest, LoginRefusalsSayTheSameForUnknownNames) {
  start();
  registerUser("gina", "secret1");
  struct Case {
    Json body;
    long status;
    std::string error;
  };
  // An existing name with a wrong password and an unknown name must give the same status and text,
  // or the answer would tell which accounts exist. The 400 rows are about the form of the request,
  // not about the account.
  const Case cases[] = {
      {{{"username", "gina"}, {"password", "wrong-one"}}, 401, kLoginFailed},
      {{{"username", "nobody"}, {"password", "secret1"}}, 401, kLoginFailed},
      {{{"username", "gina"}, {"password", ""}}, 400, "用户名和密码不能为空"},
      {{{"username", "gina"}, {"password", 123456}}, 400, "密码必须是文本"},
  };
  for (const Case& c : cases) {
    Response r = post("/api/v1/auth/login", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_EQ(r.errorText(), c.error) << c.body.dump();
  }
}

TEST_P(ApiTest, RefreshRotatesAndASpentTokenEndsItsSession) {
  start();
  registerUser("hank", "secret1");
  Session a1 = login("hank", "secret1");
  Session other = login("hank", "secret1");  // a second device

  // Here a1.refresh is spent; a2 and then a3 belong to the same session. That is what makes the
  // later replay of a1.refresh end a3 as well.
  Session a2 = refreshed(a1.refresh);
  EXPECT_NE(a2.access, a1.access);
  EXPECT_NE(a2.refresh, a1.refresh);
  EXPECT_EQ(a2.user["id"], a1.user["id"]);
  EXPECT_EQ(profileStatus(a2.access), 200);
  EXPECT_EQ(profileStatus(a1.access), 401);  // a rotation replaces the access token too
  Session a3 = refreshed(a2.refresh);
  EXPECT_EQ(profileStatus(a3.access), 200);

  // The first token again: stolen or replayed. The whole chain ends.
  Response reuse = refresh(a1.refresh);
  EXPECT_EQ(reuse.status, 401);
  EXPECT_EQ(reuse.errorText(), kRefreshInvalid);
  EXPECT_EQ(profileStatus(a3.access), 401);
  EXPECT_EQ(refresh(a3.refresh).status, 401);

  // The other device's session is not touched.
  EXPECT_EQ(profileStatus(other.access), 200);
  EXPECT_EQ(refreshed(other.refresh).user["id"], a1.user["id"]);

  struct Case {
    Json body;
    long status;
    std::string error;
  };
  // A missing or empty token counts as an unknown one and gets 401, so the client is sent to log
  // in again. Only a value that is not a text is treated as a malformed request with 400.
  const Case cases[] = {
      {{{"refreshToken", "never-issued"}}, 401, kRefreshInvalid},
      {{{"refreshToken", ""}}, 401, kRefreshInvalid},
      {Json::object(), 401, kRefreshInvalid},
      {{{"refreshToken", 42}}, 400, "refreshToken必须是文本"},
  };
  for (const Case& c : cases) {
    Response r = post("/api/v1/auth/refresh", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_EQ(r.errorText(), c.error) << c.body.dump();
  }
}

TEST_P(ApiTest, TwoRefreshesWithOneTokenSpendItOnce) {
  start();
  registerUser("ivan", "secret1");
  // One round could pass by luck of timing, so the race is run three times. Each round needs its
  // own login, since the session of the round before has been ended by the replay.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Session s = login("ivan", "secret1");
    // Works as a starting line: each thread counts itself in and spins until both are there, so
    // the two requests leave at nearly the same moment. Each thread writes only its own element of
    // answers, which is read after both are joined.
    std::atomic<int> ready{0};
    Response answers[2];
    std::thread racers[2];
    for (int i = 0; i < 2; ++i) {
      racers[i] = std::thread([&, i] {
        ++ready;
        while (ready < 2) std::this_thread::yield();
        answers[i] = testing::postJson(server_.url("/api/v1/auth/refresh"), Json{{"refreshToken", s.refresh}});
      });
    }
    for (auto& t : racers) t.join();
    const int won = (answers[0].status == 200) + (answers[1].status == 200);
    // Fatal, because the choice of winner and loser below makes sense only when exactly one
    // request got 200. Two successes would mean one token had been spent twice.
    ASSERT_EQ(won, 1) << answers[0].body << " / " << answers[1].body;
    const Response& winner = answers[0].status == 200 ? answers[0] : answers[1];
    const Response& loser = answers[0].status == 200 ? answers[1] : answers[0];
    EXPECT_EQ(loser.status, 401);
    // The second use counts as a replay, so the winner's new tokens end as well.
    EXPECT_EQ(profileStatus(winner.json()["accessToken"]), 401);
    EXPECT_EQ(refresh(winner.json()["refreshToken"]).status, 401);
  }
}

TEST_P(ApiTest, ProfileChangesOnlyTheGivenMembers) {
  start();
  registerUser("eve", "secret1");
  registerUser("Dora", "secret1",
               {{"email", "dora@example.cn"}, {"phone", "+86 138-0000-0000"}, {"avatar", "https://x.cn/d.png"}});
  // Logs in as "dora" though the account was registered as "Dora": lookup ignores case, while
  // expectProfile() below still wants the spelling that was registered.
  Session s = login("dora", "secret1");
  auto put = [&](const Json& body) { return call("PUT", "/api/v1/user/profile", body, {s.access, {}, {}, {}}); };
  auto expectProfile = [&](const char* username, const char* email, const char* phone, const char* avatar) {
    Json p = call("GET", "/api/v1/user/profile", std::nullopt, {s.access, {}, {}, {}}).json();
    EXPECT_EQ(p["username"], username);
    EXPECT_EQ(p["email"], email);
    EXPECT_EQ(p["phone"], phone);
    EXPECT_EQ(p["avatar"], avatar);
  };

  Response r = put({{"email", "new@example.cn"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["email"], "new@example.cn");
  expectProfile("Dora", "new@example.cn", "+86 138-0000-0000", "https://x.cn/d.png");

  EXPECT_EQ(put(Json::object()).status, 200);
  // Members that cannot be set are ignored rather than refused, hence 200. The checks that follow
  // show that the statistics were answered without effect on the profile, the id is the same, and
  // "hijack1" is not the password.
  EXPECT_EQ(put({{"id", 999}, {"totalCleanups", 5}, {"password", "hijack1"}}).status, 200);  // not members one can set
  expectProfile("Dora", "new@example.cn", "+86 138-0000-0000", "https://x.cn/d.png");
  EXPECT_EQ(call("GET", "/api/v1/user/profile", std::nullopt, {s.access, {}, {}, {}}).json()["id"], s.user["id"]);
  EXPECT_EQ(tryLogin("dora", "hijack1").status, 401);

  EXPECT_EQ(put({{"phone", ""}}).status, 200);  // an empty text given clears the member
  expectProfile("Dora", "new@example.cn", "", "https://x.cn/d.png");

  struct Case {
    Json body;
    long status;
    std::string error;
  };
  // "EVE" collides with the existing "eve" because names are unique without regard to case. The
  // row with the bad e-mail also brings a phone number: the profile check after the loop expects
  // the phone to be still empty, so a request is applied as a whole or not at all.
  const Case refusals[] = {
      {{{"username", "EVE"}}, 409, "用户名已被注册"},
      {{{"username", ""}}, 400, "用户名不能为空"},
      {{{"email", "bad"}, {"phone", "123"}}, 400, "邮箱格式不正确"},
      {{{"avatar", 3}}, 400, "头像必须是文本"},
      {Json::array(), 400, "请求内容必须是JSON对象"},
  };
  for (const Case& c : refusals) {
    Response x = put(c.body);
    EXPECT_EQ(x.status, c.status) << c.body.dump();
    EXPECT_EQ(x.errorText(), c.error) << c.body.dump();
  }
  expectProfile("Dora", "new@example.cn", "", "https://x.cn/d.png");  // a refused change changes nothing

  // After the rename the new name logs in and the old one is unknown, so the folded key used for
  // lookup has to change together with the visible name.
  EXPECT_EQ(put({{"username", "Dora2"}}).status, 200);
  EXPECT_EQ(tryLogin("dora2", "secret1").status, 200);
  EXPECT_EQ(tryLogin("dora", "secret1").status, 401);
  EXPECT_EQ(call("PUT", "/api/v1/user/profile", Json{{"email", "x@y.cn"}}).status, 401);
}

TEST_P(ApiTest, PasswordChangeKeepsOnlyTheCallersSession) {
  start();
  registerUser("frank", "oldpass1");
  Session mine = login("frank", "oldpass1");
  Session elsewhere = login("frank", "oldpass1");
  struct Case {
    Json body;
    std::string token;
    long status;
    std::string error;
  };
  // A wrong current password gives 403 rather than 401: the token is valid, and a 401 would tell
  // the client that its login has expired. The last row has correct passwords but no token, and
  // there 401 is right.
  const Case refusals[] = {
      {{{"currentPassword", "wrongpass"}, {"newPassword", "newpass1"}}, mine.access, 403, "当前密码错误"},
      {{{"currentPassword", "oldpass1"}, {"newPassword", "12345"}}, mine.access, 400, "新密码长度需为6-18位"},
      {{{"currentPassword", "oldpass1"}, {"newPassword", "1234567890123456789"}},
       mine.access,
       400,
       "新密码长度需为6-18位"},
      {{{"currentPassword", "oldpass1"}, {"newPassword", "newpass1"}}, "", 401, kUnauthorized},
  };
  for (const Case& c : refusals) {
    Response r = post("/api/v1/user/password", c.body, c.token);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_EQ(r.errorText(), c.error) << c.body.dump();
  }
  EXPECT_EQ(tryLogin("frank", "oldpass1").status, 200);  // nothing changed yet

  Response ok =
      post("/api/v1/user/password", Json{{"currentPassword", "oldpass1"}, {"newPassword", "newpass1"}}, mine.access);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(tryLogin("frank", "oldpass1").status, 401);
  EXPECT_EQ(tryLogin("frank", "newpass1").status, 200);
  // The session that changed it goes on; every other one ends.
  EXPECT_EQ(profileStatus(mine.access), 200);
  // Comes after the profile check on purpose, since a refresh replaces mine.access and that check
  // would then see 401.
  EXPECT_EQ(refresh(mine.refresh).status, 200);
  EXPECT_EQ(profileStatus(elsewhere.access), 401);
  EXPECT_EQ(refresh(elsewhere.refresh).status, 401);
}

TEST_P(ApiTest, StatisticsAddUp) {
  start();
  registerUser("gus", "secret1");
  Session s = login("gus", "secret1");
  Response first = post("/api/v1/user/stats", Json{{"count", 3}, {"bytes", 1000}}, s.access);
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["totalCleanups"], 3);
  // 5000000000 does not fit in 32 bits, so a narrower total would show here: 1000 + 5000000000 =
  // 5000001000.
  Response second = post("/api/v1/user/stats", Json{{"count", 2}, {"bytes", int64_t{5000000000}}}, s.access);
  EXPECT_EQ(second.json()["totalSpaceFreed"], int64_t{5000001000});

  // 1e30 and UINT64_MAX lie beyond the signed 64-bit range. Several rows have a valid count next
  // to invalid or missing bytes; they must be refused whole.
  const Json refusals[] = {
      {{"count", -1}, {"bytes", 1}},   {{"count", 1.5}, {"bytes", 1}},
      {{"count", "3"}, {"bytes", 1}},  {{"count", 1}},
      {{"count", 1}, {"bytes", 1e30}}, {{"count", 1}, {"bytes", UINT64_MAX}},
  };
  for (const Json& body : refusals) {
    Response r = post("/api/v1/user/stats", body, s.access);
    EXPECT_EQ(r.status, 400) << body.dump();
    EXPECT_EQ(r.errorText(), "统计数据必须是非负整数") << body.dump();
  }
  EXPECT_EQ(post("/api/v1/user/stats", Json{{"count", 1}, {"bytes", 1}}).status, 401);

  Json p = call("GET", "/api/v1/user/profile", std::nullopt, {s.access, {}, {}, {}}).json();
  // 3 + 2 from the two accepted reports. A refused row whose valid count of 1 had been added would
  // make this 6 or more.
  EXPECT_EQ(p["totalCleanups"], 5);
  EXPECT_EQ(p["totalSpaceFreed"], int64_t{5000001000});
}

TEST_P(ApiTest, FeedbackIsKept) {
  start();
  registerUser("hugo", "secret1");
  Session s = login("hugo", "secret1");
  Response r = post("/api/v1/feedback",
                    Json{{"content", "扫描很快，谢谢！\n第二行"}, {"category", ""}, {"contact", "qq 12345"}}, s.access);
  EXPECT_EQ(r.status, 201) << r.body;
  EXPECT_TRUE(r.json()["id"].is_number_integer());
  EXPECT_EQ(
      post("/api/v1/feedback", Json{{"content", "清理后空间没变"}, {"category", "bug"}, {"contact", ""}}, s.access)
          .status,
      201);

  struct Case {
    Json body;
    long status;
    std::string error;
  };
  // The two length rows are one byte past their limits: 10001 against 10000 for the content and 65
  // against 64 for the category. The rows with special characters are otherwise valid, so the
  // character is what gets refused.
  const Case refusals[] = {
      {{{"content", ""}, {"category", "bug"}, {"contact", ""}}, 400, "反馈内容不能为空"},
      // PostgreSQL cannot store a zero byte in a text: refused before it gets there.
      {{{"content", std::string("a\0b", 3)}, {"category", "bug"}, {"contact", ""}}, 400, "反馈内容含有无效字符"},
      {{{"content", "a\u0085b"}, {"category", "bug"}, {"contact", ""}}, 400, "反馈内容含有无效字符"},
      {{{"content", "ok"}, {"category", "b\u200fug"}, {"contact", ""}}, 400, "反馈类别含有无效字符"},
      {{{"content", std::string(10001, 'x')}, {"category", "bug"}, {"contact", ""}},
       400,
       "反馈内容过长（最多10000字节）"},
      {{{"content", "x"}, {"category", std::string(65, 'c')}, {"contact", ""}}, 400, "反馈类别过长（最多64字节）"},
  };
  for (const Case& c : refusals) {
    Response x = post("/api/v1/feedback", c.body, s.access);
    // The text is cut to 80 characters because one row carries more than 10000 bytes of content,
    // which would flood the failure message.
    EXPECT_EQ(x.status, c.status) << c.body.dump().substr(0, 80);
    EXPECT_EQ(x.errorText(), c.error);
  }
  EXPECT_EQ(post("/api/v1/feedback", Json{{"content", "x"}, {"category", "bug"}, {"contact", ""}}).status, 401);

  const std::string stored = storeContents();
  EXPECT_NE(stored.find("扫描很快，谢谢！"), std::string::npos);
  EXPECT_NE(stored.find("qq 12345"), std::string::npos);
  EXPECT_NE(stored.find("general"), std::string::npos);  // an empty category is stored as "general"
  EXPECT_NE(stored.find("清理后空间没变"), std::string::npos);
}

// One account cannot fill the database with feedback: entries and bytes a day are capped, per account.
TEST_P(ApiTest, FeedbackHasADailyQuotaPerAccount) {
  start({"--feedback-limit-count", "3", "--feedback-limit-bytes", "1000"});
  registerUser("pia", "secret1");
  registerUser("quinn", "secret1");
  const std::string pia = login("pia", "secret1").access, quinn = login("quinn", "secret1").access;
  std::string han;  // 200 characters, 600 bytes of UTF-8: counted in bytes
  for (int i = 0; i < 200; ++i) han += "好";

  const std::string full = "今日反馈次数或内容已达上限，请明天再试";
  struct Step {
    const char* what;
    const std::string* token;
    std::string content;
    std::string category;  // stored as "general" when empty
    long status;
  };
  // The steps build on each other. With content plus category the sums for pia are 600 + 3 = 603,
  // then 603 + 403 = 1006, refused and not counted, then 603 + 393 = 996, then 996 + 4 = 1000,
  // which is still allowed. For quinn each entry takes 1 byte plus 7 for "general", so 24 bytes in
  // all, and it is the count of three that refuses the fourth.
  const Step steps[] = {
      {"600 + 3 bytes", &pia, han, "bug", 201},
      {"403 more would pass 1000 bytes", &pia, std::string(400, 'x'), "bug", 429},
      {"393 more make 996", &pia, std::string(390, 'x'), "bug", 201},
      {"4 more reach 1000 exactly", &pia, "x", "bug", 201},
      {"a fourth entry", &pia, "x", "", 429},
      {"another account has its own quota", &quinn, "x", "", 201},
      {"its second", &quinn, "x", "", 201},
      {"its third", &quinn, "x", "", 201},
      {"its fourth is one too many", &quinn, "x", "", 429},
  };
  for (const Step& st : steps) {
    Response r =
        post("/api/v1/feedback", Json{{"content", st.content}, {"category", st.category}, {"contact", ""}}, *st.token);
    EXPECT_EQ(r.status, st.status) << st.what << ": " << r.body;
    if (st.status == 429) {
      EXPECT_EQ(r.errorText(), full) << st.what;
    }
  }
  // The accepted entry of 390 letters is too short to match, so a hit could only come from the
  // refused one.
  EXPECT_EQ(storeContents().find(std::string(400, 'x')), std::string::npos) << "a refused entry is not stored";
}

TEST_P(ApiTest, LoginsAreLimitedPerAccountAndPerAddress) {
  // The window and the delay are ten minutes so that no failure expires and no wait ends during
  // the test. What changes the answers is then the counting alone.
  start({"--login-limit-account", "3", "--login-limit-address", "5", "--login-window", "10m", "--login-delay", "10m"});
  for (const char* name : {"alice", "bob", "carol"}) registerUser(name, "secret1");

  for (int i = 0; i < 3; ++i) EXPECT_EQ(tryLogin("alice", "wrong-pw", "127.0.0.1").status, 401);
  Response locked = tryLogin("alice", "secret1", "127.0.0.1");
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.errorText(), kTooManyFailures);
  EXPECT_FALSE(locked.header("retry-after").empty());
  EXPECT_EQ(tryLogin("ALICE", "secret1", "127.0.0.2").status, 429) << "the account's limit holds from every address";

  // Two more failures from the first address make five there.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(tryLogin("bob", "wrong-pw", "127.0.0.1").status, 401);
  // bob has two failures, below the account limit of 3, so the refusal comes from the address: 3 +
  // 2 = 5. The sum also shows that the refused login of alice from here was not counted, as bob's
  // second guess would otherwise have met 429 instead of 401.
  EXPECT_EQ(tryLogin("bob", "secret1", "127.0.0.1").status, 429) << "the address's limit holds for every account";
  EXPECT_EQ(tryLogin("bob", "secret1", "127.0.0.2").status, 200);

  // A successful login forgets the account's earlier failures.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(tryLogin("carol", "wrong-pw", "127.0.0.3").status, 401);
  EXPECT_EQ(tryLogin("carol", "secret1", "127.0.0.3").status, 200);
  // Without the reset, carol would stand at three failures after the first of these guesses, and
  // the second would get 429. A new address keeps the count per address low, so the account's
  // count is what is being tested.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(tryLogin("carol", "wrong-pw", "127.0.0.4").status, 401);
  EXPECT_EQ(tryLogin("carol", "secret1", "127.0.0.4").status, 200);

  // A wrong current password is a guess too (from an address without failures yet).
  Response in = tryLogin("carol", "secret1", "127.0.0.5");
  ASSERT_EQ(in.status, 200);
  const RequestOptions carol{in.json()["accessToken"], {}, "127.0.0.5", {}};
  // Wrong guesses here are counted with the login failures of the account. After three of them
  // even the right current password is refused, and since that request gets 429 the password stays
  // as it was.
  auto changePassword = [&](const char* current) {
    return call("POST", "/api/v1/user/password", Json{{"currentPassword", current}, {"newPassword", "newpass1"}}, carol)
        .status;
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(changePassword("guess123"), 403);
  EXPECT_EQ(changePassword("secret1"), 429);
}

// Guessing one account does not lock its owner out: once the account's limit is reached, each
// further guess waits (Retry-After), the wait doubling with each failure, and the right password
// is taken after the wait. Guesses made during the wait are refused without counting.
TEST_P(ApiTest, TheAccountLimitAsksForAWaitInsteadOfLockingOut) {
  constexpr int kDelay = 4;
  start({"--login-limit-account", "2", "--login-window", "10m", "--login-delay", std::to_string(kDelay)});
  registerUser("uma", "secret1");
  // atoi gives 0 for a missing or unreadable header, which then fails the check for at least 1.
  auto retryAfter = [](const Response& r) { return std::atoi(r.header("retry-after").c_str()); };

  // Two addresses with one failure each: the limit of 2 is reached for the account, wherever the
  // guesses came from.
  for (const char* from : {"127.0.0.2", "127.0.0.3"}) EXPECT_EQ(tryLogin("uma", "wrong-pw", from).status, 401);
  Response wait = tryLogin("uma", "secret1", "127.0.0.4");
  ASSERT_EQ(wait.status, 429);
  EXPECT_EQ(wait.errorText(), kTooManyFailures);
  EXPECT_GE(retryAfter(wait), 1);
  EXPECT_LE(retryAfter(wait), kDelay);
  // If these five counted, the wait of 4 seconds would double five times to 4 * 32 = 128, and the
  // owner's login below would still be refused. Anyone could then keep an owner out just by going
  // on guessing.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(tryLogin("uma", "wrong-pw", "127.0.0.5").status, 429);
  // The refused guesses did not lengthen the wait: the owner gets in once it has passed.
  sleepPast(unixNow() + kDelay);
  EXPECT_EQ(tryLogin("uma", "secret1", "127.0.0.4").status, 200);

  // Failures count afresh after a success; one guess after the first wait doubles the next.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(tryLogin("uma", "wrong-pw", "127.0.0.2").status, 401);
  sleepPast(unixNow() + kDelay);
  EXPECT_EQ(tryLogin("uma", "wrong-pw", "127.0.0.2").status, 401);
  // Read after the answer, so the failure was recorded no later than this moment. It is the third
  // failure, one past the limit of 2, and the wait is 2 * 4 = 8 seconds: at third + 4 the right
  // password is still refused, at third + 8 it is taken.
  const int64_t third = unixNow();
  Response longer = tryLogin("uma", "secret1", "127.0.0.4");
  ASSERT_EQ(longer.status, 429);
  EXPECT_LE(retryAfter(longer), 2 * kDelay);
  sleepPast(third + kDelay);
  EXPECT_EQ(tryLogin("uma", "secret1", "127.0.0.4").status, 429) << "the wait doubled";
  sleepPast(third + 2 * kDelay);
  EXPECT_EQ(tryLogin("uma", "secret1", "127.0.0.4").status, 200);
}

// Racing guesses are counted one after the other: of many wrong logins sent at once, exactly as
// many as the limit are checked, and every one that was answered 401 was recorded.
TEST_P(ApiTest, RacingGuessesAreEachCounted) {
  // The hash cap is set above the 40 simultaneous guesses, since a guess beyond it would get 503
  // and the counts of 401 and 429 would no longer add up.
  start({"--login-limit-account", "5", "--login-limit-address", "30", "--login-window", "10m", "--login-delay", "10m",
         "--max-hashes", "64"});
  registerUser("vera", "secret1");
  // Sends n wrong logins at once, the name chosen by name(i), and returns how many answers came
  // with each status. All threads are joined before the map is returned, so callers read it
  // without the lock.
  auto burst = [&](int n, const std::string& from, auto name) {
    std::map<long, int> statuses;
    std::mutex mu;
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
      threads.emplace_back([&, i] {
        Response r =
            testing::postJson(server_.url("/api/v1/auth/login"), Json{{"username", name(i)}, {"password", "wrong-pw"}},
                              RequestOptions{{}, {}, from, {}});
        std::lock_guard lock(mu);
        ++statuses[r.status];
      });
    for (std::thread& t : threads) t.join();
    return statuses;
  };

  // One account from one address: the account's limit lets exactly five through.
  auto one = burst(40, "127.0.0.2", [](int) { return std::string("vera"); });
  // A service that checked the limit first and recorded the failure later would let more than five
  // through here, as many guesses could pass the check before the first was recorded.
  EXPECT_EQ(one[401], 5);
  EXPECT_EQ(one[429], 35);
  // Only the two statuses counted above may occur; a 503 or a broken connection would add a third
  // entry.
  EXPECT_EQ(one.size(), 2u);

  // Twenty names from another address, all under its limit of thirty: all twenty are recorded,
  // so exactly ten more failures are taken from there.
  auto many = burst(20, "127.0.0.3", [](int i) { return "nobody" + std::to_string(i); });
  EXPECT_EQ(many[401], 20);
  EXPECT_EQ(many.size(), 1u);
  int more = 0;
  while (more < 40 && tryLogin("late" + std::to_string(more), "wrong-pw", "127.0.0.3").status == 401) ++more;
  // 30 - 20 = 10 are left for the address. The names are all different, so no account reaches its
  // own limit of 5, and the cap of 40 in the loop ends it even if the address limit never takes
  // hold. Fewer than ten would mean failures counted twice, more would mean some were lost.
  EXPECT_EQ(more, 10);
  EXPECT_EQ(tryLogin("vera", "secret1", "127.0.0.3").status, 429);
}

// Behind a proxy the limits see the client, not the proxy: X-Forwarded-For is read from a trusted
// proxy only (the right-most address not a proxy's), and IPv6 clients are counted by their /64.
TEST_P(ApiTest, ClientAddressesComeOnlyFromTrustedProxies) {
  // Every step logs in as "nobody", so the account limit is set to 1000 to keep it out of the way;
  // refusals then come from the address limit of 2.
  start({"--trusted-proxy", "127.0.0.1", "--login-limit-address", "2", "--login-limit-account", "1000",
         "--login-window", "10m"});
  struct Step {
    const char* what;
    const char* peer;
    std::string forwardedFor;
    long status;
  };
  const Step steps[] = {
      {"an IPv6 client", "127.0.0.1", "2001:db8:1:2::a", 401},
      {"the same /64", "127.0.0.1", "2001:db8:1:2:ffff::b", 401},
      {"the /64 reached its limit", "127.0.0.1", "2001:db8:1:2::c", 429},
      {"another /64", "127.0.0.1", "2001:db8:1:3::a", 401},
      {"a forged address left of the client", "127.0.0.1", "198.51.100.7, 2001:db8:1:2::d", 429},
      {"the proxy itself was not counted", "127.0.0.1", "", 401},
      {"an IPv4 client", "127.0.0.1", "198.51.100.8", 401},
      {"an untrusted peer's header is ignored", "127.0.0.2", "198.51.100.8", 401},
      {"so the peer is counted", "127.0.0.2", "198.51.100.9", 401},
      {"the peer reached its limit", "127.0.0.2", "2001:db8:7::1", 429},
      {"the named client has one failure only", "127.0.0.1", "198.51.100.8", 401},
      {"now two", "127.0.0.1", "198.51.100.8", 429},
  };
  for (const Step& s : steps) {
    std::vector<std::string> headers;
    // An empty text means that no header is sent at all, in which case the proxy's own address is
    // the one counted.
    if (!s.forwardedFor.empty()) headers.push_back("X-Forwarded-For: " + s.forwardedFor);
    EXPECT_EQ(tryLogin("nobody", "wrong-pw", s.peer, headers).status, s.status) << s.what;
  }
  EXPECT_NE(server_.output().find("via 127.0.0.1"), std::string::npos) << "the log names the client and the proxy";
}

// Registrations are limited per client address (after the cheap checks, before the hash).
TEST_P(ApiTest, RegistrationsAreLimitedPerAddress) {
  start({"--trusted-proxy", "127.0.0.1", "--register-limit-address", "2", "--register-window", "1h"});
  auto registerFrom = [&](const std::string& name, const std::string& client) {
    return call("POST", "/api/v1/auth/register", Json{{"username", name}, {"password", "secret1"}},
                RequestOptions{{}, {}, "127.0.0.1", {"X-Forwarded-For: " + client}});
  };
  EXPECT_EQ(registerFrom("r1", "2001:db8:9:9::1").status, 201);
  EXPECT_EQ(registerFrom("r2", "2001:db8:9:9::2").status, 201);
  Response third = registerFrom("r3", "2001:db8:9:9::3");
  EXPECT_EQ(third.status, 429);
  EXPECT_EQ(third.errorText(), "注册过于频繁，请稍后再试");
  const int wait = std::atoi(third.header("retry-after").c_str());
  EXPECT_GE(wait, 1);
  // 3600 seconds is the window of one hour, the longest a client can be told to wait.
  EXPECT_LE(wait, 3600);
  EXPECT_EQ(registerFrom("r1", "2001:db8:9:9::3").status, 409) << "a taken name is told before the limit";
  EXPECT_EQ(registerFrom("r3", "2001:db8:9:8::1").status, 201) << "another /64";
  EXPECT_EQ(registerFrom("r4", "198.51.100.1").status, 201);
  EXPECT_EQ(tryLogin("r3", "secret1").status, 200);
}

// A guess that cannot be counted is refused, never answered as a plain wrong password: while the
// database refuses writes (a full disk), guessing must not go on without limit.
TEST_P(ApiTest, LoginFailuresThatCannotBeRecordedAreRefused) {
  // The mount has to be in place before start(), so that the service creates its database there.
  if (GetParam() == Backend::Sqlite && !sqliteOnTmpfs()) GTEST_SKIP() << "mounting a tmpfs needs root";
  start({"--login-limit-account", "2"});
  // Registering and logging in write to the database, so the account and the session must exist
  // before writes are broken.
  registerUser("mia", "secret1");
  Session s = login("mia", "secret1");
  ASSERT_EQ(profileStatus(s.access), 200);

  breakWrites();
  const std::string unavailable = "服务暂时不可用，请稍后再试";
  // Alternates between an unknown name and a real one, two guesses each. Both must get 503: a 401
  // would confirm that the guess was wrong without its being counted, and a different answer for
  // "nobody" would give away which names exist.
  for (int i = 0; i < 4; ++i) {
    Response r = tryLogin(i % 2 ? "mia" : "nobody", "wrong-pw");
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.errorText(), unavailable);
  }
  Response change =
      post("/api/v1/user/password", Json{{"currentPassword", "guess123"}, {"newPassword", "newpass1"}}, s.access);
  EXPECT_EQ(change.status, 503) << change.body;
  EXPECT_EQ(change.errorText(), unavailable);
  EXPECT_EQ(profileStatus(s.access), 200) << "reads go on";

  // Once writes work again, failures count from there.
  mendWrites();
  // Two more 401 before the 429 means that counting starts at zero: had the guesses refused with
  // 503 been remembered, mia would already be at the limit of 2.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(tryLogin("mia", "wrong-pw").status, 401);
  EXPECT_EQ(tryLogin("mia", "secret1").status, 429);
}

// Password hashes are costly (64 MiB and a processor each by default): a taken name is refused
// before any is made, and beyond the cap of hashes at once a request is refused at once. Hashes are
// held at a gate the test opens, so the cap is seen by counting, not by timing.
TEST_P(ApiTest, PasswordHashesAreCapped) {
  const std::string gate = dir_ / "gate";
  // The gate file does not exist yet, so the hashes for olga's registration and login pass at
  // once. Both have to come before the gate is closed, or they would wait there for good.
  start({"--max-hashes", "2", "--hash-gate-for-tests", gate});
  registerUser("olga", "secret1");
  Session s = login("olga", "secret1");

  { std::ofstream(gate) << "closed"; }
  std::atomic<int> created{0};
  std::thread held[2];
  for (int i = 0; i < 2; ++i)
    held[i] = std::thread([&, i] {
      Response r = testing::postJson(server_.url("/api/v1/auth/register"),
                                     Json{{"username", "held" + std::to_string(i)}, {"password", "secret1"}});
      if (r.status == 201) ++created;
    });
  // Both slots are taken once the service says so (the bound only keeps a broken run from hanging).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Counts the service's log lines about held hashes. They say that a hash has really taken its
  // slot, which a sleep after starting the threads could not guarantee.
  auto heldNow = [&] {
    const std::string out = server_.output();
    int n = 0;
    for (size_t at = out.find("held by the test gate"); at != std::string::npos;
         at = out.find("held by the test gate", at + 1))
      ++n;
    return n;
  };
  while (heldNow() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(heldNow(), 2) << server_.output();

  const std::string busy = "服务繁忙，请稍后再试";
  struct Case {
    const char* what;
    std::string path;
    Json body;
    std::string token;
    long status;
    std::string error;
  };
  // Both slots are held, so a request that needs a hash gets 503 at once instead of waiting. The
  // 409 for "OLGA" shows that the name is looked up before a slot is asked for, and the 503 for
  // "nobody" that an unknown name costs a hash as a known one does.
  const Case cases[] = {
      {"a new name needs a hash", "/api/v1/auth/register", Json{{"username", "nina"}, {"password", "secret1"}}, "", 503,
       busy},
      {"a taken name needs none", "/api/v1/auth/register", Json{{"username", "OLGA"}, {"password", "secret1"}}, "", 409,
       "用户名已被注册"},
      {"a login checks a hash", "/api/v1/auth/login", Json{{"username", "olga"}, {"password", "secret1"}}, "", 503,
       busy},
      {"so does an unknown name's", "/api/v1/auth/login", Json{{"username", "nobody"}, {"password", "secret1"}}, "",
       503, busy},
      {"a password change", "/api/v1/user/password", Json{{"currentPassword", "secret1"}, {"newPassword", "newpass1"}},
       s.access, 503, busy},
  };
  for (const Case& c : cases) {
    Response r = post(c.path, c.body, c.token);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(r.errorText(), c.error) << c.what;
  }
  EXPECT_EQ(created, 0) << "the held registrations wait at the gate";

  // Opens the gate. It must come before the joins, because the two threads are waiting for answers
  // that the service holds back until the file is gone.
  ASSERT_EQ(std::remove(gate.c_str()), 0);
  for (std::thread& t : held) t.join();
  EXPECT_EQ(created, 2);
  // Every slot came back, refused requests' included; a login refused as busy counted no failure.
  registerUser("nina", "secret1");
  EXPECT_EQ(tryLogin("held0", "secret1").status, 200);
  EXPECT_EQ(
      post("/api/v1/user/password", Json{{"currentPassword", "secret1"}, {"newPassword", "newpass1"}}, s.access).status,
      200);
}

TEST_P(ApiTest, TokensAndLoginLimitsRunOut) {
  // Lifetimes of a few seconds, with two seconds between the ends of the two tokens so that a
  // slow machine still makes each step in time.
  start({"--access-ttl", "3", "--refresh-ttl", "5", "--login-limit-account", "1", "--login-window", "2"});
  registerUser("jane", "secret1");
  Session s = login("jane", "secret1");
  EXPECT_EQ(profileStatus(s.access), 200);
  // With a lifetime of 3 seconds the access token has just ended here, while the refresh token has
  // nearly 2 of its 5 seconds left; the refresh that follows has to fall into that gap.
  sleepPast(s.expiresAt);
  EXPECT_EQ(profileStatus(s.access), 401);
  // The refresh token outlives the access token.
  Session next = refreshed(s.refresh);
  EXPECT_EQ(profileStatus(next.access), 200);
  // The access token ends 3 seconds after issue and the refresh token 5, so expiresAt + 2 is the
  // end of the refresh token.
  sleepPast(next.expiresAt + 2);
  EXPECT_EQ(refresh(next.refresh).status, 401);
  EXPECT_EQ(profileStatus(next.access), 401);

  EXPECT_EQ(tryLogin("jane", "wrong-pw").status, 401);
  EXPECT_EQ(tryLogin("jane", "secret1").status, 429);
  // One failure is enough for the limit of 1. After 2.1 seconds it lies outside the window of 2
  // seconds and no longer counts; the extra 100 ms is a margin.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(tryLogin("jane", "secret1").status, 200);
}

TEST_P(ApiTest, AccountsAndSessionsSurviveARestart) {
  start();
  registerUser("kim", "secret1");
  Session s = login("kim", "secret1");
  ASSERT_EQ(server_.stop(), 0);
  // Uses the same database file or connection as before, so whatever the checks below find must
  // have come from the database and not from the memory of the first process.
  start();
  EXPECT_EQ(profileStatus(s.access), 200);
  EXPECT_EQ(refreshed(s.refresh).user["username"], "kim");
  EXPECT_EQ(tryLogin("kim", "secret1").status, 200);
}

TEST_P(ApiTest, NoPasswordOrTokenReachesTheLogOrTheDatabase) {
  start();
  // Distinct texts, so a match cannot be a coincidence.
  const std::string pw1 = "Pw1-q7Xr9z", pw2 = "Pw2-m4Tk8w", wrong1 = "Wr1-h3Jd6s", wrong2 = "Wr2-c5Nb2v",
                    wrong3 = "Wr3-y8Lp4e";
  const std::string junkToken = "Junk-token-5e1f0a9c7d3b";
  std::vector<std::string> secrets = {pw1, pw2, wrong1, wrong2, wrong3, junkToken};
  std::vector<std::string> tokens;

  registerUser("lena", pw1);
  EXPECT_EQ(tryLogin("lena", wrong1).status, 401);
  EXPECT_EQ(tryLogin("nobody", wrong3).status, 401);
  Session a = login("lena", pw1);
  Session b = login("lena", pw1);
  Session c = refreshed(a.refresh);
  // Replaying a.refresh ends the session shared by a and c. Their tokens are searched for all the
  // same: a token that no longer works must not have been written down either.
  EXPECT_EQ(refresh(a.refresh).status, 401);  // reuse
  EXPECT_EQ(refresh(junkToken).status, 401);
  EXPECT_EQ(profileStatus(junkToken), 401);
  EXPECT_EQ(call("PUT", "/api/v1/user/profile", Json{{"email", "lena@example.cn"}}, {b.access, {}, {}, {}}).status,
            200);
  EXPECT_EQ(post("/api/v1/user/password", Json{{"currentPassword", wrong2}, {"newPassword", pw2}}, b.access).status,
            403);
  EXPECT_EQ(post("/api/v1/user/password", Json{{"currentPassword", pw1}, {"newPassword", pw2}}, b.access).status, 200);
  Session d = login("lena", pw2);
  EXPECT_EQ(post("/api/v1/user/stats", Json{{"count", 1}, {"bytes", 10}}, d.access).status, 200);
  EXPECT_EQ(post("/api/v1/feedback", Json{{"content", "ok"}, {"category", "x"}, {"contact", ""}}, d.access).status,
            201);
  for (const Session* s : {&a, &b, &c, &d}) tokens.insert(tokens.end(), {s->access, s->refresh});
  // Stopped before anything is read, so the log holds everything the process wrote and the
  // database no longer changes.
  ASSERT_EQ(server_.stop(), 0);

  std::string log = server_.output();
  // Only PostgreSQL runs have a server password. It joins the texts that must not show up in the
  // log.
  if (pg_) secrets.push_back(pg_->password());
  ASSERT_NE(log.find("KELVARO_API_LISTENING="), std::string::npos);
  // Together with the line above this shows that the log really was captured. On an empty log
  // every search for a secret would come back without a match and prove nothing.
  ASSERT_NE(log.find("POST /api/v1/auth/login 200"), std::string::npos);  // the log is the one of these requests
  for (const std::string& secret : secrets) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  for (const std::string& token : tokens) {
    ASSERT_FALSE(token.empty());
    // Looks for the first 12 characters, so a token logged in shortened form is caught as well as
    // a full one.
    EXPECT_EQ(log.find(token.substr(0, 12)), std::string::npos) << token;
  }

  const std::string stored = storeContents();
  for (const std::string& secret : {pw1, pw2, wrong1, wrong2, wrong3})
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
  for (const std::string& token : tokens) EXPECT_EQ(stored.find(token), std::string::npos) << token;
  // d is the last login and was not ended, so its hashes must still be stored. Finding them also
  // shows that the stored contents were read in a form where the searches above could have found a
  // token.
  EXPECT_NE(stored.find(tokenHash(d.access)), std::string::npos) << "the database keeps the token's hash";
  EXPECT_NE(stored.find(tokenHash(d.refresh)), std::string::npos);
}

// Runs each TEST_P once per database. The prefix is empty and the function below supplies the
// suffix, giving names such as ApiTest.FeedbackIsKept/Sqlite that can be used in a test filter.
INSTANTIATE_TEST_SUITE_P(, ApiTest, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         [](const ::testing::TestParamInfo<Backend>& i) {
                           return i.param == Backend::Sqlite ? "Sqlite" : "Postgres";
                         });

// How requests are framed and refused does not depend on the database.
class ApiHttpTest : public ::testing::Test {
 protected:
  // One cheap SQLite service per test, with the limits on requests left at their defaults, which
  // the cases below rely on.
  void SetUp() override {
    ASSERT_TRUE(server_.start(
        {"--db", dir_ / "api.db", "--weak-hashes-for-tests", "--argon2-passes", "1", "--argon2-memory", "1024"}))
        << server_.error();
  }
  void TearDown() override { EXPECT_EQ(server_.stop(), 0); }
  testutil::TempDir dir_;
  ApiServer server_{dir_.path()};
};

TEST_F(ApiHttpTest, RefusesWhatItCannotReadAsJson) {
  struct Case {
    const char* method;
    const char* path;
    std::optional<std::string> body;
    long status;
    std::string error;
  };
  // An unknown path gets 404 whatever the method, and a known path with the wrong method 405;
  // "/health/" is a different path from "/health". The last body has 102400 bytes, above the
  // default maxBodyBytes of 65536, and is refused for its size although it is not JSON either.
  const Case cases[] = {
      {"POST", "/api/v1/auth/login", "{bad", 400, "请求内容不是有效的JSON"},
      {"POST", "/api/v1/auth/login", "", 400, "请求内容不是有效的JSON"},
      {"POST", "/api/v1/auth/login", "[1,2]", 400, "请求内容必须是JSON对象"},
      {"POST", "/api/v1/auth/login", "\"text\"", 400, "请求内容必须是JSON对象"},
      {"POST", "/api/v1/auth/register", "{\"username\": \"\xff\xfe\", \"password\": \"secret1\"}", 400,
       "请求内容不是有效的JSON"},  // not UTF-8
      {"GET", "/api/v1/unknown", std::nullopt, 404, "接口不存在"},
      {"GET", "/", std::nullopt, 404, "接口不存在"},
      {"GET", "/health/", std::nullopt, 404, "接口不存在"},
      {"DELETE", "/api/v1/auth/login", "{}", 405, "不支持的请求方法"},
      {"GET", "/api/v1/auth/login", std::nullopt, 405, "不支持的请求方法"},
      {"POST", "/health", "{}", 405, "不支持的请求方法"},
      {"POST", "/api/v1/auth/login", std::string(100 * 1024, ' '), 413, "请求内容过大"},
  };
  for (const Case& c : cases) {
    // Sends the body as raw text. The call() helper of the other tests takes a Json value and
    // could not produce broken JSON.
    Response r = testing::request(c.method, server_.url(c.path), c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_TRUE(r.contentType.starts_with("application/json")) << c.method << " " << c.path << ": " << r.contentType;
    EXPECT_EQ(r.errorText(), c.error) << c.method << " " << c.path;
  }
}

TEST_F(ApiHttpTest, BoundsTheBodyBeforeReadingIt) {
  struct Case {
    const char* name;
    std::string request;
    const char* statusLine;
  };
  // Written out byte by byte, because an HTTP client would set a correct length by itself. A body
  // must be announced by Content-Length: without it, or with chunked encoding, the answer is 411.
  const Case cases[] = {
      // Announces a gigabyte and sends nothing: answered at once, not after reading or waiting.
      {"huge length", "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\n",
       "HTTP/1.1 413 "},
      // Not a length at all: the head is refused as malformed.
      {"length beyond 64 bits",
       "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       "HTTP/1.1 400 "},
      {"no length", "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\n\r\n{}", "HTTP/1.1 411 "},
      {"chunked",
       "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       "HTTP/1.1 411 "},
      {"malformed request line", "GARBAGE\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const Case& c : cases) {
    const auto t0 = std::chrono::steady_clock::now();
    std::string answer = testing::rawExchange(server_.hostPort(), c.request, 8000);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_TRUE(answer.starts_with(c.statusLine)) << c.name << ": " << answer;
    EXPECT_NE(answer.find("Content-Type: application/json"), std::string::npos) << c.name << ": " << answer;
    // Half of the read time-out, so an answer that came only because the server gave up waiting
    // for the announced body would fail here.
    EXPECT_LT(ms, 5000) << c.name;  // the server's read time-out is 10 s
  }
}

}  // namespace
}  // namespace kelvaro::server
