// "Open in Browser" from the desktop program under Xvfb hands the default browser a file,
// never the sign-in link: a stand-in browser (a .desktop file of this test's own, the
// default for pages and web links) records its arguments, and the test opens the page it
// was given as a browser would.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>

#include "config/settings.h"
#include "support/child.h"
#include "support/dbus_menu.h"
#include "support/desktop_program.h"
#include "support/eventually.h"
#include "support/http_wire.h"
#include "support/sign_in_page.h"
#include "support/tray_host.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::TrayHost;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every process's arguments on the machine, joined; a process gone meanwhile is skipped.
std::vector<std::string> every_command_line() {
  std::vector<std::string> lines;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    lines.push_back(read_file(entry.path() / "cmdline"));
  }
  return lines;
}

class PanelOpener : public testsupport::DesktopProgram {
 protected:
  PanelOpener() : DesktopProgram("opener") {}

  void SetUp() override {
    DesktopProgram::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    config::Settings s;
    s.syncplay.enabled = false;
    s.jellyfin.device_id = "0123456789abcdef0123456789abcdef";
    ASSERT_TRUE(config::write_settings(s, root / "home" / "config" / "settings.json"));

    // The stand-in browser writes its arguments, one a line, then stays while `hold` is
    // there, so its command line can be looked at too; the end of the test removes it.
    fs::create_directories(root / "bin");
    std::ofstream(root / "bin" / "browser") << fmt::format(
        "#!/bin/sh\nprintf '%s\\n' \"$@\" > {0}/arguments.tmp && mv {0}/arguments.tmp {0}/arguments\n"
        "i=0; while [ -e {0}/hold ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n",
        root.string());
    fs::permissions(root / "bin" / "browser", fs::perms::owner_all);
    std::ofstream(root / "hold");
    fs::create_directories(root / "data" / "applications");
    std::ofstream(root / "data" / "applications" / "tq-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=" << (root / "bin" / "browser").string()
        << " %u\nMimeType=text/html;x-scheme-handler/http;x-scheme-handler/https;\n";
    fs::create_directories(root / "config");
    std::ofstream(root / "config" / "mimeapps.list")
        << "[Default Applications]\ntext/html=tq-test-browser.desktop\n"
           "x-scheme-handler/http=tq-test-browser.desktop\nx-scheme-handler/https=tq-test-browser.desktop\n";
  }

  std::unique_ptr<Child> launch_with_browser() {
    auto e = env();
    e["XDG_DATA_HOME"] = (root / "data").string();
    e["XDG_CONFIG_HOME"] = (root / "config").string();
    e["XDG_CURRENT_DESKTOP"] = std::nullopt;  // no desktop's own list of defaults
    return std::make_unique<Child>(std::vector<std::string>{testsupport::program_path().string()}, e);
  }
};

TEST_F(PanelOpener, OpenInBrowserHandsTheBrowserAPrivatePageThatSignsIn) {
  std::unique_ptr<GDBusConnection, decltype(&g_object_unref)> session(
      g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr), g_object_unref);
  if (!session) GTEST_SKIP() << "no session bus: the tray's Open in Browser is not tested";
  GDBusConnection* bus = session.get();
  auto tray = TrayHost::start();
  ASSERT_TRUE(tray) << "the stand-in tray could not own its name";
  auto program = launch_with_browser();
  ASSERT_TRUE(program->wait_for_output("browser control panel on 127.0.0.1", 120s)) << program->output();
  const auto service = tray->wait_registered(1);
  ASSERT_TRUE(service) << program->output();
  const std::string menu = testsupport::item_menu_path(bus, *service);
  ASSERT_FALSE(menu.empty());
  const auto entries = testsupport::menu_layout(bus, *service, menu);
  const auto* open = testsupport::entry_labelled(entries, "Open in Browser");
  ASSERT_NE(open, nullptr);
  ASSERT_TRUE(open->enabled);
  ASSERT_TRUE(testsupport::click_entry(bus, *service, menu, open->id));

  // The browser got one argument: the page, as a path or a file URI.
  const fs::path recorded = root / "arguments";
  ASSERT_TRUE(testsupport::eventually([&] { return fs::exists(recorded); }, 60s)) << "the stand-in browser never ran\n"
                                                                                  << program->output();
  std::string given = read_file(recorded);
  ASSERT_TRUE(given.ends_with('\n'));
  given.pop_back();
  ASSERT_EQ(given.find('\n'), std::string::npos) << given;
  EXPECT_EQ(given.find("http"), std::string::npos) << "a link reached the browser's command line: " << given;
  EXPECT_EQ(given.find("token"), std::string::npos) << given;
  const std::string page = given.starts_with("file://") ? given.substr(7) : given;
  const fs::path folder = root / "runtime" / "com.tavrelune.quenvale";
  ASSERT_EQ(fs::path(page).parent_path(), folder) << given;

  struct stat st {};
  ASSERT_EQ(::lstat(page.c_str(), &st), 0) << page;
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  // Opened as a browser would: the page forwards to the link, which signs in once.
  const std::string link = testsupport::opened_link(page);
  const std::string prefix = "http://127.0.0.1:";
  ASSERT_TRUE(link.starts_with(prefix)) << read_file(page);
  const std::string token = link.substr(link.find("token=") + 6);
  ASSERT_EQ(token.size(), 64u) << link;
  for (const auto& line : every_command_line()) EXPECT_EQ(line.find(token), std::string::npos) << line;
  EXPECT_EQ(program->output().find(token), std::string::npos) << "the link reached the log";

  const auto port = static_cast<std::uint16_t>(std::stoi(link.substr(prefix.size())));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port);
  auto signed_in = testsupport::send_request(port, "GET", link.substr(link.find("/api/auth")), {host});
  EXPECT_EQ(signed_in.status, 303u);
  ASSERT_TRUE(signed_in.has("Set-Cookie"));
  EXPECT_FALSE(fs::exists(page)) << "a used page is removed";
  const std::string cookie =
      "Cookie: " + signed_in.header("Set-Cookie").substr(0, signed_in.header("Set-Cookie").find(';'));
  auto state = testsupport::send_request(port, "POST", "/api/invoke/get_state", {host, cookie, "x-qorv: 1"}, "{}");
  EXPECT_EQ(state.status, 200u) << state.body;

  program->signal(SIGTERM);
  EXPECT_EQ(program->wait_exit(), 0) << program->output();
}

}  // namespace
