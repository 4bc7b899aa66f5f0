/*
 * Drives a real GTK window and its page against the real command table and App, then checks the
 * page's assets and content policy against the built files. A call starts as script in the page,
 * passes through the shell's hook to invoke_handler, and comes back as a value or as an object
 * with a "rejected" text; events go the other way through shell.emit. The App works on the
 * runtime's threads, so it is shut down before the runtime stops. The asset test needs no display,
 * but it does need TQ_SOURCE_DIR and a built dist folder.
 */
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <fstream>
#include <future>
#include <sstream>

#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "e2e/window/xdisplay.h"
#include "lib/runtime.h"
#include "log/log.h"
#include "orchestrator/app.h"
#include "shell/gtk/assets.h"
#include "shell/gtk/gtk_shell.h"
#include "support/eventually.h"
#include "support/versions.h"
#include "support/window_page.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

using testsupport::in_page;
// Gives back script text and runs nothing; in_page does that. The arguments are JavaScript source,
// not strict JSON, which is why keys may stand without quotes, as in {url: '...'}.
std::string call(const std::string& name, const std::string& args = "{}") {
  return testsupport::bridge_call(name, args);
}

// The real window and page, the real command table and App, in this process.
TEST(Bridge, ThePageTalksToTheCommandsThroughTheShell) {
  auto xvfb = testsupport::Xvfb::start();
  if (!xvfb) GTEST_SKIP() << "Xvfb cannot start here: the bridge is not tested";
  ::setenv("DISPLAY", xvfb->display().c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  // GTK picks its display here, so DISPLAY must already name the Xvfb server and WAYLAND_DISPLAY
  // must be gone, or the window could open in the desktop's own session.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  logging::init(*logging::Filter::parse("info"));

  const fs::path home = fs::temp_directory_path() / ("tq-bridge-" + std::to_string(::getpid()));
  fs::remove_all(home);
  lib::Runtime runtime{2};
  auto context = std::make_shared<commands::Context>();
  context->app = orchestrator::App::load(runtime.executor(), {home / "config", home / "data"}, [] {},
                                         {std::chrono::milliseconds(2000), std::chrono::milliseconds(1000)});
  shell::gtk::GtkShell shell({[](int) { return true; },
                              [context](std::string name, std::string payload, commands::WindowAnswer answer) {
                                return commands::invoke_handler(context, std::move(name), std::move(payload),
                                                                std::move(answer));
                              },
                              {}});
  // Shell and context need each other: the hook holds the context, and the context gets a plain
  // pointer to the shell once that exists. It must be set before the window is shown, since the
  // page may call a command as soon as it loads.
  context->shell = &shell;
  shell.show_main_window();  // the page is made when the window is first shown

  // A failed ASSERT in here returns from the lambda only, so the shutdown and clean-up at the end
  // of the test still run.
  auto check_page = [&] {
    // The start page comes from the app scheme and mounts the front end.
    nlohmann::json loaded;
    // The poll's own result is not used. The last answer stays in `loaded`, so the assertions
    // below can show what the page really contained.
    testsupport::eventually([&] {
      loaded = in_page(shell, "return [location.href, document.querySelector('#app')?.children.length ?? 0];");
      return loaded.is_array() && loaded[0] == "app://localhost/" && loaded[1].get<int>() > 0;
    });
    ASSERT_TRUE(loaded.is_array()) << loaded;
    EXPECT_EQ(loaded[0], "app://localhost/");
    EXPECT_GT(loaded[1].get<int>(), 0) << "the front end did not mount";
    EXPECT_EQ(in_page(shell, "return window.__TQ_HOSTED__;"), true);

    const auto state = in_page(shell, call("get_state"));
    ASSERT_TRUE(state.is_object()) << state;
    EXPECT_EQ(state.value("version", ""), testsupport::kVersion) << state;

    struct Case {
      const char* name;
      const char* args;
      const char* rejected;
    };
    // Three kinds of refusal: names that match no command, where case and a trailing space count
    // (hence the two spaces in the second message); plugin commands that are recognised but not
    // allowed; and known commands with a missing or unacceptable argument, such as the capitals in
    // 'HTTPS' and 'Data'.
    const Case refused[] = {
        {"get_State", "{}", "Command get_State not found"},
        {"get_state ", "{}", "Command get_state  not found"},
        {"plugin:dialog|open", "{}", "Command plugin:dialog|open not allowed by ACL"},
        {"plugin:clipboard-manager|read_text", "{}", "Command plugin:clipboard-manager|read_text not allowed by ACL"},
        {"plugin:opener|reveal_item_in_dir", "{}", "Command plugin:opener|reveal_item_in_dir not allowed by ACL"},
        {"plugin:updater|check", "{}", "Command plugin:updater|check not allowed by ACL"},
        {"plugin:webview|create_webview", "{}", "Command plugin:webview|create_webview not allowed by ACL"},
        {"open_url", "{}", "invalid args `url` for command `open_url`: command open_url missing required key url"},
        {"open_url", "{url: 'HTTPS://example.org'}", "only web links can be opened"},
        {"open_folder", "{which: 'Data'}", "unknown folder"},
    };
    for (const auto& c : refused) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(in_page(shell, call(c.name, c.args)), nlohmann::json({{"rejected", c.rejected}}));
    }
    // The three shell commands the page uses are admitted.
    EXPECT_EQ(in_page(shell, call("plugin:event|listen", "{event: 'x'}")), nullptr);
    EXPECT_EQ(in_page(shell, call("plugin:event|unlisten", "{event: 'x'}")), nullptr);
    EXPECT_EQ(in_page(shell, "await __TQ_BRIDGE__.writeText('copied'); return 'ok';"), "ok");
    // A task command answers through the same bridge.
    EXPECT_EQ(in_page(shell, call("install_update")), nlohmann::json({{"rejected", "No update is ready to install"}}));

    // Events reach the listeners of the page, parsed.
    EXPECT_EQ(
        in_page(shell, "window.__got = []; await __TQ_BRIDGE__.listen('status', p => __got.push(p)); return true;"),
        true);
    // The payload is JSON text, and the listener gets it parsed. The listen call was awaited
    // first, so the listener is in place, and its list hangs on window so that a later script can
    // read it.
    shell.emit("status", R"({"version":"9.9.9","n":[1,2]})");
    shell.emit("log", R"({"seq":1})");  // nobody listens in this test's script: dropped by the page
    // The event arrives in its own time, so the script looks up to 200 times, 10 ms apart, about
    // two seconds in all.
    EXPECT_EQ(in_page(shell,
                      "for (let i = 0; i < 200 && __got.length === 0; i++) await new Promise(r => setTimeout(r, 10));"
                      " return __got;"),
              nlohmann::json::parse(R"([{"version":"9.9.9","n":[1,2]}])"));

    // The policy admits no connection but the bridge, and the window stays on its pages.
    EXPECT_EQ(in_page(shell, "try { await fetch('/index.html'); return 'fetched'; } catch (e) { return 'blocked'; }"),
              "blocked");
    // The timer lets this script return its answer before the page tries to leave; navigating
    // directly could take away the page that has to answer.
    in_page(shell, "setTimeout(() => { location.href = 'http://127.0.0.1:9/'; }, 0); return 0;");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // time for the navigation, which must not happen
    EXPECT_EQ(in_page(shell, "return location.href;"), "app://localhost/");
  };
  EXPECT_EQ(testsupport::run_window_checks(shell, check_page), 0);

  // The shutdown runs on the runtime's threads. If they stopped first, its completion might never
  // come and the wait would hang. The folder goes last, when the App no longer needs it.
  std::promise<void> stopped;
  asio::co_spawn(asio::make_strand(runtime.executor()), context->app->shutdown(),
                 [&](std::exception_ptr) { stopped.set_value(); });
  stopped.get_future().wait();
  runtime.stop();
  fs::remove_all(home);
}

