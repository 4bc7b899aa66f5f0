// The whole program with one of its own files unreadable (a folder in its place): it starts,
// serves the panel and quits in order, whichever file it is.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/settings.h"
#include "support/headless_program.h"

namespace fs = std::filesystem;

namespace {

TEST(UnreadableFiles, AFolderInPlaceOfAnyOfItsFilesLeavesTheProgramRunning) {
  struct Case {
    const char* why;
    const char* file;  // below the home
    bool settings_written;
  };
  const Case cases[] = {
      {"settings: the defaults", "config/settings.json", false},
      {"secrets: none stored", "config/secrets.json", true},
      {"the Jellyfin record: none", "data/jellyfin/installed.json", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const fs::path home = fs::temp_directory_path() / ("tq-e2e-unreadable-" + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::create_directories(home / "config");
    if (c.settings_written) {
      config::Settings s;
      s.jellyfin.device_id = "0123456789abcdef0123456789abcdef";
      ASSERT_TRUE(config::write_settings(s, home / "config" / "settings.json"));
    }
    fs::create_directories(home / c.file);
    {
      testsupport::HeadlessProgram program(home, "info");
      ASSERT_TRUE(program.start()) << program.child().output();
      ASSERT_TRUE(program.sign_in());
      const auto state = program.invoke("get_state", "{}");
      EXPECT_EQ(state.status, 200u) << state.body;
      EXPECT_EQ(program.stop(), 0) << program.child().output();
    }
    fs::remove_all(home);
  }
}

}  // namespace
