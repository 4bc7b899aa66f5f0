#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "e2e/window/xdisplay.h"
#include "support/child.h"
#include "support/desktop_program.h"
#include "support/ports.h"
#include "support/processes.h"
#include "support/tray_host.h"

namespace fs = std::filesystem;
using testsupport::Child;
using testsupport::WindowInfo;

namespace {

constexpr const char* kTitle = "TavreluneQuenvale";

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

  // The page paints the dark theme; outside the window the screen stays black. Give the
  // page a moment to paint before the picture is kept.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const fs::path shot = testsupport::binary_dir() / "window-main.png";
  const unsigned long inside = testsupport::screenshot(display, shot, w->x + w->width - 20, w->y + w->height - 20);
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
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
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
  bool page = false;
  for (int i = 0; i < 1200 && !page; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    const auto names = testsupport::webkit_processes(first->pid());
    page = std::ranges::any_of(names, [](const std::string& n) { return n.starts_with("WebKitWebProces"); });
  }
  EXPECT_TRUE(page) << "shown, the window has no web process";
  // The page draws, with GTK's OpenGL off, and that costs no warning in the log.
  bool drawn = false;
  for (int i = 0; i < 1200 && !drawn; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    auto now = testsupport::find_window(display, first->pid(), kTitle);
    drawn = now && now->viewable && testsupport::dashboard_card_share(display, *now) > 0.10;
  }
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
    const auto port = testsupport::free_port();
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
