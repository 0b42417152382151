// The account and feedback services against the reference cloud service (kelvaro-api) as a real
// process: every flow end to end, and afterwards no password or token in the log of either side.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "backend/base/log.h"
#include "backend/feedback/service.h"
#include "backend/platform/crypto.h"
#include "backend/platform/protect.h"
#include "backend/storage/database.h"
#include "backend/user/service.h"
#include "testutil/api_service.h"
#include "testutil/testutil.h"

namespace kelvaro::user {
namespace {

using nlohmann::json;

// The service's totals for the logged-in user, read past the account service (which passes no
// totals on).
api::apiUser serviceRecord(api::Client& client) {
  api::apiUser u;
  auto st = client.request("GET", "/api/v1/user/profile", std::nullopt, &u);
  // The streamed text is evaluated only when the check fails, so error() is not called on a
  // success. A failure does not end the function: the caller still gets `u` as the request left
  // it.
  EXPECT_TRUE(st) << st.error().text();
  return u;
}

// Counts occurrences, so it equals the number of lines only while `needle` appears at most once in
// each. The search goes on one character past the last hit, so overlapping hits count: "aa" in
// "aaa" gives 2.
int countLines(const std::string& log, const std::string& needle) {
  int n = 0;
  for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
  return n;
}

// The service logs a request after it has answered it, so a line may trail the answer: waits (up
// to 5 s) until the log holds at least `atLeast` lines with `needle`, and returns how many it holds.
int countLinesSoon(const testutil::ApiService& service, const std::string& needle, int atLeast) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int n = countLines(service.log(), needle);
  // Stops as soon as `atLeast` is reached, so surplus lines logged later go unseen. After the
  // deadline the smaller count is returned, and the callers' equality checks then fail.
  while (n < atLeast && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = countLines(service.log(), needle);
  }
  return n;
}

// One service process serves the whole suite, while each test gets its own directory, database and
// client. Accounts and log lines therefore pile up across tests: names must be unique, and request
// counts are compared with a count taken earlier in the same test.
class AccountFlow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new testutil::ApiService();
    // Uses static members only, because the sink stays installed while fixture objects come and
    // go.
    base::setLogSink([](std::string_view line) {
      std::lock_guard lock(logMu_);
      programLog_ += std::string(line) + "\n";
    });
  }
  static void TearDownTestSuite() {
    // The sink goes first, since programLog_ is read below without logMu_.
    base::setLogSink({});
    // Every secret any flow used, looked for in both logs once the service has ended.
    service_->stop();
    const std::string serviceLog = service_->log();
    // Without this, an empty log would pass every search for a secret below.
    EXPECT_NE(serviceLog.find("/api/v1/auth/login"), std::string::npos) << "the service logs its requests";
    for (const auto& secret : secrets_) {
      EXPECT_EQ(serviceLog.find(secret), std::string::npos) << "the service logged a secret";
      EXPECT_EQ(programLog_.find(secret), std::string::npos) << "the program logged a secret";
    }
    // Guards against flows that no longer hand in their secrets. The set holds distinct strings,
    // so this needs several tests in the run: RegisterLoginAndRestart alone gives at most 5, one
    // password and four tokens.
    EXPECT_GT(secrets_.size(), 10u);
    delete service_;
    service_ = nullptr;
  }

  void SetUp() override {
    // A fatal failure here keeps the test body from running, so the tests use db_ and the services
    // without checking them.
    ASSERT_TRUE(service_->ok());
    auto db = storage::Database::InitializeAt(dir_ / "history.db");
    ASSERT_TRUE(db) << db.error().text();
    db_ = *db;
    restart();
  }

  // The next start of the program: a new client and services on the same history database.
  void restart() {
    // Both services share this one client, so a login through svc_ is what lets feedback_ submit.
    // A new client has no token until LoadToken or Login gives it one.
    api_ = api::NewClient(service_->base());
    svc_ = std::make_unique<Service>(db_, api_);
    feedback_ = std::make_unique<feedback::Service>(api_);
  }

  static std::string uniqueName(const char* what) {
    uint8_t r[4];
    (void)platform::crypto::randomBytes(r, sizeof r);
    return std::string(what) + platform::crypto::hexEncode(r, sizeof r);
  }
  static void secret(const std::string& s) {
    // An empty string is found at position 0 of any log, so keeping one would make both searches
    // at teardown fail.
    if (!s.empty()) secrets_.insert(s);
  }
  // Undoes the storage steps in turn: the settings row, base64, then the protection tied to this
  // user and dir_. A failure at any step gives "", which cannot equal a real token in the callers'
  // comparisons.
  std::string storedToken(std::string_view key) {
    auto row = db_->GetSetting(std::string(key));
    if (!row) return "";
    auto bytes = platform::crypto::base64Decode(*row);
    if (!bytes) return "";
    return platform::protect::openForUser(*bytes, dir_.path()).value_or("");
  }

  // Registers a fresh account and logs it in; returns its name.
  std::string registerAndLogin(const std::string& password, const std::string& phone = "") {
    const std::string name = uniqueName("user");
    secret(password);
    auto reg = svc_->Register(RegisterRequest{name, name + "@example.com", password, phone, "device-1", ""});
    // EXPECT rather than ASSERT, because ASSERT works only in functions that return void.
    EXPECT_TRUE(reg) << reg.error().text();
    auto login = svc_->Login(LoginRequest{name, password, "device-1"});
    EXPECT_TRUE(login) << login.error().text();
    // A failed login has been reported but not stopped, so the result must be tested before its
    // tokens are read.
    if (login) {
      secret(login->Token);
      secret(login->RefreshToken);
    }
    return name;
  }

  static testutil::ApiService* service_;
  static std::mutex logMu_;  // guards programLog_
  static std::string programLog_;
  static std::set<std::string> secrets_;

  testutil::TempDir dir_;
  std::shared_ptr<storage::Database> db_;
  std::shared_ptr<api::Client> api_;
  std::unique_ptr<Service> svc_;
  std::unique_ptr<feedback::Service> feedback_;
};
testutil::ApiService* AccountFlow::service_ = nullptr;
std::mutex AccountFlow::logMu_;
std::string AccountFlow::programLog_;
std::set<std::string> AccountFlow::secrets_;

