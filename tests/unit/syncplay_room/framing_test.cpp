// Line framing before the login: the scan decides every line exactly as a full parse would,
// and keeps nothing of a line that carries no Hello.
#include <gtest/gtest.h>

#include <string>

#include "syncplay/detail/framing.h"

namespace {

using syncplay::detail::Framed;
using syncplay::detail::parse_greeting;
using syncplay::detail::parse_line;

// The flood's line: a TLS request made of thousands of empty objects.
std::string many_objects(std::size_t size) {
  // Starts with 10 characters and grows by 3 until it reaches the size, so the result can run
  // slightly over: for 65,000 it takes 21,664 rounds to reach 65,002, and the closing brackets
  // make 65,004.
  std::string line = R"({"TLS":[{})";
  while (line.size() < size) line += ",{}";
  return line + "]}";
}

// Holds no line end, so that the cases can add one, leave it out or put other bytes in between.
const std::string kHello = R"({"Hello":{"username":"a","room":{"name":"r"},"version":"1.7.4"}})";

// The full parse serves as the reference: no case states its expected kind, only that both
// functions agree on it. What the scan may keep is then checked against the parsed message.
TEST(Greeting, DecidesEveryLineAsTheFullParseDoes) {
  struct Case {
    const char* why;
    std::string line;
  };
  // Nesting 200 deep and 100 deep stand on either side of the depth limit. The shortened flood
  // line is built to 1,002 characters and cut to 900, so its brackets are never closed.
  const Case cases[] = {
      {"blank", "  \t \n"},
      {"an array", "[1,2]\n"},
      {"a string", "\"x\"\n"},
      {"a number", "42\n"},
      {"not JSON", "hello\n"},
      {"an empty object", "{}\n"},
      {"too deep", R"({"Hello":)" + std::string(200, '[') + std::string(200, ']') + "}\n"},
      {"deep but allowed", R"({"TLS":)" + std::string(100, '[') + std::string(100, ']') + "}\n"},
      {"a TLS request", R"({"TLS":{"startTLS":"send"}})"
                        "\n"},
      {"the flood's line", many_objects(65'000) + "\n"},
      {"the flood's line cut short", many_objects(1'000).substr(0, 900) + "\n"},
      {"something after the object", R"({"TLS":{}} x)"
                                     "\n"},
      {"a number too large", R"({"TLS":1e400})"
                             "\n"},
      {"a lone surrogate", R"({"TLS":"\udc00"})"
                           "\n"},
      {"a Hello", kHello + "\n"},
      {"a Hello without its LF", kHello},
      {"a Hello with more commands", R"({"Chat":"hi","Hello":{"username":"a","room":{"name":"r"},"version":"1"}})"
                                     "\n"},
      {"a Hello and a TLS request", R"({"Hello":{"username":"a"},"TLS":{"startTLS":"send"}})"
                                    "\n"},
      {"a Hello named with an escape", R"({"H\u0065llo":{"username":"a"}})"
                                       "\n"},
      {"a Hello twice", R"({"Hello":{"username":"a"},"Hello":{"username":"b"}})"
                        "\n"},
      {"a Hello only inside another command", R"({"State":{"Hello":{},"TLS":{}}})"
                                              "\n"},
      {"invalid UTF-8 in a Hello", "{\"Hello\":{\"username\":\"a\xff\xfe\"}}\n"},
      {"invalid UTF-8 in a TLS request", "{\"TLS\":\"\xc0\"}\n"},
      {"a broken Hello", R"({"Hello":{"username":"a"})"
                         "\n"},
      {"a NUL byte, then nesting too deep", R"({"TLS":{}})" + std::string(1, '\0') + std::string(200, '[') + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Framed full = parse_line(c.line);
    const Framed scanned = parse_greeting(c.line);
    ASSERT_EQ(scanned.kind, full.kind);
    // For the other kinds agreement on the kind is all that is compared.
    if (full.kind != Framed::Kind::message) continue;
    const bool tls = full.message.contains("TLS");
    const bool hello = full.message.contains("Hello");
    EXPECT_EQ(scanned.message.contains("TLS"), tls);
    EXPECT_EQ(scanned.message.contains("Hello"), hello);
    // Only a Hello without a TLS member must survive whole. With both present, or neither, the
    // scan may report at most these two names, each with a null value.
    if (hello && !tls) {
      EXPECT_EQ(scanned.message, full.message);  // a Hello is handled whole
    } else {
      EXPECT_LE(scanned.message.size(), 2u);  // nothing of the line is kept
      for (const auto& [key, value] : scanned.message.items()) EXPECT_TRUE(value.is_null()) << key;
    }
  }
}

// The parser stops at a NUL byte: an object before one is not taken for the whole line.
TEST(Greeting, ALineHoldingANulByteIsNoObject) {
  // Built by count because a string made from the literal "\0" would end at that byte and be
  // empty.
  const std::string nul(1, '\0');
  // The byte stands after a complete object, between two objects and before one; both functions
  // must refuse all three.
  for (const std::string& line : {kHello + nul + "\n", kHello + nul + R"({"Chat":"x"})" + "\n", nul + kHello + "\n"}) {
    EXPECT_EQ(parse_line(line).kind, Framed::Kind::not_object);
    EXPECT_EQ(parse_greeting(line).kind, Framed::Kind::not_object);
  }
}

}  // namespace
