// The Syncplay server inside the real program, under hostile load from loopback: a flood of
// long lines without a login, more connections than descriptors, one failed start, and the
// log lines a peer can cause. Numbers are scaled down; the figures stay far from the bounds.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/eventually.h"
#include "support/headless_program.h"
#include "support/line_client.h"
#include "support/memory.h"
#include "support/ports.h"
#include "support/tcp_table.h"
#include "syncplay/detail/peer_log.h"
#include "syncplay/server.h"

namespace {

using namespace std::chrono_literals;
using testsupport::HeadlessProgram;
using testsupport::LineClient;

const std::string kPassword = "secret";
const std::string kPasswordMd5 = "5ebe2294ecd0e0f08eab7690d2a6ee69";

// The program is told its Syncplay port in its settings, which take nothing below 1024; a
// reserved port is one no other test process can be handed meanwhile.
using testsupport::reserve_port;

config::Settings syncplay_on(std::uint16_t port) {
  config::Settings s;
  s.jellyfin.device_id = "0123456789abcdef0123456789abcdef";
  s.syncplay.enabled = true;
  s.syncplay.port = port;
  s.syncplay.password = kPassword;
  return s;
}

using testsupport::connect_from;

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string hello(const std::string& name) {
  return R"({"Hello":{"username":")" + name + R"(","password":")" + kPasswordMd5 +
         R"(","room":{"name":"r"},"version":"1.6.9"}})";
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Logs in, then asks for the user list every 100 ms until told to stop, keeping the
// longest round trip; a State line each time keeps it from counting as silent.
struct HonestClient {
  explicit HonestClient(std::uint16_t port) : client(port) {
    client.send(hello("honest"));
    logged_in = client.line_with(R"({"Hello")", 20s).has_value();
    worker = std::thread([this] {
      while (!stop) {
        const auto sent = std::chrono::steady_clock::now();
        client.send(R"({"State":{"playstate":{"position":0,"paused":true}}})"
                    "\n"
                    R"({"List":null})");
        if (!client.line_with(R"({"List")", 20s)) {
          dropped = true;
          return;
        }
        longest = std::max(longest.load(), std::chrono::steady_clock::now() - sent);
        ++answered;
        std::this_thread::sleep_for(100ms);  // its pace: an honest client asks now and then
      }
    });
  }
  ~HonestClient() {
    stop = true;
    worker.join();
  }
  LineClient client;
  bool logged_in = false;
  std::atomic<bool> stop{false};
  std::atomic<bool> dropped{false};
  std::atomic<int> answered{0};
  std::atomic<std::chrono::steady_clock::duration> longest{};
  std::thread worker;
};

// Reads what has come on each of `fds` without waiting: the lines that ended, and whether
// the peer closed it.
struct Answers {
  explicit Answers(const std::vector<int>& fds) : fds(fds), lines(fds.size()), closed(fds.size()) {}
  void read() {
    char buf[4096];
    for (std::size_t i = 0; i < fds.size(); ++i)
      while (!closed[i]) {
        const ssize_t n = ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
          closed[i] = true;
          break;
        }
        lines[i] += count(std::string(buf, static_cast<std::size_t>(n)), "\n");
      }
  }
  // Every connection answered `n` lines or was closed.
  bool all(std::size_t n) {
    read();
    for (std::size_t i = 0; i < fds.size(); ++i)
      if (!closed[i] && lines[i] < n) return false;
    return true;
  }
  std::size_t open() {
    read();
    return static_cast<std::size_t>(std::count(closed.begin(), closed.end(), false));
  }
  const std::vector<int>& fds;
  std::vector<std::size_t> lines;
  std::vector<bool> closed;
};

// Hundreds of connections each send one long line without logging in (a TLS request made of
// thousands of empty objects, which parses into far more memory than it takes on the wire),
// and all their line ends arrive at once, three times over. A logged-in client goes on
// being answered throughout, and the program's memory stays bounded.
TEST(SyncplayProgram, AFloodWithoutLoginLeavesMemoryBoundedAndTheHonestClientServed) {
  const std::uint16_t port = reserve_port();
  HeadlessProgram program(syncplay_on(port));
  ASSERT_TRUE(program.start()) << program.child().output();
  ASSERT_TRUE(program.child().wait_for_output("Syncplay server listening"));
  HonestClient honest(port);
  ASSERT_TRUE(honest.logged_in);
  ASSERT_TRUE(testsupport::eventually([&] { return honest.answered >= 2 || honest.dropped; }));
  const std::size_t before = testsupport::resident_bytes(program.child().pid()) / 1024;

  std::string line = R"({"TLS":[{})";
  while (line.size() < 65'000) line += ",{}";
  line += "]}";
  constexpr int kConnections = 300;
  std::vector<int> flood;
  for (int i = 0; i < kConnections; ++i)
    if (const int fd = connect_from(2 + i % 10, port); fd >= 0) flood.push_back(fd);
  ASSERT_EQ(flood.size(), static_cast<std::size_t>(kConnections));

  std::atomic<bool> sampling{true};
  std::atomic<std::size_t> peak{before};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), testsupport::resident_bytes(program.child().pid()) / 1024);
      std::this_thread::sleep_for(5ms);  // how often the memory is sampled
    }
  });
  // Each TLS request is answered, unless its connection made way for a newcomer; a round
  // goes out once the one before it has been handled.
  Answers answers(flood);
  for (std::size_t round = 1; round <= 3; ++round) {
    for (int fd : flood) send_all(fd, line);
    for (int fd : flood) send_all(fd, "\n");
    ASSERT_TRUE(testsupport::eventually([&] { return answers.all(round); })) << "round " << round;
  }
  sampling = false;
  sampler.join();
  for (int fd : flood) ::close(fd);

  const std::size_t grew_mib = (peak.load() - before) / 1024;
  // Holding each parsed line would take well over a gigabyte here.
  EXPECT_LT(grew_mib, 250u * testsupport::kMemoryScale)
      << "RSS before " << before / 1024 << " MiB, peak " << peak.load() / 1024 << " MiB";
  EXPECT_FALSE(honest.dropped);
  EXPECT_LT(honest.longest.load(), 5s)
      << "longest round trip " << std::chrono::duration_cast<std::chrono::milliseconds>(honest.longest.load()).count()
      << " ms";
}

