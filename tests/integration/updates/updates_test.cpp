// The updater against a real release feed on loopback, with artifacts signed by Debian's
// minisign tool, installing into a program file of its own or through a stand-in pkexec.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>
#include <sstream>

#include "config/settings.h"
#include "fakes/minisign_tool.h"
#include "fakes/update_feed.h"
#include "lib/runtime.h"
#include "log/log.h"
#include "orchestrator/app.h"
#include "orchestrator/updates.h"
#include "support/eventually.h"
#include "support/line_client.h"
#include "support/ports.h"
#include "support/versions.h"
#include "updates/install.h"
#include "updates/minisign.h"
#include "util/async/notify.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Exact text that a check and an installation both return while another operation is running.
// OneOperationAtATime compares against it.
constexpr const char* kBusy = "An update is already being checked or installed";
const std::string kNewer = testsupport::newer_version();  // what the feed offers

using testsupport::reserve_port;

// Copies the whole stream, so newlines stay as they are. A file that cannot be opened gives an
// empty string, and the comparison in the test then fails with both texts shown.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Index of the first captured line with that message, or -1.
long log_index(const std::string& message) {
  auto logs = logging::get_logs();
  // Matches on the start of the message, because a message can carry fields after its text, as in
  // "update from the tray failed error=...".
  for (std::size_t i = 0; i < logs.size(); ++i)
    if (logs[i].message.starts_with(message)) return static_cast<long>(i);
  // -1 is below every real index, so a check that one message comes before another must also check
  // that the earlier one was found.
  return -1;
}

// The process id keeps test processes that run at the same time apart. The keys are shared by the
// whole suite, while the pkexec folder is emptied for each test.
fs::path keys_dir() { return fs::temp_directory_path() / ("tq-updates-keys-" + std::to_string(::getpid())); }
fs::path pkexec_dir() { return fs::temp_directory_path() / ("tq-updates-pkexec-" + std::to_string(::getpid())); }

