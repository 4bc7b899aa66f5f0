#include "shell/gtk/glib_log.h"

#include <cstring>
#include <mutex>
#include <string>

namespace shell::gtk {
namespace {

constexpr const char* kTarget = "tavrelunequenvale_lib::shell";

// GTK's OpenGL is switched off on purpose (see shell/open.cpp), and WebKit warns that it
// draws its pages without it, which is what the window asks for anyway.
bool is_expected_gl_fallback(const char* message) {
  return g_str_has_prefix(message, "Disabled hardware acceleration because GTK failed to initialize GL");
}

// libdbusmenu warns each time a tray host prepares an entry that has no submenu, which
// hosts routinely do when they open the menu; nothing is wrong. Its warnings carry no
// domain.
bool is_harmless_dbusmenu(const char* domain, const char* message) {
  if (domain && *domain && std::strcmp(domain, "LIBDBUSMENU-GLIB") != 0) return false;
  return g_str_has_prefix(message, "About to Show called on an item wihtout submenus");
}

GLogWriterOutput write_record(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
  const char* message = nullptr;
  const char* domain = nullptr;
  for (gsize i = 0; i < count; ++i) {
    // Only text fields: a length of -1 means NUL-terminated.
    if (fields[i].length != -1) continue;
    if (std::strcmp(fields[i].key, "MESSAGE") == 0)
      message = static_cast<const char*>(fields[i].value);
    else if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0)
      domain = static_cast<const char*>(fields[i].value);
  }
  auto level = glib_level(flags, domain);
  if (!level) return G_LOG_WRITER_HANDLED;
  if (*level == logging::Level::warn && message &&
      (is_expected_gl_fallback(message) || is_harmless_dbusmenu(domain, message)))
    level = logging::Level::debug;
  logging::event(*level, kTarget, message ? message : "", {{"domain", domain ? domain : ""}});
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

std::optional<logging::Level> glib_level(GLogLevelFlags flags, const char* domain) {
  // GLib keeps debug and info records quiet unless G_MESSAGES_DEBUG asks for them; so
  // do we, or every GTK debug line would land in the Logs screen.
  if ((flags & (G_LOG_LEVEL_DEBUG | G_LOG_LEVEL_INFO)) && g_log_writer_default_would_drop(flags, domain))
    return std::nullopt;
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return logging::Level::error;
  if (flags & G_LOG_LEVEL_WARNING) return logging::Level::warn;
  if (flags & G_LOG_LEVEL_MESSAGE) return logging::Level::info;
  if (flags & G_LOG_LEVEL_INFO) return logging::Level::info;
  return logging::Level::debug;
}

void forward_glib_log() {
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(&write_record, nullptr, nullptr); });
}

}  // namespace shell::gtk
