// The whole self-update through the real program: a copy built with a loopback feed and a
// test key runs headless with Syncplay on; the browser panel's command route checks for and
// installs an update whose artifact (a stand-in program signed with minisign) records how it
// was started.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <sys/stat.h>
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
#include "support/line_client.h"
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
  std::map<std::string, std::optional<std::string>> env = {
      {"TAVRELUNEQUENVALE_HOME", (root / "home").string()},
      {"XDG_RUNTIME_DIR", (root / "run").string()},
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
      {"TAVRELUNEQUENVALE_DUCKDNS_TOKEN", std::nullopt},
      {"TQ_UPDATE_STUB_RECORD", record.string()}};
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
  EXPECT_EQ(out.find("shutting down", stopping + stopping_line.size()), std::string::npos) << "the services are stopped once\n" << out;
  EXPECT_TRUE(viewer_gone.closed_by_peer()) << "Syncplay stopped";

  // The new program started from the same path with the same arguments.
  for (int i = 0; i < 600 && !fs::exists(record); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(record)) << out;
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

}  // namespace