// True when a TCP connection to loopback is accepted. The error code overload turns a refusal into
// a plain false instead of an exception.
bool port_answers(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// A final newline adds no empty entry: "a\nb\n" gives two lines, and an empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Directory iteration has no fixed order, so the names are sorted to let tests compare whole lists
// or rely on a position.
std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Gives each test its own folders, feed and runtime. A test calls load() to create the App,
// directly or through start_syncplay(), and then check() or install(), which block the test thread
// until the coroutine on the runtime has ended.
class Updates : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tq-no-bus", 1);
    // Read by the stand-in pkexec; set before any runtime thread exists.
    ::setenv("TQ_FAKE_PKEXEC_DIR", pkexec_dir().c_str(), 1);
    logging::init(*logging::Filter::parse("debug"));
    // The public half of this pair is what load() configures. The other pair makes signatures that
    // are well formed but must be refused.
    key = std::make_unique<fakes::MinisignTool>(keys_dir() / "release");
    other = std::make_unique<fakes::MinisignTool>(keys_dir() / "other");
  }
  static void TearDownTestSuite() {
    // Both tools go before the folder that holds their keys is removed.
    key.reset();
    other.reset();
    fs::remove_all(keys_dir());
  }
  static inline std::unique_ptr<fakes::MinisignTool> key;
  static inline std::unique_ptr<fakes::MinisignTool> other;

  // The process id and the test name together keep tests from sharing files.
  fs::path home = fs::temp_directory_path() / ("tq-updates-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::path program_file = home / "app" / "tavrelunequenvale";
  fakes::UpdateFeed feed;
  // Members are destroyed in reverse order, so the App goes before the runtime it works on, and
  // the feed outlives both.
  lib::Runtime runtime{3};
  std::shared_ptr<orchestrator::App> app;
  // Read by record() on runtime threads while the test thread sets it, so it is atomic. It is null
  // until load() has finished, and changes before that are not recorded.
  std::atomic<orchestrator::App*> watched{nullptr};
  std::mutex seen_mutex;
  std::vector<updates::UpdateStatus> seen;  // the status at every change call
  // Counts the calls that would restart the program.
  std::atomic<int> restarts{0};

  void SetUp() override {
    // Clears what an earlier process with the same id may have left behind.
    fs::remove_all(home);
    fs::remove_all(pkexec_dir());
    fs::create_directories(pkexec_dir());
    fs::create_directories(program_file.parent_path());
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // mode is set.
    std::ofstream(program_file) << "old program\n";
    fs::permissions(program_file, fs::perms(0755));
    // The log belongs to the process, not to the fixture. Without this, log_index() could find a
    // message from an earlier test.
    logging::clear_logs();
  }
  // The order matters. A download still held by a test that stopped early is let go first, the App
  // shuts down while the runtime can still run its coroutine, and the folders go once the runtime
  // has stopped. The App may be null, since some tests reset it themselves.
  void TearDown() override {
    feed.release_download();
    if (app) run([&]() -> asio::awaitable<void> { co_await app->shutdown(); });
    runtime.stop();
    fs::remove_all(home);
    fs::remove_all(pkexec_dir());
  }
  std::string program() { return read_file(program_file); }
  // The stand-in pkexec in place of the real one, for a .deb build.
  void as_deb() {
    // Starts from what load() set, so it must be called after it. The program file stays
    // configured, which lets a test show that it is left alone.
    auto where = app->updates()->installation();
    where.kind = updates::InstallerKind::deb;
    where.pkexec = (fs::path(std::getenv("TQ_BINARY_DIR")) / "fakes" / "fake_pkexec").string();
    app->updates()->set_installation(where);
  }

  // Writes the settings to disk, loads the App from them, and then points the updater at the
  // loopback feed and the temporary program. It does not call apply(); start_syncplay() does that
  // when a test needs a running service. An assertion that fails here leaves this function, not
  // the test.
  void load(config::Settings s = {}) {
    fs::create_directories(home / "config");
    ASSERT_TRUE(config::write_settings(s, home / "config" / "settings.json"));
    app = orchestrator::App::load(runtime.executor(), {home / "config", home / "data"}, [this] { record(); },
                                  {2000ms, 1000ms});
    updates::UpdaterConfig config;
    config.endpoint = feed.feed_url();
    config.pubkey = key->public_key_b64();
    // The version a release from the feed is compared with.
    config.current_version = testsupport::kVersion;
    app->updates()->set_updater(config);
    updates::Installation where;
    where.kind = updates::InstallerKind::program_file;
    where.program_file = program_file;
    app->updates()->set_installation(where);
    app->updates()->set_restart_path([this] { ++restarts; });
    // Set last, so record() looks at the App only once its updater is configured.
    watched = app.get();
  }
  void record() {
    if (auto* a = watched.load()) {
      // The lock is taken before the status is read, so two calls on different threads cannot
      // store their snapshots in swapped order.
      std::lock_guard lock(seen_mutex);
      seen.push_back(a->updates()->status());
    }
  }
  // Returns a copy, so the caller can walk the trail without holding the lock.
  std::vector<updates::UpdateStatus> statuses() {
    std::lock_guard lock(seen_mutex);
    return seen;
  }
  updates::UpdateStatus status() { return app->updates()->status(); }

  template <class F>
  void run(F f) {
    // Blocks until the coroutine has ended and rethrows its exception in the test. The callers'
    // lambdas capture locals by reference, which works because those locals outlive this wait.
    std::promise<void> done;
    asio::co_spawn(asio::make_strand(runtime.executor()), std::move(f), [&](std::exception_ptr e) {
      if (e)
        done.set_exception(e);
      else
        done.set_value();
    });
    done.get_future().get();
  }
  orchestrator::UpdateOutcome check() {
    orchestrator::UpdateOutcome out;
    // The runtime thread writes the outcome before the promise is fulfilled, so it is complete
    // when run() returns.
    run([&]() -> asio::awaitable<void> { out = co_await orchestrator::check_for_update(app); });
    return out;
  }
  orchestrator::UpdateOutcome install() {
    orchestrator::UpdateOutcome out;
    run([&]() -> asio::awaitable<void> { out = co_await orchestrator::install_update(app); });
    return out;
  }

  // Signs exactly the bytes that are served, with the configured key, so this offer passes
  // verification.
  void offer_installer(const std::string& installer) { feed.offer(kNewer, installer, key->sign(installer), "Fixes"); }
  void start_syncplay(std::uint16_t port) {
    config::Settings s;
    s.syncplay.enabled = true;
    s.syncplay.port = port;
    load(s);
    // Loading reads the settings; apply() starts the service they describe.
    run([&]() -> asio::awaitable<void> { co_await app->apply(); });
    ASSERT_TRUE(app->syncplay_status().running);
  }
};

