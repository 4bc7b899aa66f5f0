// Nothing the program holds open leaks into what it starts: the window's WebKit processes,
// the keeper and the Jellyfin server see none of the program's sockets, and a listener the
// program closes is really closed, so Syncplay switched off and on listens again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <set>
#include <sstream>

#include "config/settings.h"
#include "fakes/fake_jellyfin/plant.h"
#include "support/child.h"
#include "support/dbus_menu.h"
#include "support/desktop_program.h"
#include "support/eventually.h"
#include "support/line_client.h"
#include "support/ports.h"
#include "support/processes.h"
#include "support/tray_host.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TrayHost;

namespace {

struct Descriptor {
  int fd;
  std::string target;  // what /proc shows: "socket:[123]", a path, ...
  bool close_on_exec;
};

std::vector<Descriptor> descriptors_of(pid_t pid) {
  std::vector<Descriptor> out;
  const fs::path dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    Descriptor d{std::atoi(entry.path().filename().c_str()), {}, false};
    char target[PATH_MAX] = {};
    if (::readlink(entry.path().c_str(), target, sizeof target - 1) < 0) continue;
    d.target = target;
    // fdinfo's "flags:" is octal; O_CLOEXEC there is the close-on-exec flag.
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + entry.path().filename().string());
    for (std::string line; std::getline(info, line);)
      if (line.starts_with("flags:")) d.close_on_exec = (std::stoul(line.substr(6), nullptr, 8) & O_CLOEXEC) != 0;
    out.push_back(d);
  }
  return out;
}

std::set<std::string> sockets_of(pid_t pid) {
  std::set<std::string> out;
  for (const auto& d : descriptors_of(pid))
    if (d.target.starts_with("socket:")) out.insert(d.target);
  return out;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class Descriptors : public testsupport::DesktopProgram {
 protected:
  Descriptors() : DesktopProgram("descriptors") {}
  void SetUp() override {
    DesktopProgram::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) GTEST_SKIP() << "no session bus: the window's children are not tested";
  }
  void TearDown() override {
    if (bus) g_object_unref(bus);
    DesktopProgram::TearDown();
  }
  GDBusConnection* bus = nullptr;
};

TEST_F(Descriptors, NoChildHoldsASocketOfTheProgramAndSyncplayListensAgainAfterOffAndOn) {
  auto tray = TrayHost::start();
  ASSERT_TRUE(tray) << "the stand-in tray could not own its name";
  const auto planted = fake_jellyfin::plant_installed(root / "home" / "data" / "jellyfin", {{"descendants", true}});
  config::Settings s;
  s.syncplay.enabled = true;
  s.syncplay.port = testsupport::reserve_port();
  s.jellyfin.enabled = true;
  s.jellyfin.http_port = planted.port;
  s.jellyfin.https_port = testsupport::reserve_port();
  s.jellyfin.device_id = "0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(config::write_settings(s, root / "home" / "config" / "settings.json"));

  auto program = launch();
  const pid_t pid = program->pid();
  ASSERT_TRUE(program->wait_for_output("Syncplay server listening", 120s)) << program->output();
  ASSERT_TRUE(program->wait_for_output("browser control panel on", 120s)) << program->output();
  ASSERT_TRUE(program->wait_for_output("Jellyfin is ready", 120s)) << program->output();
  ASSERT_TRUE(wait_window(pid, true)) << program->output();
  // The web view's processes come with the first page.
  std::set<std::string> webkit;
  testsupport::eventually(
      [&] {
        const auto names = testsupport::webkit_processes(pid);
        webkit = {names.begin(), names.end()};
        return webkit.size() >= 2;
      },
      60s);
  ASSERT_EQ(webkit.size(), 2u) << "WebKit's web and network processes";

  // Every descriptor the program holds is closed by an exec: sockets, pipes, event and
  // signal descriptors, files. WebKit's memory monitor keeps the system's /proc and /sys
  // figures open without the flag; it is a library's own, read-only and harmless to a child.
  for (const auto& d : descriptors_of(pid)) {
    if (d.fd <= 2 || d.target.starts_with("/proc/") || d.target.starts_with("/sys/")) continue;
    EXPECT_TRUE(d.close_on_exec) << "descriptor " << d.fd << " (" << d.target << ")";
  }

  // So no process below the program shares a socket with it: WebKit's two, the keeper, the
  // server and what the server started.
  const auto own = sockets_of(pid);
  ASSERT_FALSE(own.empty());
  const auto children = testsupport::descendants(pid);
  EXPECT_GE(children.size(), 5u) << "two WebKit processes, a keeper, the server and its child";
  for (const auto& child : children) {
    SCOPED_TRACE(child.name);
    for (const auto& socket : sockets_of(child.pid)) EXPECT_FALSE(own.contains(socket)) << socket;
  }

  // Syncplay off and on through the tray: the port is free again and the new server answers.
  const auto service = tray->wait_registered(1);
  ASSERT_TRUE(service);
  const std::string menu = testsupport::item_menu_path(bus, *service);
  ASSERT_FALSE(menu.empty());
  const auto entries = testsupport::menu_layout(bus, *service, menu);
  const auto* syncplay = testsupport::entry_labelled(entries, "Syncplay server");
  ASSERT_NE(syncplay, nullptr);
  const int syncplay_id = syncplay->id;
  ASSERT_TRUE(testsupport::click_entry(bus, *service, menu, syncplay_id));
  ASSERT_TRUE(program->wait_for_output("Syncplay server stopped")) << program->output();
  ASSERT_TRUE(testsupport::click_entry(bus, *service, menu, syncplay_id));
  ASSERT_TRUE(program->wait_for([](const std::string& out) { return count_of(out, "Syncplay server listening") == 2; }))
      << program->output();
  EXPECT_EQ(count_of(program->output(), "Syncplay server failed to start"), 0u) << program->output();
  testsupport::LineClient viewer(s.syncplay.port);
  ASSERT_TRUE(viewer.connected());
  viewer.send(R"({"Hello":{"username":"viewer","room":{"name":"r"},"version":"1.6.9"}})");
  EXPECT_TRUE(viewer.line_with(R"({"Hello")", 10s)) << "the new server answers";

  program->signal(SIGTERM);
  EXPECT_EQ(program->wait_exit(), 0) << program->output();
}

}  // namespace