TEST_F(AccountFlow, RegisterLoginAndRestart) {
  const std::string name = uniqueName("li");
  secret("first-pass");
  auto reg = svc_->Register(RegisterRequest{name, name + "@example.com", "first-pass", "138 0000", "device-1", ""});
  ASSERT_TRUE(reg) << reg.error().text();
  EXPECT_EQ(reg->Username, name);
  EXPECT_FALSE(reg->ID.empty());
  EXPECT_EQ(api_->Token(), "") << "registering does not log in";
  // The e-mail is left empty here, so the name is the only thing that can clash with the first
  // account.
  auto again = svc_->Register(RegisterRequest{name, "", "first-pass", "", "device-1", ""});
  ASSERT_FALSE(again) << "the name is taken";
  EXPECT_FALSE(again.error().text().empty());

  auto wrong = svc_->Login(LoginRequest{name, "not-the-pass", "device-1"});
  ASSERT_FALSE(wrong);
  EXPECT_FALSE(wrong.error().text().empty());
  EXPECT_EQ(api_->Token(), "");

  auto login = svc_->Login(LoginRequest{name, "first-pass", "device-1"});
  ASSERT_TRUE(login) << login.error().text();
  secret(login->Token);
  secret(login->RefreshToken);
  EXPECT_EQ(login->User.ID, reg->ID);
  EXPECT_GT(login->ExpiresAt, 0);
  // Stored protected: never the plain token in the row, yet the token comes back out of it.
  for (auto [key, token] : {std::pair{kTokenKey, login->Token}, std::pair{kRefreshTokenKey, login->RefreshToken}}) {
    const std::string row = db_->GetSetting(std::string(key)).value_or("");
    ASSERT_FALSE(row.empty()) << key;
    EXPECT_EQ(row.find(token), std::string::npos) << key;
    EXPECT_EQ(storedToken(key), token) << key;
  }

  // The next start refreshes once, before anything else, and goes on with the new pair.
  const int refreshesBefore = countLines(service_->log(), "/api/v1/auth/refresh");
  restart();
  svc_->LoadToken();
  const std::string renewed = api_->Token();
  secret(renewed);
  // The new refresh token is read from its row, the only place this test sees it, so that teardown
  // looks for it too.
  secret(storedToken(kRefreshTokenKey));
  EXPECT_EQ(countLinesSoon(*service_, "/api/v1/auth/refresh", refreshesBefore + 1), refreshesBefore + 1);
  EXPECT_FALSE(renewed.empty());
  EXPECT_NE(renewed, login->Token) << "the refresh issued a new access token";
  // The renewed token must be written back as well as held by the client, or the following start
  // would load the old one.
  EXPECT_EQ(storedToken(kTokenKey), renewed);
  EXPECT_NE(storedToken(kRefreshTokenKey), login->RefreshToken) << "refresh tokens rotate";
  auto profile = svc_->GetProfile("");
  ASSERT_TRUE(profile) << profile.error().text();
  EXPECT_EQ(profile->Username, name);
  EXPECT_EQ(profile->Phone, "138 0000");
}

