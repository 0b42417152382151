#include "backend/base/error.h"

#include <gtest/gtest.h>

namespace kelvaro::base {
namespace {

TEST(Error, WrapReadsPrefixColonCauseAndKeepsTheChain) {
  Error inner("disk I/O error");
  Error mid = wrap("open cache", inner);
  Error outer = wrap("init scan cache", mid);
  EXPECT_EQ(outer.text(), "init scan cache: open cache: disk I/O error");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), "open cache: disk I/O error");
  EXPECT_EQ(outer.root().text(), "disk I/O error");
  EXPECT_TRUE(outer.is("disk I/O error"));
  EXPECT_FALSE(outer.is("disk"));
  EXPECT_EQ(inner.cause(), nullptr);
  EXPECT_EQ(&inner.root(), &inner);
}

Result<int> half(int v) {
  if (v % 2) return fail("odd value " + std::to_string(v));
  return v / 2;
}

TEST(Error, ResultCarriesValueOrError) {
  auto ok = half(4);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 2);
  auto bad = half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "odd value 3");
  Status s = fail(wrap("step", bad.error()));
  EXPECT_EQ(s.error().text(), "step: odd value 3");
}

}  // namespace
}  // namespace kelvaro::base

#include "backend/base/strings.h"

namespace kelvaro::base {
namespace {

TEST(Strings, FormatsC99ConversionsOnEveryTarget) {
  EXPECT_EQ(strf("%zu|%lld|%s|%05.1f", size_t{42}, -7LL, "é", 3.14159), "42|-7|é|003.1");
  std::string longer(300, 'x');
  EXPECT_EQ(strf("<%s>", longer.c_str()), "<" + longer + ">");
}

}  // namespace
}  // namespace kelvaro::base
