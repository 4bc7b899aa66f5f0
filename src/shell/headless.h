// The shell where no display can be opened: no window and no tray. Links are printed
// on standard output for the user to open.
#pragma once
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "shell/shell.h"

namespace shell {

class HeadlessShell : public Shell {
 public:
  // `allow_exit(code)` is the run-event rule: false refuses the exit request.
  explicit HeadlessShell(std::function<bool(int)> allow_exit) : allow_exit_(std::move(allow_exit)) {}

  void emit(std::string_view, std::string_view) override {}
  void show_tray(const tray::TrayView&) override {}
  void set_autostart_checked(bool) override {}
  bool has_tray() const override { return false; }
  void show_main_window() override {}
  void hide_main_window() override {}
  [[nodiscard]] std::expected<void, std::string> open(std::string_view target) override;
  void write_clipboard(std::string_view) override {}
  int run() override;
  void request_exit(int code) override;

  // Runs `make` and returns the lines that the links it opened on this thread printed, so
  // a second launch can print them in its own terminal as well.
  std::string capture_opened(const std::function<void()>& make);

 private:
  std::function<bool(int)> allow_exit_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<int> exit_code_;
};

}  // namespace shell
