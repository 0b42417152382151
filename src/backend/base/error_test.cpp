/*
 * Pins down how errors gather context: wrapping must lengthen the text while the code and the
 * chain of causes survive. The table test compares plain, coded and wrapped errors against the
 * same predicates, and a small fallible function shows a value or an error travelling through
 * Result and Status. A last test covers the strf formatter.
 */
#include "backend/base/error.h"

#include <gtest/gtest.h>

namespace kelvaro::base {
namespace {

TEST(Error, WrapReadsPrefixColonCauseAndKeepsTheChain) {
  Error inner("disk I/O error");
  // wrap takes its cause by value, so inner is copied here and can still be examined at the end of
  // the test.
  Error mid = wrap("open cache", inner);
  Error outer = wrap("init scan cache", mid);
  EXPECT_EQ(outer.text(), "init scan cache: open cache: disk I/O error");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), "open cache: disk I/O error");
  EXPECT_EQ(outer.root().text(), "disk I/O error");
  EXPECT_TRUE(outer.is("disk I/O error"));
  // is() compares whole texts, so a fragment of the root's text does not match.
  EXPECT_FALSE(outer.is("disk"));
  EXPECT_EQ(inner.cause(), nullptr);
  // Compares addresses: the root of an unwrapped error is that very object, not a copy.
  EXPECT_EQ(&inner.root(), &inner);
}

// Each case is known by its code alone: the same text without it is no such case, and wrapping
// for context keeps it.
TEST(Error, CodesTellTheCasesApartAndWrappingKeepsThem) {
  struct Case {
    const char* what;
    Error e;
    ErrorCode code;
    std::string text;
  } cases[] = {
      {"cancelled", canceledError(), ErrorCode::kCanceled, "context canceled"},
      {"deadline", deadlineExceededError(), ErrorCode::kDeadlineExceeded, "context deadline exceeded"},
      {"made with a code", Error(ErrorCode::kNotFound, "open x: gone"), ErrorCode::kNotFound, "open x: gone"},
      {"no rows", Error(ErrorCode::kNoRows, "sql: no rows in result set"), ErrorCode::kNoRows,
       "sql: no rows in result set"},
      {"at restart", Error(ErrorCode::kScheduledOnReboot, "later"), ErrorCode::kScheduledOnReboot, "later"},
      {"same text, no code", Error("context canceled"), ErrorCode::kOther, "context canceled"},
      {"wrapped twice", wrap("a", wrap("b", canceledError())), ErrorCode::kCanceled, "a: b: context canceled"},
      {"a plain failure", Error("disk full"), ErrorCode::kOther, "disk full"},
  };
  // Running the same predicates on each row also proves the negatives: a kNoRows error must answer
  // false to isNotFound, for example.
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.code(), c.code) << c.what;
    EXPECT_EQ(c.e.text(), c.text) << c.what;
    EXPECT_EQ(c.e.isCanceled(), c.code == ErrorCode::kCanceled) << c.what;
    EXPECT_EQ(c.e.isDeadlineExceeded(), c.code == ErrorCode::kDeadlineExceeded) << c.what;
    EXPECT_EQ(c.e.isNotFound(), c.code == ErrorCode::kNotFound) << c.what;
    EXPECT_EQ(c.e.isNoRows(), c.code == ErrorCode::kNoRows) << c.what;
    EXPECT_EQ(c.e.isScheduledOnReboot(), c.code == ErrorCode::kScheduledOnReboot) << c.what;
  }
  EXPECT_EQ(Error().code(), ErrorCode::kOther);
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
  // Goes through the Error overload of fail, which keeps the cause; the string overload would
  // start a new chain.
  Status s = fail(wrap("step", bad.error()));
  EXPECT_EQ(s.error().text(), "step: odd value 3");
}

}  // namespace
}  // namespace kelvaro::base

#include "backend/base/strings.h"

namespace kelvaro::base {
namespace {

TEST(Strings, FormatsC99ConversionsOnEveryTarget) {
  // %05.1f rounds to one decimal and pads with zeros to five characters, so 3.14159 becomes 003.1.
  EXPECT_EQ(strf("%zu|%lld|%s|%05.1f", size_t{42}, -7LL, "é", 3.14159), "42|-7|é|003.1");
  // With the angle brackets the result has 302 characters, so cutting it at a 256-byte buffer
  // would show.
  std::string longer(300, 'x');
  EXPECT_EQ(strf("<%s>", longer.c_str()), "<" + longer + ">");
}

}  // namespace
}  // namespace kelvaro::base
