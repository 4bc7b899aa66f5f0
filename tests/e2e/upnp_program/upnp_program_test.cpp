// The real program behind a real UPnP router: it runs headless in the "lan" namespace of
// tests/support/netns.h, is driven through its browser panel the way a user would, and is
// checked from outside with Debian's upnpc and with a Syncplay client on the internet side.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "config/settings.h"
#include "support/child.h"
#include "support/eventually.h"
#include "support/line_client.h"
#include "support/netns.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::eventually;
using testsupport::GatewayLab;
using testsupport::InNamespace;

namespace {

constexpr std::uint16_t kSyncplayPort = 8999;
constexpr const char* kHello = R"({"Hello":{"username":"isp-user","room":{"name":"r"},"version":"1.7.0"}})";

struct Reply {
  int status = 0;
  std::string headers;  // the status line and header lines as sent
  std::string body;
};

// One HTTP/1.1 exchange with the panel on 127.0.0.1 of namespace `ns`, on a fresh
// connection that the server closes after its answer.
Reply panel_request(const std::string& ns, std::uint16_t port, const std::string& method, const std::string& target,
                    const std::vector<std::string>& headers, const std::string& body = "") {
  int fd;
  {
    InNamespace in(ns);
    if (!in.ok()) return {};
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Reply r;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return r;
  }
  std::string wire = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& h : headers) wire += h + "\r\n";
  if (method == "POST")
    wire += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  wire += "Connection: close\r\n\r\n" + body;
  ::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL);
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[8192];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto end = got.find("\r\n\r\n");
  if (!got.starts_with("HTTP/1.1 ") || end == std::string::npos) return r;
  r.status = std::stoi(got.substr(9, 3));
  r.headers = got.substr(0, end);
  r.body = got.substr(end + 4);
  return r;
}

// A router run through the lab's namespaces can take a while on a busy machine.
constexpr auto kRouterLimit = 60s;

class ProgramBehindRouter : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = lab_.start();
    if (!started && started.error().skip) GTEST_SKIP() << started.error().text;
    ASSERT_TRUE(started) << started.error().text;
    home_ = lab_.dir / "home";
    fs::create_directories(home_ / "run");
    ::chmod((home_ / "run").c_str(), 0700);
  }
  void TearDown() override {
    program_.reset();  // killed if a failed assertion left it running
  }

  // Starts the program in the LAN namespace with Syncplay on and UPnP for it on, and signs
  // in to its panel with the link it prints.
  void start_program() {
    config::Settings s;
    s.syncplay.enabled = true;
    s.syncplay.port = kSyncplayPort;
    s.syncplay.upnp = true;
    s.jellyfin.device_id = "0123456789abcdef0123456789abcdef";
    ASSERT_TRUE(config::write_settings(s, home_ / "config" / "settings.json"));
    const std::map<std::string, std::optional<std::string>> env = {
        {"TAVRELUNEQUENVALE_HOME", home_.string()},
        {"XDG_RUNTIME_DIR", (home_ / "run").string()},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tq-no-bus"},
        {"DISPLAY", ""},
        {"WAYLAND_DISPLAY", ""},
        {"TAVRELUNEQUENVALE_LOG", std::nullopt},
        {"TAVRELUNEQUENVALE_DUCKDNS_TOKEN", std::nullopt}};
    const std::string lan = lab_.lan;
    program_ = std::make_unique<Child>(std::vector<std::string>{testsupport::program_path().string()}, env, [lan] {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (!testsupport::enter_netns(lan)) ::_exit(126);
    });
    const std::regex link_line(R"(Open in a browser: http://127\.0\.0\.1:(\d+)(/api/auth\?token=[0-9a-f]{64})\n)");
    auto line = program_->wait_for_match(link_line, 60s);
    ASSERT_TRUE(line) << program_->output();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(*line, m, link_line));
    port_ = static_cast<std::uint16_t>(std::stoi(m[1].str()));
    auto signed_in = panel_request(lab_.lan, port_, "GET", m[2].str(), {});
    ASSERT_EQ(signed_in.status, 303) << signed_in.headers;
    std::smatch c;
    ASSERT_TRUE(std::regex_search(signed_in.headers, c, std::regex("[Ss]et-[Cc]ookie: (qorv_session=[0-9a-f]+)")))
        << signed_in.headers;
    cookie_ = c[1].str();
  }

  Reply invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    return panel_request(lab_.lan, port_, "POST", "/api/invoke/" + command, {"Cookie: " + cookie_, "X-QORV: 1"},
                         args.dump());
  }

  nlohmann::json state() {
    const auto r = invoke("get_state");
    auto parsed = nlohmann::json::parse(r.body, nullptr, false);
    if (r.status != 200 || !parsed.is_object()) return nlohmann::json::object();
    return parsed;
  }

  // The status once a router run has reported the Syncplay forward.
  nlohmann::json upnp_after_run() {
    nlohmann::json upnp;
    eventually(
        [&] {
          upnp = state().value("upnp", nlohmann::json::object());
          return upnp.value("mappings", nlohmann::json::array()).size() == 1;
        },
        kRouterLimit);
    return upnp;
  }

  void set_upnp(bool on) {
    auto settings = state().at("settings");
    settings["syncplay"]["upnp"] = on;
    const auto r = invoke("update_settings", {{"settings", settings}});
    ASSERT_EQ(r.status, 200) << r.body;
  }

  bool router_lists_our_mapping() {
    const auto listing = lab_.upnpc(lab_.lan, "-l");
    return listing.find("TavreluneQuenvale") != std::string::npos &&
           listing.find("8999->192.168.77.10:8999") != std::string::npos;
  }
  bool router_lists_nothing_of_ours() {
    const auto listing = lab_.upnpc(lab_.lan, "-l");
    // An answering router, without our description.
    return listing.find("ExternalIPAddress = 81.2.3.1") != std::string::npos &&
           listing.find("TavreluneQuenvale") == std::string::npos;
  }

  GatewayLab lab_;
  fs::path home_;
  std::unique_ptr<Child> program_;
  std::uint16_t port_ = 0;
  std::string cookie_;
};

