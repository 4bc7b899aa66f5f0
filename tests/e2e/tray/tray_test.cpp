// The tray icon as a desktop panel sees it: the program under Xvfb on a private session
// bus, with and without a stand-in tray (tests/support/tray_host.h).
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <poll.h>
#include <sys/stat.h>

#include <fstream>

#include "e2e/window/xdisplay.h"
#include "support/child.h"
#include "support/dbus_menu.h"
#include "support/desktop_program.h"
#include "support/eventually.h"
#include "support/tray_host.h"

namespace fs = std::filesystem;
using testsupport::Child;
using testsupport::TrayHost;
using testsupport::WindowInfo;

namespace {

constexpr const char* kTitle = "TavreluneQuenvale";

using testsupport::bus_call;
using testsupport::entry_labelled;
using testsupport::item_property;
using testsupport::menu_layout;
using testsupport::MenuEntry;

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class Tray : public testsupport::DesktopProgram {
 protected:
  Tray() : DesktopProgram("tray") {}

  void SetUp() override {
    DesktopProgram::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) GTEST_SKIP() << "no session bus: the tray is not tested";
    // A Syncplay port the settings path refuses; no browser panel (its port is fixed).
    fs::create_directories(root / "home" / "config");
    std::ofstream(root / "home" / "config" / "settings.json")
        << R"({"syncplay":{"enabled":false,"port":1000},"browser":{"enabled":false}})";
  }
  void TearDown() override {
    if (bus) g_object_unref(bus);
    DesktopProgram::TearDown();
  }

  GDBusConnection* bus = nullptr;
};

