// The tray's changes come from the runtime's threads and the blocking pool. They are handed
// to the GTK loop without waiting for it, arrive in the order they were made, and none that
// is still queued when the shell goes touches what the shell has freed.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "e2e/window/xdisplay.h"
#include "log/log.h"
#include "shell/gtk/gtk_shell.h"
#include "support/dbus_menu.h"
#include "support/eventually.h"
#include "support/tray_host.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs the GTK loop on this (the main) thread until `done` holds or the time is up.
template <class Pred>
bool pump_until(Pred done, std::chrono::milliseconds limit = 60s) {
  return testsupport::eventually(
      [&] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return done();
      },
      limit);
}

tray::TrayView view(std::string status) {
  tray::TrayView v;
  v.status = std::move(status);
  v.tooltip = "TavreluneQuenvale";
  return v;
}

TEST(TrayUpdates, AreQueuedWithoutWaitingArriveInOrderAndNoneOutlivesTheShell) {
  auto xvfb = testsupport::Xvfb::start();
  if (!xvfb) GTEST_SKIP() << "Xvfb cannot start here: the shell is not tested";
  const fs::path root = fs::temp_directory_path() / ("tq-tray-updates-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "runtime");
  fs::permissions(root / "runtime", fs::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
  ::setenv("DISPLAY", xvfb->display().c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  logging::init(*logging::Filter::parse("info"));
  auto host = testsupport::TrayHost::start();
  ASSERT_TRUE(host);

  auto shell = std::make_unique<shell::gtk::GtkShell>(shell::ShellHooks{[](int) { return true; }, {}, {}});
  ASSERT_TRUE(shell->install_tray(false));
  std::optional<std::string> item;
  ASSERT_TRUE(pump_until([&] { return (item = host->wait_registered(1, 0s)).has_value(); }));
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  // Read on another thread: the menu answers from this thread's loop.
  auto layout = std::async(std::launch::async, [&] {
    return testsupport::menu_layout(bus, *item, testsupport::item_menu_path(bus, *item));
  });
  ASSERT_TRUE(pump_until([&] { return layout.wait_for(0s) == std::future_status::ready; }));
  const auto entries = layout.get();
  const auto* status = testsupport::entry_labelled(entries, "Starting\u2026");
  ASSERT_NE(status, nullptr);
  const int status_id = status->id;

  // Changes made while the loop is busy elsewhere (here: not running at all) return at once.
  // The menu announces what a round of the loop left, so the label it shows last must be
  // the one of the last change.
  const auto before = host->update_count();
  auto made = std::async(std::launch::async, [&] {
    for (const char* status : {"first", "second", "third", "last"}) shell->show_tray(view(status));
  });
  ASSERT_EQ(made.wait_for(30s), std::future_status::ready) << "a tray change waited for the GTK loop";
  ASSERT_TRUE(pump_until([&] { return host->wait_update(before, status_id, "label", 0s) == "'last'"; }))
      << "the last change shows, after the earlier ones";

  // Queued, then the shell goes before the loop runs again: the change is dropped.
  auto late = std::async(std::launch::async, [&] { shell->show_tray(view("after the end")); });
  ASSERT_EQ(late.wait_for(30s), std::future_status::ready);
  shell.reset();
  pump_until([] { return !g_main_context_pending(nullptr); }, 10s);
  EXPECT_FALSE(host->wait_update(before, status_id, "label", 0s) == "'after the end'");
  fs::remove_all(root);
}

}  // namespace
