// The window's page lives only while it is wanted: none before the window is first shown,
// none once the window has stayed hidden past its delay (WebKit's processes end with it),
// and a new one, working like the first, when the window is shown again.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "e2e/window/xdisplay.h"
#include "lib/runtime.h"
#include "log/log.h"
#include "orchestrator/app.h"
#include "platform/single_instance/single_instance.h"
#include "shell/gtk/gtk_shell.h"
#include "support/child.h"
#include "support/eventually.h"
#include "support/ports.h"
#include "support/processes.h"
#include "support/tray_host.h"
#include "support/versions.h"
#include "support/window_page.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::bridge_call;
using testsupport::eventually;
using testsupport::in_page;
using testsupport::wait_in_page;

namespace {

constexpr auto kKeepHiddenPage = 2000ms;
constexpr const char* kTitle = "TavreluneQuenvale";

// The Dashboard with a snapshot in it: its heading, its cards and the version line.
constexpr const char* kDashboard =
    "return [document.querySelector('main h1')?.textContent ?? null, !!document.querySelector('.dashboard .card'),"
    " document.querySelector('aside .foot .muted')?.textContent ?? null];";
const json kDashboardShown = json::array({"Dashboard", true, "v" + testsupport::kVersion});

constexpr const char* kSyncplaySwitch =
    "[...document.querySelectorAll('label.toggle')].find(l => l.querySelector('.label')?.textContent === "
    "'Syncplay server')?.querySelector('input')";

using testsupport::reserve_port;

bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

bool has(const std::vector<std::string>& names, std::string_view prefix) {
  return std::ranges::any_of(names, [&](const std::string& n) { return n.starts_with(prefix); });
}

// A desktop without any handler for links and folders, with everything else of /usr/share,
// so the opener's failures can be seen and no test ever starts a browser.
void no_handlers(const fs::path& root) {
  fs::create_directories(root / "share");
  for (const auto& entry : fs::directory_iterator("/usr/share"))
    if (entry.path().filename() != "applications")
      fs::create_symlink(entry.path(), root / "share" / entry.path().filename());
  for (const char* dir : {"data-home", "config-home", "config-dirs"}) fs::create_directories(root / dir);
  ::setenv("XDG_DATA_DIRS", (root / "share").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data-home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config-home").c_str(), 1);
  ::setenv("XDG_CONFIG_DIRS", (root / "config-dirs").c_str(), 1);
}

class WindowLife : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb = testsupport::Xvfb::start();
    if (!xvfb) GTEST_SKIP() << "Xvfb cannot start here: the window is not tested";
    fs::remove_all(root);
    no_handlers(root / "desktop");
    fs::create_directories(root / "runtime");
    fs::permissions(root / "runtime", fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    // The session's services (the keyring the App asks) keep their files in here too.
    fs::create_directories(root / "user");
    ::setenv("HOME", (root / "user").c_str(), 1);
    ::setenv("DISPLAY", xvfb->display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    logging::init(*logging::Filter::parse("info"));
    display = testsupport::open_display(xvfb->display());
    ASSERT_NE(display, nullptr);

    syncplay_port = reserve_port();
    fs::create_directories(root / "home" / "config");
    std::ofstream(root / "home" / "config" / "settings.json")
        << json{{"syncplay", {{"enabled", false}, {"port", syncplay_port}}}, {"browser", {{"enabled", false}}}}.dump();
  }
  void TearDown() override {
    if (display) XCloseDisplay(display);
    fs::remove_all(root);
  }

  std::optional<testsupport::WindowInfo> window() { return testsupport::find_window(display, ::getpid(), kTitle); }
  bool window_viewable(bool viewable) {
    return eventually([&] {
      auto w = window();
      return w && w->viewable == viewable;
    });
  }

  // A second launch of the real program: it hands over to this process and ends.
  int second_launch() {
    testsupport::Child second({testsupport::program_path().string(), "--minimized"},
                              {{"XDG_RUNTIME_DIR", (root / "runtime").string()},
                               {"TAVRELUNEQUENVALE_HOME", (root / "second-home").string()},
                               {"DISPLAY", std::nullopt}});
    return second.wait_exit();
  }

  fs::path root = fs::temp_directory_path() / ("tq-window-life-" + std::to_string(::getpid()));
  std::unique_ptr<testsupport::Xvfb> xvfb;
  Display* display = nullptr;
  std::uint16_t syncplay_port = 0;
};

TEST_F(WindowLife, APageOnlyWhileTheWindowIsWantedAndEachNewOneWorksLikeTheFirst) {
  auto tray = testsupport::TrayHost::start();  // closing hides only while a tray is there
  ASSERT_TRUE(tray);
  lib::Runtime runtime{2};
  auto context = std::make_shared<commands::Context>();
  context->app = orchestrator::App::load(runtime.executor(), {root / "home" / "config", root / "home" / "data"}, [] {},
                                         {2000ms, 1000ms});
  shell::gtk::GtkShell shell(
      {[](int) { return true; },
       [context](std::string name, std::string payload, commands::WindowAnswer answer) {
         return commands::invoke_handler(context, std::move(name), std::move(payload), std::move(answer));
       },
       {}},
      {}, {.keep_hidden_page = kKeepHiddenPage, .hand_back_after = 100ms});  // reopened after the hand-back
  context->shell = &shell;
  ASSERT_TRUE(shell.install_tray(false));
  auto instance =
      platform::single_instance::acquire(platform::single_instance::default_folder(), {}, "/", [&shell](auto, auto) {
        shell.show_main_window();
        return std::string();
      });
  ASSERT_TRUE(instance && std::holds_alternative<std::unique_ptr<platform::single_instance::Instance>>(*instance));

  auto check = [&] {
    ASSERT_TRUE(tray->wait_registered(1)) << "the item registers once the shell's loop runs";
    // Not shown yet, as after a start with --minimized: no page, no WebKit process.
    std::this_thread::sleep_for(500ms);  // time for a page started too early to show: nothing should come
    EXPECT_EQ(testsupport::webkit_processes(::getpid()), std::vector<std::string>{});
    EXPECT_EQ(in_page(shell, "return 1;"), "page error: the window has no page");
    ASSERT_TRUE(window()) << "the hidden window should exist";

    shell.show_main_window();
    ASSERT_TRUE(window_viewable(true));
    ASSERT_EQ(wait_in_page(shell, kDashboard, kDashboardShown), kDashboardShown);
    const auto running = testsupport::webkit_processes(::getpid());
    EXPECT_TRUE(has(running, "WebKitWebProces") && has(running, "WebKitNetwork")) << json(running);

    // The user moves and resizes the window.
    XMoveResizeWindow(display, window()->id, 120, 90, 900, 620);
    XFlush(display);
    ASSERT_TRUE(eventually([&] {
      auto w = window();
      return w && w->x == 120 && w->y == 90 && w->width == 900 && w->height == 620;
    }));

    // A quick close and reopen keeps the page as it was.
    in_page(shell, "window.__kept = 'yes'; return 0;");
    testsupport::request_close(display, window()->id);
    ASSERT_TRUE(window_viewable(false)) << "closing hides the window at once";
    shell.show_main_window();
    ASSERT_TRUE(window_viewable(true));
    EXPECT_EQ(in_page(shell, "return window.__kept ?? null;"), "yes");

    // Hidden past the delay: the page goes, and WebKit's processes with it.
    testsupport::request_close(display, window()->id);
    ASSERT_TRUE(window_viewable(false));
    EXPECT_TRUE(has(testsupport::webkit_processes(::getpid()), "WebKitWebProces")) << "released before its delay";
    EXPECT_TRUE(eventually([&] { return testsupport::webkit_processes(::getpid()).empty(); }))
        << json(testsupport::webkit_processes(::getpid()));
    EXPECT_EQ(in_page(shell, "return 1;"), "page error: the window has no page");

    // A second launch brings it back where it was, with the Dashboard loaded afresh.
    EXPECT_EQ(second_launch(), 0);
    ASSERT_TRUE(window_viewable(true));
    auto w = window();
    EXPECT_EQ(std::tuple(w->x, w->y, w->width, w->height), std::tuple(120, 90, 900, 620));
    ASSERT_EQ(wait_in_page(shell, kDashboard, kDashboardShown), kDashboardShown);
    EXPECT_EQ(in_page(shell, "return window.__kept ?? null;"), nullptr);
    EXPECT_TRUE(has(testsupport::webkit_processes(::getpid()), "WebKitWebProces"));

    // A switch works through the new page's bridge: saved, applied, shown.
    ASSERT_EQ(in_page(shell, std::string("const s = ") + kSyncplaySwitch + "; s.click(); return s.checked;"), true);
    EXPECT_TRUE(eventually([&] { return context->app->settings().syncplay.enabled; }));
    EXPECT_TRUE(eventually([&] { return accepts(syncplay_port); })) << "the Syncplay server did not start";
    EXPECT_EQ(wait_in_page(shell, std::string("return ") + kSyncplaySwitch + ".checked;", true), true);

    // Events reach the new page's listeners.
    auto state = in_page(shell, bridge_call("get_state"));
    ASSERT_TRUE(state.is_object()) << state;
    state["version"] = "9.9.9";
    // The program publishes its own status as well (the switch above started Syncplay), and
    // one of those coming after ours puts its version back: ours goes again until it shows.
    nlohmann::json shown;
    EXPECT_TRUE(eventually([&] {
      shell.emit("status", state.dump());
      shown = in_page(shell, "return document.querySelector('aside .foot .muted')?.textContent;");
      return shown == "v9.9.9";
    })) << shown;

    // The opener's failures come back to the page as its own text.
    struct Case {
      const char* why;
      const char* name;
      const char* args;
    };
    const Case failing[] = {
        {"a web link with no browser to take it", "open_url", "{url: 'https://example.invalid/'}"},
        {"a scheme nothing handles", "plugin:opener|open_url", "{url: 'tq-nothing-handles-this:probe'}"},
        {"a folder with no file manager", "open_folder", "{which: 'data'}"},
    };
    for (const auto& c : failing) {
      SCOPED_TRACE(c.why);
      const auto answer = in_page(shell, bridge_call(c.name, c.args));
      ASSERT_TRUE(answer.is_object() && answer.contains("rejected")) << answer;
      ASSERT_TRUE(answer["rejected"].is_string()) << answer;
      EXPECT_FALSE(answer["rejected"].get<std::string>().empty());
      EXPECT_NE(answer["rejected"], "only web links can be opened");
      // A sentence first, the opener's own words after it.
      const auto text = answer["rejected"].get<std::string>();
      EXPECT_TRUE(text.starts_with("No program is set to open ") || text.starts_with("Could not open the ")) << text;
      EXPECT_TRUE(text.ends_with(")")) << text;
    }
  };
  EXPECT_EQ(testsupport::run_window_checks(shell, check), 0);

  std::promise<void> stopped;
  asio::co_spawn(asio::make_strand(runtime.executor()), context->app->shutdown(),
                 [&](std::exception_ptr) { stopped.set_value(); });
  stopped.get_future().wait();
  runtime.stop();
}

}  // namespace
