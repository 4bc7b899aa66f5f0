// Downloading and installing Jellyfin from archives the test builds and serves itself on
// loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "fakes/fake_jellyfin/plant.h"
#include "fakes/http_server.h"
#include "jellyfin/installer/installer.h"
#include "jellyfin/manager.h"
#include "lib/runtime.h"
#include "log/log.h"
#include "support/eventually.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace installer = jellyfin::installer;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Tests archive downloads and installation, from a single fetch up to a manager that brings the
// server to running. Install::SetUp packs two small archives with the system's tar; serve()
// publishes one through Files and returns an Artifact with its measured size and digest, and
// options() wraps such artifacts in a manifest for a made-up platform. A test then calls fetch()
// for one download, installer::install for a whole installation, or lets a JellyfinManager do the
// work. Files counts requests per path, which is how the tests tell a reused archive from a new
// download. The manifest test at the end uses none of this.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Fails with the command line as the message when the exit status is not 0. It returns void
// because ASSERT_EQ requires that.
void shell(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// sha256sum's answer, so the digest is not checked by the code under test alone.
std::string sha256sum(const fs::path& file) {
  std::string out;
  std::FILE* p = ::popen(("sha256sum '" + file.string() + "'").c_str(), "r");
  char buffer[128];
  while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
  ::pclose(p);
  // The tool prints the digest as 64 hex digits, followed by the file name; the rest is cut off.
  return out.substr(0, 64);
}

// Serves fixed files by path, and /files/loop as a redirect to itself; everything else is
// a 404.
class Files {
 public:
  // The handler counts the request, waits while hold is set, and then answers. The order matters:
  // a test can see from hits() that a request has arrived although its answer is still being held
  // back.
  Files()
      : server_([this](fakes::HttpServer::Exchange& ex) {
          const std::string path(ex.request.target());
          {
            // The lock covers just the count. Kept through the wait below, it would block hits()
            // and put() for as long as answers are held.
            std::lock_guard lock(mutex_);
            ++hits_[path];
          }
          // Also ends when the client disconnects, so an abandoned download does not keep the
          // handler waiting for hold to be cleared.
          testsupport::eventually([&] { return !hold || ex.client_gone(); });
          if (path == "/files/loop") return ex.reply(302, "", {{"Location", "/files/loop"}});
          std::string body;
          bool found = false;
          {
            // The bytes are copied under the lock and sent after it is released, so a long reply
            // does not hold up other requests.
            std::lock_guard lock(mutex_);
            if (auto it = files_.find(path); it != files_.end()) body = it->second, found = true;
          }
          if (found)
            ex.reply(200, body);
          else
            ex.reply(404, "no such file");
        }) {}

  // A second call with the same path replaces the bytes. The path is compared with the request
  // target, so it has to start with a slash.
  std::string put(const std::string& path, std::string bytes) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(bytes);
    return server_.url(path);
  }
  int hits(const std::string& path) {
    // Looking up an unknown path adds it with a count of 0, so asking about a file nobody
    // requested is fine; it is also why this method cannot be const.
    std::lock_guard lock(mutex_);
    return hits_[path];
  }
  std::string url(const std::string& path) const { return server_.url(path); }
  // Atomic because the handler reads it without taking the mutex while a test changes it.
  std::atomic<bool> hold{false};  // answers wait while set

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> files_;
  std::map<std::string, int> hits_;
  // Declared last so that it is built after the mutex and maps its handler uses, and destroyed
  // before them.
  fakes::HttpServer server_;
};