TEST_F(AccountFlow, ARefusedRefreshKeepsTheStoredToken) {
  registerAndLogin("pass-word");
  const std::string access = api_->Token();
  // The refresh token is one the service never issued, the access token still lives.
  ASSERT_TRUE(db_->UpdateSetting(std::string(kRefreshTokenKey), "never-issued-refresh-token"));
  restart();
  svc_->LoadToken();
  EXPECT_EQ(api_->Token(), access);
  // Shows that the service still accepts the token, not just that the client holds it.
  auto profile = svc_->GetProfile("");
  EXPECT_TRUE(profile) << profile.error().text();
}

TEST_F(AccountFlow, ARowInTheClearStillWorks) {
  const std::string name = registerAndLogin("pass-word");
  const std::string access = api_->Token();
  // As an earlier version wrote it: the plain token, and no refresh token.
  ASSERT_TRUE(db_->UpdateSetting(std::string(kTokenKey), access));
  ASSERT_TRUE(db_->DeleteSetting(std::string(kRefreshTokenKey)));
  restart();
  svc_->LoadToken();
  // Equality also shows that no refresh took place, as a refresh would have issued another token.
  EXPECT_EQ(api_->Token(), access);
  auto profile = svc_->GetProfile("");
  ASSERT_TRUE(profile) << profile.error().text();
  EXPECT_EQ(profile->Username, name);
}

TEST_F(AccountFlow, ProfileEditWithOnlyTheEmail) {
  const std::string name = registerAndLogin("pass-word", "139-1234");
  // The first member does not name the account, yet the edit lands on the logged-in user.
  auto edited = svc_->UpdateProfile(UpdateProfileRequest{"ignored", "", "new@example.com", "", ""});
  ASSERT_TRUE(edited) << edited.error().text();
  EXPECT_EQ(edited->Email, "new@example.com");
  EXPECT_EQ(edited->Username, name) << "members not sent stay";
  EXPECT_EQ(edited->Phone, "139-1234") << "members not sent stay";
  auto bad = svc_->UpdateProfile(UpdateProfileRequest{"", "", "not an address", "", ""});
  ASSERT_FALSE(bad) << "the service's own check";
  EXPECT_FALSE(bad.error().text().empty());
}

