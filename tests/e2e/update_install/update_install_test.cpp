// The whole self-update through the real program: a copy built with a loopback feed and a
// test key runs headless with Syncplay on; the browser panel's command route checks for and
// installs an update whose artifact (a stand-in program signed with minisign) records how it
// was started. The package kind: an older .deb of this build, installed with apt-get, updates
// itself to the package scripts/test-package built, through pkexec and the real apt-get.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "config/settings.h"
#include "fakes/minisign_tool.h"
#include "support/child.h"
#include "support/eventually.h"
#include "support/line_client.h"
#include "support/processes.h"
#include "update_build.h"  // the test program's feed address

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Serves latest.json and the artifact on the feed's fixed port, one request a connection.
class FixedFeed {
 public:
  FixedFeed(std::uint16_t port, std::string latest, std::string artifact)
      : latest_(std::move(latest)),
        artifact_(std::move(artifact)),
        acceptor_(io_, {asio::ip::make_address("127.0.0.1"), port}) {
    thread_ = std::thread([this] { serve(); });
  }
  ~FixedFeed() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the blocked accept
    thread_.join();
  }
  int artifact_requests() const { return artifact_requests_; }

 private:
  void serve() {
    while (!stopping_) {
      asio::ip::tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec) {
        if (stopping_) return;
        continue;
      }
      asio::streambuf head;
      asio::read_until(s, head, "\r\n\r\n", ec);
      if (ec) continue;
      std::istream lines(&head);
      std::string method, target;
      lines >> method >> target;
      std::string body = "not found";
      std::string status = "404 Not Found";
      if (target == "/latest.json") {
        body = latest_;
        status = "200 OK";
      } else if (target == "/artifact") {
        ++artifact_requests_;
        body = artifact_;
        status = "200 OK";
      }
      const std::string reply = "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body;
      asio::write(s, asio::buffer(reply), ec);
    }
  }
  std::string latest_;
  std::string artifact_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> artifact_requests_{0};
  std::thread thread_;
};

std::uint16_t port_of(const std::string& url) {
  std::smatch m;
  std::regex re("^http://127\\.0\\.0\\.1:([0-9]+)/");
  if (!std::regex_search(url, m, re)) return 0;
  return static_cast<std::uint16_t>(std::stoi(m[1].str()));
}

// The browser panel as a plain HTTP client: signs in with the printed link, then invokes.
class Panel {
 public:
  explicit Panel(std::string link) : curl_(curl_easy_init()) {
    origin_ = link.substr(0, link.find("/api/"));
    curl_easy_setopt(curl_, CURLOPT_COOKIEFILE, "");  // keep the session cookie
    curl_easy_setopt(curl_, CURLOPT_PROXY, "");
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Panel::collect);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl_, CURLOPT_URL, link.c_str());
    signed_in_ = curl_easy_perform(curl_) == CURLE_OK;
  }
  ~Panel() { curl_easy_cleanup(curl_); }
  bool signed_in() const { return signed_in_; }

  // The status code (0 when no answer came) and the body.
  std::pair<long, std::string> invoke(const std::string& command) {
    body_.clear();
    const std::string url = origin_ + "/api/invoke/" + command;
    curl_slist* headers = curl_slist_append(nullptr, "x-qorv: 1");
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, "");
    long code = 0;
    if (curl_easy_perform(curl_) == CURLE_OK) curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    return {code, body_};
  }

 private:
  static size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  }
  CURL* curl_;
  std::string origin_;
  std::string body_;
  bool signed_in_ = false;
};

// The rest of the first output line that holds `marker`, once that line is complete.
std::optional<std::string> line_after(testsupport::Child& child, const std::string& marker) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string& text = child.output();
    const auto at = text.find(marker);
    if (at != std::string::npos) {
      const auto start = at + marker.size();
      const auto end = text.find('\n', start);
      if (end != std::string::npos) return text.substr(start, end - start);
    }
    child.wait_for_output("\x01never\x01", 200ms);  // reads what has arrived
  }
  return std::nullopt;
}

