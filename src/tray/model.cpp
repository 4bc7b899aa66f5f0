/*
 * Turns one state snapshot into the texts, check marks and enabled flags of the tray. It reads
 * nothing but the snapshot and the product name, so equal snapshots give equal views. The status
 * line is composed first because the tooltip repeats it after the product name.
 */
#include "tray/model.h"

#include <fmt/format.h>

#include "orchestrator/snapshot.h"
#include "util/product.h"

namespace tray {
namespace {

std::string syncplay_part(const syncplay::server::SyncplayStatus& s) {
  if (s.running) {
    if (s.users == 0) return "Syncplay on";
    if (s.users == 1) return "Syncplay: 1 user";
    return fmt::format("Syncplay: {} users", s.users);
  }
  // An error shows only while the server is not running; a running one reports its user count
  // instead.
  return s.error ? "Syncplay error" : "Syncplay off";
}

std::string jellyfin_part(jellyfin::JellyfinPhase phase) {
  using enum jellyfin::JellyfinPhase;
  switch (phase) {
    case off: return "Jellyfin off";
    case running: return "Jellyfin on";
    case starting: return "Jellyfin starting";
    case stopping: return "Jellyfin stopping";
    case downloading:
    case installing: return "Jellyfin installing";
    case error: return "Jellyfin error";
  }
  // Reached only by a value outside the enumerators, since each listed phase returns above.
  return "Jellyfin error";
}

}  // namespace

std::string status_line(const orchestrator::StateSnapshot& s) {
  return syncplay_part(s.syncplay) + " \u00B7 " + jellyfin_part(s.jellyfin.phase);
}

TrayView tray_view(const orchestrator::StateSnapshot& s) {
  TrayView v;
  v.status = status_line(s);
  v.open_browser_enabled = s.settings.browser.enabled;
  // Check marks follow the stored settings, while the copy and open entries below follow what is
  // actually running.
  v.syncplay_checked = s.settings.syncplay.enabled;
  v.jellyfin_checked = s.settings.jellyfin.enabled;
  v.copy_syncplay_enabled = s.syncplay.running;
  v.open_jellyfin_enabled = s.jellyfin.phase == jellyfin::JellyfinPhase::running;
  const auto& u = s.update;
  using updates::UpdatePhase;
  // The busy phases below set only a text and keep update_enabled at its default of false. A ready
  // phase without a version falls to the last branch.
  if (u.phase == UpdatePhase::ready && u.version) {
    v.update_text = fmt::format("Install update {}", *u.version);
    v.update_enabled = true;
  } else if (u.phase == UpdatePhase::checking) {
    v.update_text = "Checking for updates\u2026";
  } else if (u.phase == UpdatePhase::downloading) {
    v.update_text = "Downloading update\u2026";
  } else if (u.phase == UpdatePhase::installing) {
    v.update_text = "Installing update\u2026";
  } else {
    v.update_text = "Check for updates";
    v.update_enabled = u.supported;
  }
  v.tooltip = std::string(util::kProductName) + " \u2014 " + v.status;
  return v;
}

}  // namespace tray
