// Fan-out of the Syncplay server against a bare line-broadcast server on the same event
// loop (one write per delivery, no JSON), measured in the same run:
//   - memory per idle logged-in client;
//   - steady load: 100 clients in one room sending State at 2 Hz, one of them seeking every
//     100 ms: seek-broadcast latency and server CPU per 1,000 deliveries;
//   - saturation with 10, 100 and 500 clients: deliveries per second;
//   - a flood without login: 2,500 connections from 250 loopback addresses each send one
//     65 kB TLS request made of empty objects, their line ends released at once, three
//     rounds, while 10 logged-in clients send State at 2 Hz and ask for the user list: peak
//     RSS, the honest clients' round trips (against the same clients with no flood) and
//     how many of them were dropped.
// Loopback only; the whole run stops by itself (a watchdog ends it after 150 s).
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "lib/runtime.h"
#include "support/line_client.h"
#include "syncplay/server.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono;
using Clock = steady_clock;

namespace {

constexpr std::size_t kUnsentLimit = 4 * 1024 * 1024;

// The baseline: every line a client sends goes to every client, one write per delivery.
// Each peer lives on its own strand, which serialises its reads and writes; a peer that
// lets more than 4 MiB pile up is closed, as the Syncplay server does.
class LineBroadcast {
 public:
  explicit LineBroadcast(asio::any_io_executor ex)
      : ex_(ex), acceptor_(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    accept();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  struct Peer : std::enable_shared_from_this<Peer> {
    explicit Peer(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    std::string input;
    std::deque<std::shared_ptr<const std::string>> queue;
    std::size_t queued = 0;
    bool writing = false;
    bool closed = false;

    void deliver(std::shared_ptr<const std::string> line) {
      if (closed) return;
      queued += line->size();
      queue.push_back(std::move(line));
      if (queued > kUnsentLimit) return close();
      if (!writing) write_next();
    }
    void write_next() {
      writing = true;
      asio::async_write(socket, asio::buffer(*queue.front()),
                        [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                          self->queued -= self->queue.front()->size();
                          self->queue.pop_front();
                          self->writing = false;
                          if (ec) return self->close();
                          if (!self->queue.empty() && !self->closed) self->write_next();
                        });
    }
    void close() {
      closed = true;
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
    }
  };

  void accept() {
    acceptor_.async_accept(asio::make_strand(ex_), [this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      s.set_option(tcp::no_delay(true));
      auto peer = std::make_shared<Peer>(std::move(s));
      {
        std::lock_guard l(mutex_);
        peers_.push_back(peer);
      }
      read(peer);
      accept();
    });
  }

  void read(std::shared_ptr<Peer> peer) {
    asio::async_read_until(peer->socket, asio::dynamic_buffer(peer->input), '\n',
                           [this, peer](boost::system::error_code ec, std::size_t n) {
                             if (ec) return forget(peer);
                             auto line = std::make_shared<const std::string>(peer->input.substr(0, n));
                             peer->input.erase(0, n);
                             std::vector<std::shared_ptr<Peer>> all;
                             {
                               std::lock_guard l(mutex_);
                               all = peers_;
                             }
                             for (auto& p : all) {
                               if (p == peer) p->deliver(line);  // already on its strand
                               else asio::post(p->socket.get_executor(), [p, line] { p->deliver(line); });
                             }
                             read(peer);
                           });
  }

  void forget(const std::shared_ptr<Peer>& peer) {
    {
      std::lock_guard l(mutex_);
      std::erase(peers_, peer);
    }
    peer->close();
  }

  asio::any_io_executor ex_;
  tcp::acceptor acceptor_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Peer>> peers_;
};

// ---- client side -------------------------------------------------------------------------

void raise_fd_limit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
  std::_Exit(1);
}

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) fail("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("connect");
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void send_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 10);
      continue;
    }
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string hello_line(const std::string& name, const std::string& room) {
  return R"({"Hello":{"room":{"name":")" + room + R"("},"username":")" + name + R"(","version":"1.7.4"}})" "\n";
}

