// The orderly quit ends within its limit whatever the services do: a stuck router run is
// abandoned at the services' limit, and when even the runtime is stuck the quit's own
// watch ends the process and says what did not stop.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fakes/fake_jellyfin/plant.h"
#include "lib/program.h"
#include "lib/runtime.h"
#include "log/log.h"
#include "orchestrator/app.h"
#include "shell/headless.h"
#include "support/app_home.h"
#include "support/eventually.h"
#include "util/async/task.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kServicesLimit = 400ms;
constexpr auto kQuitLimit = 1500ms;

bool logged(const std::string& text) {
  for (const auto& e : logging::get_logs())
    if (e.message.find(text) != std::string::npos) return true;
  return false;
}

class Quit : public testsupport::AppHome {
 protected:
  static void SetUpTestSuite() { quiet_environment("debug"); }
  std::unique_ptr<lib::Program> program;
  shell::HeadlessShell shell{[this](int code) { return program->allow_exit(code); }};
  std::promise<void> overran;

  void SetUp() override {
    logging::clear_logs();
    AppHome::SetUp();
    config::Settings s;
    s.jellyfin.device_id = "0123456789abcdef0123456789abcdef";
    write_settings(s);
    app = orchestrator::App::load(runtime.executor(), folders(), [] {}, {kServicesLimit, kServicesLimit / 2});
    program =
        std::make_unique<lib::Program>(runtime, shell, lib::QuitLimits{kQuitLimit, [this] { overran.set_value(); }});
    program->set_app(app);
  }
  // The quit itself stops the services: only the runtime and the program are left.
  void TearDown() override {
    runtime.stop();
    program.reset();
    std::filesystem::remove_all(home);
  }

  // Quits and waits for the event loop to end; how long that took.
  std::chrono::milliseconds quit_and_time() {
    const auto start = std::chrono::steady_clock::now();
    program->request_quit();
    EXPECT_EQ(shell.run(), 0);
    program->loop_ended();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }
};

TEST_F(Quit, WithNothingRunningItGoesStraightThrough) {
  EXPECT_LT(quit_and_time(), kQuitLimit);
  EXPECT_TRUE(logged("shutting down"));
  EXPECT_FALSE(logged("limit passed"));
  program->finished();
  EXPECT_EQ(overran.get_future().wait_for(0s), std::future_status::timeout);
}

TEST_F(Quit, AHangingRouterRunIsAbandonedAtTheServicesLimitAndNamed) {
  std::promise<void> held;
  util::async::spawn(runtime.executor(), "held mapper", [mapper = app->upnp(), &held]() -> asio::awaitable<void> {
    auto guard = co_await mapper->lock();
    held.set_value();
    co_await util::async::sleep_for(1h);
  });
  ASSERT_EQ(held.get_future().wait_for(5s), std::future_status::ready);
  const auto took = quit_and_time();
  EXPECT_GE(took, kServicesLimit);
  EXPECT_LT(took, kQuitLimit);
  EXPECT_TRUE(logged("shutdown limit passed not_stopped=router forwards"));
  EXPECT_FALSE(logged("quit passed its time limit"));
  program->finished();
  EXPECT_EQ(overran.get_future().wait_for(0s), std::future_status::timeout);
}

TEST_F(Quit, AStuckRuntimeStillEndsTheProcessAndSaysWhatDidNotStop) {
  // Both runtime threads blocked: the exit task cannot even begin.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 2; ++i) asio::post(runtime.io(), [released] { released.wait(); });
  const auto start = std::chrono::steady_clock::now();
  program->request_quit();
  ASSERT_EQ(overran.get_future().wait_for(kQuitLimit + 5s), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - start, kQuitLimit);
  EXPECT_TRUE(logged("quit passed its time limit; exiting anyway not_stopped=services")) << [] {
    std::string all;
    for (const auto& e : logging::get_logs()) all += e.message + "\n";
    return all;
  }();
  // Let go, so the test itself can end in order.
  release.set_value();
  EXPECT_EQ(shell.run(), 0);
}