TEST_F(ProgramBehindRouter, ForwardsSyncplayReachableFromTheInternetAndRemovesItWhenSwitchedOffAndAtQuit) {
  start_program();
  ASSERT_FALSE(HasFatalFailure());

  auto upnp = upnp_after_run();
  ASSERT_EQ(upnp["mappings"].size(), 1u) << upnp.dump() << "\n" << program_->output();
  EXPECT_EQ(upnp["mappings"][0]["port"], kSyncplayPort);
  EXPECT_EQ(upnp["mappings"][0]["label"], "Syncplay");
  EXPECT_EQ(upnp["mappings"][0]["state"], "ok") << upnp.dump();
  EXPECT_EQ(upnp["active"], true);
  EXPECT_EQ(upnp["gateway"], GatewayLab::kLocation);
  EXPECT_EQ(upnp["localIp"], GatewayLab::kLanAddress);
  EXPECT_EQ(upnp["externalIp"], GatewayLab::kWanAddress);
  EXPECT_EQ(upnp["doubleNat"], false);
  EXPECT_TRUE(upnp["error"].is_null()) << upnp.dump();
  // Without a certificate the router's WAN address is what the user hands out.
  EXPECT_EQ(state()["addresses"]["syncplayPublic"], "81.2.3.1:8999");

  EXPECT_TRUE(router_lists_our_mapping()) << lab_.upnpc(lab_.lan, "-l");

  {
    // A Syncplay user on the internet reaches the server through the router's WAN address.
    InNamespace in(lab_.isp);
    ASSERT_TRUE(in.ok());
    testsupport::LineClient user(GatewayLab::kWanAddress, kSyncplayPort);
    ASSERT_TRUE(user.connected());
    user.send(kHello);
    auto hello = user.line_with("\"Hello\"", 30s);
    ASSERT_TRUE(hello) << program_->output();
    EXPECT_NE(hello->find("isp-user"), std::string::npos) << *hello;
  }

  // UPnP off: the run removes the forward and the WAN port no longer leads anywhere.
  set_upnp(false);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(eventually([&] { return state()["upnp"]["active"] == false; }, kRouterLimit)) << state()["upnp"].dump();
  const auto off = state()["upnp"];
  EXPECT_TRUE(off["mappings"].empty()) << off.dump();
  EXPECT_EQ(off["gateway"], GatewayLab::kLocation) << "the removal run names the router it used";
  EXPECT_EQ(off["localIp"], GatewayLab::kLanAddress);
  EXPECT_TRUE(router_lists_nothing_of_ours()) << lab_.upnpc(lab_.lan, "-l");
  {
    InNamespace in(lab_.isp);
    testsupport::LineClient user(GatewayLab::kWanAddress, kSyncplayPort);
    EXPECT_FALSE(user.connected()) << "the WAN port still forwards after UPnP was switched off";
  }

  // On again, then quit: the forward comes back, and leaves with the program.
  set_upnp(true);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(eventually([&] { return state()["upnp"]["active"] == true && router_lists_our_mapping(); }, kRouterLimit))
      << state()["upnp"].dump() << "\n"
      << lab_.upnpc(lab_.lan, "-l");
  program_->signal(SIGTERM);
  EXPECT_EQ(program_->wait_exit(), 0) << program_->output();
  EXPECT_TRUE(router_lists_nothing_of_ours()) << lab_.upnpc(lab_.lan, "-l") << "\n" << program_->output();
}

