#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "commands/commands.h"
#include "lib/runtime.h"
#include "log/log.h"
#include "orchestrator/app.h"
#include "support/app_home.h"
#include "support/eventually.h"
#include "support/ports.h"
#include "support/quiet_shell.h"
#include "support/recording_shell.h"
#include "tray/menu.h"
#include "tray/model.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

using testsupport::RecordingShell;

using testsupport::reserve_port;

orchestrator::StateSnapshot base() {
  orchestrator::StateSnapshot s;
  s.jellyfin.phase = jellyfin::JellyfinPhase::off;
  s.update.phase = updates::UpdatePhase::idle;
  return s;
}

TEST(TrayMenu, HasItsEntriesInOrderAndLeavesTheUpdateOutWhenPackaged) {
  std::vector<std::string> ids;
  for (const auto& item : tray::menu_items(false)) ids.emplace_back(item.id);
  const std::vector<std::string> expected = {"status",   "",          "open",   "open-browser",  "",
                                             "syncplay", "jellyfin",  "",       "copy-syncplay", "open-jellyfin",
                                             "",         "autostart", "update", "quit"};
  EXPECT_EQ(ids, expected);
  const auto items = tray::menu_items(false);
  EXPECT_EQ(items[0].text, "Starting\u2026");
  EXPECT_FALSE(items[0].enabled);
  EXPECT_FALSE(items[3].enabled) << "Open in Browser follows browser.enabled at set-up";
  EXPECT_TRUE(tray::menu_items(true)[3].enabled);
  EXPECT_FALSE(items[8].enabled);
  EXPECT_FALSE(items[9].enabled);
  EXPECT_EQ(items[5].kind, tray::ItemKind::check);
  EXPECT_EQ(items[11].kind, tray::ItemKind::check);
  const auto packaged = tray::menu_items(false, true);
  ASSERT_EQ(packaged.size(), 13u);
  EXPECT_EQ(packaged[11].id, "autostart");
  EXPECT_EQ(packaged[12].id, "quit");
}

