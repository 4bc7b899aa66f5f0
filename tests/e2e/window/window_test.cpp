#include <gtest/gtest.h>

#include <sys/stat.h>

#include <gio/gio.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <optional>

#include "e2e/window/xdisplay.h"
#include "support/child.h"
#include "support/desktop_program.h"
#include "support/eventually.h"
#include "support/ports.h"
#include "support/processes.h"
#include "support/tray_host.h"

namespace fs = std::filesystem;
using testsupport::Child;
using testsupport::WindowInfo;

namespace {

constexpr const char* kTitle = "TavreluneQuenvale";

// A stand-in session manager (org.gnome.SessionManager) on a connection of its own, served
// from this thread's own GLib context while the test waits. Each client (the keyring
// daemon registers too) gets an object of its own; the manager sends a client its signals
// and records its EndSessionResponse answers.
class SessionManager {
 public:
  static constexpr int kClients = 4;

  SessionManager() {
    g_main_context_push_thread_default(context_);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address)
      bus_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
    g_free(address);
    node_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    if (!bus_) return;
    static const GDBusInterfaceVTable vtable{&SessionManager::method_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus_, "/org/gnome/SessionManager", node_->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    for (int i = 0; i < kClients; ++i)
      g_dbus_connection_register_object(bus_, client_path(i).c_str(), node_->interfaces[1], &vtable, this, nullptr,
                                        nullptr);
    GVariant* owned =
        g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", "org.gnome.SessionManager", 4u),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (owned) {
      guint32 answer = 0;
      g_variant_get(owned, "(u)", &answer);
      owns_ = answer == 1;
      g_variant_unref(owned);
    }
  }
  ~SessionManager() {
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    g_dbus_node_info_unref(node_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  bool owns_name() const { return owns_; }
  static std::string client_path(int i) { return "/org/gnome/SessionManager/Client" + std::to_string(i); }

  void send(const std::string& client, const char* signal, GVariant* args) {
    g_dbus_connection_emit_signal(bus_, nullptr, client.c_str(), "org.gnome.SessionManager.ClientPrivate", signal, args,
                                  nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }
  // Serves calls until `done` holds or the time is up.
  bool serve_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      GSource* tick = g_timeout_source_new(50);  // wakes the wait below
      g_source_set_callback(
          tick, +[](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(tick, context_);
      g_main_context_iteration(context_, TRUE);
      g_source_destroy(tick);
      g_source_unref(tick);
    }
    return true;
  }
  // The object handed to the client of `app`, once it has registered.
  std::optional<std::string> client_of(const std::string& app) const {
    for (std::size_t i = 0; i < registered_.size(); ++i)
      if (registered_[i] == app) return client_path(static_cast<int>(i));
    return std::nullopt;
  }
  std::vector<bool> responses(const std::string& client) const {
    auto it = responses_.find(client);
    return it == responses_.end() ? std::vector<bool>{} : it->second;
  }

 private:
  static constexpr const char* kXml = R"XML(<node>
    <interface name="org.gnome.SessionManager">
      <method name="RegisterClient">
        <arg name="app_id" type="s" direction="in"/><arg name="startup_id" type="s" direction="in"/>
        <arg name="client_id" type="o" direction="out"/>
      </method>
    </interface>
    <interface name="org.gnome.SessionManager.ClientPrivate">
      <method name="EndSessionResponse">
        <arg name="is_ok" type="b" direction="in"/><arg name="reason" type="s" direction="in"/>
      </method>
    </interface></node>)XML";

  static void method_call(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* method,
                          GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<SessionManager*>(data);
    if (std::string(method) == "RegisterClient") {
      const gchar* app = nullptr;
      g_variant_get(params, "(&s&s)", &app, nullptr);
      if (self->registered_.size() == kClients)
        return g_dbus_method_invocation_return_dbus_error(invocation, "org.gnome.SessionManager.Error", "full");
      self->registered_.push_back(app);
      return g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(o)", client_path(static_cast<int>(self->registered_.size() - 1)).c_str()));
    }
    gboolean ok = FALSE;
    g_variant_get(params, "(b&s)", &ok, nullptr);
    self->responses_[path].push_back(ok);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  GMainContext* context_ = g_main_context_new();
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  bool owns_ = false;
  std::vector<std::string> registered_;                 // the clients' application ids, in order
  std::map<std::string, std::vector<bool>> responses_;  // per client object, in order
};

class Window : public testsupport::DesktopProgram {
 protected:
  Window() : DesktopProgram("window") {}
};

TEST_F(Window, OpensCentredAtItsSizeShowsThePageAndOnlyHidesOnClose) {
  auto tray = testsupport::TrayHost::start();  // closing hides only while a tray is there
  ASSERT_TRUE(tray);
  auto program = launch();
  ASSERT_TRUE(program->wait_for_output("tavrelunequenvale_lib: started")) << program->output();
  auto w = wait_window(program->pid(), true);
  ASSERT_TRUE(w && w->viewable) << "no visible window\n" << program->output();
  EXPECT_EQ(w->width, 1080);
  EXPECT_EQ(w->height, 740);
  EXPECT_EQ(w->x, (testsupport::Xvfb::kWidth - 1080) / 2);
  EXPECT_EQ(w->y, (testsupport::Xvfb::kHeight - 740) / 2);

  // The page paints the dark theme; outside the window the screen stays black. The picture
  // is kept once the page has painted, or as it is when the wait gives up.
  const fs::path shot = testsupport::binary_dir() / "window-main.png";
  unsigned long inside = 0;
  testsupport::eventually(
      [&] {
        inside = testsupport::screenshot(display, shot, w->x + w->width - 20, w->y + w->height - 20);
        return inside == 0x0E1116u;
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(fs::exists(shot));
  EXPECT_EQ(inside, 0x0E1116u) << std::hex << inside;

  // The close button hides the window; the program goes on.
  ASSERT_TRUE(tray->wait_registered(1)) << program->output();
  testsupport::request_close(display, w->id);
  auto hidden = wait_window(program->pid(), false);
  ASSERT_TRUE(hidden);
  EXPECT_FALSE(hidden->viewable);
  EXPECT_EQ(::waitpid(program->pid(), nullptr, WNOHANG), 0) << "the program ended on close";

  program->signal(SIGTERM);
  EXPECT_EQ(program->wait_exit(), 0) << program->output();
  EXPECT_NE(program->output().find("shutting down"), std::string::npos);
}

TEST_F(Window, StartedMinimizedItStaysHiddenUntilASecondLaunchShowsIt) {
  auto tray = testsupport::TrayHost::start();  // with no tray the window would show minimized
  ASSERT_TRUE(tray);
  auto first = launch({"--minimized"});
  ASSERT_TRUE(first->wait_for_output("tavrelunequenvale_lib: started")) << first->output();
  auto w = wait_window(first->pid(), false);
  ASSERT_TRUE(w) << "the hidden window should exist\n" << first->output();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // time for it to show, which it must not
  w = testsupport::find_window(display, first->pid(), kTitle);
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->viewable);
  // Nothing of WebKit runs for a window nobody has opened.
  EXPECT_EQ(testsupport::webkit_processes(first->pid()), std::vector<std::string>{});

  // A second launch, hidden or not, hands over and ends with 0; the first shows its window.
  auto second = launch({"--minimized"});
  EXPECT_EQ(second->wait_exit(), 0) << second->output();
  EXPECT_EQ(second->output().find("started"), std::string::npos) << "the second copy ran its own set-up";
  auto shown = wait_window(first->pid(), true);
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->viewable);
  EXPECT_EQ(shown->width, 1080);
  const bool page = testsupport::eventually(
      [&] {
        const auto names = testsupport::webkit_processes(first->pid());
        return std::ranges::any_of(names, [](const std::string& n) { return n.starts_with("WebKitWebProces"); });
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(page) << "shown, the window has no web process";
  // The page draws, with GTK's OpenGL off, and that costs no warning in the log.
  const bool drawn = testsupport::eventually(
      [&] {
        auto now = testsupport::find_window(display, first->pid(), kTitle);
        return now && now->viewable && testsupport::dashboard_card_share(display, *now) > 0.10;
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(drawn) << "the Dashboard's cards were never drawn\n" << first->output();
  const std::string out = first->output();
  for (std::size_t at = out.find("initialize GL"); at != std::string::npos; at = out.find("initialize GL", at + 1)) {
    const std::size_t line = out.rfind('\n', at) + 1;
    EXPECT_EQ(out.substr(line, at - line).find("WARN"), std::string::npos) << out.substr(line, at - line);
  }

  first->signal(SIGTERM);
  EXPECT_EQ(first->wait_exit(), 0) << first->output();

  // The lock went with the first copy: a new launch runs on its own.
  auto third = launch({"--minimized"});
  EXPECT_TRUE(third->wait_for_output("tavrelunequenvale_lib: started")) << third->output();
  third->signal(SIGTERM);
  EXPECT_EQ(third->wait_exit(), 0);
}

// The session manager asks whether the session may end, then ends it: the program agrees
// and takes the orderly quit.
TEST_F(Window, TheSessionEndingTakesTheOrderlyQuit) {
  SessionManager manager;
  ASSERT_TRUE(manager.owns_name()) << "no session bus, or another manager holds the name";
  auto tray = testsupport::TrayHost::start();  // the hidden start stays hidden
  ASSERT_TRUE(tray);
  auto program = launch({"--minimized"});
  std::optional<std::string> client;
  ASSERT_TRUE(manager.serve_until([&] { return (client = manager.client_of("com.tavrelune.quenvale")).has_value(); }))
      << "the program did not register";
  manager.send(*client, "QueryEndSession", g_variant_new("(u)", 0u));
  ASSERT_TRUE(manager.serve_until([&] { return manager.responses(*client).size() == 1; })) << "no answer";
  EXPECT_TRUE(manager.responses(*client)[0]) << "the program kept the session from ending";
  EXPECT_EQ(::waitpid(program->pid(), nullptr, WNOHANG), 0) << "a question alone ended the program";
  manager.send(*client, "EndSession", g_variant_new("(u)", 0u));
  ASSERT_TRUE(manager.serve_until([&] { return manager.responses(*client).size() == 2; })) << "no answer";
  EXPECT_TRUE(manager.responses(*client)[1]);
  EXPECT_EQ(program->wait_exit(), 0) << program->output();
  const std::string out = program->output();
  const auto ending = out.find("the session is ending");
  ASSERT_NE(ending, std::string::npos) << out;
  EXPECT_NE(out.find("shutting down", ending), std::string::npos) << out;
}

// The X server ending (the session closing; Xvfb here) under a shown window, and under a
// program living in the tray, takes the same orderly quit as the tray's Quit: the services
// stop in order and the exit is 0, not GDK's exit 1 at the first failed call.
TEST_F(Window, LosingTheDisplayTakesTheOrderlyQuit) {
  struct Case {
    const char* why;
    std::vector<std::string> args;
    bool viewable;
  };
  const Case cases[] = {
      {"a shown window with its page", {}, true},
      {"hidden in the tray", {"--minimized"}, false},
  };
  auto tray = testsupport::TrayHost::start();  // the hidden start stays hidden
  ASSERT_TRUE(tray);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto own = testsupport::Xvfb::start();  // this case's own display: it ends under the program
    ASSERT_TRUE(own);
    const auto port = testsupport::reserve_port();
    fs::create_directories(root / "home" / "config");
    std::ofstream(root / "home" / "config" / "settings.json")
        << R"({"syncplay":{"enabled":true,"port":)" << port << R"(},"browser":{"enabled":false}})";
    std::vector<std::string> argv = {testsupport::program_path().string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto vars = env();
    vars["DISPLAY"] = own->display();
    Child program(argv, vars);
    ASSERT_TRUE(program.wait_for_output("Syncplay server listening")) << program.output();
    Display* d = testsupport::open_display(own->display());
    ASSERT_NE(d, nullptr);
    auto w = wait_window(program.pid(), c.viewable, kTitle, d);
    XCloseDisplay(d);
    ASSERT_TRUE(w && w->viewable == c.viewable) << program.output();

    own.reset();
    EXPECT_EQ(program.wait_exit(), 0) << program.output();
    const std::string out = program.output();
    std::size_t at = 0;
    for (const char* step : {"the display went away", "shutting down", "Syncplay server stopped"}) {
      const std::size_t found = out.find(step, at);
      ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << step << "\n" << out;
      at = found;
    }
    EXPECT_EQ(out.find("passed its time limit"), std::string::npos) << out;
  }
}

}  // namespace
