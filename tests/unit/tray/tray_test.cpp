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
#include "support/quiet_shell.h"
#include "tray/menu.h"
#include "tray/model.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Records what the menu asks of the shell.
struct FakeShell : testsupport::QuietShell {
  int shown = 0;
  std::atomic<int> shown_again{0};
  std::vector<std::string> opened, copied;
  void show_tray_again() override { ++shown_again; }
  void show_main_window() override { ++shown; }
  std::expected<void, std::string> open(std::string_view t) override {
    opened.emplace_back(t);
    return {};
  }
  void write_clipboard(std::string_view t) override { copied.emplace_back(t); }
};

std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::tcp::v4(), 0});
  return a.local_endpoint().port();
}

orchestrator::StateSnapshot base() {
  orchestrator::StateSnapshot s;
  s.jellyfin.phase = jellyfin::JellyfinPhase::off;
  s.update.phase = updates::UpdatePhase::idle;
  return s;
}

TEST(TrayMenu, HasItsEntriesInOrderAndLeavesTheUpdateOutWhenPackaged) {
  std::vector<std::string> ids;
  for (const auto& item : tray::menu_items(false)) ids.emplace_back(item.id);
  const std::vector<std::string> expected = {"status", "", "open", "open-browser", "", "syncplay", "jellyfin", "",
                                             "copy-syncplay", "open-jellyfin", "", "autostart", "update", "quit"};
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

TEST(TrayView, FollowsTheSnapshot) {
  struct Case {
    const char* why;
    std::function<void(orchestrator::StateSnapshot&)> change;
    std::function<void(const tray::TrayView&)> check;
  };
  const Case cases[] = {
      {"both off", [](auto&) {},
       [](const tray::TrayView& v) {
         EXPECT_EQ(v.status, "Syncplay off \u00B7 Jellyfin off");
         EXPECT_EQ(v.tooltip, "TavreluneQuenvale \u2014 Syncplay off \u00B7 Jellyfin off");
         EXPECT_FALSE(v.copy_syncplay_enabled);
         EXPECT_FALSE(v.open_jellyfin_enabled);
       }},
      {"three users, Jellyfin downloading",
       [](auto& s) {
         s.syncplay.running = true;
         s.syncplay.users = 3;
         s.jellyfin.phase = jellyfin::JellyfinPhase::downloading;
       },
       [](const tray::TrayView& v) {
         EXPECT_EQ(v.status, "Syncplay: 3 users \u00B7 Jellyfin installing");
         EXPECT_TRUE(v.copy_syncplay_enabled);
         EXPECT_FALSE(v.open_jellyfin_enabled);
       }},
      {"one user, Jellyfin running",
       [](auto& s) {
         s.syncplay.running = true;
         s.syncplay.users = 1;
         s.jellyfin.phase = jellyfin::JellyfinPhase::running;
       },
       [](const tray::TrayView& v) {
         EXPECT_EQ(v.status, "Syncplay: 1 user \u00B7 Jellyfin on");
         EXPECT_TRUE(v.open_jellyfin_enabled);
       }},
      {"Syncplay failed, Jellyfin failed",
       [](auto& s) {
         s.syncplay.error = "port in use";
         s.jellyfin.phase = jellyfin::JellyfinPhase::error;
       },
       [](const tray::TrayView& v) { EXPECT_EQ(v.status, "Syncplay error \u00B7 Jellyfin error"); }},
      {"settings drive the marks, not the services",
       [](auto& s) {
         s.settings.syncplay.enabled = true;
         s.settings.jellyfin.enabled = false;
         s.settings.browser.enabled = false;
       },
       [](const tray::TrayView& v) {
         EXPECT_TRUE(v.syncplay_checked);
         EXPECT_FALSE(v.jellyfin_checked);
         EXPECT_FALSE(v.open_browser_enabled);
       }},
      {"update ready with a version",
       [](auto& s) {
         s.update.phase = updates::UpdatePhase::ready;
         s.update.version = "1.2.0";
       },
       [](const tray::TrayView& v) {
         EXPECT_EQ(v.update_text, "Install update 1.2.0");
         EXPECT_TRUE(v.update_enabled);
       }},
      {"ready without a version is a plain check",
       [](auto& s) {
         s.update.phase = updates::UpdatePhase::ready;
         s.update.supported = false;
       },
       [](const tray::TrayView& v) {
         EXPECT_EQ(v.update_text, "Check for updates");
         EXPECT_FALSE(v.update_enabled);
       }},
      {"checking",
       [](auto& s) { s.update.phase = updates::UpdatePhase::checking; },
       [](const tray::TrayView& v) {
         EXPECT_EQ(v.update_text, "Checking for updates\u2026");
         EXPECT_FALSE(v.update_enabled);
       }},
      {"error, supported",
       [](auto& s) {
         s.update.phase = updates::UpdatePhase::error;
         s.update.supported = true;
       },
       [](const tray::TrayView& v) {
         EXPECT_EQ(v.update_text, "Check for updates");
         EXPECT_TRUE(v.update_enabled);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto s = base();
    c.change(s);
    c.check(tray::tray_view(s));
  }
}

// A real App in a temporary folder behind the menu, with a fake shell.
class Menu : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tq-no-bus", 1);
    logging::init(*logging::Filter::parse("info"));
  }
  fs::path home = fs::temp_directory_path() / ("tq-tray-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  lib::Runtime runtime{2};
  FakeShell shell;
  std::shared_ptr<commands::Context> context = std::make_shared<commands::Context>();
  orchestrator::StateSnapshot fixed = base();
  tray::MenuHooks hooks;
  int quits = 0;

  void SetUp() override {
    fs::remove_all(home);
    logging::clear_logs();
  }
  void TearDown() override {
    if (context->app) {
      std::promise<void> done;
      asio::co_spawn(runtime.executor(), context->app->shutdown(), [&](std::exception_ptr) { done.set_value(); });
      done.get_future().wait();
    }
    runtime.stop();
    fs::remove_all(home);
  }
  void load(const config::Settings& s) {
    fs::create_directories(home / "config");
    ASSERT_TRUE(config::write_settings(s, home / "config" / "settings.json"));
    context->app = orchestrator::App::load(runtime.executor(), {home / "config", home / "data"}, [] {},
                                           {std::chrono::milliseconds(2000), std::chrono::milliseconds(1000)});
    context->shell = &shell;
    context->request_quit = [this] { ++quits; };
    hooks.commands = context;
    hooks.snapshot = [this] { return fixed; };
  }
  // Waits (bounded) for a log line that starts with this message.
  std::optional<logging::LogEntry> logged(const std::string& message) {
    for (int i = 0; i < 400; ++i) {
      for (const auto& e : logging::get_logs())
        if (e.message.starts_with(message)) return e;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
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
  for (int i = 0; i < 200 && shell.shown_again == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(shell.shown_again, 1);

  // A valid record: the switch flips in memory and in settings.json.
  logging::clear_logs();
  auto valid = context->app->settings();
  valid.syncplay.port = free_port();
  ASSERT_TRUE(context->app->save_settings(valid));
  fixed.settings.jellyfin.enabled = true;  // the check mark says on; the stored value is off
  std::promise<void> done;
  asio::co_spawn(runtime.executor(), tray::toggle_server("syncplay", context->app), [&](std::exception_ptr) {
    done.set_value();
  });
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