TEST_F(Updates, NoNewerReleaseEndsUpToDateAndClearsTheLastError) {
  load();
  // Puts the App into the error state first, so the first case below also shows that a good check
  // clears it.
  feed.answer_feed(500, "oops");
  auto failed = check();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Could not fetch a valid release JSON from the remote");
  EXPECT_EQ(status().phase, updates::UpdatePhase::error);
  EXPECT_EQ(status().error, "Could not check for updates: Could not fetch a valid release JSON from the remote");

  // A null version stands for a feed that answers with no content.
  struct Case {
    const char* why;
    int status;
    const char* version;
  };
  // Kept in a named string because the table stores a pointer into it.
  const std::string older = testsupport::older_version();
  const Case cases[] = {
      {"the running version", 200, testsupport::kVersion.c_str()},
      {"an older version", 200, older.c_str()},
      {"no content", 204, nullptr},
  };
  // The cases share one App, so each starts from the state the previous one left.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.version)
      feed.offer(c.version, "x", key->sign("x"), "old notes");
    else
      feed.answer_feed(204);
    {
      std::lock_guard lock(seen_mutex);
      // Drops the earlier entries, so the front of the trail is the first status of this check.
      seen.clear();
    }
    ASSERT_TRUE(check());
    auto s = status();
    EXPECT_EQ(s.phase, updates::UpdatePhase::up_to_date);
    EXPECT_FALSE(s.version);
    EXPECT_FALSE(s.notes);
    EXPECT_FALSE(s.error);
    ASSERT_TRUE(s.last_check);
    // Seconds since the Unix epoch. The bound lies in November 2023, so a zero or a time counted
    // from boot fails.
    EXPECT_GT(*s.last_check, 1'700'000'000);
    auto trail = statuses();
    ASSERT_FALSE(trail.empty());
    EXPECT_EQ(trail.front().phase, updates::UpdatePhase::checking);
    EXPECT_FALSE(trail.front().error) << "a new check first removes the old error";
  }
  // None of the releases was newer, so the feed was not asked for an installer in any case.
  EXPECT_EQ(feed.installer_requests(), 0);
}

TEST_F(Updates, ANewerReleaseDownloadsWithProgressAndEndsReady) {
  // Each pass loads a new App, because one that already holds a ready update does not ask the feed
  // again.
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "no Content-Length" : "with Content-Length");
    load();
    {
      std::lock_guard lock(seen_mutex);
      seen.clear();
    }
    // 3145745 bytes: several chunks long, and not a multiple of a usual buffer size, so the last
    // read is a partial one.
    std::string installer(3 * 1024 * 1024 + 17, '\0');
    // The pattern shifts by one every 4096 bytes: byte 0 is 0 and byte 4096 is 1. A lost, repeated
    // or swapped block therefore shows up in the comparison with the original.
    for (std::size_t i = 0; i < installer.size(); ++i) installer[i] = static_cast<char>(i * 31 + i / 4096);
    feed.send_chunked(chunked);
    offer_installer(installer);
    auto r = check();
    ASSERT_TRUE(r) << r.error();

    auto s = status();
    EXPECT_EQ(s.phase, updates::UpdatePhase::ready);
    EXPECT_EQ(s.version, kNewer);
    EXPECT_EQ(s.notes, "Fixes");
    EXPECT_EQ(s.downloaded, installer.size());
    // The total comes from Content-Length. Without that header it stays unset, even once the whole
    // size is known from the download.
    if (chunked)
      EXPECT_FALSE(s.total);
    else
      EXPECT_EQ(s.total, installer.size());
    ASSERT_TRUE(app->updates()->pending());
    EXPECT_EQ(*app->updates()->pending()->bytes, installer);

    // The trail: checking, downloading from 0 upwards chunk by chunk, then ready.
    auto trail = statuses();
    // Five is the least that fits: checking, downloading at 0, two steps of progress, and ready.
    ASSERT_GE(trail.size(), 5u);
    EXPECT_EQ(trail.front().phase, updates::UpdatePhase::checking);
    EXPECT_EQ(trail[1].phase, updates::UpdatePhase::downloading);
    EXPECT_EQ(trail[1].downloaded, 0u);
    EXPECT_FALSE(trail[1].total);
    std::uint64_t last = 0;
    int chunks = 0;
    // Skips the checking entry, the first downloading entry and the final ready entry, which are
    // checked on their own.
    for (std::size_t i = 2; i + 1 < trail.size(); ++i) {
      EXPECT_EQ(trail[i].phase, updates::UpdatePhase::downloading);
      // Strictly greater, so an update that reports no new bytes fails, and so does a count that
      // goes back.
      EXPECT_GT(trail[i].downloaded, last);
      last = trail[i].downloaded;
      ++chunks;
      if (chunked)
        EXPECT_FALSE(trail[i].total);
      else
        EXPECT_EQ(trail[i].total, installer.size());
    }
    EXPECT_GT(chunks, 1) << "progress arrives per chunk";
    EXPECT_EQ(trail.back().phase, updates::UpdatePhase::ready);
    EXPECT_LT(log_index("update available, downloading"), log_index("update downloaded and verified"));
    // Needed beside the comparison above, which would also hold if the first message were missing
    // and its index were -1.
    EXPECT_GE(log_index("update available, downloading"), 0);

    // A ready update is not fetched again: the feed is not even asked.
    const int asked = feed.feed_requests();
    const auto checked_at = status().last_check;
    ASSERT_TRUE(check());
    EXPECT_EQ(feed.feed_requests(), asked);
    EXPECT_EQ(status().last_check, checked_at);
    EXPECT_EQ(status().phase, updates::UpdatePhase::ready);
    run([&]() -> asio::awaitable<void> { co_await app->shutdown(); });
    app.reset();
    watched = nullptr;
    // The next pass then starts without settings or data from this one. The program file goes too,
    // but this test installs nothing.
    fs::remove_all(home);
  }
}

