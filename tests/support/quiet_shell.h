// Test support: a shell that does nothing, for tests that watch one of its calls.
#pragma once
#include "shell/shell.h"

namespace testsupport {

class QuietShell : public shell::Shell {
 public:
  void emit(std::string_view, std::string_view) override {}
  void show_tray(const tray::TrayView&) override {}
  void set_autostart_checked(bool) override {}
  bool has_tray() const override { return true; }
  void show_main_window() override {}
  void hide_main_window() override {}
  std::expected<void, std::string> open(std::string_view) override { return {}; }
  void write_clipboard(std::string_view) override {}
  int run() override { return 0; }
  void request_exit(int) override {}
};

}  // namespace testsupport
