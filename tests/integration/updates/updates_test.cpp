// The updater against a real release feed on loopback, with installers signed here.
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <sstream>

#include "config/settings.h"
#include "fakes/update_feed.h"
#include "lib/runtime.h"
#include "log/log.h"
#include "orchestrator/app.h"
#include "support/line_client.h"
#include "updates/updates.h"
#include "util/async/notify.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr const char* kBusy = "An update is already being checked or installed";

std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::tcp::v4(), 0});
  return a.local_endpoint().port();
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Index of the first captured line with that message, or -1.
long log_index(const std::string& message) {
  auto logs = logging::get_logs();
  for (std::size_t i = 0; i < logs.size(); ++i)
    if (logs[i].message.starts_with(message)) return static_cast<long>(i);
  return -1;
}

class Updates : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tq-no-bus", 1);
    logging::init(*logging::Filter::parse("debug"));
  }
  fs::path home = fs::temp_directory_path() / ("tq-updates-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fakes::UpdateFeed feed;
  fakes::MinisignKey key;
  lib::Runtime runtime{3};
  std::shared_ptr<orchestrator::App> app;
  std::atomic<orchestrator::App*> watched{nullptr};
  std::mutex seen_mutex;
  std::vector<updates::UpdateStatus> seen;  // the status at every change call
  std::atomic<int> restarts{0};

  void SetUp() override {
    fs::remove_all(home);
    logging::clear_logs();
  }
  void TearDown() override {
    feed.release_download();
    if (app) run([&]() -> asio::awaitable<void> { co_await app->shutdown(); });
    runtime.stop();
    fs::remove_all(home);
  }

  void load(config::Settings s = {}) {
    fs::create_directories(home / "config");
    ASSERT_TRUE(config::write_settings(s, home / "config" / "settings.json"));
    app = orchestrator::App::load(runtime.executor(), {home / "config", home / "data"}, [this] { record(); },
                                  {2000ms, 1000ms});
    updates::UpdaterConfig config;
    config.endpoint = feed.feed_url();
    config.pubkey = key.public_key_b64();
    config.current_version = "1.1.1";
    app->updates()->set_updater(config);
    app->updates()->set_restart_path([this] { ++restarts; });
    watched = app.get();
  }
  void record() {
    if (auto* a = watched.load()) {
      std::lock_guard lock(seen_mutex);
      seen.push_back(a->updates()->status());
    }
  }
  std::vector<updates::UpdateStatus> statuses() {
    std::lock_guard lock(seen_mutex);
    return seen;
  }
  updates::UpdateStatus status() { return app->updates()->status(); }

  template <class F>
  void run(F f) {
    std::promise<void> done;
    asio::co_spawn(runtime.executor(), std::move(f), [&](std::exception_ptr e) {
      if (e) done.set_exception(e);
      else done.set_value();
    });
    done.get_future().get();
  }
  updates::Outcome check() {
    updates::Outcome out;
    run([&]() -> asio::awaitable<void> { out = co_await updates::check_for_update(app); });
    return out;
  }
  updates::Outcome install() {
    updates::Outcome out;
    run([&]() -> asio::awaitable<void> { out = co_await updates::install_update(app); });
    return out;
  }

  // A shell script that notes whether the Syncplay port still answers and its argument.
  std::string installer_script(std::uint16_t syncplay_port, int exit_code = 0) {
    return "#!/bin/bash\n"
           "if (exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(syncplay_port) + ") 2>/dev/null; "
           "then echo listening; else echo stopped; fi >> '" + (home / "ran").string() + "'\n"
           "echo \"$1\" >> '" + (home / "ran").string() + "'\n"
           "exit " + std::to_string(exit_code) + "\n";
  }
  void offer_installer(const std::string& installer) {
    feed.offer("1.2.0", installer, key.sign(installer).feed_text(), "Fixes");
  }
  void start_syncplay(std::uint16_t port) {
    config::Settings s;
    s.syncplay.enabled = true;
    s.syncplay.port = port;
    load(s);
    run([&]() -> asio::awaitable<void> { co_await app->apply(); });
    ASSERT_TRUE(app->syncplay_status().running);
  }
};