// The .minisig file with its trusted comment line replaced.
std::string edit_trusted_comment(const std::string& signature_b64, const std::string& comment) {
  // The feed carries the whole signature file as base64, so it is decoded to text, changed by line
  // and encoded again.
  auto file = updates::minisign::base64_decode(signature_b64);
  if (!file) return {};
  auto lines = lines_of(*file);
  // A minisign file has four lines: untrusted comment, signature, trusted comment, and the
  // signature over that comment. Changing the third leaves the artifact's own signature valid, so
  // only the check of the comment can fail. at() throws if the file is shorter.
  lines.at(2) = "trusted comment: " + comment;
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return updates::minisign::base64_encode(out);
}

TEST_F(Updates, AnArtifactThatFailsItsSignatureIsKeptNowhere) {
  load();
  // Running this script would create the file "ran", so its absence at the end shows that nothing
  // executed it.
  const std::string artifact = "#!/bin/sh\ntouch '" + (home / "ran").string() + "'\n";
  // The served bytes and the signature are set apart, so a case can sign one text and deliver
  // another.
  struct Case {
    const char* why;
    std::string served;
    std::string signature;
    const char* error;
  };
  const Case cases[] = {
      {"another key", artifact, other->sign(artifact),
       "The signature was created with a different key than the one provided"},
      {"tampered artifact", artifact + "rm -rf ~\n", key->sign(artifact), "The signature verification failed"},
      {"tampered, legacy signature", artifact + "#", key->sign(artifact, true), "The signature verification failed"},
      {"trusted comment edited", artifact, edit_trusted_comment(key->sign(artifact), "file:other"),
       "Comment signature verification failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    feed.offer(kNewer, c.served, c.signature, "Fixes");
    auto r = check();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    auto s = status();
    EXPECT_EQ(s.phase, updates::UpdatePhase::error);
    EXPECT_EQ(s.error, std::string("Could not download the update: ") + c.error);
    EXPECT_EQ(s.version, kNewer) << "the offered version still shows";
    // The artifact arrives in full before its signature is judged, so the count equals the served
    // size even though the update is refused.
    EXPECT_EQ(s.downloaded, c.served.size());
    EXPECT_FALSE(app->updates()->pending());
    // A refused artifact must leave nothing that a later installation could pick up.
    auto installed = install();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "No update is ready to install");
  }
  EXPECT_FALSE(fs::exists(home / "ran")) << "unverified code never runs";
  EXPECT_EQ(program(), "old program\n") << "nor is it installed";
  EXPECT_GE(log_index("update download failed"), 0);

  // Both kinds of signature the tool makes are accepted.
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    feed.offer(kNewer, artifact, key->sign(artifact, legacy), "Fixes");
    auto r = check();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(status().phase, updates::UpdatePhase::ready);
    // With an update ready, the next check would return without a download and the legacy
    // signature would not be looked at. A new App makes the second pass fetch again.
    if (!legacy) {
      run([&]() -> asio::awaitable<void> { co_await app->shutdown(); });
      app.reset();
      watched = nullptr;
      load();
    }
  }
}

TEST_F(Updates, AnUnreachableFeedIsACheckFailure) {
  load();
  auto config = app->updates()->updater();
  // The test starts no server on this port, so the connection fails before there is an HTTP
  // answer. The query holds a marker word that must not turn up in the error text.
  config.endpoint = "http://127.0.0.1:" + std::to_string(reserve_port()) + "/latest.json?token=secret";
  app->updates()->set_updater(config);
  auto r = check();
  ASSERT_FALSE(r);
  // The returned error is the bare cause. The words "Could not check for updates: " are added in
  // the status, as checked below.
  EXPECT_FALSE(r.error().starts_with("Could not")) << r.error();
  EXPECT_EQ(r.error().find("secret"), std::string::npos) << "no query in the error text";
  auto s = status();
  EXPECT_EQ(s.phase, updates::UpdatePhase::error);
  EXPECT_EQ(s.error, "Could not check for updates: " + r.error());
  // A failed attempt counts as a check too, so the time is set.
  EXPECT_TRUE(s.last_check);
  EXPECT_GE(log_index("update check failed"), 0);
}