TEST(TrayView, TheStatusLineAndItsTwoEntriesFollowTheServices) {
  struct Case {
    const char* why;
    bool syncplay_running;
    int users;
    const char* syncplay_error;  // null: none
    jellyfin::JellyfinPhase jellyfin_phase;
    const char* status;
    bool copy_syncplay_enabled, open_jellyfin_enabled;
  };
  const Case cases[] = {
      {"both off", false, 0, nullptr, jellyfin::JellyfinPhase::off, "Syncplay off \u00B7 Jellyfin off", false, false},
      {"three users, Jellyfin downloading", true, 3, nullptr, jellyfin::JellyfinPhase::downloading,
       "Syncplay: 3 users \u00B7 Jellyfin installing", true, false},
      {"one user, Jellyfin running", true, 1, nullptr, jellyfin::JellyfinPhase::running,
       "Syncplay: 1 user \u00B7 Jellyfin on", true, true},
      {"Syncplay failed, Jellyfin failed", false, 0, "port in use", jellyfin::JellyfinPhase::error,
       "Syncplay error \u00B7 Jellyfin error", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto s = base();
    s.syncplay.running = c.syncplay_running;
    s.syncplay.users = c.users;
    if (c.syncplay_error) s.syncplay.error = c.syncplay_error;
    s.jellyfin.phase = c.jellyfin_phase;
    const auto v = tray::tray_view(s);
    EXPECT_EQ(v.status, c.status);
    EXPECT_EQ(v.tooltip, std::string("TavreluneQuenvale \u2014 ") + c.status);
    EXPECT_EQ(v.copy_syncplay_enabled, c.copy_syncplay_enabled);
    EXPECT_EQ(v.open_jellyfin_enabled, c.open_jellyfin_enabled);
  }
}

TEST(TrayView, TheMarksFollowTheSettingsNotTheServices) {
  struct Case {
    const char* why;
    bool syncplay_enabled, jellyfin_enabled, browser_enabled;
  };
  const Case cases[] = {
      {"Syncplay on, Jellyfin and the browser off", true, false, false},
      {"Syncplay off, Jellyfin and the browser on", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto s = base();  // no service runs
    s.settings.syncplay.enabled = c.syncplay_enabled;
    s.settings.jellyfin.enabled = c.jellyfin_enabled;
    s.settings.browser.enabled = c.browser_enabled;
    const auto v = tray::tray_view(s);
    EXPECT_EQ(v.syncplay_checked, c.syncplay_enabled);
    EXPECT_EQ(v.jellyfin_checked, c.jellyfin_enabled);
    EXPECT_EQ(v.open_browser_enabled, c.browser_enabled);
  }
}

TEST(TrayView, TheUpdateEntryFollowsTheUpdatePhase) {
  struct Case {
    const char* why;
    updates::UpdatePhase phase;
    const char* version;  // null: none
    bool supported;
    const char* text;
    bool enabled;
  };
  const Case cases[] = {
      {"ready with a version", updates::UpdatePhase::ready, "1.2.0", true, "Install update 1.2.0", true},
      {"ready without a version is a plain check", updates::UpdatePhase::ready, nullptr, false, "Check for updates",
       false},
      {"checking", updates::UpdatePhase::checking, nullptr, true, "Checking for updates\u2026", false},
      {"error, supported", updates::UpdatePhase::error, nullptr, true, "Check for updates", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto s = base();
    s.update.phase = c.phase;
    if (c.version) s.update.version = c.version;
    s.update.supported = c.supported;
    const auto v = tray::tray_view(s);
    EXPECT_EQ(v.update_text, c.text);
    EXPECT_EQ(v.update_enabled, c.enabled);
  }
}

// A real App in a temporary folder behind the menu, with a recording shell.
class Menu : public testsupport::AppHome {
 protected:
  static void SetUpTestSuite() { quiet_environment("info"); }
  RecordingShell shell;
  std::shared_ptr<commands::Context> context = std::make_shared<commands::Context>();
  orchestrator::StateSnapshot fixed = base();
  tray::MenuHooks hooks;
  int quits = 0;

  void SetUp() override {
    AppHome::SetUp();
    logging::clear_logs();
  }
  void load(const config::Settings& s) {
    write_settings(s);
    app = orchestrator::App::load(runtime.executor(), folders(), [] {},
                                  {std::chrono::milliseconds(2000), std::chrono::milliseconds(1000)});
    context->app = app;
    context->shell = &shell;
    context->request_quit = [this] { ++quits; };
    hooks.commands = context;
    hooks.snapshot = [this] { return fixed; };
  }
  // Waits (bounded) for a log line that starts with this message.
  std::optional<logging::LogEntry> logged(const std::string& message) {
    std::optional<logging::LogEntry> found;
    testsupport::eventually([&] {
      for (const auto& e : logging::get_logs())
        if (e.message.starts_with(message)) {
          found = e;
          return true;
        }
      return false;
    });
    return found;
  }
};

TEST_F(Menu, PlainEntriesReachTheShell) {
  load({});
  fixed.addresses.syncplay_public = "me.duckdns.org:8999";
  fixed.addresses.syncplay_lan = "192.168.1.5:8999";
  fixed.addresses.jellyfin_local = "http://127.0.0.1:8096";
  tray::on_menu_event(hooks, "open");
  tray::on_menu_event(hooks, "quit");
  tray::on_menu_event(hooks, "copy-syncplay");
  tray::on_menu_event(hooks, "open-jellyfin");
  tray::on_menu_event(hooks, "no-such-entry");
  tray::on_menu_event(hooks, "status");
  EXPECT_EQ(shell.shown, 1);
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(shell.copied, std::vector<std::string>{"me.duckdns.org:8999"}) << "the public address wins";
  EXPECT_EQ(shell.opened, std::vector<std::string>{"http://127.0.0.1:8096"});

  fixed.addresses.syncplay_public.reset();
  tray::on_menu_event(hooks, "copy-syncplay");
  fixed.addresses = {};
  tray::on_menu_event(hooks, "copy-syncplay");
  tray::on_menu_event(hooks, "open-jellyfin");
  EXPECT_EQ(shell.copied, (std::vector<std::string>{"me.duckdns.org:8999", "192.168.1.5:8999"}));
  EXPECT_EQ(shell.opened.size(), 1u) << "no Jellyfin address, nothing opened";
}

TEST_F(Menu, FailuresBecomeWarnings) {
  load({});
  tray::on_menu_event(hooks, "open-browser");
  auto line = logged("could not open the control panel in a browser");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, "warn");
  EXPECT_EQ(line->target, "tray") << "captured under the tray's target";
  EXPECT_NE(line->message.find("Browser access is turned off. Turn it on in the Dashboard."), std::string::npos)
      << line->message;

  // Ready when chosen: the entry installs (a check would ask the feed); nothing is ready
  // to install, and that failure is logged.
  fixed.update.phase = updates::UpdatePhase::ready;
  fixed.update.version = "9.9.9";
  tray::on_menu_event(hooks, "update");
  auto update = logged("update from the tray failed");
  ASSERT_TRUE(update);
  EXPECT_NE(update->message.find("No update is ready to install"), std::string::npos) << update->message;
}

TEST_F(Menu, ServerEntriesInvertTheStoredSettingThroughTheSettingsPath) {
  config::Settings s;
  s.syncplay.enabled = false;
  s.syncplay.port = 1000;  // refused by validation
  load(s);
  tray::on_menu_event(hooks, "syncplay");
  EXPECT_TRUE(logged("tray toggle failed"));
  EXPECT_FALSE(context->app->settings().syncplay.enabled) << "a refused change leaves the settings";
  // No publication follows a refusal: the tray is told to show its last state again.
  testsupport::eventually([&] { return shell.shown_again != 0; });
  EXPECT_EQ(shell.shown_again, 1);

  // A valid record: the switch flips in memory and in settings.json.
  logging::clear_logs();
  auto valid = context->app->settings();
  valid.syncplay.port = reserve_port();
  ASSERT_TRUE(context->app->save_settings(valid));
  fixed.settings.jellyfin.enabled = true;  // the check mark says on; the stored value is off
  std::promise<void> done;
  asio::co_spawn(asio::make_strand(runtime.executor()), tray::toggle_server("syncplay", context->app),
                 [&](std::exception_ptr) { done.set_value(); });
  done.get_future().wait();
  EXPECT_TRUE(context->app->settings().syncplay.enabled);
  std::ifstream in(home / "config" / "settings.json");
  std::stringstream text;
  text << in.rdbuf();
  auto stored = config::parse_settings_file(text.str());
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->syncplay.enabled);
  for (const auto& e : logging::get_logs()) EXPECT_NE(e.message.rfind("tray toggle failed", 0), 0u) << e.message;
}

}  // namespace
