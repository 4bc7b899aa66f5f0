/*
 * Ties the status loop and the start-with-system setting to the running shell: snapshots go out
 * through the sinks, a toggle ends in a sync, and a sync starts with a read that may first repoint
 * the entry.
 */
#include "shell/shell.h"

#include "log/log.h"
#include "orchestrator/snapshot.h"
#include "platform/autostart/autostart.h"

namespace shell {

orchestrator::StatusSinks status_sinks(Shell* shell, std::function<void(const orchestrator::StateSnapshot&)> browsers) {
  orchestrator::StatusSinks sinks;
  sinks.browsers = std::move(browsers);
  if (!shell) return sinks;
  // The lambda keeps the bare pointer, so the shell must outlive the sinks.
  sinks.window = [shell](const orchestrator::StateSnapshot& snap) {
    shell->emit("status", orchestrator::snapshot_to_json(snap));
  };
  sinks.tray = [shell](const orchestrator::StateSnapshot& snap) {
    if (shell->has_tray()) shell->show_tray(tray::tray_view(snap));
  };
  return sinks;
}

bool read_autostart_item() {
  if (auto followed = autostart::follow_program_file(); !followed)
    logging::warn("tavrelunequenvale_lib::tray", "could not change start-with-system", {{"error", followed.error()}});
  return autostart::is_enabled();
}

void sync_autostart_item(Shell* shell) {
  const bool on = read_autostart_item();
  if (shell && shell->has_tray()) shell->set_autostart_checked(on);
}

void toggle_autostart(Shell* shell) {
  auto changed = autostart::set_enabled(!autostart::is_enabled());
  if (!changed)
    logging::warn("tavrelunequenvale_lib::tray", "could not change start-with-system", {{"error", changed.error()}});
  // Synced after a failed change too, so the mark returns to the state that really holds.
  sync_autostart_item(shell);
}

}  // namespace shell
