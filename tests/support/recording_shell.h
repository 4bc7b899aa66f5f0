// Test support: a shell that records what the program asks of it (events, tray states,
// window shows, links opened, text copied). Any thread may call in; read the lists under
// `mutex` while the program may still call.
#pragma once
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/quiet_shell.h"
#include "tray/model.h"

namespace testsupport {

class RecordingShell : public QuietShell {
 public:
  void emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(event, payload);
  }
  void show_tray(const tray::TrayView& view) override {
    std::lock_guard lock(mutex);
    trays.push_back(view);
  }
  void show_tray_again() override { ++shown_again; }
  bool has_tray() const override { return with_tray; }
  void show_main_window() override { ++shown; }
  std::expected<void, std::string> open(std::string_view target) override {
    std::lock_guard lock(mutex);
    opened.emplace_back(target);
    if (opener_error) return std::unexpected(*opener_error);
    return {};
  }
  void write_clipboard(std::string_view text) override {
    std::lock_guard lock(mutex);
    copied.emplace_back(text);
  }

  std::size_t event_count() {
    std::lock_guard lock(mutex);
    return events.size();
  }
  std::string last_opened() {
    std::lock_guard lock(mutex);
    return opened.empty() ? std::string() : opened.back();
  }

  bool with_tray = true;                    // false stands for a run without a display
  std::optional<std::string> opener_error;  // what a failing opener says
  std::atomic<int> shown{0};
  std::atomic<int> shown_again{0};
  std::mutex mutex;  // guards the lists below
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<tray::TrayView> trays;
  std::vector<std::string> opened, copied;
};

}  // namespace testsupport
