// Fan-out of the Syncplay server against a bare line-broadcast server on the same event
// loop (one write per delivery, no JSON), measured in the same run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "lib/runtime.h"
#include "syncplay/server.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono;

namespace {

// The baseline: every line a client sends goes to every client, one write each.
struct Baseline {
  tcp::acceptor acceptor;
  std::mutex mutex;
  std::list<std::shared_ptr<tcp::socket>> clients;
  explicit Baseline(asio::any_io_executor ex) : acceptor(ex, tcp::endpoint(tcp::v4(), 0)) {
    asio::co_spawn(ex, accept(), asio::detached);
  }
  std::uint16_t port() { return acceptor.local_endpoint().port(); }
  asio::awaitable<void> accept() {
    for (;;) {
      auto s = std::make_shared<tcp::socket>(co_await acceptor.async_accept(asio::use_awaitable));
      s->set_option(tcp::no_delay(true));
      { std::lock_guard l(mutex); clients.push_back(s); }
      asio::co_spawn(acceptor.get_executor(), serve(s), asio::detached);
    }
  }
  asio::awaitable<void> serve(std::shared_ptr<tcp::socket> s) {
    std::string buf;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(*s, asio::dynamic_buffer(buf), '\n', asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto line = std::make_shared<std::string>(buf.substr(0, n));
      buf.erase(0, n);
      std::vector<std::shared_ptr<tcp::socket>> all;
      { std::lock_guard l(mutex); all.assign(clients.begin(), clients.end()); }
      for (auto& c : all) co_await asio::async_write(*c, asio::buffer(*line), asio::as_tuple(asio::use_awaitable));
    }
  }
};

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void send_all(int fd, const std::string& s) { ::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

// Counts LF bytes arriving on every socket until `stop`.
std::size_t drain(const std::vector<int>& fds, std::atomic<bool>& stop) {
  std::vector<pollfd> p;
  for (int fd : fds) p.push_back({fd, POLLIN, 0});
  std::size_t lines = 0;
  char buf[65536];
  while (!stop) {
    if (::poll(p.data(), p.size(), 50) <= 0) continue;
    for (auto& e : p)
      if (e.revents & POLLIN) {
        ssize_t n = ::recv(e.fd, buf, sizeof buf, MSG_DONTWAIT);
        for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n';
      }
  }
  return lines;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string k;
  long v = 0;
  while (f >> k) if (k == "VmRSS:") { f >> v; break; }
  return v;
}

// Deliveries per second with `n` clients, one of them sending as fast as the server takes it.
double saturate(std::uint16_t port, int n, bool syncplay, milliseconds span) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = connect_to(port);
    if (syncplay) send_all(fd, R"({"Hello":{"username":"u)" + std::to_string(i) + R"(","room":{"name":"r"},"version":"1.6.9"}})" "\n");
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(300ms);
  std::atomic<bool> stop{false};
  std::size_t before_lines = 0;
  { std::atomic<bool> quick{false}; std::thread t([&] { std::this_thread::sleep_for(200ms); quick = true; }); before_lines = drain(fds, quick); t.join(); }
  const std::string line = syncplay ? std::string(R"({"Chat":"abcdefghijklmnopqrstuvwxyz"})") + "\n" : std::string(60, 'x') + "\n";
  std::thread sender([&] {
    std::string burst;
    for (int i = 0; i < 64; ++i) burst += line;
    while (!stop) send_all(fds[0], burst);
  });
  std::size_t lines = 0;
  std::thread counter([&] { lines = drain(fds, stop); });
  std::this_thread::sleep_for(span);
  stop = true;
  sender.join();
  counter.join();
  (void)before_lines;
  for (int fd : fds) ::close(fd);
  std::this_thread::sleep_for(200ms);
  return lines / duration<double>(span).count();
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  lib::Runtime runtime(4);
  auto slot = std::make_shared<tls::CertificateSlot>();
  auto server = syncplay::server::SyncplayServer::start(runtime.executor(), 0, syncplay::room::RoomConfig{.max_chat_message_length = 1000}, slot, [] {},
                                                        {.tick = hours(1)});
  if (!server) { std::fprintf(stderr, "%s\n", server.error().c_str()); return 1; }
  Baseline baseline(runtime.executor());

  // Memory per idle logged-in client.
  const long rss0 = rss_kib();
  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) {
    int fd = connect_to(server->port());
    send_all(fd, R"({"Hello":{"username":"idle)" + std::to_string(i) + R"(","room":{"name":"idle"},"version":"1.6.9"}})" "\n");
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(1s);
  const long rss1 = rss_kib();
  std::printf("memory per idle client: %.1f KiB (target < 64)\n", (rss1 - rss0) / 1000.0);
  for (int fd : idle) ::close(fd);
  std::this_thread::sleep_for(500ms);

  double worst = 1e9;
  for (int n : {10, 100, 500}) {
    const double c0 = cpu_seconds();
    const double ours = saturate(server->port(), n, true, 3s);
    const double cpu = cpu_seconds() - c0;
    const double base = saturate(baseline.port(), n, false, 3s);
    std::printf("%d clients: syncplay %.0f deliveries/s (%.3f CPU s per 1000), baseline %.0f, ratio %.2f\n", n, ours,
                ours > 0 ? cpu / (ours * 3 / 1000) : 0.0, base, base > 0 ? ours / base : 0.0);
    worst = std::min(worst, base > 0 ? ours / base : 0.0);
  }
  std::move(*server).stop();
  std::printf("saturation throughput ratio (worst) %.2f\n", worst);
  std::_Exit(0);
}