TEST_F(Updates, NoNewerReleaseEndsUpToDateAndClearsTheLastError) {
  load();
  feed.answer_feed(500, "oops");
  auto failed = check();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Could not fetch a valid release JSON from the remote");
  EXPECT_EQ(status().phase, "error");
  EXPECT_EQ(status().error, "Could not check for updates: Could not fetch a valid release JSON from the remote");

  struct Case { const char* why; int status; const char* version; };
  const Case cases[] = {
      {"the running version", 200, "1.1.1"},
      {"an older version", 200, "1.0.9"},
      {"no content", 204, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.version) feed.offer(c.version, "x", key.sign("x").feed_text(), "old notes");
    else feed.answer_feed(204);
    {
      std::lock_guard lock(seen_mutex);
      seen.clear();
    }
    ASSERT_TRUE(check());
    auto s = status();
    EXPECT_EQ(s.phase, "upToDate");
    EXPECT_FALSE(s.version);
    EXPECT_FALSE(s.notes);
    EXPECT_FALSE(s.error);
    ASSERT_TRUE(s.last_check);
    EXPECT_GT(*s.last_check, 1'700'000'000);
    auto trail = statuses();
    ASSERT_FALSE(trail.empty());
    EXPECT_EQ(trail.front().phase, "checking");
    EXPECT_FALSE(trail.front().error) << "a new check first removes the old error";
  }
  EXPECT_EQ(feed.installer_requests(), 0);
}

TEST_F(Updates, ANewerReleaseDownloadsWithProgressAndEndsReady) {
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "no Content-Length" : "with Content-Length");
    load();
    {
      std::lock_guard lock(seen_mutex);
      seen.clear();
    }
    std::string installer(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < installer.size(); ++i) installer[i] = static_cast<char>(i * 31 + i / 4096);
    feed.send_chunked(chunked);
    offer_installer(installer);
    auto r = check();
    ASSERT_TRUE(r) << r.error();

    auto s = status();
    EXPECT_EQ(s.phase, "ready");
    EXPECT_EQ(s.version, "1.2.0");
    EXPECT_EQ(s.notes, "Fixes");
    EXPECT_EQ(s.downloaded, installer.size());
    if (chunked) EXPECT_FALSE(s.total);
    else EXPECT_EQ(s.total, installer.size());
    ASSERT_TRUE(app->updates()->pending());
    EXPECT_EQ(*app->updates()->pending()->bytes, installer);

    // The trail: checking, downloading from 0 upwards chunk by chunk, then ready.
    auto trail = statuses();
    ASSERT_GE(trail.size(), 5u);
    EXPECT_EQ(trail.front().phase, "checking");
    EXPECT_EQ(trail[1].phase, "downloading");
    EXPECT_EQ(trail[1].downloaded, 0u);
    EXPECT_FALSE(trail[1].total);
    std::uint64_t last = 0;
    int chunks = 0;
    for (std::size_t i = 2; i + 1 < trail.size(); ++i) {
      EXPECT_EQ(trail[i].phase, "downloading");
      EXPECT_GT(trail[i].downloaded, last);
      last = trail[i].downloaded;
      ++chunks;
      if (chunked) EXPECT_FALSE(trail[i].total);
      else EXPECT_EQ(trail[i].total, installer.size());
    }
    EXPECT_GT(chunks, 1) << "progress arrives per chunk";
    EXPECT_EQ(trail.back().phase, "ready");
    EXPECT_LT(log_index("update available, downloading"), log_index("update downloaded and verified"));
    EXPECT_GE(log_index("update available, downloading"), 0);

    // A ready update is not fetched again: the feed is not even asked.
    const int asked = feed.feed_requests();
    const auto checked_at = status().last_check;
    ASSERT_TRUE(check());
    EXPECT_EQ(feed.feed_requests(), asked);
    EXPECT_EQ(status().last_check, checked_at);
    EXPECT_EQ(status().phase, "ready");
    run([&]() -> asio::awaitable<void> { co_await app->shutdown(); });
    app.reset();
    watched = nullptr;
    fs::remove_all(home);
  }
}