// Logs `n` clients into `room`, and waits until each has its Hello reply (or the deadline).
std::vector<int> log_in(std::uint16_t port, int n, const std::string& prefix, const std::string& room) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    fds.push_back(connect_to(port));
    send_all(fds.back(), hello_line(prefix + std::to_string(i), room));
  }
  const auto deadline = Clock::now() + 10s;
  std::string buf;
  char chunk[65536];
  for (int fd : fds) {
    buf.clear();
    while (buf.find("{\"Hello\"") == std::string::npos && Clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t k = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (k <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(k));
    }
  }
  return fds;
}

std::vector<int> connect_plain(std::uint16_t port, int n) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) fds.push_back(connect_to(port));
  return fds;
}

void close_all(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

// Reads every socket and counts the lines each one gets, on a few threads.
class Drain {
 public:
  explicit Drain(const std::vector<int>& fds, int threads = 3)
      : got_(new std::atomic<std::uint64_t>[fds.size()]), ended_(new std::atomic<bool>[fds.size()]), n_(fds.size()) {
    for (std::size_t i = 0; i < n_; ++i) {
      got_[i] = 0;
      ended_[i] = false;
    }
    threads = std::max(1, std::min<int>(threads, static_cast<int>(fds.size())));
    for (int t = 0; t < threads; ++t)
      threads_.emplace_back([this, &fds, t, threads] { run(fds, t, threads); });
  }
  ~Drain() { stop(); }
  void stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  std::uint64_t total() const { return total_; }
  std::uint64_t got(std::size_t i) const { return got_[i]; }
  bool ended(std::size_t i) const { return ended_[i]; }
  std::size_t size() const { return n_; }
  std::size_t ended_count() const {
    std::size_t e = 0;
    for (std::size_t i = 0; i < n_; ++i) e += ended_[i];
    return e;
  }
  // Waits until no line arrived for `quiet`, at most `limit`.
  void settle(milliseconds quiet, milliseconds limit) {
    const auto end = Clock::now() + limit;
    std::uint64_t last = total_;
    auto since = Clock::now();
    while (Clock::now() < end) {
      std::this_thread::sleep_for(20ms);
      if (total_ != last) {
        last = total_;
        since = Clock::now();
      } else if (Clock::now() - since >= quiet) {
        return;
      }
    }
  }

 private:
  void run(const std::vector<int>& fds, int part, int parts) {
    int ep = epoll_create1(0);
    for (std::size_t i = part; i < fds.size(); i += parts) {
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.u64 = i;
      epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &e);
    }
    std::vector<char> buf(1 << 18);
    epoll_event events[256];
    while (!stop_) {
      int k = epoll_wait(ep, events, 256, 20);
      std::uint64_t lines = 0;
      for (int j = 0; j < k; ++j) {
        const std::size_t i = events[j].data.u64;
        ssize_t n = ::recv(fds[i], buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) {
          const auto c = static_cast<std::uint64_t>(std::count(buf.data(), buf.data() + n, '\n'));
          got_[i] += c;
          lines += c;
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          ended_[i] = true;
          epoll_ctl(ep, EPOLL_CTL_DEL, fds[i], nullptr);
        }
      }
      if (lines) total_ += lines;
    }
    ::close(ep);
  }

  std::unique_ptr<std::atomic<std::uint64_t>[]> got_;
  std::unique_ptr<std::atomic<bool>[]> ended_;
  std::size_t n_;
  std::atomic<std::uint64_t> total_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// CPU time of the runtime's worker threads (both servers run there, one at a time).
double server_cpu_seconds() {
  double total = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "tavrelune") continue;
    const auto tid = static_cast<clockid_t>(std::stol(e.path().filename().string()));
    const clockid_t clock = (~tid << 3) | 6;  // the per-thread scheduler clock of `tid`
    timespec ts{};
    if (clock_gettime(clock, &ts) == 0) total += static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
  }
  return total;
}

