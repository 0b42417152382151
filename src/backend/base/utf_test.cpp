/*
 * Checks UTF-8/UTF-16 conversion in both directions and simple lower-casing, with malformed input
 * pinned down beside the ordinary cases.
 */
#include "backend/base/utf.h"

#include <gtest/gtest.h>

namespace kelvaro::base {
namespace {

TEST(Utf, RoundTripsEveryPlane) {
  const std::string s = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80z";  // a é 中 😀 z
  // 11 UTF-8 bytes become 6 UTF-16 units, since the emoji takes a surrogate pair.
  std::u16string w = utf8ToUtf16(s);
  EXPECT_EQ(w, std::u16string(u"aé中😀z"));
  EXPECT_EQ(utf16ToUtf8(w), s);
}

TEST(Utf, InvalidInputBecomesReplacement) {
  // The literal is split because \xFF would otherwise take the b as another hex digit.
  EXPECT_EQ(utf8ToUtf16("a\xFF"
                        "b"),
            std::u16string(u"a\uFFFDb"));
  // Unchecked, C0 AF would decode to '/' (0x2F); each rejected byte gives its own U+FFFD.
  EXPECT_EQ(utf8ToUtf16("\xC0\xAF"), std::u16string(u"\uFFFD\uFFFD"));            // overlong
  EXPECT_EQ(utf8ToUtf16("\xED\xA0\x80"), std::u16string(u"\uFFFD\uFFFD\uFFFD"));  // surrogate
  EXPECT_EQ(utf8ToUtf16("\xE4\xB8"), std::u16string(u"\uFFFD\uFFFD"));            // truncated
  std::u16string lone = u"x";
  lone.push_back(char16_t(0xD800));
  EXPECT_EQ(utf16ToUtf8(lone), "x\xEF\xBF\xBD");
}

TEST(Utf, SimpleLowerMapping) {
  struct {
    char32_t in, want;
  } cases[] = {
      {U'A', U'a'}, {U'z', U'z'}, {U'Ä', U'ä'},   {U'Σ', U'σ'}, {U'Д', U'д'},   {U'İ', U'i'}, {U'Ā', U'ā'},
      {U'ā', U'ā'}, {U'Ǆ', U'ǆ'}, {U'Ａ', U'ａ'}, {U'𐐀', U'𐐨'}, {U'中', U'中'}, {U'ß', U'ß'},
  };
  for (const auto& c : cases) EXPECT_EQ(simpleLower(c.in), c.want) << uint32_t(c.in);
  EXPECT_EQ(lowerUtf8("ABC"), "abc");
  EXPECT_EQ(lowerUtf8("X\xFFY"), "x\xFFy");  // undecodable bytes kept
  // Appending keeps what the buffer held, as it was, on the ASCII and the general path.
  for (auto [in, want] : {std::pair{"AbC", "PRE\\abc"}, {"AÄ\xFFZ", "PRE\\aä\xFFz"}, {"", "PRE\\"}}) {
    // The upper-case prefix exposes any lowering of the whole buffer.
    std::string out = "PRE\\";
    appendLowerUtf8(out, in);
    EXPECT_EQ(out, want) << in;
  }
}

}  // namespace
}  // namespace kelvaro::base