// A headless run with `home` and its own runtime folder, no proxy and no DuckDNS token.
std::map<std::string, std::optional<std::string>> headless(const fs::path& home, const fs::path& run) {
  return {{"TAVRELUNEQUENVALE_HOME", home.string()},
          {"XDG_RUNTIME_DIR", run.string()},
          {"TAVRELUNEQUENVALE_LOG", "info"},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tq-no-bus"},
          {"DISPLAY", std::nullopt},
          {"WAYLAND_DISPLAY", std::nullopt},
          {"http_proxy", std::nullopt},
          {"https_proxy", std::nullopt},
          {"HTTP_PROXY", std::nullopt},
          {"HTTPS_PROXY", std::nullopt},
          {"all_proxy", std::nullopt},
          {"ALL_PROXY", std::nullopt},
          {"TAVRELUNEQUENVALE_DUCKDNS_TOKEN", std::nullopt}};
}

class UpdateInstall : public ::testing::Test {
 protected:
  fs::path root = fs::temp_directory_path() / ("tq-e2e-update-" + std::to_string(::getpid()));
  void SetUp() override { fs::remove_all(root); }
  void TearDown() override { fs::remove_all(root); }
};

TEST_F(UpdateInstall, StopsTheServicesReplacesTheProgramFileAndStartsItWithTheSameArguments) {
  if (std::getenv("TQ_NO_NETNS")) GTEST_SKIP() << "cannot create a network namespace here";
  const std::uint16_t feed_port = port_of(tq_build::kUpdateFeedUrl);
  ASSERT_NE(feed_port, 0) << tq_build::kUpdateFeedUrl;
  const fs::path stub = testsupport::binary_dir() / "fakes" / "update_stub";
  const std::string artifact = read_file(stub);
  ASSERT_FALSE(artifact.empty()) << stub;

  // The release: a newer version whose artifact is the stand-in, signed with the build's test key.
  const auto key = fakes::MinisignTool::existing(TQ_UPDATE_E2E_KEYS);
  nlohmann::json latest;
  latest["version"] = "9.9.9";
  latest["notes"] = "Stand-in";
  latest["platforms"]["linux-x86_64"] = {{"url", "http://127.0.0.1:" + std::to_string(feed_port) + "/artifact"},
                                         {"signature", key.sign(artifact)}};
  FixedFeed feed(feed_port, latest.dump(), artifact);

  // The program runs from a folder of its own, which the update writes into.
  const fs::path program = root / "app" / "tavrelunequenvale";
  fs::create_directories(program.parent_path());
  fs::copy_file(TQ_UPDATE_E2E_PROGRAM, program);
  fs::permissions(program, fs::perms(0755));
  config::Settings s;
  s.syncplay.enabled = true;
  s.syncplay.port = 0;
  s.jellyfin.device_id = "0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(config::write_settings(s, root / "home" / "config" / "settings.json"));
  fs::create_directories(root / "run");
  ::chmod((root / "run").c_str(), 0700);
  const fs::path record = root / "started-with";
  auto env = headless(root / "home", root / "run");
  env["TQ_UPDATE_STUB_RECORD"] = record.string();
  const std::vector<std::string> argv = {program.string(), "--minimized", "an argument with spaces"};
  testsupport::Child running(argv, env);

  const auto listening = line_after(running, "Syncplay server listening port=");
  ASSERT_TRUE(listening) << running.output();
  const auto syncplay_port = static_cast<std::uint16_t>(std::stoi(*listening));
  const auto link_line = line_after(running, "Open in a browser: ");
  ASSERT_TRUE(link_line) << running.output();
  const std::string link = *link_line;
  ASSERT_TRUE(link.starts_with("http://127.0.0.1:8097/")) << "the namespace's panel port is free: " << link;
  testsupport::LineClient viewer_gone(syncplay_port);
  ASSERT_TRUE(viewer_gone.connected());

  Panel panel(link);
  ASSERT_TRUE(panel.signed_in()) << link;
  const auto checked = panel.invoke("check_for_update");
  EXPECT_EQ(checked.first, 200) << checked.second << "\n" << running.output();
  EXPECT_EQ(feed.artifact_requests(), 1);
  EXPECT_EQ(read_file(program), read_file(TQ_UPDATE_E2E_PROGRAM)) << "a download replaces nothing";

  // The answer may not come: the program ends while it installs.
  panel.invoke("install_update");
  EXPECT_EQ(running.wait_exit(), 0) << running.output();

  const std::string out = running.output();
  const auto installing = out.find("installing update version=9.9.9");
  const std::string stopping_line = "tavrelunequenvale_lib::orchestrator: shutting down";
  const auto stopping = out.find(stopping_line);
  ASSERT_NE(installing, std::string::npos) << out;
  ASSERT_NE(stopping, std::string::npos) << out;
  EXPECT_LT(installing, stopping);
  EXPECT_EQ(out.find("shutting down", stopping + stopping_line.size()), std::string::npos)
      << "the services are stopped once\n"
      << out;
  EXPECT_TRUE(viewer_gone.closed_by_peer()) << "Syncplay stopped";

  // The new program started from the same path with the same arguments.
  ASSERT_TRUE(testsupport::eventually([&] { return fs::exists(record); })) << out;
  std::string expected;
  for (const auto& a : argv) expected += a + "\n";
  EXPECT_EQ(read_file(record), expected);
  // Nothing of the old run reached the new copy, and the panel's port was free for it.
  EXPECT_EQ(read_file(record.string() + ".start"), "panel port free\n");
  EXPECT_EQ(read_file(program), artifact) << "the program file is the new version";
  EXPECT_EQ(fs::status(program).permissions(), fs::perms(0755));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(program.parent_path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"tavrelunequenvale"}) << "nothing else is left in its folder";
}

