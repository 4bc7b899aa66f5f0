// Test support: a home network with a real UPnP router (Debian's miniupnpd), built from
// network namespaces the test creates and removes again:
//   isp (81.2.3.2) --- router (WAN 81.2.3.1, LAN bridge 192.168.77.1) --- lan  (192.168.77.10, this program)
//                                                                     \-- lan2 (192.168.77.20, another PC)
// Every link is a veth pair made inside the namespaces, so nothing touches the host's
// interfaces, and all traffic, SSDP multicast included, stays inside.
#pragma once
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/eventually.h"

namespace testsupport {

// Runs `command` in a shell; its standard output and error together.
inline std::string capture(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(("( " + command + " ) 2>&1").c_str(), "r")) {
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Runs a bash script (no single quotes in it) quietly; its exit status.
inline int sh(const std::string& script) { return std::system(("bash -ec '" + script + "' >/dev/null 2>&1").c_str()); }

// Moves the calling thread into a named namespace; for a child between fork and exec.
inline bool enter_netns(const std::string& name) {
  const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

// Runs the calling thread inside a namespace until destroyed. Sockets made meanwhile stay
// in that namespace afterwards.
class InNamespace {
 public:
  explicit InNamespace(const std::string& name) {
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ok_ = home_ >= 0 && enter_netns(name);
  }
  ~InNamespace() {
    if (home_ < 0) return;
    ::setns(home_, CLONE_NEWNET);
    ::close(home_);
  }
  InNamespace(const InNamespace&) = delete;
  InNamespace& operator=(const InNamespace&) = delete;
  bool ok() const { return ok_; }

 private:
  int home_ = -1;
  bool ok_ = false;
};

// Why a lab could not be built: `skip` when this machine cannot host one at all (the test
// skips with the text), else a fault of the set-up itself (the test fails).
struct LabProblem {
  bool skip = false;
  std::string text;
};

class GatewayLab {
 public:
  static constexpr const char* kWanAddress = "81.2.3.1";
  static constexpr const char* kIspAddress = "81.2.3.2";
  static constexpr const char* kRouterLan = "192.168.77.1";
  static constexpr const char* kLanAddress = "192.168.77.10";
  static constexpr const char* kLan2Address = "192.168.77.20";
  static constexpr const char* kLocation = "http://192.168.77.1:5000/rootDesc.xml";

  GatewayLab() {
    static std::atomic<int> sequence{0};
    tag_ = std::to_string(::getpid() % 100000) + "-" + std::to_string(sequence++);
    isp = "tq-isp-" + tag_, router = "tq-rtr-" + tag_, lan = "tq-lan-" + tag_, lan2 = "tq-lan2-" + tag_;
  }
  GatewayLab(const GatewayLab&) = delete;
  GatewayLab& operator=(const GatewayLab&) = delete;
  // Stops the router and deletes every namespace and file, whatever state start() reached.
  ~GatewayLab() {
    if (miniupnpd_ > 0) {
      ::kill(miniupnpd_, SIGTERM);
      ::waitpid(miniupnpd_, nullptr, 0);
    }
    if (created_)
      sh("for n in " + isp + " " + router + " " + lan + " " + lan2 + "; do ip netns del $n 2>/dev/null || true; done");
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }

  // Builds the namespaces and starts miniupnpd; returns once it answers on the LAN.
  std::expected<void, LabProblem> start() {
    if (::geteuid() != 0) return std::unexpected(LabProblem{true, "needs root to create network namespaces"});
    for (const char* tool : {"/usr/sbin/miniupnpd", "/usr/bin/upnpc", "/usr/sbin/nft"})
      if (!std::filesystem::exists(tool))
        return std::unexpected(
            LabProblem{true, std::string(tool) + " is not installed (scripts/setup-deps installs it)"});
    if (sh("ip netns add " + isp) != 0)
      return std::unexpected(LabProblem{true, "cannot create network namespaces here"});
    created_ = true;
    dir = std::filesystem::temp_directory_path() / ("tq-netns-" + tag_);
    std::filesystem::create_directories(dir);
    write_router_files();

    const std::string R = "ip netns exec " + router + " ";
    const std::string setup =
        "ip netns add " + router + "; ip netns add " + lan + "; ip netns add " + lan2 +
        ";"
        "ip -n " +
        router + " link add name r-wan type veth peer name i-wan netns " + isp +
        ";"
        "ip -n " +
        router + " link add name r-lan1 type veth peer name l-eth netns " + lan +
        ";"
        "ip -n " +
        router + " link add name r-lan2 type veth peer name l-eth netns " + lan2 +
        ";"
        "ip -n " +
        router +
        " link add name br-lan type bridge;"
        "ip -n " +
        router + " link set r-lan1 master br-lan; ip -n " + router +
        " link set r-lan2 master br-lan;"
        "for l in lo r-wan r-lan1 r-lan2 br-lan; do ip -n " +
        router +
        " link set $l up; done;"
        "ip -n " +
        router + " addr add 81.2.3.1/24 dev r-wan; ip -n " + router +
        " addr add 192.168.77.1/24 dev br-lan;"
        "ip -n " +
        isp + " link set lo up; ip -n " + isp + " link set i-wan up; ip -n " + isp +
        " addr add 81.2.3.2/24 dev i-wan;"
        "for n in " +
        lan + ":10 " + lan2 +
        ":20; do ns=${n%%:*}; ip -n $ns link set lo up; ip -n $ns link set l-eth up;"
        "  ip -n $ns addr add 192.168.77.${n##*:}/24 dev l-eth; ip -n $ns route add default via 192.168.77.1;"
        // SSDP goes out on the LAN link, not the default route.
        "  ip -n $ns route add 239.0.0.0/8 dev l-eth; done;" +
        R + "sysctl -qw net.ipv4.ip_forward=1;" +
        // miniupnpd 2.3 only fills chains that already exist.
        R + "nft -f " + (dir / "rules.nft").string() + ";";
    const auto log = capture("bash -exc '" + setup + "' || echo SETUP-FAILED");
    if (log.find("SETUP-FAILED") != std::string::npos)
      return std::unexpected(LabProblem{false, "namespace set-up failed:\n" + log});

    miniupnpd_ = ::fork();
    if (miniupnpd_ == 0) {
      const int out = ::open((dir / "miniupnpd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // a crashed test leaves no router behind
      // Through `ip netns exec`, so that /sys shows the router's own links too.
      ::execlp("ip", "ip", "netns", "exec", router.c_str(), "/usr/sbin/miniupnpd", "-d", "-f",
               (dir / "miniupnpd.conf").c_str(), "-P", (dir / "miniupnpd.pid").c_str(), (char*)nullptr);
      ::_exit(127);
    }
    // Ready when its HTTP port answers from the LAN.
    bool exited = false;
    const bool answered = eventually(
        [&] {
          if (sh("ip netns exec " + lan + " bash -c \"exec 3<>/dev/tcp/192.168.77.1/5000\"") == 0) return true;
          if (::waitpid(miniupnpd_, nullptr, WNOHANG) == miniupnpd_) {
            miniupnpd_ = -1;
            exited = true;
          }
          return exited;
        },
        std::chrono::seconds(60));
    if (answered && !exited) return {};
    return std::unexpected(LabProblem{false, "miniupnpd did not start:\n" + router_log()});
  }

  // Debian's UPnP client, run in namespace `ns`. Its discovery waits only 2 s, so on a busy
  // machine it is asked again until it has found the router (from "isp" it never does).
  std::string upnpc(const std::string& ns, const std::string& args) const {
    std::string out;
    for (int attempt = 0; attempt < 10; ++attempt) {
      out = capture("ip netns exec " + ns + " upnpc " + args);
      if (out.find("Found valid IGD") != std::string::npos || ns == isp) break;
    }
    return out;
  }
  std::string router_log() const { return capture("cat " + (dir / "miniupnpd.log").string()); }

  std::string isp, router, lan, lan2;
  std::filesystem::path dir;

 private:
  void write_router_files() {
    std::ofstream(dir / "rules.nft")
        << "table inet filter {\n"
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
    // IGD v1 descriptions, and the WAN side on a public (non-reserved) range: miniupnpd
    // refuses to work behind a reserved WAN address.
    std::ofstream(dir / "miniupnpd.conf")
        << "ext_ifname=r-wan\nlistening_ip=br-lan\nhttp_port=5000\nenable_natpmp=no\nenable_upnp=yes\nsecure_mode=yes\n"
           "system_uptime=yes\nuuid=3b6f1a52-7d2e-4c1e-9a55-0f5e8c2b7a11\nforce_igd_desc_v1=yes\n"
           "allow 1024-65535 192.168.77.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
  }

  std::string tag_;
  bool created_ = false;
  pid_t miniupnpd_ = -1;
};

}  // namespace testsupport
