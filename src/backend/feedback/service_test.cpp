/*
 * Runs the service against a scripted local HTTP server and checks both what Submit returns and
 * what reaches the wire. One server is shared by the fixture's tests, while SetUp gives each test
 * a fresh script, client and service. A fresh client holds no token, so tests that expect a
 * request to go out set one first.
 */
#include "backend/feedback/service.h"

#include <gtest/gtest.h>

#include "testutil/test_server.h"

namespace kelvaro::feedback {
namespace {

using nlohmann::json;
using testutil::TestServer;

class FeedbackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new TestServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_->ok());
    server_->script(json::array({{{"method", "POST"},
                                  {"path", "/api/v1/feedback"},
                                  {"status", 201},
                                  {"headers", {{"Content-Type", "application/json"}}},
                                  {"body", "{}"}}}));
    api_ = api::NewClient(server_->base());
    svc_ = std::make_unique<Service>(api_);
  }
  json sent() {
    // The size check does not abort the test, so the empty case is handled separately before
    // got[0] is read.
    auto got = server_->requests();
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? json() : json::parse(got[0]["body"].get<std::string>());
  }

  static TestServer* server_;
  std::shared_ptr<api::Client> api_;
  std::unique_ptr<Service> svc_;
};
TestServer* FeedbackTest::server_ = nullptr;

TEST_F(FeedbackTest, NothingToSayNeedsNoLogin) {
  // No token is set here: success shows that the content check runs before the login check.
  EXPECT_TRUE(svc_->Submit(SubmitRequest{"1", "", "bug", "me@example.com"}));
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(FeedbackTest, FeedbackNeedsALogin) {
  auto r = svc_->Submit(SubmitRequest{"1", "扫描很快", "", ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kNotLoggedIn);
  EXPECT_TRUE(server_->requests().empty());
  // A service without a client gives the same error as one whose client has no token.
  EXPECT_EQ(Service(nullptr).Submit(SubmitRequest{"", "x", "", ""}).error().text(), kNotLoggedIn);
}

TEST_F(FeedbackTest, SendsContentCategoryAndContact) {
  api_->SetToken("acc");
  struct {
    // The user ID "1" is given in each request but appears in no expected body, so sending it
    // would fail the comparison.
    SubmitRequest req;
    json want;
  } cases[] = {
      {{"1", "扫描很快", "", ""}, {{"content", "扫描很快"}, {"category", "general"}, {"contact", ""}}},
      {{"1", "崩溃了", "bug", "qq 123"}, {{"content", "崩溃了"}, {"category", "bug"}, {"contact", "qq 123"}}},
  };
  for (const auto& k : cases) {
    // Scripts the server again for this case and replaces the client, which is why the token has
    // to be set once more.
    SetUp();
    api_->SetToken("acc");
    ASSERT_TRUE(svc_->Submit(k.req));
    EXPECT_EQ(sent(), k.want);
  }
}

TEST_F(FeedbackTest, TheServicesRefusalPassesThrough) {
  api_->SetToken("acc");
  // Replaces the 201 answer scripted by SetUp with a refusal whose error text must reach the
  // caller unchanged.
  server_->script(json::array({{{"path", "/api/v1/feedback"},
                                {"status", 429},
                                {"headers", {{"Content-Type", "application/json"}}},
                                {"body", R"({"error": "提交过于频繁，请稍后再试"})"}}}));
  EXPECT_EQ(svc_->Submit(SubmitRequest{"", "x", "", ""}).error().text(), "提交过于频繁，请稍后再试");
}

TEST(Feedback, ListIsAlwaysAnEmptyArray) {
  Service s(nullptr);
  EXPECT_EQ(s.List(), json::array());
  EXPECT_EQ(s.List().dump(), "[]");
}

}  // namespace
}  // namespace kelvaro::feedback
