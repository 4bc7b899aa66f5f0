#include <gtest/gtest.h>

#include "util/text.h"

namespace {

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  struct Case { const char* why; std::string in; std::string out; };
  const Case cases[] = {
      {"ascii spaces and tabs", " \t a b \n", "a b"},
      {"no-break space and ideographic space", "\u00A0x\u3000", "x"},
      {"em space and line separator", "\u2003y\u2028", "y"},
      {"zero-width space is not white space", "\u200Bz\u200B", "\u200Bz\u200B"},
      {"only white space", " \u00A0 ", ""},
      {"invalid bytes stay", "\xff ", "\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(util::trim(c.in), c.out);
  }
}

TEST(Text, LossyDecodingReplacesEachBadSequence) {
  EXPECT_EQ(util::decode_utf8_lossy("ok"), "ok");
  EXPECT_EQ(util::decode_utf8_lossy("a\xff" "b"), "a\uFFFD" "b");
  // A truncated three-byte sequence is one maximal subpart: one replacement.
  EXPECT_EQ(util::decode_utf8_lossy("\xE2\x82" "x"), "\uFFFD" "x");
  // Encoded surrogates and overlong forms are invalid.
  EXPECT_EQ(util::decode_utf8_lossy("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(util::decode_utf8_lossy("\xC0\xAF"), "\uFFFD\uFFFD");
  EXPECT_FALSE(util::is_valid_utf8("\xC0\xAF"));
  EXPECT_TRUE(util::is_valid_utf8("\U0001F600"));
}

TEST(Text, TruncatesOnCodePointBoundaries) {
  EXPECT_EQ(util::truncate_code_points("h\u00E9llo", 2), "h\u00E9");
  EXPECT_EQ(util::truncate_code_points("\U0001F600\U0001F600", 1), "\U0001F600");
  EXPECT_EQ(util::truncate_code_points("abc", 5), "abc");
  EXPECT_EQ(util::count_code_points("h\u00E9\U0001F600"), 3u);
}

TEST(Text, DebugQuoteEscapesLikeTheErrorTextsShowIt) {
  EXPECT_EQ(util::debug_quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(util::debug_quote("x\n\t\x01"), R"("x\n\t\u{1}")");
  EXPECT_EQ(util::debug_quote("caf\u00E9"), "\"caf\u00E9\"");
}

}  // namespace