// With few descriptors, Syncplay connections beyond its share are closed at once, so the
// rest of the program keeps what it needs: the panel still answers.
TEST(SyncplayProgram, MoreConnectionsThanDescriptorsLeaveThePanelWorking) {
  const std::uint16_t port = reserve_port();
  HeadlessProgram program(syncplay_on(port));
  constexpr rlim_t kLimit = 256;
  ASSERT_TRUE(program.start([] {
    const rlimit lim{kLimit, kLimit};
    ::setrlimit(RLIMIT_NOFILE, &lim);
  })) << program.child().output();
  ASSERT_TRUE(program.child().wait_for_output("Syncplay server listening"));
  ASSERT_TRUE(program.sign_in());

  std::vector<int> idle;
  for (int i = 0; i < 2 * static_cast<int>(kLimit); ++i)
    if (const int fd = connect_from(2 + i % 16, port); fd >= 0) idle.push_back(fd);
  // Every connection is taken from the queue, and no more stay open than may wait for a login.
  Answers answers(idle);
  const auto waiting = syncplay::server::Caps::for_descriptors(kLimit).waiting;
  ASSERT_TRUE(testsupport::eventually([&] {
    return testsupport::accept_queue(port) == 0 && answers.open() <= waiting;
  })) << answers.open()
      << " open, queue " << testsupport::accept_queue(port);

  auto state = program.invoke("get_state", "{}");
  EXPECT_EQ(state.status, 200u) << state.body;
  auto parsed = nlohmann::json::parse(state.body, nullptr, false);
  ASSERT_TRUE(parsed.is_object()) << state.body;
  EXPECT_EQ(parsed["syncplay"]["running"], true) << state.body;
  for (int fd : idle) ::close(fd);
}

// One warning for a start that fails, carrying the system's own error text; the status
// keeps the sentence meant for the user.
TEST(SyncplayProgram, AFailedStartWarnsOnceWithTheSystemErrorText) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t port = ntohs(a.sin_port);

  HeadlessProgram program(syncplay_on(port));
  ASSERT_TRUE(program.start()) << program.child().output();
  ASSERT_TRUE(program.child().wait_for_output("Syncplay server failed to start"));
  ASSERT_TRUE(program.sign_in());
  auto state = nlohmann::json::parse(program.invoke("get_state", "{}").body, nullptr, false);
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(state["syncplay"]["error"], "Port " + std::to_string(port) + " is already in use by another program");
  const std::string& out = program.child().output();
  EXPECT_EQ(count(out, "Syncplay server failed to start"), 1u) << out;
  EXPECT_NE(out.find("Syncplay server failed to start port=" + std::to_string(port) +
                     " error=" + std::error_code(EADDRINUSE, std::system_category()).message()),
            std::string::npos)
      << out;
  ::close(holder);
}

// One address that reconnects for every line (Hello, a line of unknown keys, close) has one
// log budget for all its connections: a few lines, then silence until the minute is over.
TEST(SyncplayProgram, ReconnectingForEveryLineDoesNotRefillTheLogBudget) {
  const std::uint16_t port = reserve_port();
  HeadlessProgram program(syncplay_on(port), "info,tavrelunequenvale_lib::syncplay=debug");
  ASSERT_TRUE(program.start()) << program.child().output();
  ASSERT_TRUE(program.child().wait_for_output("Syncplay server listening"));
  const std::size_t before = count(program.child().output(), "tavrelunequenvale_lib::syncplay");
  std::string many = "{";
  for (int i = 0; i < 40; ++i) many += (i ? "," : "") + ("\"k" + std::to_string(i) + "\":1");
  many += "}";
  for (int round = 0; round < 30; ++round) {
    LineClient noisy(port);
    noisy.send(hello("noisy" + std::to_string(round)));
    ASSERT_TRUE(noisy.line_with(R"({"Hello")", 20s)) << round;
    noisy.send(many);
    noisy.send(R"({"List":null})");
    ASSERT_TRUE(noisy.line_with(R"({"List")", 20s)) << round;
  }
  // Another address has a budget of its own; once its login shows, the lines of the loop
  // before it have been read.
  LineClient last(testsupport::OpenSocket{connect_from(2, port)});
  last.send(hello("last"));
  ASSERT_TRUE(last.line_with(R"({"Hello")", 20s));
  ASSERT_TRUE(program.child().wait_for_output("Syncplay client logged in peer=127.0.0.2", 20s));
  const std::string out = program.child().output();
  std::size_t from_loop = 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (line.find("tavrelunequenvale_lib::syncplay") != std::string::npos &&
        line.find("127.0.0.2") == std::string::npos && line.find("user=last") == std::string::npos)
      ++from_loop;
  EXPECT_EQ(from_loop - before, syncplay::detail::PeerLogLimits{}.per_address) << out;
  EXPECT_GE(count(out, "ignoring unknown Syncplay command"), 1u) << out;
}

}  // namespace