// ---- the package kind ------------------------------------------------------------------

struct Ran {
  int code = -1;
  std::string output;
};

// Runs `command` in a shell to its end; its exit code and its output and error together.
Ran sh(const std::string& command) {
  Ran ran;
  FILE* p = ::popen(("( " + command + " ) 2>&1").c_str(), "r");
  if (!p) return ran;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) ran.output.append(buf, n);
  const int status = ::pclose(p);
  ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// "install ok installed <version>", or what dpkg knows otherwise.
std::string package_state() {
  return sh("dpkg-query -W -f='${Status} ${Version}' tavrelunequenvale 2>/dev/null").output;
}

// Every file below `folder` with its contents.
std::map<std::string, std::string> files_below(const fs::path& folder) {
  std::map<std::string, std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) found[fs::relative(e.path(), folder).string()] = read_file(e.path());
  return found;
}

std::vector<std::string> command_line(pid_t pid) {
  std::vector<std::string> args;
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/cmdline"));
  for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
  return args;
}

// The versions that the copies writing `out` said they started as, in order.
std::vector<std::string> started_versions(const std::string& out) {
  static const std::regex line("started version=(\\S+)\n");
  std::vector<std::string> found;
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) found.push_back((*it)[1]);
  return found;
}

// The copies of the program that a run with `home` started and that run the program file
// installed now: a copy whose file was replaced has a link that says "(deleted)".
std::vector<pid_t> installed_copies(const fs::path& home) {
  const std::string marker = std::string(1, '\0') + "TAVRELUNEQUENVALE_HOME=" + home.string() + '\0';
  std::vector<pid_t> found;
  for (pid_t pid : testsupport::running_program("/usr/bin/tavrelunequenvale")) {
    const auto args = command_line(pid);
    if (args.empty() || args[0] == "tavrelunequenvale-keeper") continue;  // its process keeper
    if (('\0' + read_file("/proc/" + std::to_string(pid) + "/environ")).find(marker) != std::string::npos)
      found.push_back(pid);
  }
  return found;
}

// The package scripts/test-package built from this build is the new version; the older one
// is that package with the program file of the package-kind test build and a lower version.
// Both stay for the suite; the package is removed at its end.
class DebUpdate : public ::testing::Test {
 protected:
  static inline fs::path work;
  static inline fs::path new_package, old_package;
  static inline std::string new_version;
  static inline std::string package;  // the new one's bytes
  static inline std::string skipped;
  static inline std::string broken;  // what kept the suite from being set up

  static void SetUpTestSuite() {
    const char* built = std::getenv("TQ_UPDATE_DEB_PACKAGE");
    if (!built) {
      skipped = "scripts/test-package runs this, as root, with the package it built";
      return;
    }
    if (::getuid() != 0) {
      skipped = "installing a package needs root";
      return;
    }
    if (std::getenv("TQ_NO_NETNS")) {
      skipped = "cannot create a network namespace here";
      return;
    }
    // The restarted copy, left behind by the copy that installed it, becomes our child.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    new_package = built;
    work = fs::temp_directory_path() / ("tq-e2e-deb-" + std::to_string(::getpid()));
    fs::remove_all(work);
    fs::create_directories(work);
    package = read_file(new_package);
    new_version = sh("dpkg-deb -f " + quoted(new_package) + " Version").output;
    while (!new_version.empty() && std::isspace(static_cast<unsigned char>(new_version.back()))) new_version.pop_back();
    old_package = work / "old.deb";
    const fs::path tree = work / "old";
    const Ran made = sh("dpkg-deb -R " + quoted(new_package) + " " + quoted(tree) + " && cp " +
                        quoted(TQ_UPDATE_DEB_PROGRAM) + " " + quoted(tree / "usr/bin/tavrelunequenvale") +
                        " && sed -i 's/^Version: .*/Version: " TQ_UPDATE_DEB_OLD_VERSION "/' " +
                        quoted(tree / "DEBIAN/control") + " && (cd " + quoted(tree) +
                        " && find usr -type f -exec md5sum {} + >DEBIAN/md5sums) && dpkg-deb -Zgzip -z1 -b " +
                        quoted(tree) + " " + quoted(old_package) + " && rm -rf " + quoted(tree));
    if (package.empty() || new_version.empty())
      broken = "cannot read the package " + new_package.string();
    else if (made.code != 0)
      broken = "cannot make the older package: " + made.output;
  }
  static void TearDownTestSuite() {
    if (!work.empty()) {
      sh("apt-get remove -y -qq tavrelunequenvale");
      fs::remove_all(work);
    }
  }