TEST_F(Tray, RegistersWithTheTrayAndServesItsItemAndMenu) {
  auto host = TrayHost::start();
  ASSERT_TRUE(host) << "the stand-in tray could not take its name";
  // The shell's debug lines show what became of libdbusmenu's warnings.
  auto program = launch({"--minimized"}, {{"TAVRELUNEQUENVALE_LOG", "info,tavrelunequenvale_lib::shell=debug"}});
  ASSERT_TRUE(program->wait_for_output("tavrelunequenvale_lib: started")) << program->output();
  const auto service = host->wait_registered(1);
  ASSERT_TRUE(service) << "the item never registered\n" << program->output();
  ASSERT_TRUE(program->wait_for_output("started hidden: the window opens from the tray icon")) << program->output();
  auto hidden_start = testsupport::find_window(display, program->pid(), kTitle);
  ASSERT_TRUE(hidden_start);
  EXPECT_FALSE(hidden_start->viewable) << "with a tray there, a hidden start stays hidden";

  // The item's fixed properties.
  struct Fixed {
    const char* property;
    const char* value;  // GVariant text
  };
  const Fixed fixed[] = {
      {"Category", "'ApplicationStatus'"},
      {"Id", "'com.tavrelune.quenvale'"},
      {"Title", "'TavreluneQuenvale'"},
      {"Status", "'Active'"},
      {"ItemIsMenu", "false"},
  };
  for (const auto& f : fixed) {
    GVariant* v = item_property(bus, *service, f.property);
    ASSERT_NE(v, nullptr) << f.property;
    gchar* text = g_variant_print(v, FALSE);
    EXPECT_STREQ(text, f.value) << f.property;
    g_free(text);
    g_variant_unref(v);
  }

  // The picture: white glyph pixels and a transparent corner, ARGB in network order.
  GVariant* pixmaps = item_property(bus, *service, "IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  bool have64 = false;
  for (gsize i = 0; i < g_variant_n_children(pixmaps); ++i) {
    gint32 w, h;
    GVariant* bytes = nullptr;
    g_variant_get_child(pixmaps, i, "(ii@ay)", &w, &h, &bytes);
    gsize n = 0;
    const auto* px = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &n, 1));
    EXPECT_EQ(n, static_cast<gsize>(w) * h * 4) << w << "x" << h;
    if (w == 64 && h == 64 && n == 64 * 64 * 4) {
      have64 = true;
      auto at = [&](int x, int y) { return std::vector<int>(px + (y * 64 + x) * 4, px + (y * 64 + x) * 4 + 4); };
      EXPECT_EQ(at(0, 0), (std::vector<int>{0, 0, 0, 0})) << "the corner is transparent";
      EXPECT_EQ(at(12, 30), (std::vector<int>{255, 255, 255, 255})) << "inside the first triangle: opaque white";
      EXPECT_EQ(at(50, 46), (std::vector<int>{255, 255, 255, 255})) << "inside a badge bar";
    }
    g_variant_unref(bytes);
  }
  g_variant_unref(pixmaps);
  EXPECT_TRUE(have64) << "no 64 x 64 picture";

  GVariant* menu_path = item_property(bus, *service, "Menu");
  ASSERT_NE(menu_path, nullptr);
  const std::string menu = g_variant_get_string(menu_path, nullptr);
  g_variant_unref(menu_path);

  // After the first publication the status line and the tooltip follow the state.
  const std::string status = "Syncplay off \u00B7 Jellyfin off";
  std::vector<MenuEntry> entries;
  ASSERT_TRUE(testsupport::eventually([&] {
    entries = menu_layout(bus, *service, menu);
    return !entries.empty() && entries[0].label == status;
  })) << (entries.empty() ? "no menu" : entries[0].label)
      << "\n"
      << program->output();
  GVariant* tip = item_property(bus, *service, "ToolTip");
  ASSERT_NE(tip, nullptr);
  const gchar* tip_title = nullptr;
  g_variant_get_child(tip, 2, "&s", &tip_title);
  EXPECT_EQ(std::string(tip_title), "TavreluneQuenvale \u2014 " + status);
  g_variant_unref(tip);

  struct Row {
    const char* label;  // empty for a separator
    bool enabled;
    bool check;
  };
  const Row rows[] = {
      {"Syncplay off \u00B7 Jellyfin off", false, false},
      {"", true, false},
      {"Open Control Panel", true, false},
      {"Open in Browser", false, false},  // browser access is off
      {"", true, false},
      {"Syncplay server", true, true},
      {"Jellyfin server", true, true},
      {"", true, false},
      {"Copy Syncplay address", false, false},  // Syncplay does not run
      {"Open Jellyfin", false, false},          // Jellyfin does not run
      {"", true, false},
      {"Start with system", true, true},
      {nullptr, true, false},  // the update entry: its state depends on the build
      {"Quit", true, false},
  };
  ASSERT_EQ(entries.size(), std::size(rows)) << program->output();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Row& r = rows[i];
    const MenuEntry& e = entries[i];
    if (!r.label) {
      EXPECT_TRUE(e.label == "Check for updates" || e.label.starts_with("Checking")) << e.label;
      continue;
    }
    if (!*r.label) {
      EXPECT_EQ(e.type, "separator") << "entry " << i;
      continue;
    }
    EXPECT_EQ(e.label, r.label) << "entry " << i;
    EXPECT_EQ(e.enabled, r.enabled) << r.label;
    EXPECT_EQ(e.toggle_type, r.check ? "checkmark" : "") << r.label;
    if (r.check) {
      EXPECT_EQ(e.toggle_state, 0) << r.label << " starts unchecked";
    }
  }

  // A panel opening the menu prepares entries that have no submenu; libdbusmenu warns
  // about that each time, which is no warning of ours.
  for (GVariant* args : {g_variant_new("(i)", entries.back().id), g_variant_new("(i)", 0)}) {
    if (GVariant* r = bus_call(bus, *service, menu.c_str(), "com.canonical.dbusmenu", "AboutToShow", args))
      g_variant_unref(r);
  }

  // A click the settings path refuses: the item announces its published state again, so
  // a panel that flipped the mark on the click flips it back.
  const MenuEntry* syncplay = entry_labelled(entries, "Syncplay server");
  ASSERT_NE(syncplay, nullptr);
  const std::size_t before = host->update_count();
  GVariant* clicked = bus_call(bus, *service, menu.c_str(), "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", syncplay->id, "clicked", g_variant_new_int32(0), 0u));
  ASSERT_NE(clicked, nullptr);
  g_variant_unref(clicked);
  ASSERT_TRUE(program->wait_for_output("tray toggle failed")) << program->output();
  EXPECT_NE(program->output().find("Syncplay port must be between 1024 and 65535"), std::string::npos)
      << program->output();
  // A panel that compares the announcement with its own copy of the menu (still 0: only
  // its drawing flipped) redraws only on a change: the flipped value goes out first, then
  // the published one, in separate announcements.
  EXPECT_TRUE(host->wait_sequence(before, syncplay->id, "toggle-state", {"1", "0"}))
      << "the refused click was not announced as a change back to the published mark";
  const auto announced = host->wait_update(before, syncplay->id, "toggle-state");
  ASSERT_TRUE(announced) << "the refused click left the panel's mark as it was flipped";
  EXPECT_EQ(*announced, "0");
  entries = menu_layout(bus, *service, menu);
  ASSERT_NE(entry_labelled(entries, "Syncplay server"), nullptr);
  EXPECT_EQ(entry_labelled(entries, "Syncplay server")->toggle_state, 0);

  // A left click on the icon opens the window.
  GVariant* activated = bus_call(bus, *service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                                 g_variant_new("(ii)", 0, 0));
  ASSERT_NE(activated, nullptr);
  g_variant_unref(activated);
  auto shown = wait_window(program->pid(), true);
  ASSERT_TRUE(shown && shown->viewable) << "Activate did not show the window\n" << program->output();

  // With a tray there, closing hides the window.
  testsupport::request_close(display, shown->id);
  auto hidden = wait_window(program->pid(), false);
  ASSERT_TRUE(hidden);
  EXPECT_FALSE(hidden->viewable);

  // The tray restarts: the item registers again under the same name.
  host.reset();
  host = TrayHost::start();
  ASSERT_TRUE(host);
  const auto again = host->wait_registered(1);
  ASSERT_TRUE(again) << "no registration with the new tray\n" << program->output();
  EXPECT_EQ(*again, *service);

  // Quit from the menu ends the program in the orderly way.
  const MenuEntry* quit = entry_labelled(entries, "Quit");
  ASSERT_NE(quit, nullptr);
  GVariant* quitted = bus_call(bus, *service, menu.c_str(), "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", quit->id, "clicked", g_variant_new_int32(0), 0u));
  if (quitted) g_variant_unref(quitted);
  EXPECT_EQ(program->wait_exit(), 0) << program->output();
  EXPECT_NE(program->output().find("shutting down"), std::string::npos);
  const std::string out = program->output();
  const std::string said = "About to Show called on an item wihtout submenus";
  EXPECT_NE(out.find(said), std::string::npos) << out;
  for (std::size_t at = out.find(said); at != std::string::npos; at = out.find(said, at + 1)) {
    const std::size_t line = out.rfind('\n', at) + 1;
    EXPECT_NE(out.substr(line, at - line).find("DEBUG"), std::string::npos) << out.substr(line, at - line);
  }
}

