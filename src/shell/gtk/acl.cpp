/*
 * Decides by a fixed table whether a page may run a shell command, and words the refusal. A call
 * arrives as a command key and a window label; the lookup walks the table and allows it at the
 * first row whose key is equal and whose pattern fits the label. What has no row is refused, so a
 * new command stays closed to pages until it is given one. The table is constant and checked while
 * compiling, so lookups share no changing state and need no set-up call.
 */
#include "shell/gtk/acl.h"

#include <fnmatch.h>

#include <array>
#include <string>

#include <fmt/format.h>

namespace shell::gtk {
namespace {

// One permission: a single command for the windows whose label fits the pattern. Several rows may
// carry the same key, since the lookup goes on after a pattern that does not fit.
struct Grant {
  std::string_view key;
  // A shell-style pattern handed to fnmatch as it stands, so it must be a NUL-terminated string
  // and never null. Without wildcards, as in "main", it fits that exact label only.
  const char* window_pattern;
};

// The default sets of the core modules plus the clipboard's write_text and the opener's
// open_url; nothing of autostart, dialog or updater: those run from the back end only.
constexpr std::array<Grant, 94> kGrants = {{
    {"plugin:app|bundle_type", "main"}, {"plugin:app|identifier", "main"}, {"plugin:app|name", "main"},
    {"plugin:app|register_listener", "main"}, {"plugin:app|remove_listener", "main"},
    {"plugin:app|supports_multiple_windows", "main"}, {"plugin:app|version", "main"},
    {"plugin:app|shell_version", "main"},
    {"plugin:clipboard-manager|write_text", "main"},
    {"plugin:event|emit", "main"}, {"plugin:event|emit_to", "main"}, {"plugin:event|listen", "main"},
    {"plugin:event|unlisten", "main"},
    {"plugin:image|from_bytes", "main"}, {"plugin:image|from_path", "main"}, {"plugin:image|new", "main"},
    {"plugin:image|rgba", "main"}, {"plugin:image|size", "main"},
    {"plugin:menu|append", "main"}, {"plugin:menu|create_default", "main"}, {"plugin:menu|get", "main"},
    {"plugin:menu|insert", "main"}, {"plugin:menu|is_checked", "main"}, {"plugin:menu|is_enabled", "main"},
    {"plugin:menu|items", "main"}, {"plugin:menu|new", "main"}, {"plugin:menu|popup", "main"},
    {"plugin:menu|prepend", "main"}, {"plugin:menu|remove", "main"}, {"plugin:menu|remove_at", "main"},
    {"plugin:menu|set_accelerator", "main"}, {"plugin:menu|set_as_app_menu", "main"},
    {"plugin:menu|set_as_help_menu_for_nsapp", "main"}, {"plugin:menu|set_as_window_menu", "main"},
    {"plugin:menu|set_as_windows_menu_for_nsapp", "main"}, {"plugin:menu|set_checked", "main"},
    {"plugin:menu|set_enabled", "main"}, {"plugin:menu|set_icon", "main"}, {"plugin:menu|set_text", "main"},
    {"plugin:menu|text", "main"},
    {"plugin:opener|open_url", "main"},
    {"plugin:path|basename", "main"}, {"plugin:path|dirname", "main"}, {"plugin:path|extname", "main"},
    {"plugin:path|is_absolute", "main"}, {"plugin:path|join", "main"}, {"plugin:path|normalize", "main"},
    {"plugin:path|resolve", "main"}, {"plugin:path|resolve_directory", "main"},
    {"plugin:resources|close", "main"},
    {"plugin:tray|get_by_id", "main"}, {"plugin:tray|new", "main"}, {"plugin:tray|remove_by_id", "main"},
    {"plugin:tray|set_icon", "main"}, {"plugin:tray|set_icon_as_template", "main"},
    {"plugin:tray|set_icon_with_as_template", "main"}, {"plugin:tray|set_menu", "main"},
    {"plugin:tray|set_show_menu_on_left_click", "main"}, {"plugin:tray|set_temp_dir_path", "main"},
    {"plugin:tray|set_title", "main"}, {"plugin:tray|set_tooltip", "main"}, {"plugin:tray|set_visible", "main"},
    {"plugin:webview|get_all_webviews", "main"}, {"plugin:webview|internal_toggle_devtools", "main"},
    {"plugin:webview|webview_position", "main"}, {"plugin:webview|webview_size", "main"},
    {"plugin:window|activity_name", "main"}, {"plugin:window|available_monitors", "main"},
    {"plugin:window|current_monitor", "main"}, {"plugin:window|cursor_position", "main"},
    {"plugin:window|get_all_windows", "main"}, {"plugin:window|inner_position", "main"},
    {"plugin:window|inner_size", "main"}, {"plugin:window|internal_toggle_maximize", "main"},
    {"plugin:window|is_always_on_top", "main"}, {"plugin:window|is_closable", "main"},
    {"plugin:window|is_decorated", "main"}, {"plugin:window|is_enabled", "main"},
    {"plugin:window|is_focused", "main"}, {"plugin:window|is_fullscreen", "main"},
    {"plugin:window|is_maximizable", "main"}, {"plugin:window|is_maximized", "main"},
    {"plugin:window|is_minimizable", "main"}, {"plugin:window|is_minimized", "main"},
    {"plugin:window|is_resizable", "main"}, {"plugin:window|is_visible", "main"},
    {"plugin:window|monitor_from_point", "main"}, {"plugin:window|outer_position", "main"},
    {"plugin:window|outer_size", "main"}, {"plugin:window|primary_monitor", "main"},
    {"plugin:window|scale_factor", "main"}, {"plugin:window|scene_identifier", "main"},
    {"plugin:window|theme", "main"}, {"plugin:window|title", "main"},
}};

// With fewer rows than the array's size, C++ fills the rest with empty keys and null patterns.
// With 93 rows for a size of 94, the last key would be empty and this returns false.
constexpr bool every_grant_filled() {
  for (const auto& g : kGrants)
    if (g.key.empty()) return false;
  return true;
}
// Adding or removing a row means changing the array's size too: too many rows do not compile, and
// too few stop here.
static_assert(every_grant_filled());

}  // namespace

bool command_allowed(std::string_view key, std::string_view window_label) {
  // fnmatch needs a NUL-terminated string, which a string_view does not promise.
  const std::string label(window_label);
  // Keys are compared whole and case-sensitively, and fnmatch answers 0 for a match.
  // "plugin:event|emit" from "main" passes; from a window labelled "other" the key is found but
  // the pattern fails, so the loop runs out and the answer is false.
  for (const auto& g : kGrants)
    if (g.key == key && ::fnmatch(g.window_pattern, label.c_str(), 0) == 0) return true;
  return false;
}

// Only builds the text and checks nothing itself: "plugin:updater|check" gives "Command
// plugin:updater|check not allowed by ACL".
std::string not_allowed_text(std::string_view key) { return fmt::format("Command {} not allowed by ACL", key); }

}  // namespace shell::gtk
