// The desktop shell on a display: one GTK window "main" with a WebKit view showing the
// embedded front end, the invoke bridge and events, the tray icon on the session bus,
// the opener, the clipboard and the folder dialog. The web view exists only while it is
// wanted: it is made when the window is first shown and dropped once the window has stayed
// hidden for `Timing::keep_hidden_page`, so a program that lives in the tray pays for no page.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "commands/commands.h"
#include "shell/open.h"
#include "shell/shell.h"
#include "util/product.h"

namespace shell::gtk {

using shell::ShellHooks;

// The window's shape at creation.
struct WindowConfig {
  std::string label = "main";
  std::string title = util::kProductName;
  int width = 1080, height = 740;
  int min_width = 820, min_height = 560;
  double background[4] = {14 / 255.0, 17 / 255.0, 22 / 255.0, 1.0};  // #0E1116
};

struct Timing {
  // How long a hidden window keeps its page: a quick close and reopen stays instant.
  std::chrono::milliseconds keep_hidden_page{30'000};
  // From a page's release to handing its memory back: WebKit's processes end first, and
  // pages they still share with this one would stay. Also from the start, while no page
  // has been made: loading the desktop libraries alone leaves some of their pages resident.
  std::chrono::milliseconds hand_back_after{2'000};
  // Started hidden, how long the window waits for a tray host before it shows minimized.
  std::chrono::milliseconds wait_for_tray{5'000};
};

class GtkShell : public Shell {
 public:
  // Call on the main thread after GTK has opened its display. Creates the window hidden,
  // without its page.
  explicit GtkShell(ShellHooks hooks, WindowConfig config = {}, Timing timing = {});
  ~GtkShell() override;

  void emit(std::string_view event, std::string_view json_payload) override;
  void show_tray(const tray::TrayView& view) override;
  void show_tray_again() override;
  void set_autostart_checked(bool checked) override;
  bool has_tray() const override { return has_tray_; }
  [[nodiscard]] std::expected<void, std::string> install_tray(bool browser_enabled) override;
  void show_main_window() override;
  void hide_main_window() override;
  [[nodiscard]] std::expected<void, std::string> open(std::string_view target) override;
  void write_clipboard(std::string_view text) override;
  void pick_folder(std::function<void(std::optional<std::string>)> done) override;
  // Losing the X display ends the loop at once and asks for the exit with 0, so it takes
  // the program's orderly quit; run() returns once the exit is allowed. The session
  // manager ending the session asks for the same exit. Started hidden, the
  // window shows minimized when no tray host has taken the icon within
  // `Timing::wait_for_tray`, so the program can always be reached.
  int run() override;
  void request_exit(int code) override;

  // Runs `body` as an async function in the page; `done` gets the result as JSON text
  // or the exception's message (also when there is no page). For checks of what the
  // page sees.
  void evaluate(std::string body, std::function<void(std::expected<std::string, std::string>)> done);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> has_tray_{false};
};

}  // namespace shell::gtk