  fs::path root = work / ::testing::UnitTest::GetInstance()->current_test_info()->name();
  fs::path home = root / "home";
  fs::path pkexec_dir = root / "pkexec";
  const std::vector<std::string> argv = {"/usr/bin/tavrelunequenvale", "--minimized", "an argument with spaces"};

  void SetUp() override {
    if (!skipped.empty()) GTEST_SKIP() << skipped;
    ASSERT_EQ(broken, "");
    struct stat fake {};
    struct stat at {};
    ASSERT_EQ(::stat((testsupport::binary_dir() / "fakes" / "fake_pkexec").c_str(), &fake), 0);
    ASSERT_EQ(::stat("/usr/bin/pkexec", &at), 0) << "scripts/test-package binds the stand-in over /usr/bin/pkexec";
    ASSERT_TRUE(fake.st_dev == at.st_dev && fake.st_ino == at.st_ino) << "/usr/bin/pkexec is not the stand-in";
    const std::string state = package_state();
    if (state != "install ok installed " TQ_UPDATE_DEB_OLD_VERSION) {
      ASSERT_TRUE(!state.starts_with("install ok installed ") || state == "install ok installed " + new_version)
          << "another tavrelunequenvale package is installed: " << state;
      const Ran installed =
          sh("DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --allow-downgrades " + quoted(old_package));
      ASSERT_EQ(installed.code, 0) << installed.output;
    }
    ASSERT_EQ(package_state(), "install ok installed " TQ_UPDATE_DEB_OLD_VERSION);
    fs::create_directories(root / "run");
    ::chmod((root / "run").c_str(), 0700);
    fs::create_directories(pkexec_dir);
    std::ofstream(pkexec_dir / "run") << "";
    config::Settings s;
    s.jellyfin.device_id = "0123456789abcdef0123456789abcdef";
    ASSERT_TRUE(config::write_settings(s, home / "config" / "settings.json"));
  }
  void TearDown() override {
    if (!skipped.empty()) return;
    // A copy a failed test left: every process left below this one is ours (a subreaper).
    for (const auto& p : testsupport::descendants(::getpid())) ::kill(p.pid, SIGKILL);
    fs::remove_all(root);
  }

  std::map<std::string, std::optional<std::string>> environment() const {
    auto env = headless(home, root / "run");
    env["TQ_FAKE_PKEXEC_DIR"] = pkexec_dir.string();
    return env;
  }

  std::optional<testsupport::Child> copy;
  std::optional<Panel> panel;

  // The installed copy, started headless, with the browser panel signed in.
  void start_installed_copy() {
    copy.emplace(argv, environment());
    ASSERT_TRUE(copy->wait_for_output("started version=" TQ_UPDATE_DEB_OLD_VERSION)) << copy->output();
    const auto link = line_after(*copy, "Open in a browser: ");
    ASSERT_TRUE(link) << copy->output();
    panel.emplace(*link);
    ASSERT_TRUE(panel->signed_in()) << *link;
  }

  static std::string sign(const std::string& bytes) {
    return fakes::MinisignTool::existing(TQ_UPDATE_E2E_KEYS).sign(bytes);
  }

  // The feed offers the new version with `signature`.
  static std::string feed_offering(const std::string& signature) {
    nlohmann::json latest;
    latest["version"] = new_version;
    latest["platforms"]["linux-x86_64"] = {{"url", "http://127.0.0.1:" + std::to_string(feed_port()) + "/artifact"},
                                           {"signature", signature}};
    return latest.dump();
  }
  static std::uint16_t feed_port() { return port_of(tq_build::kUpdateFeedUrl); }
};

