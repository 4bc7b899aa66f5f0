/*
 * Runs a whole App inside the test process and checks it from outside: over real sockets as a
 * Syncplay client, through the settings file, and through its status, log and change callback.
 * Each test writes settings to the home folder, loads the App from them and drives its coroutines
 * through `run`, so the assertions after a `run` see the finished step. `load` only builds the
 * App; services start with `apply` or with a settings update that is accepted. The tests cover
 * live reconfiguration, saving, validation, certificate settings, shutdown, sign-out and the loop
 * that publishes the status.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "lib/runtime.h"
#include "log/log.h"
#include "orchestrator/app.h"
#include "orchestrator/snapshot.h"
#include "orchestrator/status_loop.h"
#include "secrets/secrets.h"
#include "support/app_home.h"
#include "support/eventually.h"
#include "support/line_client.h"
#include "support/ports.h"
#include "support/recording_shell.h"
#include "support/versions.h"
#include "tray/model.h"
#include "util/async/notify.h"
#include "util/async/task.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using testsupport::LineClient;

namespace {

using testsupport::reserve_port;

// Builds the login line of a Syncplay client. The password goes out exactly as given, so a caller
// passes the hex MD5 digest that the protocol expects, not the clear text. With an empty password
// the key is left out altogether: `hello("alice")` ends right after the version with the two
// closing braces.
std::string hello(const std::string& user, const std::string& password = "") {
  std::string pw = password.empty() ? "" : R"(,"password":")" + password + "\"";
  return R"({"Hello":{"username":")" + user + R"(","room":{"name":"lobby"},"version":"1.7.0")" + pw + "}}";
}

// Fixture for tests that own one App. `load` must come first in each test, because `app` is used
// without a null check afterwards.
class AppTest : public testsupport::AppHome {
 protected:
  static void SetUpTestSuite() { quiet_environment("debug"); }
  // Counts calls of the App's change callback. It is atomic because the callback may run on a
  // runtime thread while the test thread reads it.
  std::atomic<int> changes{0};

  // The settings go to disk before the App is made, since `App::load` is handed folders and not a
  // settings object. Calling it again would replace `app` with one read from the new file.
  void load(const config::Settings& s) {
    write_settings(s);
    app = orchestrator::App::load(
        runtime.executor(), folders(), [this] { ++changes; },
        {std::chrono::milliseconds(2000), std::chrono::milliseconds(1000)}, testsupport::offline_certificates());
  }

  // Hands the new settings to the App and returns its answer: empty on success, else the error
  // text. The lambda writes to locals by reference, which holds because `run` returns after the
  // coroutine is done.
  std::expected<void, std::string> update(config::Settings s) {
    std::expected<void, std::string> out;
    run([&]() -> asio::awaitable<void> { out = co_await app->update_settings(std::move(s)); });
    return out;
  }
};

// Default settings with Syncplay switched on at the given port. The password is clear text here,
// while clients send its MD5 digest; an empty one lets `hello` without a password log in.
config::Settings syncplay_on(std::uint16_t port, std::string password = "") {
  config::Settings s;
  s.syncplay.enabled = true;
  s.syncplay.port = port;
  s.syncplay.password = std::move(password);
  return s;
}

// Separates the two kinds of change: a password is swapped inside the running server, while a port
// needs a new listener. Alice's connection is the probe, as it survives the first change and is
// dropped by the second.
TEST_F(AppTest, LiveReconfigurationKeepsClientsAndAPortChangeStartsANewServer) {
  const auto port = reserve_port();
  load(syncplay_on(port, "first"));
  run([&]() -> asio::awaitable<void> { co_await app->apply(); });
  EXPECT_EQ(app->syncplay_status().port, port);

  LineClient alice(port);
  ASSERT_TRUE(alice.connected());
  alice.send(hello("alice", "8b04d5e3775d298e78455efc5ca404d5"));  // md5("first")
  ASSERT_TRUE(alice.line_with("\"Hello\"")) << "logged in";

  // A new password applies to later logins; the logged-in client stays.
  auto s = app->settings();
  // `s` is kept and edited again further down, so the later port change still carries this
  // password and differs from the running state in the port alone.
  s.syncplay.password = "second";
  ASSERT_TRUE(update(s));
  EXPECT_EQ(app->syncplay_status().port, port);
  alice.send(R"({"List":null})");
  EXPECT_TRUE(alice.line_with("\"List\"")) << "still connected after the password change";
  // Bob sends the digest of the old password, the one Alice got in with, so the refusal shows that
  // the new password is in force for new logins.
  LineClient bob(port);
  bob.send(hello("bob", "8b04d5e3775d298e78455efc5ca404d5"));
  EXPECT_TRUE(bob.line_with("Wrong password supplied"));

  // A new port: the old server goes, its clients are dropped, a new one listens.
  const auto next = reserve_port();
  // The second port is reserved while the first server still runs, so the two numbers differ and
  // an answer on `next` can only come from the new listener.
  s.syncplay.port = next;
  ASSERT_TRUE(update(s));
  EXPECT_TRUE(alice.closed_by_peer());
  EXPECT_EQ(app->syncplay_status().port, next);
  LineClient carol(next);
  EXPECT_TRUE(carol.connected());
}

// A failed start is a state to report, not an end: the error stays in the status until a later
// `apply` finds the port free.
TEST_F(AppTest, AHeldPortIsReportedAndTheServerStartsOnceItIsFree) {
  const auto port = reserve_port();
  // The acceptor refers to the `io_context`, so the context is declared first and destroyed last.
  // Constructing the acceptor with an endpoint already binds and listens, which is enough to hold
  // the port; the context never has to run.
  auto holder = std::make_unique<asio::io_context>();
  auto blocker = std::make_unique<asio::ip::tcp::acceptor>(*holder, asio::ip::tcp::endpoint(asio::ip::tcp::v4(), port));
  load(syncplay_on(port));
  run([&]() -> asio::awaitable<void> { co_await app->apply(); });
  auto status = app->syncplay_status();
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.error, fmt::format("Port {} is already in use by another program", port));
  auto snap = orchestrator::snapshot(*app);
  // Compares presence, not text, so the check also holds on a machine without a LAN address: then
  // both sides are empty.
  EXPECT_EQ(snap.addresses.syncplay_lan.has_value(), snap.addresses.lan_ip.has_value())
      << "addresses follow the settings, not the failed start";
  EXPECT_EQ(tray::status_line(snap), "Syncplay error \u00B7 Jellyfin off");

  // Destroying the acceptor closes its socket. The settings stay the same, so the second `apply`
  // differs from the first in nothing but the free port.
  blocker.reset();
  run([&]() -> asio::awaitable<void> { co_await app->apply(); });
  status = app->syncplay_status();
  EXPECT_TRUE(status.running);
  EXPECT_FALSE(status.error);
}

// A repeated `apply` must leave the running server alone, which Alice's open connection proves: a
// restart would have dropped her. The signal is still expected, so listeners refresh even when
// nothing changed.
TEST_F(AppTest, ApplyingTheSameSettingsTwiceRestartsNothingAndStillSignalsOnce) {
  const auto port = reserve_port();
  load(syncplay_on(port));
  run([&]() -> asio::awaitable<void> { co_await app->apply(); });
  LineClient alice(port);
  alice.send(hello("alice"));
  ASSERT_TRUE(alice.line_with("\"Hello\""));
  // Read after the login, so signals from the first `apply` and from Alice joining are mostly
  // behind it. The check below asks for at least one more, and extra signals do not fail it.
  const int before = changes;
  run([&]() -> asio::awaitable<void> { co_await app->apply(); });
  EXPECT_GE(changes - before, 1);
  alice.send(R"({"List":null})");
  EXPECT_TRUE(alice.line_with("\"List\"")) << "the server was not restarted";
}

// Some fields belong to the App and not to the caller of `update_settings`: whatever the caller
// sends for them, the stored values win. Free texts are the caller's, but lose the blanks around
// them.
TEST_F(AppTest, UpdateSettingsKeepsTheAppsOwnFieldsAndTidiesTexts) {
  config::Settings initial;
  initial.jellyfin.admin_user = "admin";
  load(initial);
  // The written settings had no device id, so the 32 characters were made during `load`.
  const auto device = app->settings().jellyfin.device_id;
  ASSERT_EQ(device.size(), 32u);
  auto s = app->settings();
  // These three edits play a caller that sends back changed App fields. The update still succeeds;
  // the values are put back without an error.
  s.jellyfin.setup_complete = true;
  s.jellyfin.device_id = "other";
  s.jellyfin.admin_user = "intruder";
  // Trimming keeps the letter case: the saved text is "Home-Server". A text of blanks alone
  // becomes empty.
  s.tls.duckdns_domain = "  Home-Server  ";
  s.tls.email = "   ";
  ASSERT_TRUE(update(s));
  const auto saved = app->settings();
  EXPECT_FALSE(saved.jellyfin.setup_complete);
  EXPECT_EQ(saved.jellyfin.device_id, device);
  EXPECT_EQ(saved.jellyfin.admin_user, "admin");
  EXPECT_EQ(saved.tls.duckdns_domain, "Home-Server");
  EXPECT_EQ(saved.tls.email, "");
  EXPECT_EQ(config::load_settings(home / "config"), saved) << "saved before it was applied";
}

// Saves from the runtime write on the blocking pool, whose threads run side by side: each
// save must still land whole, file and memory alike, and one after another lands in order.
TEST_F(AppTest, SavesFromTheRuntimeLandWholeAndInOrder) {
  load({});
  // Starts from what memory holds at the moment of the call and changes one text, so each save
  // carries a full settings object that can be recognised by its motd.
  auto with_motd = [&](std::string motd) {
    auto s = app->settings();
    s.syncplay.motd = std::move(motd);
    return s;
  };
  std::vector<std::string> motds;
  for (int i = 0; i < 12; ++i) motds.push_back("motd " + std::to_string(i));
  std::vector<util::async::TaskHandle> saves;
  std::atomic<int> failed{0};
  // The settings are captured by value, fixed on the test thread before the task starts. The
  // twelve tasks then compete, and which of them ends up last is left open.
  for (const auto& motd : motds)
    saves.push_back(util::async::spawn(runtime.executor(), "save", [&, s = with_motd(motd)]() -> asio::awaitable<void> {
      if (!co_await app->save_settings_async(s)) ++failed;
    }));
  // Every save is joined before the file is compared with memory; a save still under way could
  // otherwise change one of them between the two reads.
  run([&]() -> asio::awaitable<void> {
    for (auto& save : saves) co_await save.join();
  });
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(config::load_settings(home / "config"), app->settings()) << "the file holds what memory holds";
  // Any of the twelve texts is a valid winner. A motd outside the list would mean that no save
  // reached memory.
  EXPECT_NE(std::ranges::find(motds, app->settings().syncplay.motd), motds.end());

  // Here the second save starts after the first has returned, so the order is fixed and "last" has
  // to win in memory and on disk.
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await app->save_settings_async(with_motd("first")));
    EXPECT_TRUE(co_await app->save_settings_async(with_motd("last")));
  });
  EXPECT_EQ(app->settings().syncplay.motd, "last");
  EXPECT_EQ(config::load_settings(home / "config").syncplay.motd, "last") << "the later save wins";

  // A save that cannot write says why, and memory keeps what the file has.
  fs::remove(home / "config" / "settings.json");
  // A folder with the settings file's name makes the write fail whatever the user's rights are,
  // which a read-only file would not do for root.
  fs::create_directory(home / "config" / "settings.json");
  std::expected<void, std::string> refused;
  run([&]() -> asio::awaitable<void> { refused = co_await app->save_settings_async(with_motd("never")); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), app->save_settings(with_motd("never")).error()) << "the same text as a save in place";
  EXPECT_EQ(app->settings().syncplay.motd, "last");
}

// Validation stops at the first problem, so the order of its checks is visible in the answer: port
// ranges, then port equality, then length limits, then the DuckDNS name.
TEST_F(AppTest, ValidationAnswersTheFirstProblemWithItsText) {
  load({});
  struct Case {
    const char* why;
    std::function<void(config::Settings&)> change;
    const char* error;
  };
  // Most cases break one rule against the defaults, where Jellyfin has 8096 for HTTP and 8920 for
  // HTTPS. Two break two rules at once to pin the order: Syncplay at 80 with HTTPS at 8096 is
  // reported as a range error, and a zero limit with the name "_" as a limit error. The rules hold
  // even for services that are switched off. For "..." the text quotes an empty name, as nothing
  // is left of the dots.
  const Case cases[] = {
      {"syncplay port below 1024", [](auto& s) { s.syncplay.port = 1023; },
       "Syncplay port must be between 1024 and 65535"},
      {"range before equality",
       [](auto& s) {
         s.syncplay.port = 80;
         s.jellyfin.https_port = 8096;
       },
       "Syncplay port must be between 1024 and 65535"},
      {"jellyfin http below 1024", [](auto& s) { s.jellyfin.http_port = 0; },
       "Jellyfin HTTP port must be between 1024 and 65535"},
      {"jellyfin https below 1024", [](auto& s) { s.jellyfin.https_port = 443; },
       "Jellyfin HTTPS port must be between 1024 and 65535"},
      {"syncplay equals http, services off", [](auto& s) { s.syncplay.port = 8096; },
       "Syncplay and Jellyfin need different ports"},
      {"syncplay equals https", [](auto& s) { s.syncplay.port = 8920; }, "Syncplay and Jellyfin need different ports"},
      {"jellyfin ports equal", [](auto& s) { s.jellyfin.https_port = 8096; },
       "Jellyfin HTTP and HTTPS ports must differ"},
      {"limits before the name",
       [](auto& s) {
         s.syncplay.max_chat_message_length = 0;
         s.tls.duckdns_domain = "_";
       },
       "length limits must be at least 1"},
      {"user name limit", [](auto& s) { s.syncplay.max_username_length = 0; }, "length limits must be at least 1"},
      {"invalid name with TLS off", [](auto& s) { s.tls.duckdns_domain = "..."; },
       R"(invalid DuckDNS domain "" (expected e.g. myname or myname.duckdns.org))"},
      {"the suffix alone", [](auto& s) { s.tls.duckdns_domain = ".duckdns.org"; },
       R"(invalid DuckDNS domain ".duckdns.org" (expected e.g. myname or myname.duckdns.org))"},
  };
  const auto before = app->settings();
  // Each case edits a fresh copy of `before`, so one broken field never leaks into the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto s = before;
    c.change(s);
    auto r = update(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(app->settings(), before) << "nothing refused was saved";
  // The lowest and highest allowed ports pass. The blank name is accepted too: it is trimmed to an
  // empty one, which is fine while TLS is off.
  auto edges = before;
  edges.syncplay.port = 1024;
  edges.jellyfin.https_port = 65535;
  edges.tls.duckdns_domain = "   ";
  EXPECT_TRUE(update(edges));
}

// The cases run in order on one App and walk through what a user fills in: no domain, domain
// without token, blank token, both. Each missing piece is reported as a phase and a text, while
// the update itself succeeds.
TEST_F(AppTest, CertificateSettingsReachTheManagerAsAReason) {
  load({});
  using certificates::TlsPhase;
  struct Case {
    const char* why;
    const char* domain;
    std::optional<std::string> token;
    TlsPhase phase;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"domain first", "", std::nullopt, TlsPhase::incomplete, "Enter your DuckDNS domain"},
      {"then the token", "myname", std::nullopt, TlsPhase::incomplete, "Enter your DuckDNS token"},
      {"a blank token", "myname", std::string("  "), TlsPhase::incomplete, "DuckDNS token is empty"},
      {"a usable config", "MyName", std::string("tok-123456"), TlsPhase::issuing, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The token is not part of the settings, so it is set first; the update that follows then
    // hands both to the certificate manager together.
    app->set_duckdns_token(c.token);
    auto s = app->settings();
    s.tls.enabled = true;
    s.tls.duckdns_domain = c.domain;
    ASSERT_TRUE(update(s));
    const auto status = app->tls()->status();
    if (c.phase == TlsPhase::issuing) {
      // The task starts at once; against the closed local endpoints it may already have failed.
      EXPECT_TRUE(status.phase == certificates::TlsPhase::issuing || status.phase == certificates::TlsPhase::error)
          << to_text(status.phase);
    } else {
      EXPECT_EQ(status.phase, c.phase);
      EXPECT_EQ(status.error, c.error);
    }
  }
  // The domain was entered as "MyName", and the host comes out in lower case with the suffix
  // added.
  EXPECT_EQ(app->tls()->status().host, "myname.duckdns.org");
  auto off = app->settings();
  off.tls.enabled = false;
  ASSERT_TRUE(update(off));
  EXPECT_EQ(app->tls()->status().phase, certificates::TlsPhase::off);
}

// After `shutdown` the App stays down for good: a later `apply`, such as one still queued
// elsewhere, must not bring the server back.
TEST_F(AppTest, ShutdownStopsSyncplayAndNoLaterApplyStartsIt) {
  const auto port = reserve_port();
  load(syncplay_on(port));
  run([&]() -> asio::awaitable<void> { co_await app->apply(); });
  LineClient alice(port);
  alice.send(hello("alice"));
  ASSERT_TRUE(alice.line_with("\"Hello\""));
  // Emptied so that the "shutting down" entry found below stems from this shutdown.
  logging::clear_logs();
  const auto started = std::chrono::steady_clock::now();
  run([&]() -> asio::awaitable<void> { co_await app->shutdown(); });
  // Alice is still connected at this point, so the bound also shows that the stop does not wait
  // for clients to leave.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_TRUE(alice.closed_by_peer());
  bool logged = false;
  for (const auto& e : logging::get_logs())
    logged = logged || (e.target == "orchestrator" && e.message == "shutting down");
  EXPECT_TRUE(logged);
  run([&]() -> asio::awaitable<void> { co_await app->apply(); });
  EXPECT_FALSE(app->syncplay_status().running);
  // The stop does not wait for the listener to close; it closes soon after.
  EXPECT_TRUE(testsupport::eventually([&] { return !LineClient(port).connected(); }));
}

// The token lives in memory and in the secrets file. Both are filled here and both must be empty
// afterwards, or a restart would bring the refused token back.
TEST_F(AppTest, AnExpiredJellyfinSignInForgetsTheToken) {
  load({});
  app->set_jellyfin_token("jf-token-abc");
  ASSERT_TRUE(secrets::store(app->secrets_path(), secrets::kJellyfinToken, "jf-token-abc"));
  const int before = changes;
  // Twice: a second refusal finds nothing left to remove.
  for (int i = 0; i < 2; ++i) app->forget_jellyfin_sign_in();
  EXPECT_FALSE(app->jellyfin_token());
  EXPECT_FALSE(secrets::load(app->secrets_path(), secrets::kJellyfinToken)) << "the stored token must go too";
  EXPECT_GT(changes, before);
  EXPECT_FALSE(orchestrator::snapshot(*app).jellyfin_signed_in);
}

using testsupport::RecordingShell;

// Signals that arrive close together are folded into one pass. Twenty of them against a merge
// interval of 100 ms may give one pass at the start and one for the rest.
TEST_F(AppTest, TheStatusTaskMergesABurstOfChanges) {
  load({});
  RecordingShell shell;
  auto notify = std::make_shared<util::async::Notify>();
  auto task = util::async::spawn(runtime.executor(), "test", [&]() {
    return orchestrator::status_loop(shell::status_sinks(&shell), app, notify, std::chrono::milliseconds(100));
  });
  for (int i = 0; i < 20; ++i) notify->notify_one();
  // Six merge intervals: a loop that ran a pass per signal would show more than two by then.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const auto published = shell.event_count();
  EXPECT_GE(published, 1u);
  EXPECT_LE(published, 2u) << "twenty signals, at most two passes";
  task.abort();
  // The loop writes to the shell from a runtime thread, so the recorded lists are read under its
  // mutex.
  std::lock_guard l(shell.mutex);
  ASSERT_FALSE(shell.events.empty());
  EXPECT_EQ(shell.events[0].first, "status");
  EXPECT_TRUE(shell.events[0].second.starts_with(R"({"version":")" + testsupport::kVersion +
                                                 R"(","settings":{"syncplay":{"enabled":false)"));
  ASSERT_FALSE(shell.trays.empty());
  EXPECT_EQ(shell.trays[0].tooltip, "TavreluneQuenvale \u2014 Syncplay off \u00B7 Jellyfin off");
}

}  // namespace
