// Test support: the program under a private Xvfb display, as the window and tray tests run
// it: a folder of its own (home and runtime), the display opened for the test's own look,
// and launches that reach only that display. The session bus comes from the test's run.sh.
#pragma once
#include <X11/Xlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/window/xdisplay.h"
#include "support/child.h"
#include "support/eventually.h"

namespace testsupport {

class DesktopProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { xvfb_ = Xvfb::start().release(); }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }

  // `what` names the tested part, in the folder's name and the reason for a skip.
  explicit DesktopProgram(std::string what)
      : what_(std::move(what)),
        root(std::filesystem::temp_directory_path() / ("tq-e2e-" + what_ + "-" + std::to_string(::getpid()))) {}

  // A test that derives its own SetUp returns when this one skipped or failed.
  void SetUp() override {
    if (!xvfb_) GTEST_SKIP() << "Xvfb cannot start here: the " << what_ << " is not tested";
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "runtime");
    std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
    display = open_display(xvfb_->display());
    ASSERT_NE(display, nullptr);
  }
  void TearDown() override {
    if (display) XCloseDisplay(display);
    std::filesystem::remove_all(root);
  }

  std::map<std::string, std::optional<std::string>> env() const {
    return {{"TAVRELUNEQUENVALE_HOME", (root / "home").string()},
            {"XDG_RUNTIME_DIR", (root / "runtime").string()},
            {"DISPLAY", xvfb_->display()},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"TAVRELUNEQUENVALE_LOG", "info"},
            {"TAVRELUNEQUENVALE_DUCKDNS_TOKEN", std::nullopt}};
  }
  // `vars` adds to or replaces entries of env().
  std::unique_ptr<Child> launch(std::vector<std::string> extra = {},
                                const std::map<std::string, std::optional<std::string>>& vars = {}) {
    std::vector<std::string> argv = {program_path().string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto all = env();
    for (const auto& [k, v] : vars) all[k] = v;
    return std::make_unique<Child>(argv, all);
  }

  // Waits (bounded) until the program's window titled `title` is in the wanted state, on
  // the suite's display unless `on` names another.
  std::optional<WindowInfo> wait_window(pid_t pid, bool viewable, const std::string& title = "TavreluneQuenvale",
                                        Display* on = nullptr) {
    std::optional<WindowInfo> w;
    eventually(
        [&] {
          w = find_window(on ? on : display, pid, title);
          return w && w->viewable == viewable;
        },
        std::chrono::seconds(60));
    return w;
  }

  static inline Xvfb* xvfb_ = nullptr;
  std::string what_;
  std::filesystem::path root;
  Display* display = nullptr;
};

}  // namespace testsupport
