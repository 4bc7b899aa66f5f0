/*
 * Sends records through GLib's own logging call and checks what arrives in the program's log. The
 * forwarder is installed once for the process, after the log is set up, and a secret is registered
 * so that redaction can be seen on the way. A table covers how levels are mapped and which texts
 * are lowered to debug, then the last part turns on debug output for one domain through
 * G_MESSAGES_DEBUG.
 */
#include <gtest/gtest.h>

#include <glib.h>

#include <cstdlib>

#include "log/log.h"
#include "shell/gtk/glib_log.h"

namespace {

// GLib's records (what GTK and WebKit write with g_warning and friends) land in the same
// log as ours: filtered, redacted, kept for the Logs screen, under the shell's target.
TEST(GlibLog, RecordsOfGlibGoThroughTheProgramsLog) {
  ASSERT_TRUE(logging::init(*logging::Filter::parse(logging::Filter::kDefault)));
  ::unsetenv("G_MESSAGES_DEBUG");
  shell::gtk::forward_glib_log();
  shell::gtk::forward_glib_log();  // a second call must not install twice (GLib aborts on that)
  logging::register_secret("s3cret-token-value");

  struct Case {
    const char* why;
    const char* domain;
    GLogLevelFlags level;
    const char* text;
    const char* kept_level;  // nullptr: not kept
    const char* kept_message;
  };
  // The special texts come in pairs with a near miss: the submenu warning drops to debug with an
  // empty domain but stays a warning under Gtk, so both text and domain must match.
  const Case cases[] = {
      {"a warning, with a secret in it", "Gtk", G_LOG_LEVEL_WARNING, "cannot load s3cret-token-value", "warn",
       "cannot load <redacted> domain=Gtk"},
      {"a message is information", "WebKit", G_LOG_LEVEL_MESSAGE, "web process started", "info",
       "web process started domain=WebKit"},
      {"a critical is an error", "GLib-GObject", G_LOG_LEVEL_CRITICAL, "assertion failed", "error",
       "assertion failed domain=GLib-GObject"},
      {"debug stays quiet unless G_MESSAGES_DEBUG names it", "GLib-GIO", G_LOG_LEVEL_DEBUG, "module loaded", nullptr,
       ""},
      {"so does info", "Gdk", G_LOG_LEVEL_INFO, "monitor added", nullptr, ""},
      {"WebKit drawing without GTK's OpenGL, which the shell switches off, is no warning", "", G_LOG_LEVEL_WARNING,
       "Disabled hardware acceleration because GTK failed to initialize GL: GL support disabled via GDK_DEBUG.",
       "debug",
       "Disabled hardware acceleration because GTK failed to initialize GL: GL support disabled via "
       "GDK_DEBUG. domain="},
      {"another warning without a domain stays one", "", G_LOG_LEVEL_WARNING, "Disabled something else", "warn",
       "Disabled something else domain="},
      {"a tray host preparing an entry without a submenu is routine (libdbusmenu names no domain)", "",
       G_LOG_LEVEL_WARNING, "About to Show called on an item wihtout submenus.  We're ignoring it.", "debug",
       "About to Show called on an item wihtout submenus.  We're ignoring it. domain="},
      {"another libdbusmenu warning stays one", "", G_LOG_LEVEL_WARNING, "Unable to register object on bus: no", "warn",
       "Unable to register object on bus: no domain="},
      {"the same words from another library stay a warning", "Gtk", G_LOG_LEVEL_WARNING,
       "About to Show called on an item wihtout submenus.", "warn",
       "About to Show called on an item wihtout submenus. domain=Gtk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    logging::clear_logs();
    // The text goes in as an argument, not as the format, so a percent sign in a case would stay
    // literal.
    g_log(c.domain, c.level, "%s", c.text);
    const auto logs = logging::get_logs();
    if (!c.kept_level) {
      // The streamed part is evaluated only when the check fails, that is when there is an entry,
      // so front() is not called on an empty list.
      EXPECT_TRUE(logs.empty()) << logs.front().message;
      continue;
    }
    ASSERT_EQ(logs.size(), 1u);
    // Some cases expect a kept debug entry, so the filter in use lets the shell's debug level
    // through. The debug and info cases that vanish are therefore held back by the
    // G_MESSAGES_DEBUG rule, not by the filter.
    EXPECT_EQ(logs[0].level, c.kept_level);
    EXPECT_EQ(logs[0].target, "shell");
    EXPECT_EQ(logs[0].message, c.kept_message);
  }

  // Asked for, debug records come through as debug: the shell's target is the program's own.
  ::setenv("G_MESSAGES_DEBUG", "WebKit", 1);
  // The variable was set after the forwarder was installed, so a change made while the program
  // runs must take effect.
  logging::clear_logs();
  g_log("WebKit", G_LOG_LEVEL_DEBUG, "%s", "named domain");
  g_log("Gtk", G_LOG_LEVEL_DEBUG, "%s", "other domain");
  const auto logs = logging::get_logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, "debug");
  EXPECT_EQ(logs[0].message, "named domain domain=WebKit");
  ::unsetenv("G_MESSAGES_DEBUG");
}

}  // namespace