class Install : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { logging::init(*logging::Filter::parse("info")); }
  // Process id and test name together keep runs that happen side by side out of each other's
  // folders.
  fs::path root = fs::temp_directory_path() / ("tq-jfinst-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // Built from root, so it has to stay declared after it.
  fs::path base = root / "base";
  Files files;

  void SetUp() override {
    // Clears what an interrupted run with the same name may have left behind.
    fs::remove_all(root);
    fs::create_directories(root / "src" / "jellyfin" / "jellyfin-web");
    fs::copy_file(fake_jellyfin::program(), root / "src" / "jellyfin" / "jellyfin");
    std::ofstream(root / "src" / "jellyfin" / "jellyfin-web" / "index.html") << "<html></html>";
    // The -C option makes the names in the archive start at jellyfin/, which is why the installed
    // program is later expected at server/jellyfin/jellyfin. Level 0 is the fastest xz setting.
    shell("XZ_OPT=-0 tar -C '" + (root / "src").string() + "' -cJf '" + (root / "server.tar.xz").string() +
          "' jellyfin");
    fs::create_directories(root / "ff" / "bin");
    std::ofstream(root / "ff" / "bin" / "ffmpeg") << "#!/bin/sh\n";
    // This archive has bin at its top, which gives the path ffmpeg/bin/ffmpeg after installation.
    shell("XZ_OPT=-0 tar -C '" + (root / "ff").string() + "' -cJf '" + (root / "ffmpeg.tar.xz").string() + "' bin");
  }
  void TearDown() override { fs::remove_all(root); }

  // The named archive must already exist in root. Size and digest are measured from it, so the
  // artifact is correct as returned; tests that need a wrong one change a copy.
  installer::Artifact serve(const std::string& name) {
    const auto file = root / name;
    installer::Artifact a;
    a.url = files.put("/files/" + name, read(file));
    a.sha256 = sha256sum(file);
    a.size = fs::file_size(file);
    a.format = "tar.xz";
    return a;
  }

  // Pass no ffmpeg artifact to install the server alone. The platform name is fixed, so the result
  // does not depend on the machine that runs the tests.
  installer::InstallOptions options(const installer::Artifact& server, std::optional<installer::Artifact> ffmpeg) {
    installer::Manifest m;
    m.jellyfin = "12.1";
    m.ffmpeg = "8.1.3-1";
    m.platforms["test-os"] = installer::PlatformEntry{server, std::move(ffmpeg), std::nullopt};
    installer::InstallOptions o;
    o.manifest = m;
    o.platform = "test-os";
    o.connect_timeout = 2000ms;
    // A zero interval puts no waiting time between progress reports, whose sequence the tests
    // examine.
    o.progress_interval = 0ms;
    return o;
  }

  struct Fetched {
    std::expected<void, std::string> result;
    std::vector<jellyfin::JellyfinProgress> reports;
  };
  // Downloads one artifact and collects its progress reports. The offset stands for bytes counted
  // before this file. The total handed over is 7 more than offset plus size, so a report shows
  // whether the given total is passed on or worked out anew: with offset 100 and size 1000 the
  // last report should read 1100 of 1107.
  Fetched fetch(const installer::Artifact& a, const fs::path& dest, std::uint64_t offset = 0) {
    auto reports = std::make_shared<std::vector<jellyfin::JellyfinProgress>>();
    std::mutex m;
    auto result = fakes::run_on_context<std::expected<void, std::string>>(
        [&](asio::any_io_executor ex) -> asio::awaitable<std::expected<void, std::string>> {
          // Redirects followed, as the installation's own client does.
          auto client = net::http::Client::create(ex, {.follow_redirects = true});
          installer::ProgressFn progress = [reports, &m](const jellyfin::JellyfinProgress& p) {
            std::lock_guard lock(m);
            reports->push_back(p);
          };
          co_return co_await installer::download(*client, a, dest, offset, offset + a.size + 7, progress,
                                                 std::chrono::milliseconds(0));
        });
    return {result, *reports};
  }
};