TEST_F(Updates, AnInstallerThatFailsItsSignatureIsKeptNowhere) {
  load();
  const std::string installer = "#!/bin/sh\ntouch '" + (home / "ran").string() + "'\n";
  fakes::MinisignKey other;
  auto comment_edited = key.sign(installer, false);
  comment_edited.trusted_comment = "timestamp:1800000000\tfile:other";
  struct Case { const char* why; std::string served; std::string signature; const char* error; };
  const Case cases[] = {
      {"another key", installer, other.sign(installer).feed_text(),
       "The signature was created with a different key than the one provided"},
      {"tampered installer", installer + "rm -rf ~\n", key.sign(installer).feed_text(),
       "The signature verification failed"},
      {"tampered, plain signature", installer + "#", key.sign(installer, false).feed_text(),
       "The signature verification failed"},
      {"trusted comment edited", installer, comment_edited.feed_text(), "Comment signature verification failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    feed.offer("1.2.0", c.served, c.signature, "Fixes");
    auto r = check();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    auto s = status();
    EXPECT_EQ(s.phase, "error");
    EXPECT_EQ(s.error, std::string("Could not download the update: ") + c.error);
    EXPECT_EQ(s.version, "1.2.0") << "the offered version still shows";
    EXPECT_EQ(s.downloaded, c.served.size());
    EXPECT_FALSE(app->updates()->pending());
    auto installed = install();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "No update is ready to install");
  }
  EXPECT_FALSE(fs::exists(home / "ran")) << "unverified code never runs";
  EXPECT_GE(log_index("update download failed"), 0);
}

TEST_F(Updates, AnUnreachableFeedIsACheckFailure) {
  load();
  auto config = app->updates()->updater();
  config.endpoint = "http://127.0.0.1:" + std::to_string(free_port()) + "/latest.json?token=secret";
  app->updates()->set_updater(config);
  auto r = check();
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().starts_with("Could not")) << r.error();
  EXPECT_EQ(r.error().find("secret"), std::string::npos) << "no query in the error text";
  auto s = status();
  EXPECT_EQ(s.phase, "error");
  EXPECT_EQ(s.error, "Could not check for updates: " + r.error());
  EXPECT_TRUE(s.last_check);
  EXPECT_GE(log_index("update check failed"), 0);
}

TEST_F(Updates, OneOperationAtATime) {
  load();
  offer_installer(std::string(512 * 1024, 'i'));
  feed.hold_download();
  std::promise<updates::Outcome> first;
  asio::co_spawn(runtime.executor(), updates::check_for_update(app),
                 [&](std::exception_ptr, updates::Outcome o) { first.set_value(o); });
  feed.wait_download_started();

  auto second = check();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kBusy);
  auto installing = install();
  ASSERT_FALSE(installing);
  EXPECT_EQ(installing.error(), kBusy);
  EXPECT_EQ(status().phase, "downloading") << "the running download is not disturbed";
  EXPECT_EQ(feed.feed_requests(), 1);

  feed.release_download();
  auto done = first.get_future().get();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(status().phase, "ready");
}

TEST_F(Updates, InstallingStopsTheServicesFirstThenRunsTheVerifiedInstallerAndRestarts) {
  const auto port = free_port();
  start_syncplay(port);
  offer_installer(installer_script(port));

  auto early = install();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "No update is ready to install");

  ASSERT_TRUE(check());
  EXPECT_FALSE(fs::exists(home / "ran")) << "downloading runs nothing";
  auto r = install();
  ASSERT_TRUE(r) << r.error();

  char exe[4096];
  const auto n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(read_file(home / "ran"), "stopped\n" + std::string(exe, n) + "\n")
      << "the installer ran once, after Syncplay had stopped, with the program file as its argument";
  EXPECT_EQ(restarts, 1);
  EXPECT_TRUE(app->updates()->hook_ran());
  EXPECT_EQ(status().phase, "installing");
  const auto installing = log_index("installing update");
  ASSERT_GE(installing, 0);
  EXPECT_LT(installing, log_index("shutting down"));
}

TEST_F(Updates, AnInstallerThatFailsAfterTheStopStillRestartsAndStaysReady) {
  const auto port = free_port();
  start_syncplay(port);
  offer_installer(installer_script(port, 3));
  ASSERT_TRUE(check());

  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the installer exited with code 3");
  auto s = status();
  EXPECT_EQ(s.phase, "ready");
  EXPECT_EQ(s.error, "Could not install the update: the installer exited with code 3");
  EXPECT_EQ(restarts, 1) << "the services are gone, so the program starts again";
  EXPECT_GE(log_index("update install failed"), 0);

  // The update stays ready and the permit is free: a second attempt runs it again.
  EXPECT_FALSE(install());
  const std::string ran = read_file(home / "ran");
  EXPECT_EQ(std::count(ran.begin(), ran.end(), '\n'), 4);
}

// The loop's clock and sleeps, driven by the test one wake-up at a time.
struct Stepper {
  util::async::Notify go;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::chrono::milliseconds> asked;
  std::chrono::steady_clock::time_point now{};

