// The port mapper against a real miniupnpd, in network namespaces made by the test:
//   isp (81.2.3.2) --- router (WAN 81.2.3.1, LAN bridge 192.168.77.1) --- lan (192.168.77.10, this program)
//                                                                     \-- lan2 (192.168.77.20, another PC)
// All traffic, SSDP multicast included, stays inside these namespaces.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/http_server.h"
#include "net/upnp/upnp.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string capture(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen((command + " 2>&1").c_str(), "r")) {
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

int sh(const std::string& script) { return std::system(("bash -ec '" + script + "' >/dev/null 2>&1").c_str()); }

// Runs the calling thread inside a namespace until destroyed.
class InNamespace {
 public:
  explicit InNamespace(const std::string& name) {
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
  }
  ~InNamespace() {
    ::setns(home_, CLONE_NEWNET);
    ::close(home_);
  }
  bool ok() const { return ok_; }

 private:
  int home_;
  bool ok_ = false;
};

class UpnpMiniupnpd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    for (const char* tool : {"/usr/sbin/miniupnpd", "/usr/bin/upnpc", "/usr/sbin/nft"})
      if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup-deps installs it)";
    tag_ = std::to_string(::getpid() % 100000);
    isp_ = "tq-isp-" + tag_, rtr_ = "tq-rtr-" + tag_, lan_ = "tq-lan-" + tag_, lan2_ = "tq-lan2-" + tag_;
    if (sh("ip netns add " + isp_) != 0) GTEST_SKIP() << "cannot create network namespaces here";
    created_ = true;
    dir_ = std::filesystem::temp_directory_path() / ("tq-upnp-" + tag_);
    std::filesystem::create_directories(dir_);
    const std::string R = "ip netns exec " + rtr_ + " ";
    const std::string setup =
        "ip netns add " + rtr_ + "; ip netns add " + lan_ + "; ip netns add " + lan2_ + ";"
        "ip -n " + rtr_ + " link add name r-wan type veth peer name i-wan netns " + isp_ + ";"
        "ip -n " + rtr_ + " link add name r-lan1 type veth peer name l-eth netns " + lan_ + ";"
        "ip -n " + rtr_ + " link add name r-lan2 type veth peer name l-eth netns " + lan2_ + ";"
        "ip -n " + rtr_ + " link add name br-lan type bridge;"
        "ip -n " + rtr_ + " link set r-lan1 master br-lan; ip -n " + rtr_ + " link set r-lan2 master br-lan;"
        "for l in lo r-wan r-lan1 r-lan2 br-lan; do ip -n " + rtr_ + " link set $l up; done;"
        "ip -n " + rtr_ + " addr add 81.2.3.1/24 dev r-wan; ip -n " + rtr_ + " addr add 192.168.77.1/24 dev br-lan;"
        "ip -n " + isp_ + " link set lo up; ip -n " + isp_ + " link set i-wan up; ip -n " + isp_ + " addr add 81.2.3.2/24 dev i-wan;"
        "for n in " + lan_ + ":10 " + lan2_ + ":20; do ns=${n%%:*}; ip -n $ns link set lo up; ip -n $ns link set l-eth up;"
        "  ip -n $ns addr add 192.168.77.${n##*:}/24 dev l-eth; ip -n $ns route add default via 192.168.77.1;"
        "  ip -n $ns route add 239.0.0.0/8 dev l-eth; done;" +
        R + "sysctl -qw net.ipv4.ip_forward=1;" +
        R + "nft -f " + (dir_ / "rules.nft").string() + ";";
    std::ofstream(dir_ / "rules.nft") <<
        "table inet filter {\n"
        "  chain miniupnpd {}\n  chain prerouting_miniupnpd {}\n  chain postrouting_miniupnpd {}\n"
        "  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }\n"
        "  chain prerouting { type nat hook prerouting priority -100; jump prerouting_miniupnpd; }\n"
        "  chain postrouting { type nat hook postrouting priority 100; jump postrouting_miniupnpd; }\n"
        "}\n"
        "table ip filter {\n"
        "  chain miniupnpd {}\n  chain prerouting_miniupnpd {}\n  chain postrouting_miniupnpd {}\n"
        "  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }\n"
        "  chain prerouting { type nat hook prerouting priority -100; jump prerouting_miniupnpd; }\n"
        "  chain postrouting { type nat hook postrouting priority 100; jump postrouting_miniupnpd; }\n"
        "}\n";
    std::ofstream(dir_ / "miniupnpd.conf") <<
        "ext_ifname=r-wan\nlistening_ip=br-lan\nhttp_port=5000\nenable_natpmp=no\nenable_upnp=yes\nsecure_mode=yes\n"
        "system_uptime=yes\nuuid=3b6f1a52-7d2e-4c1e-9a55-0f5e8c2b7a11\nforce_igd_desc_v1=yes\n"
        "allow 1024-65535 192.168.77.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
    const auto log = capture("bash -exc '" + setup + "' || echo SETUP-FAILED");
    ASSERT_EQ(log.find("SETUP-FAILED"), std::string::npos) << "namespace set-up failed:\n" << log;

    miniupnpd_ = ::fork();
    if (miniupnpd_ == 0) {
      int log = ::open((dir_ / "miniupnpd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(log, 1);
      ::dup2(log, 2);
      ::execlp("ip", "ip", "netns", "exec", rtr_.c_str(), "/usr/sbin/miniupnpd", "-d", "-f", (dir_ / "miniupnpd.conf").c_str(),
               "-P", (dir_ / "miniupnpd.pid").c_str(), (char*)nullptr);
      ::_exit(127);
    }
    // Ready when its HTTP port answers from the LAN.
    for (int i = 0; i < 100; ++i) {
      if (sh("ip netns exec " + lan_ + " bash -c \"exec 3<>/dev/tcp/192.168.77.1/5000\"") == 0) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "miniupnpd did not start";
  }

  void TearDown() override {
    if (miniupnpd_ > 0) {
      ::kill(miniupnpd_, SIGTERM);
      ::waitpid(miniupnpd_, nullptr, 0);
    }
    if (created_) sh("for n in " + isp_ + " " + rtr_ + " " + lan_ + " " + lan2_ + "; do ip netns del $n 2>/dev/null || true; done");
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string upnpc(const std::string& ns, const std::string& args) { return capture("ip netns exec " + ns + " upnpc " + args); }

  std::string tag_, isp_, rtr_, lan_, lan2_;
  std::filesystem::path dir_;
  bool created_ = false;
  pid_t miniupnpd_ = -1;
};

TEST_F(UpnpMiniupnpd, MapsReportsReachesAndRemovesOnARealGateway) {
  // Another PC on the LAN holds the port we will also want.
  auto taken = upnpc(lan2_, "-e other-pc -a 192.168.77.20 28998 28998 TCP");
  ASSERT_NE(taken.find("is redirected to internal 192.168.77.20:28998"), std::string::npos) << taken;

  // The stand-in for the Syncplay port, listening in the program's namespace.
  std::promise<std::string> received;
  std::thread listener([&] {
    InNamespace in(lan_);
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::tcp::v4(), 28999});
    asio::ip::tcp::socket peer(io);
    acceptor.accept(peer);
    std::string line(16, '\0');
    boost::system::error_code ec;
    line.resize(peer.read_some(asio::buffer(line), ec));
    received.set_value(line);
  });

  net::upnp::UpnpStatus after_apply, after_remove;
  std::string listing_mapped, listing_removed;
  int changes = 0;
  {
    InNamespace in(lan_);
    ASSERT_TRUE(in.ok());
    fakes::run_on_context<int>([&](asio::any_io_executor ex) -> asio::awaitable<int> {
      net::upnp::PortMapper mapper(ex, [&] { ++changes; });
      net::upnp::DesiredForwards wanted{{28998, "Jellyfin HTTP"}, {28999, "Syncplay"}};
      co_await mapper.apply(std::move(wanted));
      after_apply = mapper.status();
      listing_mapped = upnpc(lan_, "-l");
      {
        // A peer on the internet side reaches the port through the router's WAN address.
        std::thread isp([&] {
          InNamespace in_isp(isp_);
          asio::io_context io;
          asio::ip::tcp::socket s(io);
          boost::system::error_code ec;
          s.connect({asio::ip::make_address("81.2.3.1"), 28999}, ec);
          if (!ec) asio::write(s, asio::buffer(std::string("hello")), ec);
        });
        isp.join();
      }
      co_await mapper.remove_all();
      after_remove = mapper.status();
      listing_removed = upnpc(lan_, "-l");
      co_return 0;
    }, 1);
  }
  auto got = received.get_future();
  const bool reached = got.wait_for(5s) == std::future_status::ready;
  if (!reached) {  // unblock the listener
    InNamespace in(lan_);
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), 28999}, ec);
  }
  listener.join();

  EXPECT_TRUE(after_apply.active);
  EXPECT_EQ(after_apply.gateway, "http://192.168.77.1:5000/rootDesc.xml");
  EXPECT_EQ(after_apply.local_ip, "192.168.77.10");
  EXPECT_EQ(after_apply.external_ip, "81.2.3.1");
  EXPECT_FALSE(after_apply.double_nat);
  EXPECT_EQ(after_apply.error, std::nullopt);
  ASSERT_EQ(after_apply.mappings.size(), 2u);
  EXPECT_EQ(after_apply.mappings[0].state, "error");
  EXPECT_EQ(after_apply.mappings[0].error,
            "external TCP 28998 is already forwarded to 192.168.77.20:28998 (other-pc); remove that router mapping or pick another port");
  EXPECT_EQ(after_apply.mappings[1], (net::upnp::MappingStatus{28999, "Syncplay", "ok", std::nullopt}));
  EXPECT_EQ(changes, 1);

  EXPECT_NE(listing_mapped.find("TavreluneQuenvale"), std::string::npos) << listing_mapped;
  EXPECT_NE(listing_mapped.find("28999->192.168.77.10:28999"), std::string::npos) << listing_mapped;
  ASSERT_TRUE(reached) << "no connection from the isp namespace arrived through the forward";
  EXPECT_EQ(got.get(), "hello");

  EXPECT_FALSE(after_remove.active);
  EXPECT_TRUE(after_remove.mappings.empty());
  EXPECT_EQ(listing_removed.find("TavreluneQuenvale"), std::string::npos) << listing_removed;
  EXPECT_NE(listing_removed.find("other-pc"), std::string::npos) << "the other PC's mapping must stay";
}

}  // namespace
