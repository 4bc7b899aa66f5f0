/*
 * Checks the text helpers on fixed inputs: trimming, lossy UTF-8 decoding, counting and cutting by
 * code points, quoting, and percent and form coding. Many inputs hold invalid UTF-8, NUL or broken
 * escapes, to pin down that such bytes are replaced, kept or escaped and do not make the call
 * fail.
 */
#include <gtest/gtest.h>

#include "util/text.h"

namespace {

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  struct Case { const char* why; std::string in; std::string out; };
  // The wide spaces take several bytes each, U+00A0 being C2 A0, so whole code points have to come
  // off the ends.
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
  // The literal is split because a hex escape takes every hex digit that follows: "\xffb" would be
  // read as one number.
  EXPECT_EQ(util::decode_utf8_lossy("a\xff" "b"), "a\uFFFD" "b");
  // A truncated three-byte sequence is one maximal subpart: one replacement.
  EXPECT_EQ(util::decode_utf8_lossy("\xE2\x82" "x"), "\uFFFD" "x");
  // Encoded surrogates and overlong forms are invalid.
  EXPECT_EQ(util::decode_utf8_lossy("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");
  // C0 can never start a sequence and AF is a lone continuation byte, so each gets its own
  // replacement.
  EXPECT_EQ(util::decode_utf8_lossy("\xC0\xAF"), "\uFFFD\uFFFD");
  EXPECT_FALSE(util::is_valid_utf8("\xC0\xAF"));
  EXPECT_TRUE(util::is_valid_utf8("\U0001F600"));
}

TEST(Text, TruncatesOnCodePointBoundaries) {
  // The result is two code points but three bytes; cutting after two bytes would split the last
  // letter.
  EXPECT_EQ(util::truncate_code_points("h\u00E9llo", 2), "h\u00E9");
  EXPECT_EQ(util::truncate_code_points("\U0001F600\U0001F600", 1), "\U0001F600");
  EXPECT_EQ(util::truncate_code_points("abc", 5), "abc");
  // Seven bytes in all: one, two and four.
  EXPECT_EQ(util::count_code_points("h\u00E9\U0001F600"), 3u);
}

TEST(Text, DebugQuoteEscapesLikeTheErrorTextsShowIt) {
  EXPECT_EQ(util::debug_quote("a\"b\\c"), R"("a\"b\\c")");
  // Newline and tab have short escapes; the control character 01 has none and is shown as its code
  // in braces.
  EXPECT_EQ(util::debug_quote("x\n\t\x01"), R"("x\n\t\u{1}")");
  EXPECT_EQ(util::debug_quote("caf\u00E9"), "\"caf\u00E9\"");
}

TEST(Text, PercentDecodingTakesOnlyWholeEscapes) {
  struct Case { const char* why; std::string in; std::string out; };
  // In "%2541" the "%25" gives "%" and reading goes on behind it, so "41" is copied as it is. The
  // last row gives its length because a NUL would otherwise end the string.
  const Case cases[] = {
      {"an escape in either case", "a%2fb%2Fc", "a/b/c"},
      {"a plus stays: this is the path form", "a+b", "a+b"},
      {"a lone percent stays", "100%", "100%"},
      {"one hex digit at the end is no escape", "x%4", "x%4"},
      {"a non-hex digit is no escape", "%4g%zz", "%4g%zz"},
      {"an escape right at the end", "%41", "A"},
      {"a decoded percent is not decoded again", "%2541", "%41"},
      {"NUL and high bytes come out as bytes", "%00%ff", std::string("\0\xff", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(util::percent_decode(c.in), c.out);
  }
}

TEST(Text, FormDecodingIsPercentDecodingWithPlusForBlank) {
  // A "+" that comes out of "%2B" must stay, so turning plus into blank cannot be done after the
  // percent decoding.
  EXPECT_EQ(util::form_decode("a+b%2Bc%20d"), "a b+c d");
  EXPECT_EQ(util::form_decode("%zz+%4"), "%zz %4");
  // All 256 byte values, NUL and invalid UTF-8 among them, have to survive encoding and decoding.
  const std::string every_byte = [] {
    std::string s;
    for (int c = 0; c < 256; ++c) s += static_cast<char>(c);
    return s;
  }();
  EXPECT_EQ(util::form_decode(util::form_encode(every_byte)), every_byte);
}

TEST(Text, FormEncodingKeepsOnlyTheUnreservedFew) {
  struct Case { const char* why; std::string in; std::string out; };
  // The form rules differ from those for paths: "*" stays as it is, while "~" becomes "%7E".
  const Case cases[] = {
      {"letters, digits and -._* stay", "aZ09-._*", "aZ09-._*"},
      {"a blank is a plus", "a b", "a+b"},
      {"a plus itself is escaped", "a+b", "a%2Bb"},
      {"reserved characters in upper-case hex", "k=v&x/y?~", "k%3Dv%26x%2Fy%3F%7E"},
      {"UTF-8 byte by byte", "\u00E9", "%C3%A9"},
      {"NUL and DEL", std::string("\0\x7f", 2), "%00%7F"},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(util::form_encode(c.in), c.out);
  }
}

}  // namespace