  updates::LoopTiming timing() {
    updates::LoopTiming t;
    t.now = [this] {
      std::lock_guard lock(mutex);
      return now;
    };
    t.sleep = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
      {
        std::lock_guard lock(mutex);
        asked.push_back(d);
        now += d;
      }
      cv.notify_all();
      co_await go.notified();
    };
    return t;
  }
  // Lets the loop past its current sleep and waits until it sleeps again.
  void wake() {
    std::unique_lock lock(mutex);
    const auto before = asked.size();
    go.notify_one();
    cv.wait(lock, [&] { return asked.size() > before; });
  }
  void wait_first_sleep() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return !asked.empty(); });
  }
};

TEST_F(Updates, TheLoopChecksAtMostEverySixHoursAndOnlyWhileAutomaticUpdatesAreOn) {
  config::Settings s;
  s.updates.auto_check = true;
  load(s);
  feed.answer_feed(204);
  Stepper stepper;
  auto task = util::async::spawn(runtime.executor(), [&] { return updates::background_loop(app, stepper.timing()); });
  stepper.wait_first_sleep();
  EXPECT_EQ(stepper.asked.front(), 60s);
  EXPECT_EQ(feed.feed_requests(), 0);

  stepper.wake();  // t = 60 s: the first check
  EXPECT_EQ(feed.feed_requests(), 1);
  EXPECT_EQ(stepper.asked.back(), 600s);
  for (int i = 1; i < 36; ++i) stepper.wake();  // up to t = 60 + 35 * 600 s
  EXPECT_EQ(feed.feed_requests(), 1);
  stepper.wake();  // t = 60 + 36 * 600 s: six hours after the first check
  EXPECT_EQ(feed.feed_requests(), 2);

  // A check from elsewhere does not move the loop's instant.
  ASSERT_TRUE(check());
  EXPECT_EQ(feed.feed_requests(), 3);

  auto off = app->settings();
  off.updates.auto_check = false;
  ASSERT_TRUE(app->save_settings(off));
  for (int i = 0; i < 40; ++i) stepper.wake();
  EXPECT_EQ(feed.feed_requests(), 3) << "automatic updates off: nothing is checked";
  task.abort();
  stepper.go.notify_one();
  task.join();
}

TEST_F(Updates, TheLoopInstallsAReadyUpdateOnceNobodyUsesSyncplay) {
  const auto port = free_port();
  config::Settings s;
  s.updates.auto_check = true;
  s.syncplay.enabled = true;
  s.syncplay.port = port;
  load(s);
  run([&]() -> asio::awaitable<void> { co_await app->apply(); });
  offer_installer(installer_script(port));

  auto viewer = std::make_unique<testsupport::LineClient>(port);
  viewer->send(R"({"Hello":{"username":"ann","room":{"name":"lobby"},"version":"1.7.0"}})");
  ASSERT_TRUE(viewer->line_with("\"Hello\""));

  Stepper stepper;
  auto task = util::async::spawn(runtime.executor(), [&] { return updates::background_loop(app, stepper.timing()); });
  stepper.wait_first_sleep();
  stepper.wake();
  EXPECT_EQ(status().phase, "ready");
  EXPECT_FALSE(fs::exists(home / "ran")) << "someone is watching";
  EXPECT_GE(log_index("update ready; waiting until nobody is using Syncplay"), 0);
  stepper.wake();
  EXPECT_FALSE(fs::exists(home / "ran"));

  viewer.reset();
  for (int i = 0; i < 500 && app->syncplay_status().users > 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(app->syncplay_status().users, 0u);
  stepper.wake();
  EXPECT_EQ(read_file(home / "ran").substr(0, 8), "stopped\n");
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(feed.feed_requests(), 1) << "the ready update was not fetched again";
  task.abort();
  stepper.go.notify_one();
  task.join();
}

TEST_F(Updates, CheckThenInstallInstallsOnlyAfterASuccessfulCheck) {
  const auto port = free_port();
  start_syncplay(port);
  feed.answer_feed(500);
  run([&]() -> asio::awaitable<void> { co_await updates::check_then_install(app); });
  EXPECT_EQ(status().phase, "error");
  EXPECT_EQ(restarts, 0);

  offer_installer(installer_script(port));
  run([&]() -> asio::awaitable<void> { co_await updates::check_then_install(app); });
  EXPECT_TRUE(fs::exists(home / "ran"));
  EXPECT_EQ(restarts, 1);
}

}  // namespace