TEST(WindowAssets, TheStartPageCarriesThePolicyWithTheScriptsHash) {
  const fs::path dist = fs::path(std::getenv("TQ_SOURCE_DIR")) / "dist";
  auto read = [](const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  };
  std::string script_name, style_name;
  // The file names are taken from the folder, not fixed here. Whatever does not end in .js counts
  // as the style, so the loop relies on one script and one stylesheet.
  for (const auto& entry : fs::directory_iterator(dist / "assets")) {
    const auto name = entry.path().filename().string();
    (name.ends_with(".js") ? script_name : style_name) = "/assets/" + name;
  }
  ASSERT_FALSE(script_name.empty());
  ASSERT_FALSE(style_name.empty());
  // Drops the leading slash: joined to an absolute path, `dist` would be discarded.
  const std::string script = read(dist / script_name.substr(1));
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(script.data(), script.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[64];
  // The 32 digest bytes become 44 base64 characters and a closing zero byte, which fits the 64;
  // `n` leaves out the zero.
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  const std::string source = "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";

  // "/dashboard" is a path inside the front end, not a file, and must get the same start page and
  // policy.
  for (const char* path : {"/", "/index.html", "/dashboard"}) {
    SCOPED_TRACE(path);
    auto page = shell::gtk::window_asset(path);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->mime_type, "text/html");
    EXPECT_EQ(page->bytes, read(dist / "index.html"));
    ASSERT_TRUE(page->csp);
    // connect-src does not list 'self', so the page cannot fetch even its own files, although
    // default-src admits them.
    EXPECT_EQ(*page->csp,
              "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
              "connect-src ipc: http://ipc.localhost; script-src 'self' " +
                  source);
  }
  auto js = shell::gtk::window_asset(script_name);
  ASSERT_TRUE(js);
  EXPECT_EQ(js->mime_type, "text/javascript");
  EXPECT_EQ(js->bytes, script);
  EXPECT_FALSE(js->csp);
  EXPECT_EQ(shell::gtk::window_asset(style_name)->mime_type, "text/css");
}

}  // namespace
