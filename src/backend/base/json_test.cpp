/*
 * Fixes the reading, writing and parsing conventions for JSON records. Table tests start a field
 * from a known value, or a parse from small limits, and compare the outcome with the expected
 * value or error text. Together they separate three outcomes that are easy to confuse: a field
 * left alone, a field replaced and a call that throws.
 */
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
    // Checked after a throw as well: a strict mismatch must leave the starting 7 in place.
    EXPECT_EQ(n, c.want) << c.what;
  }
}

TEST(Json, SkippingListsDropsOnlyTheOddElements) {
  std::vector<std::string> v{"kept"};
  // The number and the null are not strings and drop out. The earlier "kept" goes too, because the
  // list is built apart and then replaces the field.
  readKey(json{{"l", {"a", 1, nullptr, "b"}}}, "l", v, Mismatch::kSkip);
  EXPECT_EQ(v, (std::vector<std::string>{"a", "b"}));
  // A value that is no list at all counts as absent, so the field keeps the previous result
  // instead of becoming empty.
  readKey(json{{"l", "not a list"}}, "l", v, Mismatch::kSkip);
  EXPECT_EQ(v, (std::vector<std::string>{"a", "b"}));
  // The default is strict: one element of another type fails the whole read.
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

TEST(Json, BoundedParsingRefusesBeforeBuilding) {
  const JsonLimits small{.maxBytes = 64, .maxDepth = 3};
  struct Case {
    std::string text;
    std::string error;  // empty: parsed
  };
  // The first two rows reach depth 3 exactly, which is still allowed. The million brackets fail on
  // size before any are counted, while sixty fit in 64 bytes and fail at the fourth. "]][[" is
  // balanced in number but closes before it opens.
  const Case cases[] = {
      {R"({"a":[1,{"b":"[[[[\"]]"}]})", ""},  // brackets and escaped quotes inside a string
      {"[[[]]]", ""},
      {"[[[[]]]]", "JSON nested deeper than 3 levels"},
      {std::string(1000000, '['), "JSON too large (1000000 bytes, at most 64)"},
      {std::string(60, '['), "JSON nested deeper than 3 levels"},
      {"]][[", "invalid JSON"},
      {R"({"a":)", "invalid JSON"},
      {"", "invalid JSON"},
  };
  for (const auto& c : cases) {
    auto j = parseBounded(c.text, small);
    if (c.error.empty())
      EXPECT_TRUE(j) << c.text << ": " << j.error().text();
    else
      EXPECT_EQ(j ? std::string("parsed") : j.error().text(), c.error) << c.text.substr(0, 20);
  }
  // The default limits take an ordinary answer and refuse a hostile one.
  EXPECT_TRUE(parseBounded(R"({"id":"42","name":"a"})"));
  // These 200000 bytes are within the default 1 MiB, so it is the depth limit of 64 that refuses
  // them.
  EXPECT_FALSE(parseBounded(std::string(100000, '[') + std::string(100000, ']')));
}

}  // namespace
}  // namespace kelvaro::base