TEST_F(Updates, OneOperationAtATime) {
  load();
  offer_installer(std::string(512 * 1024, 'i'));
  // Must come before the check starts, or the download could finish before the other calls are
  // made.
  feed.hold_download();
  // run() would block until the check ended, so this one is started by hand and its outcome is
  // collected through a promise.
  std::promise<orchestrator::UpdateOutcome> first;
  asio::co_spawn(asio::make_strand(runtime.executor()), orchestrator::check_for_update(app),
                 [&](std::exception_ptr, orchestrator::UpdateOutcome o) { first.set_value(o); });
  // From here the first check is known to be in the middle of its download. Without the wait, the
  // second check could start first and win.
  feed.wait_download_started();

  auto second = check();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kBusy);
  auto installing = install();
  ASSERT_FALSE(installing);
  EXPECT_EQ(installing.error(), kBusy);
  EXPECT_EQ(status().phase, updates::UpdatePhase::downloading) << "the running download is not disturbed";
  // The second check was turned away before it reached the feed.
  EXPECT_EQ(feed.feed_requests(), 1);

  feed.release_download();
  // Waits for the held check to end, since its completion handler uses the promise on this stack.
  auto done = first.get_future().get();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(status().phase, updates::UpdatePhase::ready);
}

TEST_F(Updates, InstallingStopsTheServicesThenReplacesTheProgramFileAndRestarts) {
  const auto port = reserve_port();
  start_syncplay(port);
  const std::string next = "#!/bin/sh\necho 'version " + kNewer + "'\n" + std::string(200 * 1024, 'x');
  offer_installer(next);

  // Without an earlier check there is nothing to install, and the call must fail without stopping
  // Syncplay or changing the phase.
  auto early = install();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "No update is ready to install");
  EXPECT_EQ(status().phase, updates::UpdatePhase::idle) << "the status is not touched";

  ASSERT_TRUE(check());
  EXPECT_EQ(program(), "old program\n") << "downloading installs nothing";
  // A program file of its own can be replaced without asking anyone, which lets the background
  // loop install it.
  EXPECT_TRUE(status().unattended);
  auto r = install();
  ASSERT_TRUE(r) << r.error();

  EXPECT_EQ(program(), next);
  // The new file keeps the mode that SetUp() gave the old one, so it can still be executed.
  EXPECT_EQ(fs::status(program_file).permissions(), fs::perms(0755));
  EXPECT_EQ(folder_entries(program_file.parent_path()), std::vector<std::string>{"tavrelunequenvale"})
      << "nothing is left beside the program";
  EXPECT_FALSE(port_answers(port)) << "Syncplay was stopped";
  EXPECT_EQ(restarts, 1);
  EXPECT_TRUE(app->updates()->hook_ran());
  // After a success the phase stays at installing, because the restart is what follows.
  EXPECT_EQ(status().phase, updates::UpdatePhase::installing);
  const auto installing = log_index("installing update");
  ASSERT_GE(installing, 0);
  // The index on the left is at least 0, so this also fails when "shutting down" was not logged at
  // all.
  EXPECT_LT(installing, log_index("shutting down"));
}

TEST_F(Updates, AFailedInstallationLeavesTheOldFileAndStaysReady) {
  struct Case {
    const char* why;
    bool make_dir;           // the program's path is a folder: the rename after the stop fails
    const char* program_at;  // relative to home
    const char* error_start;
    bool stopped;  // the services were already stopped when it failed
  };
  // In the first case the target's folder does not exist, so the new file cannot be written beside
  // it and the services are left alone. In the second the new file can be written, but a file
  // cannot be renamed over a folder, and by then the services have stopped.
  const Case cases[] = {
      {"folder gone: nothing can be prepared", false, "gone/tavrelunequenvale", "create ", false},
      {"cannot be put in place after the stop", true, "app/dir", "replace ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto port = reserve_port();
    restarts = 0;
    start_syncplay(port);
    const fs::path target = home / c.program_at;
    if (c.make_dir) {
      fs::create_directories(target);
      // Gives the folder some content, so the check further down can show that the failed
      // replacement left it intact.
      std::ofstream(target / "keep") << "x";
    }
    auto where = app->updates()->installation();
    where.program_file = target;
    app->updates()->set_installation(where);
    offer_installer("new program");
    ASSERT_TRUE(check());

    // The second attempt shows that a failure uses up neither the update nor the chance to try
    // again.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = install();
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
      EXPECT_NE(r.error().find(target.parent_path().string()), std::string::npos) << r.error();
      auto s = status();
      EXPECT_EQ(s.phase, updates::UpdatePhase::ready);
      EXPECT_EQ(s.error, "Could not install the update: " + r.error());
      // Once the services are stopped, the program restarts even though the installation failed,
      // so the count is 1 after the first attempt and 2 after the second. If nothing was stopped
      // it stays 0.
      EXPECT_EQ(restarts, c.stopped ? attempt + 1 : 0);
      EXPECT_EQ(port_answers(port), !c.stopped) << "services keep running when nothing was stopped";
      EXPECT_TRUE(app->updates()->pending()) << "the update stays ready for another try";
    }
    EXPECT_EQ(program(), "old program\n");
    // In the second case the test's own folder sits beside the old program.
    const std::vector<std::string> left = c.make_dir ? std::vector<std::string>{"dir", "tavrelunequenvale"}
                                                     : std::vector<std::string>{"tavrelunequenvale"};
    EXPECT_EQ(folder_entries(program_file.parent_path()), left) << "nothing half-written is left";
    if (c.make_dir) EXPECT_EQ(folder_entries(target), std::vector<std::string>{"keep"});
    EXPECT_GE(log_index("update install failed"), 0);
    run([&]() -> asio::awaitable<void> { co_await app->shutdown(); });
    app.reset();
    watched = nullptr;
  }
}