TEST_F(Install, TheManagerDownloadsInstallsAndStartsJellyfin) {
  const auto server = serve("server.tar.xz");
  const auto ffmpeg = serve("ffmpeg.tar.xz");
  // Leftovers of an older version and of an unfinished installation. Both must be gone at the end,
  // when 12.1 is the one entry in the install folder.
  fs::create_directories(base / "install" / "11.0" / "old");
  fs::create_directories(base / "install" / ".staging-0123" / "left");

  lib::Runtime runtime{2};
  std::mutex mutex;
  std::vector<jellyfin::JellyfinStatus> history;
  jellyfin::ManagerOptions o;
  o.install = options(server, ffmpeg);
  o.timing.ready_poll = 50ms;
  // The callback needs the manager, which does not exist until make_shared returns, so it looks it
  // up in this box. The pointer is weak because a strong one would make the manager own itself
  // through its callback and never be freed.
  auto holder = std::make_shared<std::weak_ptr<jellyfin::JellyfinManager>>();
  auto manager = std::make_shared<jellyfin::JellyfinManager>(
      base, std::nullopt, "12.1",
      [&, holder] {
        if (auto m = holder->lock()) {
          std::lock_guard lock(mutex);
          history.push_back(m->status());
        }
      },
      o);
  *holder = manager;
  // The box is filled before this call and has no lock of its own, so the order must stay as it
  // is.
  jellyfin::start_manager(runtime.executor(), manager);
  manager->set_config(jellyfin::JellyfinConfig{std::nullopt, testsupport::reserve_port(), testsupport::reserve_port()});
  // Stops at error as well, so a failed installation is reported with its message at once.
  testsupport::eventually([&] {
    const auto phase = manager->status().phase;
    return phase == jellyfin::JellyfinPhase::running || phase == jellyfin::JellyfinPhase::error;
  });
  const auto status = manager->status();
  ASSERT_EQ(status.phase, jellyfin::JellyfinPhase::running) << status.error.value_or("");
  EXPECT_EQ(status.installed_version, "12.1");
  EXPECT_FALSE(status.progress);

  std::vector<std::string> phases;
  std::vector<jellyfin::JellyfinProgress> progress;
  {
    std::lock_guard lock(mutex);
    for (const auto& s : history) {
      // Many status changes share a phase, so neighbouring repeats are folded: downloading,
      // downloading, installing becomes downloading, installing. A phase that came back later
      // would still show up.
      if (const auto phase = std::string(to_text(s.phase)); phases.empty() || phases.back() != phase)
        phases.push_back(phase);
      if (s.progress && (progress.empty() || !(progress.back() == *s.progress))) progress.push_back(*s.progress);
    }
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"downloading", "installing", "starting", "running"}));
  const std::uint64_t total = server.size + ffmpeg.size;
  ASSERT_GE(progress.size(), 3u);
  // Leaves out the last report, which is the extract one checked below. Total covers both archives
  // from the first report on, and downloaded must never fall, not even where the second archive
  // begins.
  for (std::size_t i = 0; i + 1 < progress.size(); ++i) {
    EXPECT_EQ(progress[i].stage, "download");
    EXPECT_EQ(progress[i].total, total);
    EXPECT_LE(progress[i].downloaded, progress[i + 1].downloaded);
  }
  EXPECT_EQ(progress.back(), (jellyfin::JellyfinProgress{total, total, "extract"}));
  bool second_starts_after_first = false;
  // With a server of 100 bytes and an ffmpeg archive of 20, the second download reports values
  // above 100 and up to 120. If its count began again at zero, none would pass 100.
  for (const auto& p : progress) second_starts_after_first |= p.downloaded > server.size && p.stage == "download";
  EXPECT_TRUE(second_starts_after_first) << "the ffmpeg archive's reports start at the server's size";

  auto record = installer::read_installed(base, "12.1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->exe, base / "install" / "12.1" / "server" / "jellyfin" / "jellyfin");
  EXPECT_EQ(record->ffmpeg, base / "install" / "12.1" / "ffmpeg" / "bin" / "ffmpeg");
  EXPECT_FALSE(fs::exists(base / "downloads"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(base / "install")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"12.1"});
  // The fake notes its own command line, so this proves that the installed copy was started and
  // not the program it was packed from.
  EXPECT_EQ(fake_jellyfin::run_record(paths::JellyfinDirs::make(base))["args"][0], record->exe.string());

  // Off comes first, so the manager has stopped the server before its task is aborted. The
  // callback refers to mutex and history, which are destroyed before runtime because they are
  // declared after it; hence the explicit stop.
  manager->set_config(std::nullopt);
  testsupport::eventually([&] { return manager->status().phase == jellyfin::JellyfinPhase::off; });
  manager->task().abort();
  runtime.stop();
}

