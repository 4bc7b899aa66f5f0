// The set-up, sign-in and library commands through the browser path, against the fake
// Jellyfin started by the program's own manager.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "commands/commands.h"
#include "fakes/fake_jellyfin/plant.h"
#include "lib/runtime.h"
#include "log/log.h"
#include "orchestrator/app.h"
#include "support/app_home.h"
#include "support/eventually.h"
#include "support/versions.h"
#include "util/json.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

// Runs Jellyfin commands against a live fake server and checks the result, the traffic and the
// state left in the app. start() plants the fake with a chosen behaviour, saves settings that
// point at its port and has the app apply them; call() then dispatches one command by name, and
// sent() reads back what the fake recorded. A test has to run start() first, because context, app
// and planted are filled there. sent() skips the requests counted in baseline, and lines() reduces
// the rest to method and path so that their order can be compared.
class JellyfinCommands : public testsupport::AppHome {
 protected:
  // The computer name contains a double quote, while kAnonymous expects Device="testbox". The
  // tests therefore pass only if the quote is dropped before the name goes into the quoted header
  // field.
  static void SetUpTestSuite() {
    quiet_environment("debug");
    ::setenv("COMPUTERNAME", "test\"box", 1);
  }
  std::shared_ptr<commands::Context> context;
  fake_jellyfin::Planted planted;

  // Starts the program's state with the fake planted as the installed Jellyfin; waits for
  // "running" unless Jellyfin stays off.
  void start(const json& behaviour, bool enabled = true) {
    // Planting comes first because the settings below need the port it returns.
    planted = fake_jellyfin::plant_installed(home / "data" / "jellyfin", behaviour);
    config::Settings s;
    s.jellyfin.enabled = enabled;
    s.jellyfin.http_port = planted.port;
    s.jellyfin.https_port = testsupport::reserve_port();
    // Comes back as DeviceId in the headers the tests compare, so it has to match the value in
    // kAnonymous.
    s.jellyfin.device_id = "dev0";
    // App::load gets the folders and not this object, so the settings have to be on disk before it
    // runs.
    write_settings(s);
    app = orchestrator::App::load(runtime.executor(), folders(), [] {});
    context = std::make_shared<commands::Context>();
    context->app = app;
    run([&]() -> asio::awaitable<void> { co_await app->apply(); });
    // With Jellyfin off there is no phase to wait for, and baseline stays 0.
    if (!enabled) return;
    testsupport::eventually([&] { return app->jellyfin()->status().phase == jellyfin::JellyfinPhase::running; });
    // Checked again after the wait so that a failed start shows the manager's own error text. The
    // ASSERT macros need a function that returns void, which start() has to remain.
    ASSERT_EQ(app->jellyfin()->status().phase, jellyfin::JellyfinPhase::running)
        << app->jellyfin()->status().error.value_or("");
    // The manager asks for the server's name once it is ready; the commands come after.
    testsupport::eventually([&] { return app->jellyfin()->status().server_name.has_value(); });
    // Taken after the name has arrived, so the manager's start-up requests fall before the mark
    // and are not mistaken for a command's.
    baseline = fake_jellyfin::requests(planted.dirs).size();
  }
  // Index of the first recorded request that may belong to a command.
  std::size_t baseline = 0;

  // Blocks until the command has finished: the coroutine writes its result into the local out by
  // reference, and run() returns after that. A failed command comes back as the error text, not as
  // a test failure, so tests can compare the message.
  std::expected<json, std::string> call(const std::string& name, const json& args = json::object()) {
    std::expected<json, std::string> out;
    auto value = util::json::Value::from_nlohmann(args);
    run([&]() -> asio::awaitable<void> { out = co_await commands::dispatch_browser(*context, name, value); });
    return out;
  }

  // What the commands sent: every request that carried an authorization header.
  std::vector<json> sent() {
    std::vector<json> out;
    const auto all = fake_jellyfin::requests(planted.dirs);
    // The whole record is read again on each call, so the result grows during a test; to see what
    // one command sent, compare the sizes before and after it.
    for (std::size_t i = baseline; i < all.size(); ++i)
      if (!all[i]["authorization"].get<std::string>().empty()) out.push_back(all[i]);
    return out;
  }
  // A request with method GET and path /Startup/User becomes "GET /Startup/User". The query is
  // recorded in a field of its own and does not appear here.
  static std::vector<std::string> lines(const std::vector<json>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    return out;
  }
};