// Calls the installer directly, without an App, so the hook can look at the folder at the moment
// the services would be stopped.
TEST(Install, TheHookRunsBetweenPreparingAndReplacing) {
  const fs::path dir = fs::temp_directory_path() / ("tq-install-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path file = dir / "prog";
  std::ofstream(file) << "old";
  updates::PendingUpdate update;
  update.bytes = std::make_shared<const std::string>("new");
  std::string seen_in_hook;
  std::vector<std::string> entries_in_hook;
  // Records what is on disk when the installer calls it. The installer must have written the new
  // file by then, but not yet renamed it.
  update.before_exit = [&] {
    seen_in_hook = read_file(file);
    entries_in_hook = folder_entries(dir);
  };
  updates::Installation where;
  where.kind = updates::InstallerKind::program_file;
  where.program_file = file;
  auto r = updates::install(update, where);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(seen_in_hook, "old") << "the running file stays until the services are stopped";
  ASSERT_EQ(entries_in_hook.size(), 2u) << "the new file is written before the stop";
  // The names are sorted and a dot comes before a letter, so the temporary file is entry 0 and
  // "prog" is entry 1.
  EXPECT_TRUE(entries_in_hook[0].starts_with(".prog.update-")) << entries_in_hook[0];
  EXPECT_EQ(read_file(file), "new");

  // Emptied so that a call of the hook in either failing installation below would show: the file
  // now holds "new", and the hook would store that.
  seen_in_hook.clear();
  where.program_file.clear();
  auto unknown = updates::install(update, where);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "the program file is unknown");

  where.kind = updates::InstallerKind::deb;
  where.pkexec = (dir / "no-pkexec").string();
  auto no_pkexec = updates::install(update, where);
  ASSERT_FALSE(no_pkexec);
  // Error 2 is ENOENT. The failure to start is reported with the path that was tried.
  EXPECT_EQ(no_pkexec.error(), "could not start " + where.pkexec + ": No such file or directory (os error 2)");
  EXPECT_EQ(seen_in_hook, "") << "the services are not stopped for an installation that cannot start";
  fs::remove_all(dir);
}