long vm_rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string k;
  long v = 0;
  while (f >> k)
    if (k == "VmRSS:") {
      f >> v;
      break;
    }
  return v;
}

long rss_kib() {
  malloc_trim(0);
  return vm_rss_kib();
}

// ---- memory ------------------------------------------------------------------------------

// RSS growth per connected client; Syncplay clients are logged in, and drained until the
// joined notices have stopped, so only what the server keeps per client remains.
double memory_per_client(std::uint16_t port, int n, bool syncplay) {
  const long before = rss_kib();
  auto fds = syncplay ? log_in(port, n, "idle", "idle") : connect_plain(port, n);
  {
    Drain drain(fds);
    drain.settle(300ms, 5s);
  }
  const long after = rss_kib();
  close_all(fds);
  std::this_thread::sleep_for(300ms);
  return static_cast<double>(after - before) / n;
}

// ---- steady load -------------------------------------------------------------------------

std::optional<std::string_view> number_after(std::string_view line, std::string_view key, std::size_t from = 0) {
  const auto at = line.find(key, from);
  if (at == std::string_view::npos) return std::nullopt;
  const auto start = at + key.size();
  const auto end = line.find_first_of(",}", start);
  if (end == std::string_view::npos) return std::nullopt;
  return line.substr(start, end - start);
}

double unix_seconds() { return duration<double>(system_clock::now().time_since_epoch()).count(); }

struct SteadyResult {
  std::vector<double> latencies_ms;
  std::size_t seeks = 0;
  std::size_t complete_seeks = 0;  // reached every client
  std::uint64_t deliveries = 0;
  double cpu = 0;
  double seconds = 0;
  std::size_t dropped = 0;
};

struct SteadyClient {
  int fd = -1;
  std::string input;
  std::string latency_calculation = "0";
  std::string ack;  // the server change to acknowledge in the next State, when not empty
  std::string position = "0.0";
  Clock::time_point next_state;
  bool ended = false;
};

std::string state_line(SteadyClient& c, bool seek, const std::string& position) {
  std::string s = R"({"State":{)";
  if (!c.ack.empty()) {
    s += R"("ignoringOnTheFly":{"server":)" + c.ack + "},";
    c.ack.clear();
  }
  char ping[160];
  std::snprintf(ping, sizeof ping,
                R"("ping":{"clientLatencyCalculation":%.6f,"clientRtt":0.0005,"latencyCalculation":%s},)",
                unix_seconds(), c.latency_calculation.c_str());
  s += ping;
  s += R"("playstate":{"doSeek":)";
  s += seek ? "true" : "false";
  s += R"(,"paused":true,"position":)" + position + "}}}\n";
  return s;
}