// The authorization header expected before sign-in. Signed-in requests carry the same text with a
// Token field added at the end, which the tests append themselves.
const std::string kAnonymous =
    R"(MediaBrowser Client="TavreluneQuenvale", Device="testbox", DeviceId="dev0", Version=")" + testsupport::kVersion +
    R"(")";

TEST_F(JellyfinCommands, SetupRunsTheWizardInOrderSignsInAndSwitchesQuickConnectOn) {
  start(json::object());
  // The three values are treated differently: the blank server name is replaced by a default, the
  // user name is trimmed to "admin", and the password keeps its blanks, as the bodies checked
  // below show.
  auto out = call("jellyfin_setup", {{"serverName", "  "}, {"username", "  admin "}, {"password", " pw1 "}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->at("jellyfinSignedIn"), true);

  const auto requests = sent();
  const std::vector<std::string> order = {"GET /System/Info/Public",
                                          "POST /Startup/Configuration",
                                          "GET /Startup/User",
                                          "POST /Startup/User",
                                          "POST /Startup/RemoteAccess",
                                          "POST /Startup/Complete",
                                          "POST /Users/AuthenticateByName",
                                          "GET /System/Configuration",
                                          "POST /System/Configuration",
                                          "GET /System/Info/Public"};
  // A fatal check, because the lines below index into requests up to position 9.
  ASSERT_EQ(lines(requests), order);
  // Requests 0 to 6 carry no token, since number 6 is the sign-in that obtains it. Number 7 is the
  // first to show token-1.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(requests[i]["authorization"], kAnonymous) << i;
  EXPECT_EQ(requests[7]["authorization"], kAnonymous + R"(, Token="token-1")");
  // The closing name query differs from the others: its DeviceId is empty and it has no token,
  // although the sign-in has already happened.
  EXPECT_EQ(requests[9]["authorization"],
            R"(MediaBrowser Client="TavreluneQuenvale", Device="testbox", DeviceId="", Version=")" +
                testsupport::kVersion + R"(")");

  // Parsing would throw on an empty body, so this is used just for requests that carry JSON; the
  // empty ones are compared as text further down.
  auto body = [&](int i) { return json::parse(requests[i]["body"].get<std::string>()); };
  EXPECT_EQ(body(1), json({{"ServerName", "TavreluneQuenvale"},
                           {"UICulture", "en-US"},
                           {"MetadataCountryCode", "US"},
                           {"PreferredMetadataLanguage", "en"}}));
  EXPECT_EQ(body(3), json({{"Name", "admin"}, {"Password", " pw1 "}}));
  EXPECT_EQ(body(4), json({{"EnableRemoteAccess", true}, {"EnableAutomaticPortMapping", false}}));
  // Compared as raw text, so the order of the two keys counts here, unlike in the parsed bodies.
  EXPECT_EQ(requests[6]["body"], R"({"Pw":" pw1 ","Username":"admin"})");
  EXPECT_EQ(body(8)["QuickConnectAvailable"], true);
  EXPECT_EQ(body(8)["LibraryScanFanoutConcurrency"], 0) << "the rest of the configuration goes back as read";
  for (int i : {2, 5, 7}) EXPECT_EQ(requests[i]["body"], "") << i;

  const auto s = app->settings();
  EXPECT_TRUE(s.jellyfin.setup_complete);
  EXPECT_EQ(s.jellyfin.admin_user, "admin");
  EXPECT_EQ(s.jellyfin.admin_user_id, "a0000000000000000000000000000001");
  // Reads the file again, which shows that the sign-in was saved and not merely kept in memory.
  EXPECT_EQ(config::load_settings(home / "config").jellyfin.admin_user, "admin");
  EXPECT_EQ(app->jellyfin_token(), "token-1");
  ASSERT_TRUE(app->jellyfin()->client());
  EXPECT_EQ(app->jellyfin()->client()->token(), "token-1");
  EXPECT_EQ(app->jellyfin()->status().server_name, "TavreluneQuenvale");
  EXPECT_EQ(app->jellyfin()->status().wizard_completed, true);

  // The wizard is done now: a second run is refused after one request.
  auto again = call("jellyfin_setup", {{"serverName", "x"}, {"username", "admin"}, {"password", "pw12"}});
  // The new password has four characters and so meets the minimum length; the refusal comes from
  // the server's state, not from the arguments.
  EXPECT_EQ(again.error(), "This Jellyfin server is already set up. Sign in with its administrator account instead.");
  EXPECT_EQ(sent().size(), requests.size() + 1);
}