TEST_F(Updates, ADebGoesToThePackageToolThroughPkexecAfterTheStop) {
  struct Case {
    const char* why;
    int exit_code;
    const char* error;
  };
  // Code 126 gets a message of its own, because pkexec uses it when the authorization is
  // dismissed. The 100 is reported as the package tool's own exit code.
  const Case cases[] = {
      {"installed", 0, nullptr},
      {"permission refused", 126, "administrator permission was not given (pkexec exited with code 126)"},
      {"package tool failed", 100, "the package tool exited with code 100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Empties the folder between cases, so an argv or probe file from the previous one cannot be
    // taken for a new result.
    fs::remove_all(pkexec_dir());
    fs::create_directories(pkexec_dir());
    const auto port = reserve_port();
    std::ofstream(pkexec_dir() / "probe-port") << port;
    std::ofstream(pkexec_dir() / "exit-code") << c.exit_code;
    restarts = 0;
    start_syncplay(port);
    // Must follow start_syncplay(), which loads a new App configured for a program file.
    as_deb();
    EXPECT_FALSE(status().unattended) << "a .deb is installed only when the user asks";
    const std::string package = "!<arch>\ndebian-binary   " + std::string(64 * 1024, 'd');
    offer_installer(package);
    ASSERT_TRUE(check());

    // Install-when-idle leaves it alone although nobody uses Syncplay.
    run([&]() -> asio::awaitable<void> { co_await orchestrator::install_when_idle(app); });
    EXPECT_FALSE(fs::exists(pkexec_dir() / "argv"));

    auto r = install();
    const auto argv = lines_of(read_file(pkexec_dir() / "argv"));
    // The arguments are those given to pkexec, so the first is the program it should run.
    ASSERT_EQ(argv.size(), 4u);
    EXPECT_EQ(argv[0], "/usr/bin/apt-get");
    EXPECT_EQ(argv[1], "install");
    EXPECT_EQ(argv[2], "-y");
    EXPECT_TRUE(argv[3].ends_with(".deb")) << argv[3];
    EXPECT_TRUE(fs::path(argv[3]).is_absolute()) << argv[3];
    EXPECT_EQ(read_file(pkexec_dir() / "package"), package);
    // Recorded while the package tool ran: only the owner could enter the folder with the saved
    // package, so other users could not swap the file before it was installed.
    EXPECT_EQ(read_file(pkexec_dir() / "folder-mode"), "700");
    EXPECT_EQ(read_file(pkexec_dir() / "probe"), "stopped") << "the services stopped before the package tool ran";
    EXPECT_FALSE(fs::exists(fs::path(argv[3]).parent_path())) << "the saved package is removed afterwards";
    // The services were stopped before the tool ran, so a restart follows even when the tool
    // fails.
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(program(), "old program\n") << "the package tool, not the program, replaces files";
    if (!c.error) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(status().phase, updates::UpdatePhase::installing);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(status().phase, updates::UpdatePhase::ready);
      EXPECT_EQ(status().error, std::string("Could not install the update: ") + c.error);
    }
    run([&]() -> asio::awaitable<void> { co_await app->shutdown(); });
    app.reset();
    watched = nullptr;
  }
}

// The loop's clock and sleeps, driven by the test one wake-up at a time.
struct Stepper {
  // The loop waits on this in place of a real sleep.
  util::async::Notify go;
  std::mutex mutex;
  std::condition_variable cv;
  // Each duration the loop asked for, in order. Its length also tells wake() when the loop has
  // gone back to sleep.
  std::vector<std::chrono::milliseconds> asked;
  std::chrono::steady_clock::time_point now{};

  orchestrator::UpdateLoopTiming timing() {
    orchestrator::UpdateLoopTiming t;
    t.now = [this] {
      std::lock_guard lock(mutex);
      return now;
    };
    // The clock jumps ahead as the sleep begins, so the new time is already in place when the loop
    // is woken. The lock is released before the wait, or wake() could not take it.
    t.sleep = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
      {
        std::lock_guard lock(mutex);
        asked.push_back(d);
        now += d;
      }
      cv.notify_all();
      co_await go.notified();
    };
    // The functions hold a pointer to this Stepper, so the loop must have ended before it goes.
    // The tests abort and join their task for that reason.
    return t;
  }
  // Lets the loop past its current sleep and waits until it sleeps again.
  void wake() {
    std::unique_lock lock(mutex);
    // Read under the lock and before the loop is let go. Otherwise the loop could reach its next
    // sleep first, and wake() would wait for one more that does not come. When wake() returns, the
    // whole round of work between two sleeps is done.
    const auto before = asked.size();
    go.notify_one();
    cv.wait(lock, [&] { return asked.size() > before; });
  }
  // The loop starts on another thread, so a test waits here before it reads the list or calls
  // wake().
  void wait_first_sleep() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return !asked.empty(); });
  }
};

TEST_F(Updates, TheLoopChecksAtMostEverySixHoursAndOnlyWhileAutomaticUpdatesAreOn) {
  config::Settings s;
  s.updates.auto_check = true;
  load(s);
  // With no content to offer, each check ends at once, and the number of feed requests equals the
  // number of checks.
  feed.answer_feed(204);
  Stepper stepper;
  auto task = util::async::spawn(runtime.executor(), "update loop",
                                 [&] { return orchestrator::background_loop(app, stepper.timing()); });
  stepper.wait_first_sleep();
  EXPECT_EQ(stepper.asked.front(), 60s);
  EXPECT_EQ(feed.feed_requests(), 0);

  stepper.wake();  // t = 60 s: the first check
  EXPECT_EQ(feed.feed_requests(), 1);
  EXPECT_EQ(stepper.asked.back(), 600s);
  // The last of these 35 rounds runs at t = 21060 s, which is 21000 s after the first check and
  // short of the 21600 s that make six hours.
  for (int i = 1; i < 36; ++i) stepper.wake();  // up to t = 60 + 35 * 600 s
  EXPECT_EQ(feed.feed_requests(), 1);
  // This round runs at t = 21660 s, exactly 21600 s after the first check, so the limit itself
  // already counts as due.
  stepper.wake();  // t = 60 + 36 * 600 s: six hours after the first check
  EXPECT_EQ(feed.feed_requests(), 2);

  // A check from elsewhere does not move the loop's instant.
  ASSERT_TRUE(check());
  EXPECT_EQ(feed.feed_requests(), 3);

  auto off = app->settings();
  off.updates.auto_check = false;
  // The loop keeps running and has to pick up the new setting on its own.
  ASSERT_TRUE(app->save_settings(off));
  // 40 rounds of 600 s are 24000 s, more than six hours, so a check would fall due in this span if
  // the setting were still on.
  for (int i = 0; i < 40; ++i) stepper.wake();
  EXPECT_EQ(feed.feed_requests(), 3) << "automatic updates off: nothing is checked";
  // The loop uses the stepper on this stack, so it must have ended before the test returns.
  task.abort();
  run([&]() -> asio::awaitable<void> { co_await task.join(); });
}

