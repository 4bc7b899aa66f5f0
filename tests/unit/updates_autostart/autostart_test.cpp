/*
 * Exercises the Linux autostart entry, a desktop file under the user's configuration folder,
 * through the autostart functions and then through the browser commands on top of them. The
 * fixture points XDG_CONFIG_HOME at a private folder, so the real entry of whoever runs the tests
 * is not touched. Tests either let the code write the entry and read the text back, or plant a
 * text and ask how it is understood. The state is thus always judged from the file on disk.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "commands/commands.h"
#include "lib/runtime.h"
#include "platform/autostart/autostart.h"

namespace fs = std::filesystem;

namespace {

class Autostart : public ::testing::Test {
 protected:
  // Process id and test name together keep test programs that run side by side out of each other's
  // folder.
  fs::path home = fs::temp_directory_path() / ("tq-autostart-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override {
    // A process id can come round again, so a folder left by an aborted run is removed first.
    fs::remove_all(home);
    fs::create_directories(home);
    ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  }
  void TearDown() override {
    // One test takes the write permission away; without giving it back, the folder's contents
    // could not be removed.
    fs::permissions(home, fs::perms::owner_all);
    fs::remove_all(home);
  }
  // Gives an empty string when the entry does not exist, so a failed search prints nothing rather
  // than stopping the test.
  std::string entry() const {
    std::ifstream in(home / "autostart" / "com.tavrelune.quenvale.desktop");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void plant(const std::string& text) {
    fs::create_directories(home / "autostart");
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the code under test reads it. An earlier entry is overwritten.
    std::ofstream(home / "autostart" / "com.tavrelune.quenvale.desktop") << text;
  }
};

TEST_F(Autostart, OnOffAndReadBack) {
  EXPECT_EQ(autostart::entry_path(), home / "autostart" / "com.tavrelune.quenvale.desktop");
  EXPECT_FALSE(autostart::is_enabled());

  auto on = autostart::set_enabled(true, "/opt/Tavrelune Quenvale/bin/tavrelunequenvale");
  ASSERT_TRUE(on) << on.error();
  EXPECT_TRUE(*on);
  EXPECT_TRUE(autostart::is_enabled());
  // The folder name has a space, so the path must be quoted. The line breaks at both ends make the
  // match cover the whole Exec line.
  EXPECT_NE(entry().find("\nExec=\"/opt/Tavrelune Quenvale/bin/tavrelunequenvale\" --minimized\n"), std::string::npos)
      << entry();
  EXPECT_NE(entry().find("[Desktop Entry]\nType=Application\n"), std::string::npos);

  // The value returned is the new state, not success: switching off succeeds and holds false.
  auto off = autostart::set_enabled(false);
  ASSERT_TRUE(off) << off.error();
  EXPECT_FALSE(*off);
  EXPECT_FALSE(autostart::is_enabled());
  EXPECT_FALSE(fs::exists(autostart::entry_path()));
  // Switching off what is already off succeeds.
  EXPECT_EQ(autostart::set_enabled(false), false);
}

TEST_F(Autostart, WithoutItsOwnArgumentOrSwitchedOffTheEntryReadsAsOff) {
  struct Case {
    const char* why;
    const char* text;
    bool on;
  };
  const Case cases[] = {
      {"ours", "[Desktop Entry]\nType=Application\nExec=\"/x/tq\" --minimized\n", true},
      {"hidden", "[Desktop Entry]\nExec=\"/x/tq\" --minimized\nHidden=true\n", false},
      {"GNOME switch off", "[Desktop Entry]\nExec=\"/x/tq\" --minimized\nX-GNOME-Autostart-enabled=false\n", false},
      {"not hidden", "[Desktop Entry]\nExec=\"/x/tq\" --minimized\nHidden=false\n", true},
      {"starts shown", "[Desktop Entry]\nExec=\"/x/tq\"\n", false},
      {"another group", "[Desktop Action x]\nExec=\"/x/tq\" --minimized\n", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    plant(c.text);
    EXPECT_EQ(autostart::is_enabled(), c.on);
  }
}

TEST_F(Autostart, QuotesThePathTheWayExecReadsIt) {
  // The path is escaped twice. Exec quoting puts a backslash before the quote, the dollar and the
  // backslash, then the desktop file's string rules double every backslash: a quote gets two
  // backslashes before it, and the single backslash becomes four. The percent sign is doubled
  // because Exec uses it for field codes.
  ASSERT_TRUE(autostart::set_enabled(true, "/home/u/100%/a\"b$c\\d"));
  EXPECT_NE(entry().find("Exec=\"/home/u/100%%/a\\\\\"b\\\\$c\\\\\\\\d\" --minimized"), std::string::npos) << entry();
}

// A copy moved, rebuilt elsewhere or since installed: an entry that is on follows the file
// this run started from; one that is off, or already right, is left as it is.
TEST_F(Autostart, AnEntryThatStartsAnotherFileIsWrittenAgainForThisOne) {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  // readlink adds no terminating zero, so the string is built from the length it returned.
  const std::string self(buf, static_cast<std::size_t>(n));
  struct Case {
    const char* why;
    std::string text;
    std::string after;
  };
  const std::string other = "[Desktop Entry]\nType=Application\nExec=\"/old/checkout/tavrelunequenvale\" --minimized\n";
  const std::string off = "[Desktop Entry]\nExec=\"/old/checkout/tavrelunequenvale\" --minimized\nHidden=true\n";
  // The extra Comment line would be lost if the file were written anew, so finding it shows that a
  // correct entry was left alone.
  const std::string right = "[Desktop Entry]\nExec=\"" + self + "\" --minimized\nComment=kept\n";
  const Case cases[] = {
      {"on, another file", other, "Exec=\"" + self + "\" --minimized\n"},
      {"off", off, off},
      {"on, this file", right, right},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    plant(c.text);
    // Having nothing to change counts as success too.
    ASSERT_TRUE(autostart::follow_program_file());
    EXPECT_NE(entry().find(c.after), std::string::npos) << entry();
  }
  EXPECT_TRUE(autostart::is_enabled());
}

TEST_F(Autostart, AFolderThatCannotBeWrittenIsAnErrorAndStaysOff) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  // Read and search stay allowed, so the path can be looked up but the `autostart` folder cannot
  // be created in it.
  fs::permissions(home, fs::perms::owner_read | fs::perms::owner_exec);
  auto r = autostart::set_enabled(true, "/x/tq");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("create ")) << r.error();
  EXPECT_FALSE(autostart::is_enabled());
}

TEST_F(Autostart, TheCommandsChangeAndReadTheEntry) {
  commands::Context context;
  // A runtime for the whole test: the file work answers from the blocking pool, whose
  // thread must not find the context it answers on already gone.
  lib::Runtime runtime(2);
  auto call = [&](const char* name, const char* args) {
    // The arguments must be valid JSON, as the parse result is used unchecked. `payload` outlives
    // the command because `get` blocks this thread until the answer is there.
    auto payload = util::json::parse(args);
    return boost::asio::co_spawn(boost::asio::make_strand(runtime.executor()),
                                 commands::dispatch_browser(context, name, *payload), boost::asio::use_future)
        .get();
  };
  auto on = call("set_autostart", R"({"enabled":true})");
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(*on, true);
  EXPECT_EQ(call("get_autostart", "{}"), nlohmann::json(true));
  EXPECT_TRUE(fs::exists(autostart::entry_path()));
  auto off = call("set_autostart", R"({"enabled":false})");
  EXPECT_TRUE(off && *off == nlohmann::json(false)) << (off ? off->dump() : "error: " + off.error());
  auto got = call("get_autostart", "{}");
  EXPECT_TRUE(got && *got == nlohmann::json(false)) << (got ? got->dump() : "error: " + got.error());
  EXPECT_FALSE(fs::exists(autostart::entry_path()));
}

}  // namespace
