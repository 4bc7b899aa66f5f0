/*
 * Pins down how the settings record is turned into text, read back and loaded from a folder, along
 * with the normalising of a DuckDNS name. The serializer is held to exact bytes and the reader to
 * exact error texts. The load tests put a file, or something that cannot be read as one, at
 * settings.json in a TempConfig folder, then check the record, the captured log and what ends up
 * in settings.json.bad. Those that count messages clear the shared log after the set-up, just
 * before the load.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "config/settings.h"
#include "log/log.h"
#include "support/files.h"

namespace fs = std::filesystem;

namespace {

// Key order, two-space indent, null for a missing admin name and the lack of a final newline are
// part of the contract, since the comparison is by byte.
const char* kDefaultsFile = R"({
  "syncplay": {
    "enabled": false,
    "port": 8999,
    "password": "",
    "motd": "",
    "isolateRooms": false,
    "disableChat": false,
    "disableReady": false,
    "maxChatMessageLength": 150,
    "maxUsernameLength": 150,
    "upnp": false
  },
  "jellyfin": {
    "enabled": false,
    "httpPort": 8096,
    "httpsPort": 8920,
    "upnp": false,
    "setupComplete": false,
    "adminUser": null,
    "adminUserId": null,
    "deviceId": "0123456789abcdef0123456789abcdef"
  },
  "tls": {
    "enabled": false,
    "duckdnsDomain": "",
    "email": "",
    "staging": false
  },
  "browser": {
    "enabled": true
  },
  "updates": {
    "auto": false
  }
})";

TEST(SettingsFile, DefaultsAreWrittenByteForByteAndReadBack) {
  config::Settings s;
  s.jellyfin.device_id = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(config::serialize_settings(s), kDefaultsFile);
  auto back = config::parse_settings_file(kDefaultsFile);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

TEST(SettingsFile, TextsAreEscapedAsJsonRequires) {
  config::Settings s;
  // The space after \x7f ends the escape; without it the letters of "caf" would be read as more
  // hex digits.
  s.syncplay.motd = "a\"b\\c\b\f\n\r\t\x01\x7f caf\u00e9";
  const auto text = config::serialize_settings(s);
  EXPECT_NE(text.find(R"("motd": "a\"b\\c\b\f\n\r\t\u0001)"
                      "\x7f caf\u00e9\""),
            std::string::npos)
      << text;
  auto back = config::parse_settings_file(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->syncplay.motd, s.syncplay.motd);
}

TEST(SettingsFile, ReaderErrorsCarryTheirTextAndPosition) {
  struct Case {
    const char* why;
    std::string text;
    std::string error;
  };
  // A value of the wrong type or range is reported at its last character: in
  // {"syncplay":{"port":65536}} the number fills columns 21 to 25, so 25 is given. A repeated key
  // is reported at its closing quote. A number too small for a double becomes zero and fails only
  // by its type, but 400 ones with e-10 are still about 1.1e389, past the largest double. For the
  // 129 levels the object is level one and the last opening bracket stands at column 5 + 128 =
  // 133.
  const Case cases[] = {
      {"empty file", "", "EOF while parsing a value at line 1 column 0"},
      {"only whitespace", "  \n ", "EOF while parsing a value at line 2 column 1"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"text after the object", "{} x", "trailing characters at line 1 column 4"},
      {"top level is an array", "[1]", "invalid type: sequence, expected struct Settings at line 1 column 3"},
      {"section is null", R"({"syncplay":null})",
       "invalid type: null, expected struct SyncplaySettings at line 1 column 16"},
      {"port too large", R"({"syncplay":{"port":65536}})",
       "invalid value: integer `65536`, expected u16 at line 1 column 25"},
      {"negative port", R"({"jellyfin":{"httpPort":-1}})",
       "invalid value: integer `-1`, expected u16 at line 1 column 26"},
      {"port with a fraction", R"({"syncplay":{"port":8999.0}})",
       "invalid type: floating point `8999.0`, expected u16 at line 1 column 26"},
      {"port with an exponent", R"({"syncplay":{"port":1e3}})",
       "invalid type: floating point `1000.0`, expected u16 at line 1 column 23"},
      {"a number too small for a double reads as zero", R"({"syncplay":{"port":1.0e-400}})",
       "invalid type: floating point `0.0`, expected u16 at line 1 column 28"},
      {"the same below zero", R"({"syncplay":{"port":-1e-400}})",
       "invalid type: floating point `-0.0`, expected u16 at line 1 column 27"},
      {"a number too large for a double", R"({"syncplay":{"port":1e400}})", "number out of range at line 1 column 25"},
      {"too large, with a negative exponent", R"({"syncplay":{"port":)" + std::string(400, '1') + R"(e-10}})",
       "number out of range at line 1 column 424"},
      {"limit above u32", R"({"syncplay":{"maxUsernameLength":4294967296}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 43"},
      {"boolean as number", R"({"browser":{"enabled":1}})",
       "invalid type: integer `1`, expected a boolean at line 1 column 23"},
      {"boolean as text", R"({"browser":{"enabled":"true"}})",
       "invalid type: string \"true\", expected a boolean at line 1 column 28"},
      {"deviceId null", R"({"jellyfin":{"deviceId":null}})",
       "invalid type: null, expected a string at line 1 column 28"},
      {"duplicate section", R"({"tls":{},"tls":{}})", "duplicate field `tls` at line 1 column 15"},
      {"duplicate key", "{\"tls\":{\"email\":\"a\",\n\"email\":\"b\"}}", "duplicate field `email` at line 2 column 7"},
      {"malformed ignored value", R"({"other":[1,}})", "expected value at line 1 column 13"},
      {"129 levels", "{\"x\":" + std::string(128, '[') + std::string(128, ']') + "}",
       "recursion limit exceeded at line 1 column 133"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = config::parse_settings_file(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(SettingsFile, LenientWhereTheRulesAllow) {
  // The outer object counts as a level, so 127 arrays inside it make 128.
  EXPECT_TRUE(config::parse_settings_file("{\"x\":" + std::string(127, '[') + std::string(127, ']') + "}"))
      << "128 levels are allowed";
  // Unknown keys are skipped at the top level and inside a section, and port 0 passes the range
  // check. A skipped value is still read as JSON, which is why it holds odd numbers such as
  // 4.9e-324, near the smallest double above zero.
  auto r = config::parse_settings_file(
      R"({"extra":{"deep":[1,{"a":null}],"tiny":1.0e-400,"subnormal":4.9e-324},"syncplay":{"port":0,"unknown":"x"},"browser":{},)"
      R"("jellyfin":{"adminUser":null,"adminUserId":"id1","httpPort":80}})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->syncplay.port, 0);
  EXPECT_TRUE(r->browser.enabled);
  EXPECT_FALSE(r->jellyfin.admin_user);
  EXPECT_EQ(r->jellyfin.admin_user_id, "id1");
  EXPECT_EQ(r->jellyfin.http_port, 80);
  EXPECT_EQ(r->jellyfin.https_port, 8920);
}

TEST(SettingsFile, CommandPayloadsLetTheLastRepeatedKeyWinAndCarryNoPosition) {
  // The parser lets the repeated key through; read_settings decides, and last_wins picks 2000. The
  // file reader refuses a repeated key as a duplicate field.
  auto value = util::json::parse(R"({"syncplay":{"port":1000,"port":2000}})");
  ASSERT_TRUE(value);
  auto r = config::read_settings(*value, util::json::Duplicates::last_wins);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->syncplay.port, 2000);

  // This value never was text, so there is no line or column to add to the error.
  auto from_object = util::json::Value::from_nlohmann(nlohmann::json{{"tls", {{"staging", "yes"}}}});
  auto bad = config::read_settings(from_object, util::json::Duplicates::last_wins);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid type: string \"yes\", expected a boolean");
}

struct TempConfig {
  // current_test_info() is null outside a running test, so a TempConfig may only be made inside a
  // test body. Process id and test name keep parallel runs apart.
  fs::path dir = fs::temp_directory_path() / ("tq-settings-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  TempConfig() {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~TempConfig() { fs::remove_all(dir); }
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the load reads it.
  void write(const std::string& text) { std::ofstream(dir / "settings.json", std::ios::binary) << text; }
};

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LoadSettings, UnparsableFileGivesDefaultsWithOneWarningAndIsKeptAside) {
  // At trace level the filter holds nothing back, so the count below covers messages of every
  // level.
  logging::init(*logging::Filter::parse("trace"));
  TempConfig cfg;
  cfg.write("{\"syncplay\": {\"port\": \"x\"}}");
  logging::clear_logs();
  EXPECT_EQ(config::load_settings(cfg.dir), config::Settings{});
  const auto logs = logging::get_logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, "warn");
  EXPECT_EQ(logs[0].target, "config");
  EXPECT_EQ(
      logs[0].message,
      "settings file unreadable, using defaults error=invalid type: string \"x\", expected u16 at line 1 column 25");
  EXPECT_EQ(read(cfg.dir / "settings.json.bad"), "{\"syncplay\": {\"port\": \"x\"}}");
}

TEST(LoadSettings, MissingGivesDefaultsSilently) {
  logging::init(*logging::Filter::parse("trace"));
  TempConfig cfg;
  logging::clear_logs();
  EXPECT_EQ(config::load_settings(cfg.dir), config::Settings{});
  EXPECT_TRUE(logging::get_logs().empty());
  EXPECT_FALSE(fs::exists(cfg.dir / "settings.json.bad"));
}

// Whatever stands in the file's place, the start goes on with the defaults and says why;
// an oversized file leaves only its first 4 MiB aside, never the whole of it.
TEST(LoadSettings, UnreadableFileGivesDefaultsWithOneWarningNamingWhy) {
  constexpr std::uintmax_t kLimit = 4 << 20;
  logging::init(*logging::Filter::parse("trace"));
  for (const auto& c : testsupport::kUnreadableCases) {
    SCOPED_TRACE(c.why);
    // Made inside the loop: the folder name is the same in each round, and the destructor clears
    // one case away before the next.
    TempConfig cfg;
    const auto path = cfg.dir / "settings.json";
    // 64 times 4 MiB is 256 MiB, far enough past the limit that a full copy would show in the size
    // check below.
    testsupport::make_unreadable(path, c.kind, 64 * kLimit);
    logging::clear_logs();
    EXPECT_EQ(config::load_settings(cfg.dir), config::Settings{});
    const auto logs = logging::get_logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].level, "warn");
    const std::string expected = [&]() -> std::string {
      switch (c.kind) {
        case testsupport::Unreadable::folder:
        case testsupport::Unreadable::fifo:
          return path.string() + " is not a regular file";
        case testsupport::Unreadable::io_error:
          return "read " + path.string() + ": Input/output error (os error 5)";
        case testsupport::Unreadable::too_large:
          return path.string() + " is larger than 4194304 bytes";
      }
      // Reached only by a kind without a case above; the empty text then makes the message
      // comparison fail.
      return {};
    }();
    EXPECT_EQ(logs[0].message, "settings file unreadable, using defaults error=" + expected);
    const auto bad = cfg.dir / "settings.json.bad";
    if (c.kind == testsupport::Unreadable::too_large) {
      ASSERT_TRUE(fs::is_regular_file(bad));
      EXPECT_EQ(fs::file_size(bad), kLimit);
    } else {
      EXPECT_FALSE(fs::exists(bad));
    }
  }
}

TEST(LoadSettings, AWrittenFileLoadsBackTheSameRecord) {
  TempConfig cfg;
  config::Settings s;
  s.syncplay.enabled = true;
  s.syncplay.password = "pw";
  s.jellyfin.admin_user = "admin";
  // Loading must give the capitals back, so it does not normalise the name.
  s.tls.duckdns_domain = "MyName";
  s.updates.auto_check = true;
  ASSERT_TRUE(config::write_settings(s, cfg.dir / "settings.json"));
  const auto first = read(cfg.dir / "settings.json");
  EXPECT_EQ(config::load_settings(cfg.dir), s);
  ASSERT_TRUE(config::write_settings(s, cfg.dir / "settings.json"));
  EXPECT_EQ(read(cfg.dir / "settings.json"), first);
}

TEST(DuckDnsDomain, NormalisesOrExplains) {
  struct Case {
    const char* why;
    const char* in;
    const char* out;
  };
  // 63 characters is the longest label DNS allows; the 64-character name in the second table is
  // one over.
  const Case ok[] = {
      {"spaces, capitals and a trailing dot", "  MyName. ", "myname"},
      {"provider suffix in capitals", "MYNAME.DUCKDNS.ORG", "myname"},
      {"digits and inner hyphen", "a-1", "a-1"},
      {"63 characters", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
  };
  for (const auto& c : ok) {
    SCOPED_TRACE(c.why);
    auto r = config::normalize_duckdns_domain(c.in);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.out);
  }
  // The message quotes the name after lower-casing, so "my_Name" comes back as "my_name", and it
  // escapes a quote inside the name. A bare suffix is reported whole, not as an empty name.
  const Case bad[] = {
      {"leading hyphen", "-name", R"(invalid DuckDNS domain "-name" (expected e.g. myname or myname.duckdns.org))"},
      {"underscore", "my_Name", R"(invalid DuckDNS domain "my_name" (expected e.g. myname or myname.duckdns.org))"},
      {"only the suffix", ".duckdns.org",
       R"(invalid DuckDNS domain ".duckdns.org" (expected e.g. myname or myname.duckdns.org))"},
      {"64 characters", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       R"(invalid DuckDNS domain "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" (expected e.g. myname or myname.duckdns.org))"},
      {"quote inside", "a\"b", R"(invalid DuckDNS domain "a\"b" (expected e.g. myname or myname.duckdns.org))"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.why);
    auto r = config::normalize_duckdns_domain(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.out);
  }
}

}  // namespace
