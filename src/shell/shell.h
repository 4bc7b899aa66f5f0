// The desktop shell as the rest of the program sees it: the window, its events, the
// tray, the opener and the clipboard. The GTK shell and the headless shell implement it.
#pragma once
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "orchestrator/status_loop.h"
#include "tray/model.h"

namespace shell {

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends an event ("status", "log") with its JSON payload to the window's page.
  virtual void emit(std::string_view event, std::string_view json_payload) = 0;
  // Applies the tray's live state on the event-loop thread and waits until it is shown.
  virtual void show_tray(const tray::TrayView& view) = 0;
  // Shows the last applied tray state again, for a change the program refused after a
  // tray host had already flipped the check mark on the click.
  virtual void show_tray_again() {}
  virtual void set_autostart_checked(bool checked) = 0;
  virtual bool has_tray() const = 0;
  // Builds the tray icon and its menu at set-up; a failure ends the start.
  [[nodiscard]] virtual std::expected<void, std::string> install_tray(bool /*browser_enabled*/) { return {}; }

  virtual void show_main_window() = 0;
  virtual void hide_main_window() = 0;

  // Opens a link, or a folder or file (an absolute path), in the system's handler; the
  // error is the opener's own text.
  [[nodiscard]] virtual std::expected<void, std::string> open(std::string_view target) = 0;
  virtual void write_clipboard(std::string_view text) = 0;
  // The folder dialog: `done` gets the chosen folder, or nothing when cancelled or when
  // there is no dialog to show.
  virtual void pick_folder(std::function<void(std::optional<std::string>)> done) { done(std::nullopt); }

  // Runs the event loop on the calling thread until an exit is allowed; returns its code.
  virtual int run() = 0;
  // Asks the event loop to end with `code`; the run-event rules decide whether it does.
  virtual void request_exit(int code) = 0;
};

// The status loop's sinks: the window's "status" event and the tray (when there is one)
// of `shell`, which may be null, and the browsers' event streams.
orchestrator::StatusSinks status_sinks(Shell* shell,
                                       std::function<void(const orchestrator::StateSnapshot&)> browsers = {});

// The autostart state read now, after pointing an entry that names another program file at
// this one. Blocks: run it off the event loop.
bool read_autostart_item();
// The tray's check mark follows the autostart state read now. Blocks: run it off the
// event loop.
void sync_autostart_item(Shell* shell);
// The tray's "Start with system" item: flips the autostart state, then syncs the mark.
void toggle_autostart(Shell* shell);

}  // namespace shell