// A configuration change during the download: "off" abandons the installation, a new
// port is what the server starts with once it is installed.
TEST_F(Install, ChangesDuringTheDownload) {
  const auto server = serve("server.tar.xz");
  lib::Runtime runtime{2};
  jellyfin::ManagerOptions o;
  o.install = options(server, std::nullopt);
  o.timing.ready_poll = 50ms;
  auto manager = std::make_shared<jellyfin::JellyfinManager>(
      base, std::nullopt, "12.1", [] {}, o);
  jellyfin::start_manager(runtime.executor(), manager);
  using jellyfin::JellyfinPhase;
  // Returns the phase as it is after the wait, so a failed comparison prints where the manager
  // actually got stuck.
  auto wait_phase = [&](JellyfinPhase phase) {
    testsupport::eventually([&] { return manager->status().phase == phase; });
    return manager->status().phase;
  };

  // Set before the configuration, so that the download is caught before its first answer and the
  // phase stays at downloading.
  files.hold = true;
  manager->set_config(jellyfin::JellyfinConfig{std::nullopt, testsupport::reserve_port(), testsupport::reserve_port()});
  ASSERT_EQ(wait_phase(JellyfinPhase::downloading), JellyfinPhase::downloading);
  // Makes sure the request is really under way; otherwise the switch to off could come before the
  // download had begun.
  ASSERT_TRUE(testsupport::eventually([&] { return files.hits("/files/server.tar.xz") > 0; }));
  manager->set_config(std::nullopt);
  ASSERT_EQ(wait_phase(JellyfinPhase::off), JellyfinPhase::off);
  EXPECT_FALSE(fs::exists(base / "installed.json"));

  manager->set_config(jellyfin::JellyfinConfig{std::nullopt, testsupport::reserve_port(), testsupport::reserve_port()});
  // The abandoned attempt already counted one hit, so the second one marks the new download.
  ASSERT_TRUE(testsupport::eventually([&] { return files.hits("/files/server.tar.xz") >= 2; }));
  const auto port = testsupport::reserve_port();
  // The port changes while the answer is still held. Releasing it first could let the server start
  // with the earlier port.
  manager->set_config(jellyfin::JellyfinConfig{std::nullopt, port, testsupport::reserve_port()});
  files.hold = false;
  ASSERT_EQ(wait_phase(JellyfinPhase::running), JellyfinPhase::running) << manager->status().error.value_or("");
  EXPECT_EQ(fake_jellyfin::run_record(paths::JellyfinDirs::make(base))["port"], port);

  manager->set_config(std::nullopt);
  wait_phase(JellyfinPhase::off);
  manager->task().abort();
  runtime.stop();
}