TEST_F(ProgramBehindRouter, APortAnotherPcMappedFirstIsReportedAndLeftToItThroughTheQuitCommand) {
  const auto taken = lab_.upnpc(lab_.lan2, "-e other-pc -a 192.168.77.20 8999 8999 TCP");
  ASSERT_NE(taken.find("is redirected to internal 192.168.77.20:8999"), std::string::npos) << taken;

  start_program();
  ASSERT_FALSE(HasFatalFailure());
  auto upnp = upnp_after_run();
  ASSERT_EQ(upnp["mappings"].size(), 1u) << upnp.dump() << "\n" << program_->output();
  EXPECT_EQ(upnp["mappings"][0]["state"], "error");
  EXPECT_EQ(
      upnp["mappings"][0]["error"],
      "external TCP 8999 is already forwarded to 192.168.77.20:8999 (other-pc); remove that router mapping or pick "
      "another port");
  EXPECT_EQ(upnp["gateway"], GatewayLab::kLocation);
  EXPECT_EQ(upnp["externalIp"], GatewayLab::kWanAddress);
  EXPECT_TRUE(upnp["error"].is_null()) << "the router was reached; only the port is taken";

  // The quit command ends the program; the other PC keeps its forward.
  const auto quit = invoke("quit_app");
  EXPECT_TRUE(quit.status == 200 || quit.status == 0) << quit.status << " " << quit.body;
  EXPECT_EQ(program_->wait_exit(), 0) << program_->output();
  const auto listing = lab_.upnpc(lab_.lan2, "-l");
  EXPECT_NE(listing.find("8999->192.168.77.20:8999"), std::string::npos) << listing;
  EXPECT_NE(listing.find("other-pc"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("TavreluneQuenvale"), std::string::npos) << listing;
}

TEST_F(ProgramBehindRouter, AForwardLeftByAKilledEarlierRunIsTakenOverAndRemovedAtTheNextQuit) {
  start_program();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(upnp_after_run()["mappings"][0]["state"], "ok") << program_->output();
  program_->signal(SIGKILL);  // no removal at exit
  EXPECT_EQ(program_->wait_exit(), 128 + SIGKILL);
  ASSERT_TRUE(router_lists_our_mapping()) << lab_.upnpc(lab_.lan, "-l");

  // The new process knows nothing of it, but recognises its own description: the entry is
  // replaced ("ok"), not left alone as somebody else's ("manual"), so quitting removes it.
  start_program();
  ASSERT_FALSE(HasFatalFailure());
  const auto upnp = upnp_after_run();
  ASSERT_EQ(upnp["mappings"].size(), 1u) << upnp.dump() << "\n" << program_->output();
  EXPECT_EQ(upnp["mappings"][0]["state"], "ok") << upnp.dump();
  EXPECT_TRUE(router_lists_our_mapping()) << lab_.upnpc(lab_.lan, "-l");
  program_->signal(SIGTERM);
  EXPECT_EQ(program_->wait_exit(), 0) << program_->output();
  EXPECT_TRUE(router_lists_nothing_of_ours()) << lab_.upnpc(lab_.lan, "-l");
}

}  // namespace