// A tray that refuses the first registration (it has its name but not yet its object, as
// a watcher that is just starting) and then restarts: the item registers again each time.
TEST_F(Tray, RegistersAgainAfterARefusalAndAfterEachRestartOfTheTray) {
  std::unique_ptr<Child> program;
  std::optional<std::string> first;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("tray start " + std::to_string(round));
    auto host = TrayHost::start(1);
    ASSERT_TRUE(host) << "the stand-in tray could not take its name";
    if (!program) program = launch({"--minimized"});
    const auto service = host->wait_registered(1);
    ASSERT_TRUE(service) << "no registration after the refusal\n" << program->output();
    EXPECT_EQ(host->refused(), 1u);
    if (!first) first = service;
    EXPECT_EQ(*service, *first);
  }
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait_exit(), 0) << program->output();
  EXPECT_EQ(program->output().find("did not take the icon"), std::string::npos) << program->output();
}

// The registered items as Debian's watcher lists them, as GVariant text; empty while there
// is no watcher to answer.
std::string watcher_items(GDBusConnection* bus) {
  GVariant* reply =
      bus_call(bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
               g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"));
  if (!reply) return {};
  gchar* text = g_variant_print(reply, FALSE);
  std::string out = text;
  g_free(text);
  g_variant_unref(reply);
  return out;
}

// Debian's own watcher (status-notifier-watcher), restarted under a running program: the
// item is among its registered items after every start.
TEST_F(Tray, StaysRegisteredWithDebiansWatcherAcrossItsRestarts) {
  const fs::path watcher_program = "/usr/bin/status-notifier-watcher";
  if (!fs::exists(watcher_program)) GTEST_SKIP() << "status-notifier-watcher is not installed";
  auto program = launch({"--minimized"});
  ASSERT_TRUE(program->wait_for_output("tavrelunequenvale_lib: started")) << program->output();
  const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(program->pid()) + "-1";
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE("watcher start " + std::to_string(round));
    Child watcher({watcher_program.string()}, {});
    std::string items;
    testsupport::eventually([&] { return (items = watcher_items(bus)).find(item) != std::string::npos; });
    EXPECT_NE(items.find(item), std::string::npos) << items << "\n" << watcher.output() << program->output();
    watcher.signal(SIGTERM);
    watcher.wait_exit();
  }
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait_exit(), 0) << program->output();
}