// 100 clients in one room, each sending State at 2 Hz; client 0 also seeks every 100 ms.
// Latency runs from the seeker's send to each client's receipt of the seek's State (the
// baseline relays the seeker's own line). Only seeks sent within the measured span count.
SteadyResult steady_load(std::uint16_t port, bool syncplay, milliseconds warmup, milliseconds span) {
  constexpr int kClients = 100;
  auto fds = syncplay ? log_in(port, kClients, "steady", "steady") : connect_plain(port, kClients);
  std::vector<SteadyClient> clients(kClients);
  int ep = epoll_create1(0);
  const auto start = Clock::now();
  for (int i = 0; i < kClients; ++i) {
    clients[i].fd = fds[i];
    clients[i].next_state = start + i * 5ms;  // spread over the 500 ms period
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u32 = static_cast<std::uint32_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &e);
  }
  const auto measure_from = start + warmup;
  const auto measure_to = measure_from + span;
  const auto stop_at = measure_to + 200ms;  // let the last seeks arrive
  std::vector<Clock::time_point> seek_sent;
  std::vector<int> seek_got;
  auto next_seek = start + 50ms;
  SteadyResult result;
  double cpu_from = 0;
  bool measuring = false;
  bool measured = false;
  std::vector<char> buf(1 << 16);
  epoll_event events[128];

  for (;;) {
    auto now = Clock::now();
    if (!measuring && now >= measure_from) {
      measuring = true;
      cpu_from = server_cpu_seconds();
    }
    if (measuring && !measured && now >= measure_to) {
      measured = true;
      result.cpu = server_cpu_seconds() - cpu_from;
    }
    if (now >= stop_at) break;

    // Sends due now.
    for (auto& c : clients)
      if (!c.ended && now >= c.next_state) {
        send_all(c.fd, state_line(c, false, c.position));
        c.next_state += 500ms;
      }
    if (now >= next_seek && now < measure_to) {
      const auto k = seek_sent.size();
      const std::string position = std::to_string(k + 1) + ".0";
      seek_sent.push_back(Clock::now());
      seek_got.push_back(0);
      send_all(clients[0].fd, state_line(clients[0], true, position));
      clients[0].position = position;
      next_seek += 100ms;
    }

    auto wake = next_seek;
    for (auto& c : clients) wake = std::min(wake, c.next_state);
    wake = std::min(wake, measure_to);
    // Rounded up: a State sent up to 1 ms late does not matter, spinning would (a seek's
    // clock starts when it is actually sent).
    const int timeout = static_cast<int>(std::max<long>(0, ceil<milliseconds>(wake - Clock::now()).count()));
    const int k = epoll_wait(ep, events, 128, std::min(timeout, 50));
    for (int j = 0; j < k; ++j) {
      auto& c = clients[events[j].data.u32];
      const ssize_t n = ::recv(c.fd, buf.data(), buf.size(), MSG_DONTWAIT);
      const auto arrived = Clock::now();
      if (n <= 0) {
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          c.ended = true;
          epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        }
        continue;
      }
      c.input.append(buf.data(), static_cast<std::size_t>(n));
      std::size_t begin = 0;
      for (auto lf = c.input.find('\n'); lf != std::string::npos; lf = c.input.find('\n', begin)) {
        std::string_view line(c.input.data() + begin, lf - begin);
        begin = lf + 1;
        if (arrived >= measure_from && arrived < measure_to) ++result.deliveries;
        if (line.find("{\"State\"") == std::string_view::npos) continue;
        if (auto lc = number_after(line, "\"latencyCalculation\":")) c.latency_calculation = *lc;
        if (auto fly = line.find("\"ignoringOnTheFly\":"); fly != std::string_view::npos)
          if (auto s = number_after(line, "\"server\":", fly)) c.ack = *s;
        auto pos = number_after(line, "\"position\":");
        if (pos) c.position = *pos;
        if (pos && line.find("\"doSeek\":true") != std::string_view::npos) {
          const auto k = static_cast<long>(std::llround(std::strtod(std::string(*pos).c_str(), nullptr))) - 1;
          if (k >= 0 && static_cast<std::size_t>(k) < seek_sent.size() && seek_sent[k] >= measure_from) {
            result.latencies_ms.push_back(duration<double, std::milli>(arrived - seek_sent[k]).count());
            ++seek_got[k];
          }
        }
      }
      c.input.erase(0, begin);
    }
  }
  ::close(ep);
  for (std::size_t k = 0; k < seek_sent.size(); ++k)
    if (seek_sent[k] >= measure_from) {
      ++result.seeks;
      result.complete_seeks += seek_got[k] >= kClients;
    }
  for (auto& c : clients) result.dropped += c.ended;
  result.seconds = duration<double>(span).count();
  close_all(fds);
  std::this_thread::sleep_for(300ms);
  return result;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

// ---- flood without login ------------------------------------------------------------------

using testsupport::connect_from;

// Peak RSS of this process (server and clients) while it runs, sampled every 5 ms.
class PeakRss {
 public:
  PeakRss() : thread_([this] {
      while (!stop_) {
        peak_ = std::max(peak_.load(), current());
        std::this_thread::sleep_for(5ms);
      }
    }) {}
  ~PeakRss() { finish(); }
  long finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }
  static long current() { return vm_rss_kib(); }

 private:
  std::atomic<long> peak_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct HonestResult {
  std::vector<double> round_trips_ms;
  std::size_t dropped = 0;
};