TEST_F(Updates, TheLoopInstallsAReadyUpdateOnceNobodyUsesSyncplay) {
  const auto port = reserve_port();
  config::Settings s;
  s.updates.auto_check = true;
  s.syncplay.enabled = true;
  s.syncplay.port = port;
  load(s);
  run([&]() -> asio::awaitable<void> { co_await app->apply(); });
  offer_installer("new program");

  auto viewer = std::make_unique<testsupport::LineClient>(port);
  viewer->send(R"({"Hello":{"username":"ann","room":{"name":"lobby"},"version":"1.7.0"}})");
  // Waiting for the server's Hello makes sure the viewer counts as a user before the loop takes
  // its first look.
  ASSERT_TRUE(viewer->line_with("\"Hello\""));

  Stepper stepper;
  auto task = util::async::spawn(runtime.executor(), "update loop",
                                 [&] { return orchestrator::background_loop(app, stepper.timing()); });
  stepper.wait_first_sleep();
  // One round both fetches the release and considers installing it, so the update is ready but
  // held back when this returns.
  stepper.wake();
  EXPECT_EQ(status().phase, updates::UpdatePhase::ready);
  EXPECT_EQ(program(), "old program\n") << "someone is watching";
  EXPECT_GE(log_index("update ready; waiting until nobody is using Syncplay"), 0);
  stepper.wake();
  EXPECT_EQ(program(), "old program\n");

  viewer.reset();
  // The server notices the closed connection in its own time, so the count is polled before the
  // loop is woken.
  ASSERT_TRUE(testsupport::eventually([&] { return app->syncplay_status().users == 0; }));
  stepper.wake();
  // The installation took place inside the round just run, since wake() returns once the loop
  // sleeps again.
  EXPECT_EQ(program(), "new program");
  EXPECT_FALSE(port_answers(port));
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(feed.feed_requests(), 1) << "the ready update was not fetched again";
  task.abort();
  run([&]() -> asio::awaitable<void> { co_await task.join(); });
}

TEST_F(Updates, CheckThenInstallInstallsOnlyAfterASuccessfulCheck) {
  const auto port = reserve_port();
  start_syncplay(port);
  feed.answer_feed(500);
  run([&]() -> asio::awaitable<void> { co_await orchestrator::check_then_install(app); });
  EXPECT_EQ(status().phase, updates::UpdatePhase::error);
  // No restart means that the failed check did not lead on to an installation.
  EXPECT_EQ(restarts, 0);

  // Replaces the failing answer, so the same call now gets through both steps.
  offer_installer("new program");
  run([&]() -> asio::awaitable<void> { co_await orchestrator::check_then_install(app); });
  EXPECT_EQ(program(), "new program");
  EXPECT_EQ(restarts, 1);
}

TEST_F(Updates, TheTrayItemChecksOrInstallsByWhatItShowedAndLogsItsFailure) {
  load();
  feed.answer_feed(500);
  // The flag says whether the item showed a ready update. Here it did not, so the action is a
  // check, and the feed's answer makes it fail.
  run([&]() -> asio::awaitable<void> { co_await orchestrator::tray_update_action(app, false); });
  EXPECT_EQ(feed.feed_requests(), 1);
  EXPECT_GE(log_index("update from the tray failed"), 0);

  // Makes the count of log lines below cover the second action alone.
  logging::clear_logs();
  // No update is in fact ready. The action follows what the item showed and fails at the
  // installation instead of falling back to a check.
  run([&]() -> asio::awaitable<void> { co_await orchestrator::tray_update_action(app, true); });
  EXPECT_EQ(feed.feed_requests(), 1) << "an item that showed a ready update installs, it does not check";
  auto logs = logging::get_logs();
  // The refused installation adds no line of its own, so the failure is logged once, under the
  // tray.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].target, "tray");
  EXPECT_EQ(logs[0].message, "update from the tray failed error=No update is ready to install");
}

}  // namespace