TEST_F(DebUpdate, APackageWithABadSignatureIsNotInstalledAndTheOldVersionRunsOnShowingTheError) {
  // Signed, but over other bytes.
  FixedFeed feed(feed_port(), feed_offering(sign(package + "\n")), package);

  ASSERT_NO_FATAL_FAILURE(start_installed_copy());
  auto& running = *copy;
  const auto checked = panel->invoke("check_for_update");
  EXPECT_EQ(checked.first, 422) << checked.second;
  EXPECT_EQ(checked.second, "\"The signature verification failed\"");
  EXPECT_EQ(feed.artifact_requests(), 1);
  const auto installed = panel->invoke("install_update");
  EXPECT_EQ(installed.first, 422) << installed.second;
  EXPECT_EQ(installed.second, "\"No update is ready to install\"");

  const auto state = panel->invoke("get_state");
  ASSERT_EQ(state.first, 200) << state.second;
  const auto update = nlohmann::json::parse(state.second).at("update");
  EXPECT_EQ(update.value("phase", ""), "error") << update;
  EXPECT_EQ(update.value("error", ""), "Could not download the update: The signature verification failed") << update;
  EXPECT_EQ(update.value("version", ""), new_version) << update;
  EXPECT_FALSE(fs::exists(pkexec_dir / "argv")) << "pkexec was never started";
  EXPECT_EQ(package_state(), "install ok installed " TQ_UPDATE_DEB_OLD_VERSION);
  EXPECT_EQ(installed_copies(home), std::vector<pid_t>{running.pid()}) << "the old copy runs on its own file";

  running.signal(SIGTERM);
  EXPECT_EQ(running.wait_exit(), 0) << running.output();
}

TEST_F(DebUpdate, AVerifiedPackageIsInstalledWithAptGetAndTheNewVersionStartsWithTheSameArguments) {
  FixedFeed feed(feed_port(), feed_offering(sign(package)), package);

  ASSERT_NO_FATAL_FAILURE(start_installed_copy());
  auto& running = *copy;
  const auto checked = panel->invoke("check_for_update");
  ASSERT_EQ(checked.first, 200) << checked.second << "\n" << running.output();
  const auto before = files_below(home);

  // The answer may not come: the program ends while it installs.
  panel->invoke("install_update");
  // The copy started next says which version it is.
  ASSERT_TRUE(running.wait_for([](const std::string& out) { return started_versions(out).size() >= 2; }, 300s))
      << running.output();
  ASSERT_EQ(started_versions(running.output()), (std::vector<std::string>{TQ_UPDATE_DEB_OLD_VERSION, new_version}))
      << running.output();
  const auto copies = installed_copies(home);
  ASSERT_EQ(copies.size(), 1u) << running.output();
  const pid_t restarted = copies[0];
  EXPECT_NE(restarted, running.pid());
  EXPECT_EQ(command_line(restarted), argv);
  EXPECT_EQ(package_state(), "install ok installed " + new_version);

  // pkexec was asked to run apt-get on the verified package, saved in a folder of its own
  // that is gone afterwards.
  std::vector<std::string> asked;
  std::istringstream recorded(read_file(pkexec_dir / "argv"));
  for (std::string line; std::getline(recorded, line);) asked.push_back(line);
  ASSERT_EQ(asked.size(), 4u) << read_file(pkexec_dir / "argv");
  EXPECT_EQ(std::vector<std::string>(asked.begin(), asked.begin() + 3),
            (std::vector<std::string>{"/usr/bin/apt-get", "install", "-y"}));
  EXPECT_TRUE(asked[3].ends_with(".deb")) << asked[3];
  EXPECT_EQ(read_file(pkexec_dir / "folder-mode"), "700");
  EXPECT_TRUE(read_file(pkexec_dir / "package") == package) << "the package handed over is the one verified";
  EXPECT_FALSE(fs::exists(fs::path(asked[3]).parent_path())) << asked[3];

  // The one that installed it ends with 0; the new copy, now ours, ends in order too.
  ASSERT_EQ(::kill(restarted, SIGTERM), 0);
  EXPECT_EQ(running.wait_exit(), 0) << running.output();
  int status = 0;
  ASSERT_EQ(::waitpid(restarted, &status, 0), restarted);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << running.output();
  EXPECT_EQ(files_below(home), before) << "the user's data is untouched";
}

}  // namespace
