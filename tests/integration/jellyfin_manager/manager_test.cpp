// The manager task with the fake planted as the installed Jellyfin: phases, readiness,
// back-off, restarts and stops, with its waits shortened.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "config/settings.h"
#include "fakes/fake_jellyfin/plant.h"
#include "jellyfin/manager.h"
#include "lib/runtime.h"
#include "log/log.h"
#include "orchestrator/app.h"
#include "support/app_home.h"
#include "support/eventually.h"
#include "support/processes.h"
#include "support/watched.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testsupport::eventually;

namespace {

// Runs a JellyfinManager on a two-thread runtime against a planted fake server and judges it by
// the statuses it publishes. start() plants the fake, builds the manager and starts its task;
// set_config() then gives it a server to run, and set_config(std::nullopt) switches it off. The
// manager's callback appends statuses to history under mutex, and phases() and errors() reduce
// that list to what the tests compare, while the current status is polled through eventually().
// The second fixture reaches the manager through orchestrator::App, so that a settings change has
// to travel the whole way down.
class Manager : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { logging::init(*logging::Filter::parse("info")); }
  // The process id and the test name keep test runs and tests apart, so clearing this folder
  // cannot touch another test's server.
  fs::path base = fs::temp_directory_path() / ("tq-jfman-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  lib::Runtime runtime{2};
  std::shared_ptr<jellyfin::JellyfinManager> manager;
  fake_jellyfin::Planted planted;
  std::mutex mutex;
  // Guarded by mutex, since the callback and the test can reach it from different threads.
  std::vector<jellyfin::JellyfinStatus> history;  // every published change

  void SetUp() override { fs::remove_all(base); }
  // Order matters: the manager needs its task and the runtime still alive to stop the server
  // process, so it is switched off first, then the task is aborted, the runtime stopped and the
  // folder removed. A test that already reset its manager skips the first part.
  void TearDown() override {
    if (manager) {
      manager->set_config(std::nullopt);
      eventually([&] { return manager->status().phase == jellyfin::JellyfinPhase::off; });
      manager->task().abort();
    }
    runtime.stop();
    fs::remove_all(base);
  }

  static jellyfin::ManagerTiming fast() {
    jellyfin::ManagerTiming t;
    t.ready_poll = 50ms;
    // The error text reports seconds while the real wait is counted in this unit: "retrying in 2s"
    // waits 2 x 5 ms = 10 ms, and "60s" waits 300 ms.
    t.backoff_unit = 5ms;
    t.stop_grace = 5000ms;
    return t;
  }

  void start(const json& behaviour, jellyfin::ManagerTiming timing = fast()) {
    planted = fake_jellyfin::plant_installed(base, behaviour);
    jellyfin::ManagerOptions options;
    options.timing = timing;
    // The callback needs the manager, which does not exist until its constructor has taken the
    // callback. The holder is filled afterwards to break that circle, and it is weak so that the
    // manager does not keep itself alive through its own callback.
    auto holder = std::make_shared<std::weak_ptr<jellyfin::JellyfinManager>>();
    manager = std::make_shared<jellyfin::JellyfinManager>(
        base, "12.1", "12.1",
        [this, holder] {
          if (auto m = holder->lock()) {
            std::lock_guard lock(mutex);
            history.push_back(m->status());
          }
        },
        options);
    *holder = manager;
    // Started only once the holder is filled: before that the callback finds no manager and
    // records nothing, so early phases would be missing from history.
    jellyfin::start_manager(runtime.executor(), manager);
  }

  // The last port comes from a new reserve_port() call each time, so do not count on two calls
  // with the same argument giving equal configurations.
  jellyfin::JellyfinConfig config(std::uint16_t port) { return {std::nullopt, port, testsupport::reserve_port()}; }

  // Collapses neighbours with the same phase, because a status is also published for other
  // changes, such as the server's name. Running, running, stopping gives two entries; a phase that
  // comes back later is listed again.
  std::vector<std::string> phases() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& s : history)
      if (const auto phase = std::string(to_text(s.phase)); out.empty() || out.back() != phase) out.push_back(phase);
    return out;
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(mutex);
    // One entry per time the phase turned to "error".
    std::vector<std::string> out;
    // Starting from off makes an error in the very first entry count. Error, error, starting,
    // error gives two texts: the repeat is skipped and the return to error is not.
    auto last = jellyfin::JellyfinPhase::off;
    for (const auto& s : history) {
      if (s.phase == jellyfin::JellyfinPhase::error && last != jellyfin::JellyfinPhase::error && s.error)
        out.push_back(*s.error);
      last = s.phase;
    }
    return out;
  }
  void forget_history() {
    std::lock_guard lock(mutex);
    history.clear();
  }
  // Signal 0 delivers nothing and only checks that the process exists. An exited child that nobody
  // has waited for still exists, so false also means that it was reaped.
  static bool alive(int pid) { return ::kill(pid, 0) == 0; }
};

