// GLib's log records (GLib, GTK, WebKit: g_log, g_message, g_warning) in our own log.
#pragma once
#include <glib.h>

#include "log/log.h"

namespace shell::gtk {

// The level a GLib record gets in our log; nothing for records GLib itself would not show
// (debug and info of a domain that G_MESSAGES_DEBUG does not name).
std::optional<logging::Level> glib_level(GLogLevelFlags flags, const char* domain);

// Sends every GLib record of this process through the program's log pipeline (filter,
// redaction, the in-memory log) under the shell's target. Call before GTK starts; later
// calls do nothing.
void forward_glib_log();

}  // namespace shell::gtk
