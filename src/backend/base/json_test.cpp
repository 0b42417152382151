#include "backend/base/json.h"

#include <gtest/gtest.h>

namespace kelvaro::base {
namespace {

using nlohmann::json;

TEST(Json, ReadKeyLeavesMissingAndNullAlone) {
  struct Case {
    const char* what;
    json j;
    Mismatch mismatch;
    int64_t want;  // the field started at 7
    bool throws;
  } cases[] = {
      {"present", {{"n", 5}}, Mismatch::kThrow, 5, false},
      {"missing", {{"other", 5}}, Mismatch::kThrow, 7, false},
      {"null", {{"n", nullptr}}, Mismatch::kThrow, 7, false},
      {"not an object", json::array({1, 2}), Mismatch::kThrow, 7, false},
      {"null record", json(nullptr), Mismatch::kThrow, 7, false},
      {"another type, strict", {{"n", "five"}}, Mismatch::kThrow, 7, true},
      {"another type, skipped", {{"n", "five"}}, Mismatch::kSkip, 7, false},
  };
  for (const auto& c : cases) {
    int64_t n = 7;
    if (c.throws) {
      EXPECT_THROW(readKey(c.j, "n", n, c.mismatch), json::type_error) << c.what;
    } else {
      readKey(c.j, "n", n, c.mismatch);
    }
    EXPECT_EQ(n, c.want) << c.what;
  }
}

TEST(Json, SkippingListsDropsOnlyTheOddElements) {
  std::vector<std::string> v{"kept"};
  readKey(json{{"l", {"a", 1, nullptr, "b"}}}, "l", v, Mismatch::kSkip);
  EXPECT_EQ(v, (std::vector<std::string>{"a", "b"}));
  readKey(json{{"l", "not a list"}}, "l", v, Mismatch::kSkip);
  EXPECT_EQ(v, (std::vector<std::string>{"a", "b"}));
  EXPECT_THROW(readKey(json{{"l", {"a", 1}}}, "l", v), json::type_error);
}

TEST(Json, EmptyListsAreNullOrLeftOut) {
  EXPECT_EQ(listOrNull(std::vector<int>{}), json(nullptr));
  EXPECT_EQ(listOrNull(std::vector<int>{1, 2}), json::array({1, 2}));
  json j = json::object();
  putUnlessEmpty(j, "text", std::string());
  putUnlessEmpty(j, "list", std::vector<std::string>{});
  EXPECT_EQ(j, json::object());
  putUnlessEmpty(j, "text", std::string("t"));
  putUnlessEmpty(j, "list", std::vector<std::string>{"x"});
  EXPECT_EQ(j, (json{{"text", "t"}, {"list", {"x"}}}));
}

}  // namespace
}  // namespace kelvaro::base
