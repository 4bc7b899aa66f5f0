// What the tray shows, as plain data: built from one snapshot, rendered by the shell.
#pragma once
#include <string>

namespace orchestrator {
struct StateSnapshot;
}

namespace tray {

struct TrayView {
  std::string status;  // item "status"
  bool open_browser_enabled = false;
  bool syncplay_checked = false;
  bool jellyfin_checked = false;
  bool copy_syncplay_enabled = false;
  bool open_jellyfin_enabled = false;
  std::string update_text;
  bool update_enabled = false;
  std::string tooltip;
  bool operator==(const TrayView&) const = default;
};

// "Syncplay: 2 users · Jellyfin installing" and the rest of the menu's live state.
TrayView tray_view(const orchestrator::StateSnapshot& snapshot);

std::string status_line(const orchestrator::StateSnapshot& snapshot);

}  // namespace tray
