// The whole program with the stand-in planted as its installed Jellyfin: whatever the
// server started must not outlive the program, however the program ends.
#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>

#include "config/settings.h"
#include "fakes/fake_jellyfin/plant.h"
#include "support/child.h"
#include "support/processes.h"
#include "support/watched.h"

namespace fs = std::filesystem;
using testsupport::Child;
using namespace std::chrono_literals;

namespace {

// Both tests share one home path per test process, named by its pid. It is removed before and
// after each test, so a settings file or run record from an earlier run cannot be read as a new
// one.
class ProgramWithJellyfin : public ::testing::Test {
 protected:
  fs::path home = fs::temp_directory_path() / ("tq-e2e-jftree-" + std::to_string(::getpid()));
  void SetUp() override { fs::remove_all(home); }
  void TearDown() override { fs::remove_all(home); }
  // Creates the runtime folder on each call, so it has to run after any removal of home; the loop
  // below calls it anew in each round for that reason.
  std::map<std::string, std::optional<std::string>> env() {
    // A private runtime folder, so copies started by other tests are not taken for this one.
    fs::create_directories(home / "run");
    ::chmod((home / "run").c_str(), 0700);
    return {{"TAVRELUNEQUENVALE_HOME", home.string()},
            {"XDG_RUNTIME_DIR", (home / "run").string()},
            {"TAVRELUNEQUENVALE_LOG", "info"},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tq-no-bus"},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"TAVRELUNEQUENVALE_DUCKDNS_TOKEN", std::nullopt}};
  }
  // Needs the planted server first, because the HTTP port written to the settings must be the one
  // it was planted with. Call it before the program starts; false means the settings could not be
  // written.
  bool enable_jellyfin(const fake_jellyfin::Planted& planted) {
    config::Settings s;
    s.jellyfin.enabled = true;
    s.jellyfin.http_port = planted.port;
    s.jellyfin.https_port = testsupport::reserve_port();
    s.jellyfin.device_id = "0123456789abcdef0123456789abcdef";
    return config::write_settings(s, home / "config" / "settings.json").has_value();
  }
  // The running server's tree as it recorded it, sorted.
  static std::vector<pid_t> tree_of(const fake_jellyfin::Planted& planted) {
    // The record is read afresh on each call, so after a restart the same call gives the new
    // server's pids. Call it only once the server is ready, as the four keys must be there.
    const auto run = fake_jellyfin::run_record(planted.dirs);
    std::vector<pid_t> pids;
    for (const char* key : {"pid", "grandchild", "daemon", "sessionLeader"}) pids.push_back(run[key].get<pid_t>());
    // Vectors compare element by element, so the order must not depend on which process got the
    // lower pid.
    std::sort(pids.begin(), pids.end());
    return pids;
  }
};

TEST_F(ProgramWithJellyfin, NoProcessOfTheServersTreeOutlivesTheProgram) {
  struct Case {
    const char* why;
    int signal;
    int exit;
  };
  // A death by signal is expected as 128 plus its number, so SIGKILL (9) gives 137, while the
  // orderly quit gives 0.
  const Case cases[] = {
      {"killed outright: no code of the program runs any more", SIGKILL, 128 + SIGKILL},
      {"the orderly quit", SIGTERM, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove_all(home);
    const auto planted = fake_jellyfin::plant_installed(home / "data" / "jellyfin", {{"descendants", true}});
    ASSERT_TRUE(enable_jellyfin(planted));

    Child program({testsupport::program_path().string()}, env());
    ASSERT_TRUE(program.wait_for_output("Jellyfin is ready", 120s)) << program.output();
    // Watching starts before the signal, and the check that all four run keeps the later empty
    // list from passing for a tree that was never up.
    const testsupport::Watched tree(tree_of(planted));
    ASSERT_TRUE(tree.all_running());

    program.signal(c.signal);
    EXPECT_EQ(program.wait_exit(), c.exit) << program.output();
    EXPECT_EQ(tree.running_after(2s), std::vector<pid_t>{}) << "outlived the program";
  }
}

TEST_F(ProgramWithJellyfin, AKilledKeeperLeavesNothingAndOneServerRunsAgain) {
  const auto planted = fake_jellyfin::plant_installed(home / "data" / "jellyfin", {{"descendants", true}});
  ASSERT_TRUE(enable_jellyfin(planted));
  Child program({testsupport::program_path().string()}, env());
  ASSERT_TRUE(program.wait_for_output("Jellyfin is ready", 120s)) << program.output();
  const auto old_pids = tree_of(planted);
  const testsupport::Watched old_tree(old_pids);
  ASSERT_TRUE(old_tree.all_running());
  // The keeper is the process between the program and the server. The two checks guard the kill
  // below: pid 0 would signal the test's own process group, and the program's pid would test the
  // wrong death.
  const pid_t keeper = testsupport::parent_of(fake_jellyfin::run_record(planted.dirs)["pid"].get<pid_t>());
  ASSERT_GT(keeper, 0);
  ASSERT_NE(keeper, program.pid());

  ASSERT_EQ(::kill(keeper, SIGKILL), 0);
  EXPECT_EQ(old_tree.running_after(2s), std::vector<pid_t>{}) << "outlived the keeper";
  ASSERT_TRUE(program.wait_for_output("Jellyfin stopped unexpectedly (signal: 9 (SIGKILL))", 30s)) << program.output();
  // The output still holds the first ready line, so waiting for that text alone would succeed at
  // once. The second search starts one character past the first match.
  auto ready_twice = [](const std::string& out) {
    const auto first = out.find("Jellyfin is ready");
    return first != std::string::npos && out.find("Jellyfin is ready", first + 1) != std::string::npos;
  };
  ASSERT_TRUE(program.wait_for(ready_twice, 120s)) << program.output();
  const auto new_pids = tree_of(planted);
  EXPECT_NE(new_pids, old_pids);
  auto running = testsupport::running_program(fs::canonical(planted.installed.exe));
  std::sort(running.begin(), running.end());
  // Equality works both ways: a leftover or second server would add pids, and a missing descendant
  // would remove one.
  EXPECT_EQ(running, new_pids) << "exactly one server, with its own tree";

  const testsupport::Watched new_tree(new_pids);
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0) << program.output();
  EXPECT_EQ(new_tree.running_after(2s), std::vector<pid_t>{}) << "outlived the program";
}

}  // namespace
