/*
 * Checks two functions by table: which argument lists make lib::launched_hidden answer true, and
 * what tray::tray_view derives from one orchestrator::StateSnapshot. Each row builds its input
 * afresh, so rows do not depend on one another. Results that follow directly from an input column,
 * such as the tooltip, are worked out in the loop and not listed.
 */
#include <gtest/gtest.h>

#include "lib/run.h"
#include "orchestrator/snapshot.h"
#include "tray/model.h"

namespace {

TEST(LaunchedHidden, OnlyTheExactArgumentCounts) {
  struct Case { std::vector<std::string> args; bool hidden; };
  const Case cases[] = {
      {{"prog", "--minimized"}, true},
      {{"prog", "x", "--minimized", "y"}, true},
      {{"--minimized"}, true},  // the program path counts too
      {{"prog", "--Minimized"}, false},
      {{"prog", "--minimized=1"}, false},
      {{"prog", " --minimized"}, false},
      {{"prog"}, false},
  };
  for (const auto& c : cases) {
    // The pointers lead into the strings of the table row, which outlive the call. No null pointer
    // closes the array, so the callee has to stop at the count.
    std::vector<char*> argv;
    // The cast only fits the char** of a main function; the strings belong to a const table and
    // must not be written to.
    for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    EXPECT_EQ(lib::launched_hidden(static_cast<int>(argv.size()), argv.data()), c.hidden) << c.args.back();
  }
}

TEST(TrayView, StatusLineTooltipAndItemsComeFromOneSnapshot) {
  struct Case {
    const char* why;
    bool running;
    std::size_t users;
    bool start_error;
    jellyfin::JellyfinPhase jellyfin_phase;
    updates::UpdatePhase update_phase;
    std::optional<std::string> update_version;
    bool supported;
    const char* status;
    const char* update_text;
    bool update_enabled;
  };
  // A running server with 0 users reads "on", with 1 "1 user", with 2 "2 users". The Jellyfin
  // phase downloading is shown as "installing".
  const Case cases[] = {
      {"all off", false, 0, false, jellyfin::JellyfinPhase::off, updates::UpdatePhase::idle, std::nullopt, true,
       "Syncplay off \u00B7 Jellyfin off", "Check for updates", true},
      {"two users, installing", true, 2, false, jellyfin::JellyfinPhase::downloading, updates::UpdatePhase::checking,
       std::nullopt, true, "Syncplay: 2 users \u00B7 Jellyfin installing", "Checking for updates\u2026", false},
      {"one user", true, 1, false, jellyfin::JellyfinPhase::running, updates::UpdatePhase::downloading, std::nullopt,
       true, "Syncplay: 1 user \u00B7 Jellyfin on", "Downloading update\u2026", false},
      {"no users", true, 0, false, jellyfin::JellyfinPhase::starting, updates::UpdatePhase::ready, std::string("1.2.0"),
       true, "Syncplay on \u00B7 Jellyfin starting", "Install update 1.2.0", true},
      {"start failure", false, 0, true, jellyfin::JellyfinPhase::error, updates::UpdatePhase::ready, std::nullopt,
       false, "Syncplay error \u00B7 Jellyfin error", "Check for updates", false},
      {"stopping", false, 0, false, jellyfin::JellyfinPhase::stopping, updates::UpdatePhase::installing, std::nullopt,
       true, "Syncplay off \u00B7 Jellyfin stopping", "Installing update\u2026", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    orchestrator::StateSnapshot s;
    s.syncplay.running = c.running;
    s.syncplay.users = c.users;
    // The status line expects just "Syncplay error", so the error's own text must not appear
    // there.
    if (c.start_error) s.syncplay.error = "Port 8999 is already in use by another program";
    s.jellyfin.phase = c.jellyfin_phase;
    s.update.phase = c.update_phase;
    s.update.version = c.update_version;
    s.update.supported = c.supported;
    const auto v = tray::tray_view(s);
    EXPECT_EQ(v.status, c.status);
    EXPECT_EQ(v.tooltip, std::string("TavreluneQuenvale \u2014 ") + c.status);
    EXPECT_EQ(v.update_text, c.update_text);
    EXPECT_EQ(v.update_enabled, c.update_enabled);
    // Copying follows the running flag alone, so it stays enabled with no users connected.
    EXPECT_EQ(v.copy_syncplay_enabled, c.running);
    EXPECT_EQ(v.open_jellyfin_enabled, c.jellyfin_phase == jellyfin::JellyfinPhase::running);
  }
}

}  // namespace