// 10 logged-in clients; every 500 ms each sends a State and asks for the user list, and
// the time to the list's answer is one round trip. Runs until `stop`.
HonestResult honest_clients(std::uint16_t port, const std::atomic<bool>& stop) {
  constexpr int kHonest = 10;
  auto fds = log_in(port, kHonest, "honest", "honest");
  struct Pending {
    Clock::time_point sent;
    Clock::time_point next;
    bool waiting = false;
    bool ended = false;
    std::string input;
  };
  std::vector<Pending> c(kHonest);
  const auto start = Clock::now();
  for (int i = 0; i < kHonest; ++i) c[i].next = start + i * 50ms;
  HonestResult r;
  char buf[65536];
  while (!stop) {
    const auto now = Clock::now();
    for (int i = 0; i < kHonest; ++i)
      if (!c[i].ended && !c[i].waiting && now >= c[i].next) {
        send_all(fds[i], R"({"State":{"playstate":{"doSeek":false,"paused":true,"position":0.0}}})"
                         "\n"
                         R"({"List":null})"
                         "\n");
        c[i].sent = now;
        c[i].waiting = true;
        c[i].next += 500ms;
      }
    std::vector<pollfd> p(kHonest);
    for (int i = 0; i < kHonest; ++i) p[i] = {c[i].ended ? -1 : fds[i], POLLIN, 0};
    ::poll(p.data(), p.size(), 5);
    for (int i = 0; i < kHonest; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        c[i].ended = true;
        continue;
      }
      if (n < 0) continue;
      c[i].input.append(buf, static_cast<std::size_t>(n));
      for (auto lf = c[i].input.find('\n'); lf != std::string::npos; lf = c[i].input.find('\n')) {
        if (c[i].waiting && c[i].input.compare(0, 8, "{\"List\":") == 0) {
          r.round_trips_ms.push_back(duration<double, std::milli>(Clock::now() - c[i].sent).count());
          c[i].waiting = false;
        }
        c[i].input.erase(0, lf + 1);
      }
    }
  }
  for (auto& x : c) r.dropped += x.ended;
  close_all(fds);
  return r;
}

struct FloodResult {
  long rss_before_kib = 0;
  long peak_kib = 0;
  long after_kib = 0;
  std::size_t admitted = 0;  // connections the server had not closed before the line end
  HonestResult quiet;
  HonestResult flooded;
};

