/*
 * Runs `util::json::parse_tree` over good and broken documents and checks that failures come back
 * as text in the result, not as exceptions.
 */
#include <gtest/gtest.h>

#include "util/json.h"

namespace {

TEST(ParseTree, GivesTheTreeOrNlohmannsOwnTextAndNeverThrows) {
  struct Case { const char* why; const char* text; const char* error; };  // error: null when it parses
  // The columns count from 1 and point at where reading stopped: "{\"a\":" has five characters, so
  // its missing value is at column 6, and in " tru]" the "]" at column 5 breaks the literal.
  const Case cases[] = {
      {"an object with white space around it", " {\"a\":[1,true,null]} \n", nullptr},
      {"a bare scalar is a document too", "42", nullptr},
      {"nothing at all", "", "parse error at line 1, column 1: syntax error while parsing value"},
      {"a cut-off object", "{\"a\":", "parse error at line 1, column 6: syntax error while parsing value"},
      {"trailing characters", "{} x", "parse error at line 1, column 4: syntax error while parsing value"},
      {"a bad literal on the second line", "[1,\n tru]", "parse error at line 2, column 5"},
      {"invalid UTF-8 in a string", "\"\xff\"", "parse error at line 1, column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::expected<nlohmann::json, std::string> tree;
    ASSERT_NO_THROW(tree = util::json::parse_tree(c.text));
    if (!c.error) {
      ASSERT_TRUE(tree) << tree.error();
      // nlohmann's own `parse` throws on bad input, so it serves as the reference only for rows
      // that parse.
      EXPECT_EQ(*tree, nlohmann::json::parse(c.text));
    } else {
      ASSERT_FALSE(tree);
      // Looks for a part of the message, since the library puts more text around it.
      EXPECT_NE(tree.error().find(c.error), std::string::npos) << tree.error();
    }
  }
}

}  // namespace