TEST_F(Install, DownloadOutcomes) {
  const auto good = serve("server.tar.xz");
  struct Case {
    const char* why;
    installer::Artifact artifact;
    std::string error;  // empty: success
    bool part_left;
  };
  // Each copy differs from the good artifact in one field, so each failure has one cause.
  auto bigger = good, smaller = good, digest = good, missing = good, loop = good;
  // The archive itself is unchanged. Claiming 10 bytes more makes the body end early, which is
  // reported as a checksum mismatch; claiming 10 fewer makes the download stop as too large, the
  // one case here that leaves the partial file.
  bigger.size += 10;
  smaller.size -= 10;
  digest.sha256 = std::string(64, 'a');
  missing.url = files.url("/files/nothing.tar.xz");
  loop.url = files.url("/files/loop");
  const Case cases[] = {
      {"complete and verified", good, "", false},
      {"body shorter than the size", bigger, "checksum mismatch for " + good.url, false},
      {"body longer than the size", smaller, "download is larger than expected", true},
      {"digest differs", digest, "checksum mismatch for " + good.url, false},
      {"404", missing, "download failed: HTTP status 404 Not Found for url (" + missing.url + ")", false},
      {"redirect loop: no body ever came", loop,
       "download failed: Maximum (10) redirects followed for url (" + loop.url + ")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Wiped for each case, so a partial or finished file found afterwards comes from this
    // download.
    fs::remove_all(base);
    fs::create_directories(base);
    const auto dest = base / "server.tar.xz";
    auto out = fetch(c.artifact, dest, 100);
    // The partial file takes the place of the last extension: server.tar.xz is written as
    // server.tar.part.
    EXPECT_EQ(fs::exists(base / "server.tar.part"), c.part_left);
    if (c.error.empty()) {
      ASSERT_TRUE(out.result) << out.result.error();
      EXPECT_EQ(read(dest), read(root / "server.tar.xz"));
      ASSERT_FALSE(out.reports.empty());
      // The offset of 100 is included in the count, and the 7 that fetch() adds appears in the
      // total alone.
      EXPECT_EQ(out.reports.back().downloaded, 100 + good.size);
      EXPECT_EQ(out.reports.back().total, 100 + good.size + 7);
    } else {
      ASSERT_FALSE(out.result);
      EXPECT_EQ(out.result.error(), c.error);
      EXPECT_FALSE(fs::exists(dest));
    }
  }
}

TEST_F(Install, ACompleteFileIsReusedAndADifferentOneReplaced) {
  const auto good = serve("server.tar.xz");
  fs::create_directories(base);
  const auto dest = base / "server.tar.xz";
  // The finished file is in place beforehand, so the download must succeed without a request and
  // without a progress report.
  fs::copy_file(root / "server.tar.xz", dest);
  auto reused = fetch(good, dest);
  ASSERT_TRUE(reused.result);
  EXPECT_EQ(files.hits("/files/server.tar.xz"), 0);
  EXPECT_TRUE(reused.reports.empty());

  std::string damaged = read(dest);
  // Flips four bits in the middle byte and leaves the length alone, so the damage shows up in the
  // digest and not in the size.
  damaged[damaged.size() / 2] ^= 0x55;
  std::ofstream(dest, std::ios::binary | std::ios::trunc) << damaged;
  auto again = fetch(good, dest);
  ASSERT_TRUE(again.result) << again.result.error();
  EXPECT_EQ(files.hits("/files/server.tar.xz"), 1);
  EXPECT_EQ(read(dest), read(root / "server.tar.xz"));
}

TEST_F(Install, InstallationFailuresAreReturned) {
  const auto good = serve("server.tar.xz");
  auto missing = good;
  missing.url = files.url("/files/gone.tar.xz");
  // All attempts share the same base folder, so what one leaves behind is there for the next; the
  // last check depends on that.
  auto run_install = [&](installer::InstallOptions o) {
    return fakes::run_on_context<std::expected<installer::Installed, std::string>>(
        [&](asio::any_io_executor) -> asio::awaitable<std::expected<installer::Installed, std::string>> {
          co_return co_await installer::install(base, nullptr, o);
        });
  };
  auto elsewhere = options(good, std::nullopt);
  elsewhere.platform = "nowhere";
  EXPECT_EQ(run_install(elsewhere).error(), "Jellyfin is not available for this platform (nowhere)");

  auto gone = run_install(options(missing, std::nullopt));
  ASSERT_FALSE(gone);
  // Just the beginning is compared, since the message goes on with the URL.
  EXPECT_TRUE(gone.error().starts_with("download failed: HTTP status 404 Not Found")) << gone.error();
  EXPECT_FALSE(fs::exists(base / "installed.json"));

  // An ffmpeg archive without the program fails the whole installation.
  fs::copy_file(root / "server.tar.xz", root / "no-ffmpeg.tar.xz");
  // The server archive under another name: it downloads and its digest matches, so the failure
  // comes from what is inside it.
  auto no_ffmpeg = serve("no-ffmpeg.tar.xz");
  auto failed = run_install(options(good, no_ffmpeg));
  EXPECT_EQ(failed.error(), "ffmpeg not found in the jellyfin-ffmpeg archive");
  for (const auto& e : fs::directory_iterator(base / "install"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".staging-")) << "the staging folder is removed";

  // The server archive was fetched by the attempt that failed on ffmpeg. Leaving ffmpeg out of the
  // manifest is allowed and gives a record without it.
  auto done = run_install(options(good, std::nullopt));
  ASSERT_TRUE(done) << done.error();
  EXPECT_FALSE(done->ffmpeg);
  // What install returned must equal what is read back from disk.
  EXPECT_EQ(installer::read_installed(base, "12.1"), *done);
  EXPECT_EQ(files.hits("/files/server.tar.xz"), 1) << "the archive from the failed attempt was reused";
}

TEST(Manifest, TheBuiltInManifestPinsEveryPlatform) {
  const auto m = installer::embedded_manifest();
  EXPECT_EQ(m.jellyfin, "12.1");
  EXPECT_EQ(m.ffmpeg, "8.1.3-1");
  ASSERT_EQ(m.platforms.size(), 6u);
  EXPECT_EQ(m.platforms.at("linux-x86_64").server.size, 88731316u);
  EXPECT_EQ(m.platforms.at("linux-x86_64").ffmpeg->size, 60368340u);
  EXPECT_EQ(m.platforms.at("windows-x86_64").server.format, "zip");
  // Windows has no separate ffmpeg archive; the entry names a bundled program instead.
  EXPECT_FALSE(m.platforms.at("windows-x86_64").ffmpeg);
  EXPECT_EQ(m.platforms.at("windows-x86_64").bundled_ffmpeg, "ffmpeg.exe");
  for (const auto& entry : m.platforms) {
    EXPECT_EQ(entry.second.server.sha256.size(), 64u) << entry.first;
    EXPECT_TRUE(entry.second.server.url.starts_with("https://repo.jellyfin.org/")) << entry.first;
  }
  // Holds on 64-bit x86 Linux, so this test expects to run there.
  EXPECT_EQ(installer::platform_key(), "linux-x86_64");
  // Rejected for having no platforms; the next one has a platform, but its entry is empty.
  EXPECT_FALSE(installer::parse_manifest(R"({"jellyfin":"1","ffmpeg":"2"})"));
  EXPECT_FALSE(installer::parse_manifest(R"({"jellyfin":"1","ffmpeg":"2","platforms":{"x":{}}})"));
}

}  // namespace