// Bad arguments have to be caught before the first request, so the record must still be empty
// after both cases.
TEST_F(JellyfinCommands, SetupRefusesBeforeSendingAnything) {
  start(json::object());
  struct Case {
    const char* why;
    json args;
    const char* error;
  };
  // The second password is three characters but six bytes in UTF-8. A check that counted bytes
  // would let it pass the minimum of four, so this case pins counting by character.
  const Case cases[] = {
      {"blank user name",
       {{"serverName", "s"}, {"username", "   "}, {"password", "long enough"}},
       "Choose an administrator username"},
      {"three characters in six bytes",
       {{"serverName", "s"}, {"username", "a"}, {"password", "äöü"}},
       "Use a password of at least 4 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto out = call("jellyfin_setup", c.args);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), c.error);
  }
  EXPECT_TRUE(sent().empty());
}

// When the server reports Quick Connect as on already, the configuration must not be posted back.
// The given name "Home" also has to reach the status, in contrast to the default used for a blank
// one.
TEST_F(JellyfinCommands, QuickConnectAlreadyOnSendsNoConfiguration) {
  start({{"quickConnectAvailable", true}});
  ASSERT_TRUE(call("jellyfin_setup", {{"serverName", "Home"}, {"username", "a"}, {"password", "pass"}}));
  const auto l = lines(sent());
  EXPECT_EQ(std::count(l.begin(), l.end(), "POST /System/Configuration"), 0);
  EXPECT_EQ(app->jellyfin()->status().server_name, "Home");
}

TEST_F(JellyfinCommands, QuickConnectFailureOnlyWarns) {
  // The configuration is read after the sign-in, so this 500 arrives when the token already
  // exists. Set-up must still succeed and keep it.
  start({{"fail", {{"GET /System/Configuration", 500}}}});
  // Cleared after start() so that the count below covers this one command.
  logging::clear_logs();
  auto out = call("jellyfin_setup", {{"serverName", "Home"}, {"username", "a"}, {"password", "pass"}});
  ASSERT_TRUE(out) << out.error();
  int warnings = 0;
  for (const auto& e : logging::get_logs())
    if (e.level == "warn" && e.message.starts_with("could not enable Quick Connect")) ++warnings;
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(app->jellyfin_token(), "token-1");
}

TEST_F(JellyfinCommands, LoginWithWrongAndRightPassword) {
  start({{"wizardCompleted", true}, {"users", {{{"name", "alice"}, {"password", "pw"}, {"id", "u1"}}}}});
  // An older token is put in place to show that a failed login leaves it alone and a successful
  // one replaces it.
  app->set_jellyfin_token("earlier");
  auto wrong = call("jellyfin_login", {{"username", "alice"}, {"password", "nope"}});
  EXPECT_EQ(wrong.error(), "Wrong Jellyfin username or password");
  EXPECT_EQ(app->jellyfin_token(), "earlier");

  // The user name is trimmed here too: " alice " matches the planted user alice.
  auto right = call("jellyfin_login", {{"username", " alice "}, {"password", "pw"}});
  ASSERT_TRUE(right) << right.error();
  EXPECT_EQ(right->at("jellyfinSignedIn"), true);
  EXPECT_EQ(app->jellyfin_token(), "token-1");
  EXPECT_EQ(app->settings().jellyfin.admin_user_id, "u1");
  EXPECT_TRUE(app->settings().jellyfin.setup_complete);
  EXPECT_EQ(app->jellyfin()->status().wizard_completed, true);
}

TEST_F(JellyfinCommands, LibraryCommandsSendTheirExactRequests) {
  start({{"wizardCompleted", true}, {"tokens", {"tok"}}});
  app->set_jellyfin_token("tok");
  struct Case {
    const char* command;
    json args;
    std::string line;
    // The expected query pairs. An object is compared without regard to order; an array is
    // compared exactly as it stands.
    json params;
    std::string body;  // compared as JSON when not empty
  };
  // Trimming differs by command. Adding a library trims name and path, adding a path trims the
  // path but not the library name, and the remove commands send their values untouched. The
  // collection type is left out when it is empty or "mixed", but "Mixed" with a capital is sent,
  // so that comparison is case-sensitive.
  const Case cases[] = {
      {"jellyfin_add_library",
       {{"name", " Films "}, {"collectionType", "mixed"}, {"path", " C:\\Media\\My Films "}},
       "POST /Library/VirtualFolders",
       {{"name", "Films"}, {"refreshLibrary", "true"}, {"paths", "C:\\Media\\My Films"}},
       R"({"LibraryOptions":{}})"},
      {"jellyfin_add_library",
       {{"name", "F"}, {"collectionType", ""}, {"path", "/p"}},
       "POST /Library/VirtualFolders",
       {{"name", "F"}, {"refreshLibrary", "true"}, {"paths", "/p"}},
       R"({"LibraryOptions":{}})"},
      {"jellyfin_add_library",
       {{"name", "F"}, {"collectionType", "Mixed"}, {"path", "/p"}},
       "POST /Library/VirtualFolders",
       {{"name", "F"}, {"refreshLibrary", "true"}, {"paths", "/p"}, {"collectionType", "Mixed"}},
       R"({"LibraryOptions":{}})"},
      {"jellyfin_remove_library",
       {{"name", " Films "}},
       "DELETE /Library/VirtualFolders",
       {{"name", " Films "}, {"refreshLibrary", "true"}},
       ""},
      {"jellyfin_add_path",
       {{"library", " Films "}, {"path", " /srv/a b "}},
       "POST /Library/VirtualFolders/Paths",
       {{"refreshLibrary", "true"}},
       R"({"Name":" Films ","PathInfo":{"Path":"/srv/a b"}})"},
      {"jellyfin_remove_path",
       {{"library", " Films "}, {"path", " /srv/a b "}},
       "DELETE /Library/VirtualFolders/Paths",
       {{"name", " Films "}, {"path", " /srv/a b "}, {"refreshLibrary", "true"}},
       ""},
      {"jellyfin_rescan", json::object(), "POST /Library/Refresh", json::array(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Counted anew for each case, since the record keeps growing through the loop; the command
    // must add exactly one request.
    const auto before = sent().size();
    auto out = call(c.command, c.args);
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->is_null());
    const auto requests = sent();
    ASSERT_EQ(requests.size(), before + 1);
    const auto& r = requests.back();
    EXPECT_EQ(lines({r})[0], c.line);
    EXPECT_EQ(r["authorization"], kAnonymous + R"(, Token="tok")");
    // Turns {"name":"F"} into [["name","F"]], the list-of-pairs shape in which the fake records a
    // query.
    json params = json::array();
    for (const auto& [k, v] : c.params.items()) params.push_back({k, v});
    if (c.params.is_object()) {
      // json objects sort their keys; compare the pairs in the order they were sent.
      json expected_in_order = json::array();
      for (const auto& p : r["params"]) expected_in_order.push_back(p);
      json sorted = expected_in_order;
      // Both sides are sorted, so a missing, extra or changed pair still fails while a different
      // order does not.
      std::sort(sorted.begin(), sorted.end());
      std::sort(params.begin(), params.end());
      EXPECT_EQ(sorted, params);
    } else {
      EXPECT_EQ(r["params"], c.params);
    }
    if (c.body.empty())
      EXPECT_EQ(r["body"], "");
    else
      EXPECT_EQ(json::parse(r["body"].get<std::string>()), json::parse(c.body));
  }
  // The order of the query pairs, and the encoding of back slashes and blanks.
  const auto all = sent();
  // The indexes are positions in the table above, because each case sends one request; inserting a
  // case before them shifts these checks. A blank is encoded as a plus sign, a back slash as %5C
  // and a slash as %2F.
  EXPECT_EQ(all[0]["query"], "name=Films&refreshLibrary=true&paths=C%3A%5CMedia%5CMy+Films");
  EXPECT_EQ(all[2]["query"], "name=F&refreshLibrary=true&paths=%2Fp&collectionType=Mixed");
  EXPECT_EQ(all[5]["query"], "name=+Films+&path=+%2Fsrv%2Fa+b+&refreshLibrary=true");
}

TEST_F(JellyfinCommands, LibrariesAreMappedElementByElement) {
  // Three kinds of element: a full one whose locations include a number, one with just a name, and
  // one that is not an object at all.
  json libraries =
      json::array({{{"Name", "Films"}, {"CollectionType", "movies"}, {"Locations", {"/a", 3, "/b"}}, {"ItemId", "x"}},
                   {{"Name", "Other"}},
                   5});
  start({{"wizardCompleted", true}, {"tokens", {"tok"}}, {"libraries", libraries}});
  app->set_jellyfin_token("tok");
  auto out = call("jellyfin_libraries");
  ASSERT_TRUE(out) << out.error();
  // The number among the locations is dropped, missing fields become null or an empty list, and
  // the bare 5 still yields an entry with an empty name, so the list keeps its length.
  const json expected =
      json::array({{{"name", "Films"}, {"collectionType", "movies"}, {"locations", {"/a", "/b"}}, {"itemId", "x"}},
                   {{"name", "Other"}, {"collectionType", nullptr}, {"locations", json::array()}, {"itemId", nullptr}},
                   {{"name", ""}, {"collectionType", nullptr}, {"locations", json::array()}, {"itemId", nullptr}}});
  EXPECT_EQ(*out, expected);
}

TEST_F(JellyfinCommands, LibrariesReplyThatIsNotAListFails) {
  // The reply is valid JSON but an object instead of a list. It is reported as a decoding error,
  // and the token stays.
  start({{"wizardCompleted", true}, {"tokens", {"tok"}}, {"librariesBody", R"({"Items":[]})"}});
  app->set_jellyfin_token("tok");
  EXPECT_EQ(call("jellyfin_libraries").error(), "error decoding response body");
  EXPECT_EQ(app->jellyfin_token(), "tok");
}

TEST_F(JellyfinCommands, OnlyA401DropsTheSignIn) {
  // The failure body contains the text "(401)" while the status is 500 or 403. The sign-in must
  // survive both, so the decision has to rest on the status and not on the message.
  start({{"wizardCompleted", true},
         {"tokens", {"tok"}},
         {"fail", {{"POST /Library/Refresh", 500}, {"DELETE /Library/VirtualFolders", 403}}},
         {"failBody", "upstream said (401)"}});
  app->set_jellyfin_token("tok");
  EXPECT_EQ(call("jellyfin_rescan").error(), "rescan: 500 Internal Server Error: upstream said (401)");
  EXPECT_EQ(call("jellyfin_remove_library", {{"name", "x"}}).error(), "remove library: not allowed (403)");
  EXPECT_EQ(app->jellyfin_token(), "tok");

  // This token is not among those the fake accepts. The refusal clears it, and the next command
  // then fails for want of a sign-in.
  app->set_jellyfin_token("stale");
  EXPECT_EQ(call("jellyfin_libraries").error(), "Your Jellyfin sign-in expired. Sign in again.");
  EXPECT_FALSE(app->jellyfin_token());
  EXPECT_EQ(call("jellyfin_add_path", {{"library", "x"}, {"path", "/p"}}).error(), "Sign in to Jellyfin first");
}

TEST_F(JellyfinCommands, NothingIsSentWhileJellyfinIsOff) {
  start(json::object(), false);
  app->set_jellyfin_token("tok");
  // The blank name is reported even though Jellyfin is off, so the arguments are checked before
  // the running state. The calls below have acceptable arguments and get the other message.
  EXPECT_EQ(call("jellyfin_add_library", {{"name", " "}, {"collectionType", ""}, {"path", "/p"}}).error(),
            "A library needs a name and a folder");
  EXPECT_EQ(call("jellyfin_rescan").error(), "Jellyfin is not running yet");
  EXPECT_EQ(call("jellyfin_login", {{"username", "a"}, {"password", "b"}}).error(), "Jellyfin is not running yet");
  EXPECT_EQ(call("jellyfin_setup", {{"serverName", ""}, {"username", "a"}, {"password", "bbbb"}}).error(),
            "Jellyfin is not running yet");
  app->set_jellyfin_token(std::nullopt);
}

}  // namespace