FloodResult flood(std::uint16_t port) {
  constexpr int kConnections = 2'500;
  constexpr int kAddresses = 250;
  constexpr int kRounds = 3;
  std::string line = R"({"TLS":[{})";
  while (line.size() < 65'000) line += ",{}";
  line += "]}";
  FloodResult result;

  // The same honest clients without a flood first: their own baseline.
  {
    std::atomic<bool> stop{false};
    std::thread t([&] { result.quiet = honest_clients(port, stop); });
    std::this_thread::sleep_for(3s);
    stop = true;
    t.join();
  }
  std::this_thread::sleep_for(300ms);
  result.rss_before_kib = PeakRss::current();
  PeakRss peak;
  std::atomic<bool> stop{false};
  std::thread honest([&] { result.flooded = honest_clients(port, stop); });
  std::this_thread::sleep_for(1s);
  for (int round = 0; round < kRounds; ++round) {
    std::vector<int> fds;
    for (int i = 0; i < kConnections; ++i)  // from 127.1.x.y, never the honest clients' 127.0.0.1
      if (const int fd = connect_from(0x10000u + i % kAddresses, port); fd >= 0) fds.push_back(fd);
    for (int fd : fds) {
      int buffer = 1 << 20;
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
      const ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      result.admitted += n == static_cast<ssize_t>(line.size());
    }
    for (int fd : fds) ::send(fd, "\n", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    std::this_thread::sleep_for(1500ms);
    close_all(fds);
    std::this_thread::sleep_for(500ms);
  }
  std::this_thread::sleep_for(1s);
  stop = true;
  honest.join();
  result.peak_kib = peak.finish();
  result.after_kib = PeakRss::current();
  return result;
}

// ---- saturation --------------------------------------------------------------------------

struct Saturation {
  double per_second = 0;
  std::size_t dropped = 0;
};

// One client sends broadcasts as fast as the server takes them. The sender keeps at most
// kWindow lines ahead of the slowest reader, so no server has to queue without bound and
// every client stays connected; within that the pipeline is always full.
Saturation saturate(std::uint16_t port, int n, bool syncplay, milliseconds warmup, milliseconds span) {
  constexpr std::uint64_t kWindow = 2048;
  constexpr int kBurst = 64;
  const std::string payload(40, 'm');
  // The baseline relays the very bytes the Syncplay server delivers for a Chat.
  const std::string line = syncplay ? R"({"Chat":")" + payload + "\"}\n"
                                    : R"({"Chat":{"message":")" + payload + R"(","username":"sat0"}})" "\r\n";
  auto fds = syncplay ? log_in(port, n, "sat", "sat" + std::to_string(n)) : connect_plain(port, n);
  Saturation result;
  {
    Drain drain(fds);
    drain.settle(100ms, 2s);
    std::vector<std::uint64_t> base(fds.size());
    for (std::size_t i = 0; i < fds.size(); ++i) base[i] = drain.got(i);

    std::atomic<bool> stop{false};
    std::thread sender([&] {
      std::string pending;
      std::size_t offset = 0;
      std::uint64_t sent = 0;
      while (!stop) {
        if (offset == pending.size()) {
          std::uint64_t slowest = UINT64_MAX;
          for (std::size_t i = 0; i < fds.size(); ++i)
            if (!drain.ended(i)) slowest = std::min(slowest, drain.got(i) - base[i]);
          if (slowest == UINT64_MAX) return;
          const std::uint64_t room = slowest + kWindow > sent ? slowest + kWindow - sent : 0;
          if (room == 0) {
            std::this_thread::sleep_for(20us);
            continue;
          }
          const int k = static_cast<int>(std::min<std::uint64_t>(room, kBurst));
          pending.clear();
          for (int i = 0; i < k; ++i) pending += line;
          offset = 0;
          sent += k;
        }
        const ssize_t w = ::send(fds[0], pending.data() + offset, pending.size() - offset, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w > 0) {
          offset += static_cast<std::size_t>(w);
        } else if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
          pollfd p{fds[0], POLLOUT, 0};
          ::poll(&p, 1, 5);
        } else {
          return;
        }
      }
    });
    std::this_thread::sleep_for(warmup);
    const auto t0 = Clock::now();
    const auto d0 = drain.total();
    std::this_thread::sleep_for(span);
    const auto d1 = drain.total();
    const auto t1 = Clock::now();
    stop = true;
    sender.join();
    result.per_second = static_cast<double>(d1 - d0) / duration<double>(t1 - t0).count();
    result.dropped = drain.ended_count();
  }
  close_all(fds);
  std::this_thread::sleep_for(300ms);
  return result;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  raise_fd_limit();
  std::thread([] {
    std::this_thread::sleep_for(150s);
    std::fprintf(stderr, "benchmark did not finish within 150 s\n");
    std::_Exit(2);
  }).detach();

  lib::Runtime runtime(4);
  auto slot = std::make_shared<tls::CertificateSlot>();
  auto server =
      syncplay::server::SyncplayServer::start(runtime.executor(), 0, syncplay::room::RoomConfig{}, slot, [] {});
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  LineBroadcast baseline(runtime.executor());

  constexpr int kIdle = 500;
  const double mem_ours = memory_per_client(server->port(), kIdle, true);
  const double mem_base = memory_per_client(baseline.port(), kIdle, false);
  std::printf("memory per idle client (%d): syncplay %.1f KiB, baseline %.1f KiB (target < 64 KiB)\n", kIdle, mem_ours,
              mem_base);

  auto report = [](const char* who, const SteadyResult& r) {
    std::printf(
        "steady load, %s: seek latency p50 %.3f ms, p99 %.3f ms (%zu of %zu seeks reached all 100), "
        "%.0f deliveries/s, %.4f CPU s per 1000 deliveries, %zu clients dropped\n",
        who, percentile(r.latencies_ms, 0.50), percentile(r.latencies_ms, 0.99), r.complete_seeks, r.seeks,
        r.deliveries / r.seconds, r.deliveries ? r.cpu / (static_cast<double>(r.deliveries) / 1000) : 0.0, r.dropped);
  };
  const auto steady_ours = steady_load(server->port(), true, 1s, 6s);
  report("syncplay", steady_ours);
  const auto steady_base = steady_load(baseline.port(), false, 1s, 4s);
  report("baseline (relays every line)", steady_base);

  double worst = INFINITY;
  for (int n : {10, 100, 500}) {
    const auto ours = saturate(server->port(), n, true, 300ms, 2s);
    const auto base = saturate(baseline.port(), n, false, 300ms, 2s);
    const double ratio = base.per_second > 0 ? ours.per_second / base.per_second : 0.0;
    std::printf("saturation, %d clients: syncplay %.0f deliveries/s, baseline %.0f, ratio %.2f (dropped %zu / %zu)\n",
                n, ours.per_second, base.per_second, ratio, ours.dropped, base.dropped);
    worst = std::min(worst, ratio);
  }

  const auto f = flood(server->port());
  const double rss_peak_mib = f.peak_kib / 1024.0;
  const double honest_p99 = percentile(f.flooded.round_trips_ms, 0.99);
  std::printf(
      "flood without login (2,500 x 65 kB x 3 rounds): RSS %.0f MiB before, peak %.0f MiB, %.0f MiB after; "
      "%zu lines sent in full; honest round trip p50 %.2f ms, p99 %.2f ms (quiet: p50 %.2f ms, p99 %.2f ms), "
      "%zu round trips, %zu of 10 honest clients dropped\n",
      f.rss_before_kib / 1024.0, rss_peak_mib, f.after_kib / 1024.0, f.admitted,
      percentile(f.flooded.round_trips_ms, 0.5), honest_p99, percentile(f.quiet.round_trips_ms, 0.5),
      percentile(f.quiet.round_trips_ms, 0.99), f.flooded.round_trips_ms.size(), f.flooded.dropped);
  std::move(*server).stop();

  const double seek_p99 = percentile(steady_ours.latencies_ms, 0.99);
  auto verdict = [](bool ok) { return ok ? "PASS" : "MISS"; };
  std::printf("%s seek latency p99 %.3f ms (< 5; baseline %.3f ms)\n", verdict(seek_p99 < 5.0), seek_p99,
              percentile(steady_base.latencies_ms, 0.99));
  std::printf("%s memory per idle client %.1f KiB (< 64; baseline %.1f KiB)\n", verdict(mem_ours < 64.0), mem_ours,
              mem_base);
  std::printf("%s saturation throughput ratio (worst of 10/100/500 clients) %.2f (>= 1.0)\n", verdict(worst >= 1.0),
              worst);
  std::printf("%s flood peak RSS %.0f MiB (< 300)\n", verdict(rss_peak_mib < 300.0), rss_peak_mib);
  std::printf("%s flood honest round trip p99 %.2f ms (< 250; quiet %.2f ms)\n", verdict(honest_p99 < 250.0),
              honest_p99, percentile(f.quiet.round_trips_ms, 0.99));
  std::printf("%s flood honest clients dropped %zu (0)\n", verdict(f.flooded.dropped == 0 && f.quiet.dropped == 0),
              f.flooded.dropped + f.quiet.dropped);
  std::_Exit(0);
}