TEST_F(Manager, StartsTheServerThenStopsItWhenSwitchedOff) {
  start({{"serverName", "Den"}});
  manager->set_config(config(planted.port));
  // Waits for the name and not just for the running phase, so that the status taken next already
  // holds what was read from the server.
  ASSERT_TRUE(eventually([&] { return manager->status().server_name == std::optional<std::string>("Den"); }));
  const auto s = manager->status();
  EXPECT_EQ(s.phase, jellyfin::JellyfinPhase::running);
  EXPECT_EQ(s.wizard_completed, false);
  EXPECT_FALSE(s.https);
  EXPECT_FALSE(s.error);
  const int pid = fake_jellyfin::run_record(planted.dirs)["pid"];
  EXPECT_EQ(s.pid, static_cast<std::uint32_t>(pid));
  EXPECT_EQ(phases(), (std::vector<std::string>{"starting", "running"}));

  manager->set_config(std::nullopt);
  ASSERT_TRUE(eventually([&] { return manager->status().phase == jellyfin::JellyfinPhase::off; }));
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(manager->status().pid);
  EXPECT_EQ(phases(), (std::vector<std::string>{"starting", "running", "stopping", "off"}));
  EXPECT_FALSE(fs::exists(planted.dirs.data / "shutdown-complete")) << "no client: terminated without asking";
}

TEST_F(Manager, AsksTheServerToShutDownOnlyWithAnAcceptedToken) {
  struct Case {
    const char* token;
    bool graceful;
  };
  for (const Case c : {Case{"tok", true}, Case{"refused", false}}) {
    SCOPED_TRACE(c.token);
    // The fake accepts only "tok", so the second round's shutdown request is turned down and the
    // process has to be ended another way. The 200 ms delay is far below the 5000 ms stop grace,
    // which lets an accepted shutdown finish and leave its marker file.
    start({{"tokens", {"tok"}}, {"shutdownNeedsToken", true}, {"shutdownDelayMs", 200}});
    manager->set_client(std::make_shared<jellyfin::api::JellyfinClient>(planted.port, "dev", std::string(c.token)));
    manager->set_config(config(planted.port));
    ASSERT_TRUE(eventually([&] { return manager->status().phase == jellyfin::JellyfinPhase::running; }));
    const int pid = fake_jellyfin::run_record(planted.dirs)["pid"];
    manager->set_config(std::nullopt);
    ASSERT_TRUE(eventually([&] { return manager->status().phase == jellyfin::JellyfinPhase::off; }));
    EXPECT_FALSE(alive(pid));
    EXPECT_EQ(fs::exists(planted.dirs.data / "shutdown-complete"), c.graceful);
    // TearDown sees only the last manager, so each round ends its own and empties the folder;
    // otherwise a marker file from the first round would still be there in the second.
    manager->task().abort();
    manager.reset();
    fs::remove_all(base);
  }
}