// Started hidden (as at login) while no tray host is on the bus: after a short wait the
// window shows minimized, so the program can always be reached; the log says which once.
TEST_F(Tray, StartedHiddenWithNoTrayTheWindowShowsMinimized) {
  auto program = launch({"--minimized"});
  ASSERT_TRUE(program->wait_for_output("no tray on this desktop: the window starts minimized")) << program->output();
  // No window manager here: the server maps the window, which asks to start iconic.
  auto w = wait_window(program->pid(), true);
  ASSERT_TRUE(w && w->viewable) << "the window was not mapped\n" << program->output();
  XWMHints* hints = XGetWMHints(display, w->id);
  ASSERT_NE(hints, nullptr);
  EXPECT_TRUE(hints->flags & StateHint);
  EXPECT_EQ(hints->initial_state, IconicState) << "shown, but not minimized";
  XFree(hints);
  EXPECT_EQ(program->output().find("the window opens from the tray icon"), std::string::npos) << program->output();
  EXPECT_EQ(count_of(program->output(), "the window starts minimized"), 1u) << program->output();
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait_exit(), 0) << program->output();
}

// Plays the part of a window manager for one request: waits for the program's
// "iconify me" message on the root window and carries it out as a manager would
// (unmap, WM_STATE iconic). True when the request came for `w`.
bool iconify_when_asked(Display* d, Window w, std::chrono::seconds limit) {
  const Atom change_state = XInternAtom(d, "WM_CHANGE_STATE", False);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == ClientMessage && e.xclient.message_type == change_state && e.xclient.window == w &&
          e.xclient.data.l[0] == IconicState) {
        XUnmapWindow(d, w);
        const Atom wm_state = XInternAtom(d, "WM_STATE", False);
        long state[2] = {IconicState, None};
        XChangeProperty(d, w, wm_state, wm_state, 32, PropModeReplace, reinterpret_cast<unsigned char*>(state), 2);
        XFlush(d);
        return true;
      }
    }
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    ::poll(&p, 1, 100);
  }
  return false;
}

std::optional<long> wm_state(Display* d, Window w) {
  const Atom wm_state = XInternAtom(d, "WM_STATE", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, wm_state, 0, 2, False, wm_state, &type, &format, &count, &after, &data) != Success ||
      !data)
    return std::nullopt;
  const long state = count ? reinterpret_cast<long*>(data)[0] : -1;
  XFree(data);
  return state;
}

TEST_F(Tray, WithoutATrayClosingMinimizesAndASecondLaunchShowsTheWindow) {
  auto program = launch();
  ASSERT_TRUE(program->wait_for_output("tavrelunequenvale_lib: started")) << program->output();
  auto w = wait_window(program->pid(), true);
  ASSERT_TRUE(w && w->viewable) << "no visible window\n" << program->output();
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XFlush(display);

  const std::string said = "no tray on this desktop: closing the window minimizes it";
  for (int close = 1; close <= 2; ++close) {
    testsupport::request_close(display, w->id);
    ASSERT_TRUE(iconify_when_asked(display, w->id, std::chrono::seconds(30)))
        << "close " << close << " did not ask to minimize\n"
        << program->output();
    auto now = testsupport::find_window(display, program->pid(), kTitle);
    ASSERT_TRUE(now) << "the window is gone";
    EXPECT_EQ(wm_state(display, w->id), IconicState) << "minimized, not withdrawn";
    ASSERT_TRUE(program->wait_for_output(said)) << program->output();
    EXPECT_EQ(::waitpid(program->pid(), nullptr, WNOHANG), 0) << "the program ended on close";

    // A second launch hands over and brings the window back.
    auto second = launch();
    EXPECT_EQ(second->wait_exit(), 0) << second->output();
    auto back = wait_window(program->pid(), true);
    ASSERT_TRUE(back && back->viewable) << "the second launch did not show the window\n" << program->output();
  }
  EXPECT_EQ(count_of(program->output(), said), 1u) << "said once, not per close\n" << program->output();

  program->signal(SIGTERM);
  EXPECT_EQ(program->wait_exit(), 0) << program->output();
}

}  // namespace