TEST_F(Quit, ExitsAreRefusedUntilTheServicesStopAndTwoQuitsShutDownOnce) {
  EXPECT_FALSE(program->allow_exit(0)) << "an exit before the services stopped is refused";
  program->request_quit();  // the tray's Quit on top of the refused exit: no second shutdown
  EXPECT_EQ(shell.run(), 0) << "the exit after the orderly stop goes through";
  EXPECT_TRUE(program->allow_exit(0));
  program->loop_ended();
  program->finished();
  int shutdowns = 0;
  for (const auto& e : logging::get_logs()) shutdowns += e.message == "shutting down";
  EXPECT_EQ(shutdowns, 1);
}

TEST_F(Quit, AJellyfinThatDoesNotStopAndAStuckRouterRunAreLeftAtTheirLimits) {
  // A signed-in Jellyfin that takes the shutdown request and then never exits: its stop
  // waits out the 15 s grace, far past the services' limits.
  app.reset();
  fs::remove_all(home);
  const auto planted = fake_jellyfin::plant_installed(home / "data" / "jellyfin",
                                                      {{"mode", "ignore-shutdown"}, {"tokens", {"quit-token"}}});
  config::Settings s;
  s.jellyfin.enabled = true;
  s.jellyfin.http_port = planted.port;
  s.jellyfin.https_port = testsupport::reserve_port();
  s.jellyfin.device_id = "0123456789abcdef0123456789abcdef";
  write_settings(s);
  const orchestrator::ShutdownTiming limits{1000ms, 300ms};
  app = orchestrator::App::load(
      runtime.executor(), folders(), [] {}, limits);
  app->set_jellyfin_token("quit-token");
  program->set_app(app);
  std::promise<void> applied;
  util::async::spawn(runtime.executor(), "apply", [app = app, &applied]() -> asio::awaitable<void> {
    co_await app->apply();
    applied.set_value();
  });
  ASSERT_EQ(applied.get_future().wait_for(10s), std::future_status::ready);
  testsupport::eventually([&] { return app->jellyfin()->status().phase == jellyfin::JellyfinPhase::running; });
  ASSERT_EQ(app->jellyfin()->status().phase, jellyfin::JellyfinPhase::running);
  std::promise<void> held;
  util::async::spawn(runtime.executor(), "held mapper", [mapper = app->upnp(), &held]() -> asio::awaitable<void> {
    auto guard = co_await mapper->lock();
    held.set_value();
    co_await util::async::sleep_for(1h);
  });
  ASSERT_EQ(held.get_future().wait_for(5s), std::future_status::ready);

  const auto took = quit_and_time();
  EXPECT_GE(took, limits.whole) << "the stuck router run holds the services until the whole limit";
  EXPECT_LT(took, kQuitLimit);
  EXPECT_EQ(app->jellyfin()->status().phase, jellyfin::JellyfinPhase::stopping)
      << "Jellyfin was left at its own limit, still stopping";
  EXPECT_TRUE(logged("shutdown limit passed")) << "the log names what did not stop";
  EXPECT_TRUE(logged("router forwards"));
  program->finished();
  EXPECT_EQ(overran.get_future().wait_for(0s), std::future_status::timeout);
}

TEST_F(Quit, PastTheLimitTheDefaultEndsTheProcessWithCodeZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        lib::Runtime stuck{1};
        shell::HeadlessShell quiet{[](int) { return false; }};
        lib::Program doomed(stuck, quiet, lib::QuitLimits{200ms, {}});
        asio::post(stuck.io(), [] { std::this_thread::sleep_for(1h); });  // the runtime's one thread, stuck
        doomed.request_quit();
        std::this_thread::sleep_for(10s);  // the limit ends the process long before this
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "quit passed its time limit; exiting anyway not_stopped=services");
}

}  // namespace