TEST_F(Manager, APortChangeRestartsTheServerWithTheNewNetworkFile) {
  start(json::object());
  manager->set_config(config(planted.port));
  // Running, and the server's name read: nothing more is published until the change.
  ASSERT_TRUE(eventually(
      [&] { return manager->status().phase == jellyfin::JellyfinPhase::running && manager->status().server_name; }));
  const int first = fake_jellyfin::run_record(planted.dirs)["pid"];
  forget_history();

  const auto port = testsupport::reserve_port();
  manager->set_config(config(port));
  // The old server is running too, so the phase alone would pass at once; the changed pid shows
  // that the restart has happened.
  ASSERT_TRUE(eventually([&] {
    return manager->status().phase == jellyfin::JellyfinPhase::running &&
           manager->status().pid != static_cast<std::uint32_t>(first);
  }));
  EXPECT_EQ(fake_jellyfin::run_record(planted.dirs)["port"], port);
  std::ifstream xml(planted.dirs.config / "network.xml");
  const std::string text((std::istreambuf_iterator<char>(xml)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("<InternalHttpPort>" + std::to_string(port) + "</InternalHttpPort>"), std::string::npos);
  EXPECT_EQ(phases(), (std::vector<std::string>{"stopping", "starting", "running"}));
  EXPECT_FALSE(alive(first));

  // The retry mark carries an equal configuration: a running server stays as it is.
  manager->retry();
  std::this_thread::sleep_for(100ms);  // time for a restart, which must not come
  EXPECT_EQ(manager->status().pid, fake_jellyfin::run_record(planted.dirs)["pid"].get<std::uint32_t>());
  EXPECT_EQ(phases().back(), "running");
}

TEST_F(Manager, AServerThatExitsAtOnceBacksOffWithGrowingDelaysUpToAMinute) {
  start({{"mode", "exit-at-once"}, {"exitCode", 1}});
  manager->set_config(config(planted.port));
  // The delay doubles from 2 s and is capped: after 32 would come 64, which becomes 60 and stays
  // there. The waits before the seventh failure add up to 122 units, or 610 ms at 5 ms each.
  const std::vector<std::string> delays = {"2s", "4s", "8s", "16s", "32s", "60s", "60s"};
  // Seven starts of a real process: on a small loaded machine each takes seconds.
  ASSERT_TRUE(eventually([&] { return errors().size() >= delays.size(); }, 90s));
  const auto e = errors();
  for (std::size_t i = 0; i < delays.size(); ++i)
    EXPECT_EQ(e[i], "Jellyfin exited during startup (exit code: 1); retrying in " + delays[i]) << "failure " << i + 1;
  EXPECT_FALSE(manager->status().pid);
}

TEST_F(Manager, TheRetryMarkDoesNotCutABackOffShort) {
  auto timing = fast();
  timing.backoff_unit = 1'000ms;  // the first delay is 2 s
  start({{"mode", "exit-at-once"}, {"exitCode", 1}}, timing);
  manager->set_config(config(planted.port));
  ASSERT_TRUE(eventually([&] { return errors().size() == 1; }));
  // Taken when polling notices the error, slightly after the failure itself. The check at the end
  // therefore asks for 1500 ms and not the full 2 s.
  const auto failed_at = std::chrono::steady_clock::now();
  // Drops the first start's "starting" entry, which would otherwise satisfy started_again at once.
  forget_history();
  for (int i = 0; i < 3; ++i) {
    manager->retry();
    std::this_thread::sleep_for(100ms);  // the marks land apart, all within the first delay
  }
  // Searches the whole list and not just its end, because the restarted server exits at once and
  // the phase may have moved on to error by the time of the poll.
  auto started_again = [&] {
    const auto p = phases();
    return std::find(p.begin(), p.end(), "starting") != p.end();
  };
  ASSERT_TRUE(eventually(started_again)) << "the server is started again after the delay";
  // A retry mark that ended the wait would have restarted it within a few milliseconds.
  EXPECT_GE(std::chrono::steady_clock::now() - failed_at, 1500ms);
}

TEST_F(Manager, AServerNeverReadyIsStoppedAtTheLimit) {
  auto timing = fast();
  // Leaves room for about six readiness polls at 50 ms before the manager gives up.
  timing.ready_limit = 300ms;
  start({{"mode", "never-ready"}}, timing);
  manager->set_config(config(planted.port));
  ASSERT_TRUE(eventually([&] { return !errors().empty(); }));
  EXPECT_EQ(errors()[0], "Jellyfin did not become ready in time; retrying in 2s");
  int pid = 0;
  {
    // The pid comes from history because the current status may have lost it or may already belong
    // to a later start, the back-off being only 10 ms. The first pid found is that of the first
    // start.
    std::lock_guard lock(mutex);
    for (const auto& s : history)
      if (s.pid && !pid) pid = static_cast<int>(*s.pid);
  }
  ASSERT_NE(pid, 0);
  ASSERT_TRUE(eventually([&] { return !alive(pid); }));
}

TEST_F(Manager, ACrashAfterAStableRunStartsTheDelaysAgain) {
  struct Case {
    const char* why;
    std::chrono::milliseconds stable;
    std::vector<std::string> delays;
  };
  // Each run lasts about 300 ms after readiness. Against an hour it never counts as stable, so the
  // delay keeps doubling; against 0 ms it always does, so each crash is treated as the first.
  const Case cases[] = {
      {"short runs keep growing the delay", 3'600'000ms, {"2s", "4s", "8s"}},
      {"runs above the stable uptime reset it", 0ms, {"2s", "2s", "2s"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto timing = fast();
    timing.stable_uptime = c.stable;
    start({{"mode", "crash-after"}, {"crashAfterMs", 300}, {"crashAfterReady", true}, {"exitCode", 3}}, timing);
    manager->set_config(config(planted.port));
    ASSERT_TRUE(eventually([&] { return errors().size() >= 3; }, 45s));  // 2 s + 4 s of delays, three starts
    const auto e = errors();
    for (std::size_t i = 0; i < 3; ++i)
      EXPECT_EQ(e[i], "Jellyfin stopped unexpectedly (exit code: 3); retrying in " + c.delays[i]);
    manager->set_config(std::nullopt);
    ASSERT_TRUE(eventually([&] { return manager->status().phase == jellyfin::JellyfinPhase::off; }));
    manager->task().abort();
    manager.reset();
    // Without this the second round would read the first round's 2s, 4s, 8s errors as its own. It
    // comes after the manager is gone, so no late status can slip in.
    forget_history();
    fs::remove_all(base);
  }
}

TEST_F(Manager, AfterItsKeeperIsKilledOneServerRunsAndTheOldTreeIsGone) {
  // Collects the server and its three recorded descendants, sorted so that the lists can be
  // compared whatever order the processes were found in.
  auto tree_in = [](const json& run) {
    std::vector<pid_t> pids;
    for (const char* key : {"pid", "grandchild", "daemon", "sessionLeader"}) pids.push_back(run[key].get<pid_t>());
    std::sort(pids.begin(), pids.end());
    return pids;
  };
  start({{"descendants", true}});
  manager->set_config(config(planted.port));
  ASSERT_TRUE(eventually([&] { return manager->status().phase == jellyfin::JellyfinPhase::running; }));
  const auto first = fake_jellyfin::run_record(planted.dirs);
  const testsupport::Watched old_tree(tree_in(first));
  ASSERT_TRUE(old_tree.all_running());
  // The keeper is the server's parent process. The test kills this one and leaves the server
  // itself alone.
  const pid_t keeper = testsupport::parent_of(first["pid"].get<pid_t>());
  ASSERT_GT(keeper, 0);
  forget_history();

  // SIGKILL cannot be caught, so the keeper gets no chance to end its tree by its own code.
  ASSERT_EQ(::kill(keeper, SIGKILL), 0);
  // The delay before the next start is 10 ms here: only a wait that ends after the old tree
  // does keeps the two apart.
  ASSERT_TRUE(eventually([&] {
    // One snapshot for all three conditions, so the phase and the pid belong to the same moment.
    const auto s = manager->status();
    return s.phase == jellyfin::JellyfinPhase::running && s.pid && *s.pid != first["pid"].get<std::uint32_t>();
  }));
  EXPECT_EQ(old_tree.running_after(0ms), std::vector<pid_t>{}) << "the old tree outlived its keeper";
  auto running = testsupport::running_program(fs::canonical(planted.installed.exe));
  std::sort(running.begin(), running.end());
  EXPECT_EQ(running, tree_in(fake_jellyfin::run_record(planted.dirs))) << "exactly one server, with its own tree";
  ASSERT_FALSE(errors().empty());
  // The signal is the one sent to the keeper: its death is reported as the server's, and being the
  // first failure it gets the 2 s delay.
  EXPECT_EQ(errors().front(), "Jellyfin stopped unexpectedly (signal: 9 (SIGKILL)); retrying in 2s");
}

TEST_F(Manager, AFolderFailureWaitsForTheRetryMark) {
  start(json::object());
  // A file where the log folder belongs.
  fs::remove_all(planted.dirs.log);
  std::ofstream(planted.dirs.log) << "x";
  manager->set_config(config(planted.port));
  ASSERT_TRUE(eventually([&] { return manager->status().phase == jellyfin::JellyfinPhase::error; }));
  EXPECT_TRUE(manager->status().error->starts_with("Jellyfin folders: ")) << *manager->status().error;
  fs::remove(planted.dirs.log);
  // set_config() is not called again, so the mark alone has to make the manager try the
  // configuration it already holds.
  manager->retry();
  ASSERT_TRUE(eventually([&] { return manager->status().phase == jellyfin::JellyfinPhase::running; }));
}

// network.xml that cannot be read is no existing text, never the end of the task: a folder
// in its place cannot be replaced, so the manager shows the write error, and once the folder
// is gone a retry starts the server.
TEST_F(Manager, AnUnreadableNetworkFileIsAnErrorNeverASilentStop) {
  start(json::object());
  const auto xml = planted.dirs.config / "network.xml";
  fs::remove_all(xml);
  fs::create_directories(xml);
  manager->set_config(config(planted.port));
  ASSERT_TRUE(eventually([&] { return manager->status().phase == jellyfin::JellyfinPhase::error; }));
  // An assertion that ends the test here, because the next line dereferences the optional.
  ASSERT_TRUE(manager->status().error);
  EXPECT_NE(manager->status().error->find("network.xml"), std::string::npos) << *manager->status().error;
  fs::remove_all(xml);
  manager->retry();
  ASSERT_TRUE(eventually([&] { return manager->status().phase == jellyfin::JellyfinPhase::running; }));
}

// The program's own apply step in front of the manager, driven by a settings change.
class ManagerUnderTheApply : public testsupport::AppHome {
 protected:
  static void SetUpTestSuite() { quiet_environment("info"); }
  // Returns the fake's event log, one entry per line in file order; a missing file gives an empty
  // list.
  static std::vector<std::string> events(const fake_jellyfin::Planted& planted) {
    std::ifstream in(planted.dirs.data / "fake-jellyfin-events.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

TEST_F(ManagerUnderTheApply, APortChangeShutsTheRunningServerDownWhereItListens) {
  struct Case {
    const char* why;
    // Each case edits a copy of the settings and changes one port, so the restart can be put down
    // to that port alone.
    void (*change)(config::Settings&);
  };
  const Case cases[] = {
      {"the HTTP port, on which the shutdown request goes",
       [](config::Settings& s) { s.jellyfin.http_port = testsupport::reserve_port(); }},
      {"the HTTPS port", [](config::Settings& s) { s.jellyfin.https_port = testsupport::reserve_port(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto planted = fake_jellyfin::plant_installed(
        home / "data" / "jellyfin", {{"tokens", {"tok"}}, {"shutdownNeedsToken", true}, {"shutdownDelayMs", 300}});
    config::Settings s;
    s.jellyfin.enabled = true;
    s.jellyfin.http_port = planted.port;
    s.jellyfin.https_port = testsupport::reserve_port();
    s.jellyfin.device_id = "dev0";
    write_settings(s);
    app = orchestrator::App::load(runtime.executor(), folders(), [] {});
    // The fake wants this token for a shutdown request; without it the old server could not be
    // asked to stop and no shutdown event would be logged.
    app->set_jellyfin_token("tok");
    run([&]() -> asio::awaitable<void> { co_await app->apply(); });
    ASSERT_TRUE(eventually([&] { return app->jellyfin()->status().phase == jellyfin::JellyfinPhase::running; }));
    const int first = fake_jellyfin::run_record(planted.dirs)["pid"];

    auto next = app->settings();
    c.change(next);
    // Holds success by default, so it means something only after run() has assigned the result.
    std::expected<void, std::string> saved;
    run([&]() -> asio::awaitable<void> { saved = co_await app->update_settings(next); });
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_TRUE(eventually([&] {
      const auto st = app->jellyfin()->status();
      return st.phase == jellyfin::JellyfinPhase::running && st.pid != static_cast<std::uint32_t>(first);
    })) << app->jellyfin()->status().error.value_or("");
    const int second = fake_jellyfin::run_record(planted.dirs)["pid"];
    EXPECT_EQ(events(planted),
              (std::vector<std::string>{"start " + std::to_string(first), "shutdown " + std::to_string(first),
                                        "start " + std::to_string(second)}))
        << "the old server shuts down by itself before the new one starts";
    // In the first case the settings already name the new HTTP port when the old server has to
    // stop. A request sent there would miss it, so exactly one recorded shutdown shows that the
    // old port was used.
    int shutdowns = 0;
    for (const auto& r : fake_jellyfin::requests(planted.dirs)) {
      if (r["method"] == "POST" && r["path"] == "/System/Shutdown") {
        ++shutdowns;
        EXPECT_NE(r["authorization"].get<std::string>().find("Token=\"tok\""), std::string::npos);
      }
    }
    EXPECT_EQ(shutdowns, 1);

    // The server is stopped through the app before the task is aborted and the folder removed, so
    // the next case can plant its own in the same place.
    run([&]() -> asio::awaitable<void> { co_await app->shutdown(); });
    app->jellyfin()->task().abort();
    app.reset();
    fs::remove_all(home);
  }
}

}  // namespace
