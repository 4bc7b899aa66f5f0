/*
 * Calls the App's commands by name through both of their entrances and compares the answers. The
 * window entrance takes JSON text and answers through a callback with JSON text; the browser
 * entrance takes a parsed value and is a coroutine that yields a JSON value. Both act on one
 * shared context, so state set through one is seen through the other. The second half tests the
 * state snapshot by itself: its exact JSON text, the addresses derived from the settings, and the
 * choice of the LAN address.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <fmt/format.h>

#include "commands/commands.h"
#include "lib/runtime.h"
#include "log/log.h"
#include "orchestrator/app.h"
#include "secrets/secrets.h"
#include "support/recording_shell.h"
#include "support/versions.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Gives each test a fresh App in its own folder, with `window` and `browser` as the two ways in.
// Both block until the answer is there, so tests read as plain calls.
class Commands : public ::testing::Test {
 protected:
  // The bus address leads nowhere, which keeps a desktop session out of the tests, and the token
  // variable is removed so that a token can come from the test alone. Logging at trace level lets
  // the secrecy check look at the most detailed lines too.
  static void SetUpTestSuite() {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tq-no-bus", 1);
    ::unsetenv(secrets::kDuckdnsTokenVariable);
    logging::init(*logging::Filter::parse("trace"));
  }
  // Process id and test name together keep runs side by side, and tests within a run, out of each
  // other's folders.
  fs::path home = fs::temp_directory_path() / ("tq-cmd-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // Declared before `ctx`, so it is destroyed after it: the App inside the context never outlives
  // the threads it was given.
  lib::Runtime runtime{2};
  std::shared_ptr<commands::Context> ctx = std::make_shared<commands::Context>();

  void SetUp() override {
    fs::remove_all(home);
    ctx->app = orchestrator::App::load(runtime.executor(), {home / "config", home / "data"}, [] {});
  }
  void TearDown() override {
    // The runtime stops before the folder goes, so no task is left that could write into it.
    runtime.stop();
    fs::remove_all(home);
  }

  // The window path: the answer's JSON text, or the error text.
  std::expected<std::string, std::string> window(const std::string& name, const std::string& payload) {
    // The callback may fire on a runtime thread, and the promise carries its answer to the test
    // thread. Capturing it by reference works because `get` waits until the value is set.
    std::promise<std::expected<std::string, std::string>> answer;
    // False means that the name is unknown. The promise is then left alone, since waiting for it
    // would hang, and the not-found text is made here.
    const bool known = commands::invoke_handler(ctx, name, payload, [&](auto a) { answer.set_value(std::move(a)); });
    if (!known) return std::unexpected(commands::not_found_text(name));
    return answer.get_future().get();
  }

  std::expected<nlohmann::json, std::string> browser(const std::string& name, const std::string& payload) {
    // The payload must be valid JSON, because the parsed value is dereferenced below. Broken JSON
    // is a mistake in the test, not a case to answer.
    auto args = util::json::parse(payload);
    EXPECT_TRUE(args);
    std::promise<std::expected<nlohmann::json, std::string>> answer;
    asio::co_spawn(
        runtime.executor(),
        [&]() -> asio::awaitable<void> { answer.set_value(co_await commands::dispatch_browser(*ctx, name, *args)); },
        asio::detached);
    return answer.get_future().get();
  }
};

// Pins the error texts word for word. The window names the command and tells a missing key from a
// null one, while the browser treats a missing key as null. Errors raised by the command itself,
// such as "unknown folder", read the same on both paths.
TEST_F(Commands, ArgumentTextsOnBothPaths) {
  struct Case {
    const char* command;
    const char* payload;
    const char* window;
    const char* browser;
  };
  // Arguments are checked in order, so an empty object for the login complains about `username`
  // first. A payload that is an array, `[1]`, has no keys and counts as a missing one. Port 70000
  // fails while it is read, as a u16 ends at 65535, and so never reaches the port rules. A library
  // name of blanks counts as no name.
  const Case cases[] = {
      {"jellyfin_login", R"({})",
       "invalid args `username` for command `jellyfin_login`: command jellyfin_login missing required key username",
       "invalid `username`: invalid type: null, expected a string"},
      {"jellyfin_login", R"({"username":"a"})",
       "invalid args `password` for command `jellyfin_login`: command jellyfin_login missing required key password",
       "invalid `password`: invalid type: null, expected a string"},
      {"jellyfin_add_library", R"({"name":"Films","collectionType":null,"path":"/m"})",
       "invalid args `collectionType` for command `jellyfin_add_library`: invalid type: null, expected a string",
       "invalid `collectionType`: invalid type: null, expected a string"},
      {"set_autostart", R"({"enabled":"true"})",
       "invalid args `enabled` for command `set_autostart`: invalid type: string \"true\", expected a boolean",
       "invalid `enabled`: invalid type: string \"true\", expected a boolean"},
      {"open_folder", R"([1])",
       "invalid args `which` for command `open_folder`: command open_folder missing required key which",
       "invalid `which`: invalid type: null, expected a string"},
      {"set_duckdns_token", R"({"token":5})",
       "invalid args `token` for command `set_duckdns_token`: invalid type: integer `5`, expected a string",
       "invalid `token`: invalid type: integer `5`, expected a string"},
      {"update_settings", R"({"settings":{"syncplay":{"port":70000}}})",
       "invalid args `settings` for command `update_settings`: invalid value: integer `70000`, expected u16",
       "invalid `settings`: invalid value: integer `70000`, expected u16"},
      {"update_settings", R"({})",
       "invalid args `settings` for command `update_settings`: command update_settings missing required key settings",
       "invalid `settings`: invalid type: null, expected struct Settings"},
      {"open_folder", R"({"which":"Data"})", "unknown folder", "unknown folder"},
      {"renew_certificate", R"({})", "TLS is not enabled", "TLS is not enabled"},
      {"jellyfin_libraries", R"({})", "Jellyfin is not running yet", "Jellyfin is not running yet"},
      {"jellyfin_add_library", R"({"name":"  ","collectionType":"movies","path":"/m"})",
       "A library needs a name and a folder", "A library needs a name and a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.payload);
    auto w = window(c.command, c.payload);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), c.window);
    auto b = browser(c.command, c.payload);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), c.browser);
  }
}

// Names are compared as they are, without folding case or trimming: "get_state " keeps its blank,
// which is why its error shows two spaces. Commands meant for the window answer the browser just
// like names that do not exist.
TEST_F(Commands, NamesMatchExactlyAndWindowOnlyCommandsStayInTheWindow) {
  EXPECT_EQ(window("Get_state", "{}").error(), "Command Get_state not found");
  EXPECT_EQ(window("get_state ", "{}").error(), "Command get_state  not found");
  EXPECT_EQ(browser("open_url", R"({"url":"https://x"})").error(), "unknown command `open_url`");
  EXPECT_EQ(browser("open_in_browser", "{}").error(), "unknown command `open_in_browser`");
  // The command is known here, so the refusal comes from its own check: a scheme in capitals is
  // not accepted as a web link.
  EXPECT_EQ(window("open_url", R"({"url":"HTTPS://x"})").error(), "only web links can be opened");
  // Adding a bool counts 1 for each command open to the browser. 25 in the table less 23 leaves
  // the two refused above; a new command has to change these numbers.
  std::size_t browser_commands = 0;
  for (const auto& c : commands::command_table()) browser_commands += !c.window_only;
  EXPECT_EQ(commands::command_table().size(), 25u);
  EXPECT_EQ(browser_commands, 23u);
}

// The window's text keeps the order in which the snapshot is written, "version" first, while the
// browser's value is a JSON object that sorts its keys, "addresses" first. Keys that a command
// does not know are ignored, and null serves as an empty payload.
TEST_F(Commands, AnswersInTheirTwoForms) {
  auto text = window("get_state", R"({"ignored":true})");
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with(R"({"version":")" + testsupport::kVersion +
                                R"(","settings":{"syncplay":{"enabled":false,"port":8999,)"))
      << *text;
  auto value = browser("get_state", "null");
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(value->begin().key(), "addresses") << "the value form sorts its keys";
  // A command without a result still answers valid JSON, the text "null". It also empties the log
  // for the check below.
  EXPECT_EQ(window("clear_logs", "{}"), "null");
  // The target is logged with a crate-like prefix, and the answer shows only "orchestrator". The
  // closing bracket in the expected text means that the line is the last entry.
  logging::info("tavrelunequenvale_lib::orchestrator", "one line");
  auto logs = window("get_logs", "{}");
  ASSERT_TRUE(logs);
  EXPECT_TRUE(logs->find(R"(,"level":"info","target":"orchestrator","message":"one line"}])") != std::string::npos)
      << *logs;
}

// The folder is made on demand, passed to the shell and named in the answer, on both paths alike.
TEST_F(Commands, OpenFolderCreatesOpensAndNamesTheFolder) {
  testsupport::RecordingShell shell;
  ctx->shell = &shell;
  struct Case {
    const char* which;
    fs::path folder;
  };
  const Case cases[] = {{"data", home / "data"}, {"jellyfin-logs", home / "data" / "jellyfin" / "log"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.which);
    // Removed first, so that its existence afterwards is the command's doing.
    fs::remove_all(c.folder);
    // Doubled braces are how fmt writes a literal brace; the payload comes out as
    // {"which":"data"}.
    const auto payload = fmt::format(R"({{"which":"{}"}})", c.which);
    auto b = browser("open_folder", payload);
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(*b, c.folder.string()) << "the page names what it cannot show";
    EXPECT_TRUE(fs::is_directory(c.folder));
    EXPECT_EQ(shell.last_opened(), c.folder.string());
    // The window answers JSON text, so the expected path is dumped too, which adds the quotes and
    // escapes.
    EXPECT_EQ(window("open_folder", payload), nlohmann::json(c.folder.string()).dump());
  }
  // The context holds a plain pointer to a local object, so it is cleared before that object goes.
  ctx->shell = nullptr;
}

// Follows one token through its life. The answers say only whether a token is set; the value
// itself may appear in memory and in the secrets file, but neither in an answer nor in the log.
TEST_F(Commands, TheDuckDnsTokenIsTrimmedStoredAndDeletedWithoutEverShowing) {
  logging::clear_logs();
  auto set = window("set_duckdns_token", R"({"token":"  dd-secret-token-1  "})");
  ASSERT_TRUE(set) << set.error();
  EXPECT_NE(set->find(R"("duckdnsTokenSet":true)"), std::string::npos);
  EXPECT_EQ(set->find("dd-secret-token-1"), std::string::npos);
  EXPECT_EQ(ctx->app->duckdns_token(), "dd-secret-token-1");
  EXPECT_EQ(secrets::read_file(ctx->app->secrets_path()).at("duckdns-token"), "dd-secret-token-1");

  // Null, a missing key and blanks all mean "delete". The first one removes the token, and the
  // other two show that deleting with nothing stored is no error.
  for (const char* clear : {R"({"token":null})", R"({})", R"({"token":"   "})"}) {
    SCOPED_TRACE(clear);
    auto cleared = browser("set_duckdns_token", clear);
    ASSERT_TRUE(cleared) << cleared.error();
    EXPECT_FALSE((*cleared)["duckdnsTokenSet"].get<bool>());
    EXPECT_FALSE(ctx->app->duckdns_token());
  }
  // The token was the last secret in the file, and with it the file itself goes.
  EXPECT_FALSE(fs::exists(ctx->app->secrets_path()));
  for (const auto& e : logging::get_logs())
    EXPECT_EQ(e.message.find("dd-secret-token-1"), std::string::npos) << e.message;
}

// Signing out clears the account's name and id in memory and on disk, while the device id stays,
// as it names this installation and not the account.
TEST_F(Commands, JellyfinLogoutForgetsTheAccountAndKeepsTheRest) {
  auto s = ctx->app->settings();
  s.jellyfin.admin_user = "admin";
  s.jellyfin.admin_user_id = "abc";
  ASSERT_TRUE(ctx->app->save_settings(s));
  ctx->app->set_jellyfin_token("jf-token-xyz");
  auto out = window("jellyfin_logout", "{}");
  ASSERT_TRUE(out) << out.error();
  EXPECT_NE(out->find(R"("jellyfinSignedIn":false)"), std::string::npos);
  EXPECT_NE(out->find(R"("adminUser":null,"adminUserId":null,"deviceId":")" + s.jellyfin.device_id), std::string::npos);
  EXPECT_EQ(config::load_settings(home / "config").jellyfin.admin_user, std::nullopt);
}

// A check starts on the change from off to on, not on each save with the switch on. The hook is
// replaced by a counter, so no real check runs.
TEST_F(Commands, SwitchingAutomaticUpdatesOnStartsOneCheck) {
  std::atomic<int> checks = 0;
  ctx->start_update_task = [&] { ++checks; };
  struct Step {
    const char* why;
    bool auto_check;
    int checks_started;
  };
  // The steps depend on their order, since each one is judged against the setting the one before
  // left. The first finds the switch off already, as that is the default.
  const Step steps[] = {
      {"switched off", false, 0},  {"off to on", true, 1},    {"saved again while on", true, 0},
      {"off once more", false, 0}, {"on once more", true, 1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.why);
    // The counter runs on through all steps, so each one looks at its own difference.
    const int before = checks;
    auto answer = window("update_settings", fmt::format(R"({{"settings":{{"updates":{{"auto":{}}}}}}})",
                                                        step.auto_check ? "true" : "false"));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(checks - before, step.checks_started);
    EXPECT_EQ(ctx->app->settings().updates.auto_check, step.auto_check);
  }
}

// Compares the whole text and not parsed JSON, so key order, nulls and escapes are all fixed. A
// new field in the snapshot has to be added here at the same place.
TEST(Snapshot, TextFormIsExactForAKnownState) {
  orchestrator::StateSnapshot s;
  s.settings.jellyfin.device_id = "d";
  s.syncplay.running = true;
  s.syncplay.port = 8999;
  s.syncplay.users = 2;
  s.syncplay.rooms = {{"a\"b\\c\td\x01", {"u\u00e9"}, true}};
  s.jellyfin.pinned_version = "12.1";
  // A negative time shows that the number is written with its sign.
  s.tls.not_after = -5;
  s.upnp.mappings = {{8999, "Syncplay", net::upnp::MappingState::error, "no"}};
  s.addresses.jellyfin_local = "http://localhost:8096";
  const std::string expected =
      R"({"version":")" + testsupport::kVersion +
      R"(","settings":{"syncplay":{"enabled":false,"port":8999,"password":"","motd":"","isolateRooms":false,)"
      R"("disableChat":false,"disableReady":false,"maxChatMessageLength":150,"maxUsernameLength":150,"upnp":false},)"
      R"("jellyfin":{"enabled":false,"httpPort":8096,"httpsPort":8920,"upnp":false,"setupComplete":false,"adminUser":null,)"
      R"("adminUserId":null,"deviceId":"d"},"tls":{"enabled":false,"duckdnsDomain":"","email":"","staging":false},)"
      R"("browser":{"enabled":true},"updates":{"auto":false}},"duckdnsTokenSet":false,"jellyfinSignedIn":false,)"
      R"("syncplay":{"running":true,"port":8999,"error":null,"users":2,"rooms":[{"name":"a\"b\\c\td\u0001","users":["u)"
      "\u00e9"
      R"("],"paused":true}],"tls":false},)"
      R"("jellyfin":{"phase":"off","installedVersion":null,"pinnedVersion":"12.1","error":null,"pid":null,"https":false,)"
      R"("wizardCompleted":null,"serverName":null},)"
      R"("tls":{"phase":"off","host":null,"notAfter":-5,"renewAt":null,"staging":false,"error":null,"duckdnsIp":null},)"
      R"("upnp":{"active":false,"gateway":null,"localIp":null,"externalIp":null,"doubleNat":false,)"
      R"("mappings":[{"port":8999,"label":"Syncplay","state":"error","error":"no"}],"error":null},)"
      R"("addresses":{"lanIp":null,"publicHost":null,"syncplayLan":null,"syncplayPublic":null,)"
      R"("jellyfinLocal":"http://localhost:8096","jellyfinLan":null,"jellyfinPublic":null},)"
      R"("update":{"phase":"idle","version":null,"notes":null,"downloaded":0,"total":null,"error":null,"lastCheck":null,)"
      R"("unattended":true,"supported":true,"store":false}})";
  EXPECT_EQ(orchestrator::snapshot_to_json(s), expected);

  // Unlike the other empty fields, `progress` is left out when there is none instead of being
  // written as null. When set, it stands between the pinned version and the error.
  s.jellyfin.progress = jellyfin::JellyfinProgress{10, 20, "download"};
  EXPECT_NE(orchestrator::snapshot_to_json(s).find(
                R"("pinnedVersion":"12.1","progress":{"downloaded":10,"total":20,"stage":"download"},"error":null)"),
            std::string::npos);
}

// The arguments after the settings are the LAN address, the certificate's host, the external
// address and whether Jellyfin serves HTTPS. An address appears only if its service is on and its
// host is known; the local one needs no host.
TEST(Snapshot, AddressesFollowTheSettingsAndTheCertificate) {
  config::Settings s;
  s.syncplay.enabled = true;
  s.jellyfin.enabled = true;
  auto none = orchestrator::make_addresses(s, std::nullopt, std::nullopt, std::nullopt, false);
  EXPECT_FALSE(none.public_host);
  EXPECT_FALSE(none.syncplay_public);
  EXPECT_FALSE(none.jellyfin_public);
  EXPECT_EQ(none.jellyfin_local, "http://localhost:8096");
  // Without a certificate host the external address serves as the public one. The HTTPS flag is
  // set, yet the link stays on http at port 8096.
  auto upnp = orchestrator::make_addresses(s, "192.168.1.5", std::nullopt, "203.0.113.9", true);
  EXPECT_EQ(upnp.syncplay_lan, "192.168.1.5:8999");
  EXPECT_EQ(upnp.syncplay_public, "203.0.113.9:8999");
  EXPECT_EQ(upnp.jellyfin_public, "http://203.0.113.9:8096") << "https only with a certificate";
  // With both known, the certificate's host wins over the external address, and the link moves to
  // https at port 8920.
  auto cert = orchestrator::make_addresses(s, "192.168.1.5", "me.duckdns.org", "203.0.113.9", true);
  EXPECT_EQ(cert.public_host, "me.duckdns.org");
  EXPECT_EQ(cert.jellyfin_public, "https://me.duckdns.org:8920");
  // The host alone is not enough for https: with the flag off, the link keeps the name but uses
  // http and port 8096.
  auto cert_no_https = orchestrator::make_addresses(s, std::nullopt, "me.duckdns.org", std::nullopt, false);
  EXPECT_EQ(cert_no_https.jellyfin_public, "http://me.duckdns.org:8096");
  s.jellyfin.enabled = false;
  EXPECT_FALSE(orchestrator::make_addresses(s, "10.0.0.2", "me.duckdns.org", std::nullopt, true).jellyfin_lan);
}

// Two sources are tried in turn: the address the system would route from, then the list of
// adapters. The routed one is taken as it is, even if public; from the list only a private address
// will do.
TEST(Snapshot, LanAddressIsTheRoutedOneElseTheFirstPrivateAdapter) {
  using boost::asio::ip::make_address_v4;
  using Adapters = std::vector<net::upnp::Adapter>;
  const Adapters mixed = {{"wan0", make_address_v4("203.0.113.7")},
                          {"odd0", make_address_v4("172.15.255.1")},
                          {"odd1", make_address_v4("172.32.0.1")},
                          {"lan0", make_address_v4("172.31.4.2")},
                          {"lan1", make_address_v4("192.168.1.20")}};
  struct Case {
    const char* why;
    std::optional<const char*> routed;
    Adapters adapters;
    std::optional<std::string> lan;
  };
  const Case cases[] = {
      {"the routed address wins, private or not", "203.0.113.50", mixed, "203.0.113.50"},
      {"a routed private address", "192.168.1.20", mixed, "192.168.1.20"},
      {"no route: first adapter in 172.16/12, skipping 172.15 and 172.32", std::nullopt, mixed, "172.31.4.2"},
      {"a loopback route is no LAN address", "127.0.1.1", mixed, "172.31.4.2"},
      {"an unspecified route is no LAN address", "0.0.0.0", mixed, "172.31.4.2"},
      {"10/8 and 172.16.0.0 itself count",
       std::nullopt,
       {{"a", make_address_v4("100.64.0.1")}, {"b", make_address_v4("172.16.0.0")}, {"c", make_address_v4("10.1.1.1")}},
       "172.16.0.0"},
      {"only public adapters: none", std::nullopt, {{"a", make_address_v4("198.51.100.1")}}, std::nullopt},
      {"no route and no adapters", "127.0.0.1", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::optional<boost::asio::ip::address_v4> routed;
    if (c.routed) routed = make_address_v4(*c.routed);
    int asked = 0;
    // The adapters are passed as a function, so that listing them costs nothing when the routed
    // address will do; the counter shows whether it was called.
    auto lan = orchestrator::choose_lan_ip(routed, [&] {
      ++asked;
      return c.adapters;
    });
    EXPECT_EQ(lan, c.lan);
    const bool routed_serves = routed && !routed->is_loopback() && !routed->is_unspecified();
    EXPECT_EQ(asked, routed_serves ? 0 : 1) << "the adapters are enumerated only when the probe fails";
  }
}

}  // namespace