TEST_F(AccountFlow, PasswordChange) {
  const std::string name = registerAndLogin("old-pass");
  secret("new-pass-中");
  // In UTF-8 bytes the three lengths are 5, 19 and 7 × 3 = 21. The last is only seven characters
  // long, so it is refused for its bytes, while the 12 bytes of "new-pass-中" are accepted below.
  struct {
    std::string next;
    bool sent;
  } tooShortOrLong[] = {{"12345", false}, {std::string(19, 'x'), false}, {"一二三四五六七", false}};
  for (const auto& k : tooShortOrLong) {
    // The current password is right, so only the length of the new one can cause the refusal.
    auto r = svc_->ChangePassword(ChangePasswordRequest{"", "old-pass", k.next});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kBadNewPasswordLength);
  }
  auto wrongCurrent = svc_->ChangePassword(ChangePasswordRequest{"", "not-the-old", "new-pass-中"});
  ASSERT_FALSE(wrongCurrent);
  EXPECT_FALSE(wrongCurrent.error().text().empty());
  auto ok = svc_->ChangePassword(ChangePasswordRequest{"", "old-pass", "new-pass-中"});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_TRUE(svc_->GetProfile("")) << "the caller's login goes on";

  // Drops the client with its token, so the logins below start logged out.
  restart();
  EXPECT_FALSE(svc_->Login(LoginRequest{name, "old-pass", "device-1"}));
  auto login = svc_->Login(LoginRequest{name, "new-pass-中", "device-1"});
  ASSERT_TRUE(login) << login.error().text();
  secret(login->Token);
  secret(login->RefreshToken);
}

TEST_F(AccountFlow, StatisticsGoOnlyWithALogin) {
  const int before = countLines(service_->log(), "/api/v1/user/stats");
  ASSERT_TRUE(svc_->UpdateStats("", 4, 4096));
  EXPECT_EQ(countLines(service_->log(), "/api/v1/user/stats"), before) << "logged out: nothing sent";

  registerAndLogin("pass-word");
  ASSERT_TRUE(svc_->UpdateStats("", 4, 4096));
  // More than 32 bits can hold (4294967295), so a narrower type anywhere on the way would spoil
  // the total.
  ASSERT_TRUE(svc_->UpdateStats("", 2, 5000000000LL));
  // Counts from the same `before` as the logged-out call, so a late line from that call would
  // raise this count too.
  EXPECT_EQ(countLinesSoon(*service_, "/api/v1/user/stats", before + 2), before + 2);
  const api::apiUser totals = serviceRecord(*api_);
  // 4 + 2 on a fresh account; the 4 reported while logged out must not be added, which would give
  // 10.
  EXPECT_EQ(totals.TotalCleanups, 6);
  EXPECT_EQ(totals.TotalSpaceFreed, 5000004096LL);
}

TEST_F(AccountFlow, FeedbackRules) {
  const int before = countLines(service_->log(), "/api/v1/feedback");
  // Empty content counts as success even when logged out, so it is checked ahead of the login.
  EXPECT_TRUE(feedback_->Submit(feedback::SubmitRequest{"", "", "bug", ""})) << "nothing to say";
  auto loggedOut = feedback_->Submit(feedback::SubmitRequest{"", "扫描很快", "", ""});
  ASSERT_FALSE(loggedOut);
  EXPECT_EQ(loggedOut.error().text(), feedback::kNotLoggedIn);
  // Covers both calls above: neither the empty nor the logged-out feedback reached the service.
  EXPECT_EQ(countLines(service_->log(), "/api/v1/feedback"), before);

  registerAndLogin("pass-word");
  EXPECT_TRUE(feedback_->Submit(feedback::SubmitRequest{"", "扫描很快", "", ""}));
  EXPECT_TRUE(feedback_->Submit(feedback::SubmitRequest{"", "第二条", "bug", "qq 123"}));
  EXPECT_EQ(countLinesSoon(*service_, "/api/v1/feedback", before + 2), before + 2);
  // Comes after the count because this request does reach the service, where it may add a line of
  // its own.
  auto tooLong = feedback_->Submit(feedback::SubmitRequest{"", std::string(10001, 'x'), "", ""});
  ASSERT_FALSE(tooLong) << "the service's own limit";
  EXPECT_FALSE(tooLong.error().text().empty());
}

}  // namespace
}  // namespace kelvaro::user
