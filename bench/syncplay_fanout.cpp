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
//   - against the shipped limits: chat amplification (1,000 non-readers, 100 chatting for
//     45 s), lock-outs (slow TLS handshakes from 13 addresses, idle sockets from 8), 2,000
//     clients each in a room of their own against the same in one room, password guessing
//     from one address, and a reconnect-per-line log flood.
// Loopback only; the whole run stops by itself (a watchdog ends it after 330 s).
#include <arpa/inet.h>
#include <fcntl.h>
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

#include <openssl/ssl.h>
#include <boost/asio.hpp>

#include "lib/runtime.h"
#include "log/log.h"
#include "support/line_client.h"
#include "support/self_signed.h"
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
                               if (p == peer)
                                 p->deliver(line);  // already on its strand
                               else
                                 asio::post(p->socket.get_executor(), [p, line] { p->deliver(line); });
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
  return R"({"Hello":{"room":{"name":")" + room + R"("},"username":")" + name +
         R"(","version":"1.7.4"}})"
         "\n";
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
    for (int t = 0; t < threads; ++t) threads_.emplace_back([this, &fds, t, threads] { run(fds, t, threads); });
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
  PeakRss()
      : thread_([this] {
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

// The honest clients for 3 s with nothing else going on: the baseline of a scenario.
HonestResult quiet_round_trips(std::uint16_t port) {
  std::atomic<bool> stop{false};
  HonestResult r;
  std::thread t([&] { r = honest_clients(port, stop); });
  std::this_thread::sleep_for(3s);
  stop = true;
  t.join();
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

  result.quiet = quiet_round_trips(port);  // the same honest clients without a flood first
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
                                    : R"({"Chat":{"message":")" + payload +
                                          R"(","username":"sat0"}})"
                                          "\r\n";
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

// ---- hostile load ------------------------------------------------------------------------

// Reads from `fd` until `needle` shows up or the deadline passes; false on the end of the stream.
bool read_until(int fd, std::string& buf, std::string_view needle, Clock::time_point deadline) {
  char chunk[65536];
  while (buf.find(needle) == std::string::npos) {
    const auto left = duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t k = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (k == 0 || (k < 0 && errno != EAGAIN && errno != EINTR)) return false;
    if (k > 0) buf.append(chunk, static_cast<std::size_t>(k));
  }
  return true;
}

// Logs in `n` clients, `per_address` from each address from 127.1.0.0 + `first` on, in
// batches (all at once would be a pre-login flood of its own). Client i joins room_of(i);
// clients with the normal receive buffer read what they were sent between batches.
template <class RoomOf>
std::vector<int> log_in_spread(std::uint16_t port, int n, int per_address, std::uint32_t first,
                               const std::string& prefix, RoomOf room_of, int receive_buffer = 0) {
  std::vector<int> fds;
  constexpr int kBatch = 128;
  for (int at = 0; at < n; at += kBatch) {
    const int end = std::min(n, at + kBatch);
    for (int i = at; i < end; ++i) {
      const int fd = connect_from(0x10000u + first + static_cast<std::uint32_t>(i / per_address), port, receive_buffer);
      if (fd < 0) fail("connect");
      send_all(fd, hello_line(prefix + std::to_string(i), room_of(i)));
      fds.push_back(fd);
    }
    for (int i = at; i < end; ++i) {
      std::string buf;
      read_until(fds[i], buf, "{\"Hello\"", Clock::now() + 10s);
    }
    // Clients that read take the join notices of the later ones as they come.
    if (receive_buffer == 0) {
      char chunk[65536];
      for (int fd : fds)
        while (::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT) > 0) {
        }
    }
  }
  return fds;
}

// A thread that sends every client a State each `period` (never blocking on one that does
// not read) until `stop`.
std::thread states_every(const std::vector<int>& fds, milliseconds period, const std::atomic<bool>& stop) {
  return std::thread([&fds, period, &stop] {
    const std::string state = R"({"State":{"playstate":{"doSeek":false,"paused":true,"position":0.0}}})"
                              "\n";
    auto at = Clock::now();
    while (!stop) {
      for (int fd : fds) ::send(fd, state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      at += period;
      while (!stop && Clock::now() < at) std::this_thread::sleep_for(50ms);
    }
  });
}

struct ChatFloodResult {
  long peak_kib = 0;
  long after_kib = 0;
  HonestResult quiet;
  HonestResult flooded;
  std::uint64_t chats_sent = 0;
};

// 1,000 logged-in clients in one room (16 per address) never read, with a 4 KiB receive
// buffer and a State every 3 s; 100 of them send Chat lines as fast as the kernel takes
// them for 45 s, while 10 honest clients in another room ask for the user list.
ChatFloodResult chat_flood(std::uint16_t port) {
  constexpr int kClients = 1'000;
  constexpr int kChatters = 100;
  ChatFloodResult r;
  r.quiet = quiet_round_trips(port);
  auto fds = log_in_spread(
      port, kClients, 16, 0x100, "amp", [](int) { return std::string("amp"); }, 4096);
  PeakRss peak;
  std::atomic<bool> stop{false};
  std::thread honest([&] { r.flooded = honest_clients(port, stop); });
  std::thread keep_alive = states_every(fds, 3s, stop);
  std::thread chatters([&] {
    std::string burst;
    for (int i = 0; i < 256; ++i)
      burst += R"({"Chat":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"})"
               "\n";
    std::vector<std::size_t> offset(kChatters, 0);
    while (!stop) {
      bool any = false;
      for (int i = 0; i < kChatters; ++i) {
        const ssize_t w =
            ::send(fds[i], burst.data() + offset[i], burst.size() - offset[i], MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w <= 0) continue;
        any = true;
        offset[i] = (offset[i] + static_cast<std::size_t>(w)) % burst.size();
        r.chats_sent += static_cast<std::uint64_t>(w) / 45;
      }
      if (!any) std::this_thread::sleep_for(1ms);
    }
  });
  std::this_thread::sleep_for(45s);
  stop = true;
  chatters.join();
  keep_alive.join();
  honest.join();
  r.peak_kib = peak.finish();
  close_all(fds);
  std::this_thread::sleep_for(1s);
  r.after_kib = rss_kib();
  return r;
}

// One TLS login from 127.0.0.1: the upgrade, the handshake, the Hello and its answer.
bool tls_login(std::uint16_t port, const std::string& name, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  const int fd = connect_to(port);
  send_all(fd, "{\"TLS\":{\"startTLS\":\"send\"}}\n");
  std::string buf;
  bool ok = read_until(fd, buf, "\"true\"", deadline);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  if (ok) {
    timeval tv{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL_set_fd(ssl, fd);
    ok = SSL_connect(ssl) == 1;
  }
  if (ok) {
    const std::string hello = hello_line(name, "tls");
    ok = SSL_write(ssl, hello.data(), static_cast<int>(hello.size())) > 0;
    buf.clear();
    char chunk[16384];
    while (ok && buf.find("{\"Hello\"") == std::string::npos && Clock::now() < deadline) {
      const int k = SSL_read(ssl, chunk, sizeof chunk);
      if (k <= 0)
        ok = false;
      else
        buf.append(chunk, static_cast<std::size_t>(k));
    }
    ok = ok && buf.find("{\"Hello\"") != std::string::npos;
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return ok;
}

struct LockoutResult {
  int tls_tries = 0;
  int tls_logins = 0;
  double idle_login_ms = NAN;
};

// 100 connections from 13 addresses ask for TLS and then send a ClientHello one byte every
// 2 s, each re-opened every 13 s, while an honest TLS client logs in every second; then
// 256 idle sockets from 8 addresses, and one honest plain login.
LockoutResult lockouts(std::uint16_t port) {
  LockoutResult r;
  std::atomic<bool> stop{false};
  std::thread slow([&] {
    struct Slow {
      int fd = -1;
      Clock::time_point opened;
      std::size_t sent = 0;
    };
    const std::string hello_record("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
    std::vector<Slow> c(100);
    auto open = [&](Slow& s, int i) {
      if (s.fd >= 0) ::close(s.fd);
      s = Slow{connect_from(0x20000u + static_cast<std::uint32_t>(i % 13), port), Clock::now(), 0};
      if (s.fd >= 0) send_all(s.fd, "{\"TLS\":{\"startTLS\":\"send\"}}\n");
    };
    for (int i = 0; i < 100; ++i) open(c[i], i);
    auto next_byte = Clock::now() + 2s;
    while (!stop) {
      std::this_thread::sleep_for(50ms);
      const auto now = Clock::now();
      for (int i = 0; i < 100; ++i)
        if (now - c[i].opened >= 13s) open(c[i], i);
      if (now >= next_byte) {
        next_byte += 2s;
        for (auto& s : c)
          if (s.fd >= 0) ::send(s.fd, hello_record.data() + s.sent % hello_record.size(), 1, MSG_NOSIGNAL), ++s.sent;
      }
    }
    for (auto& s : c)
      if (s.fd >= 0) ::close(s.fd);
  });
  std::this_thread::sleep_for(3s);
  for (int i = 0; i < 30; ++i) {
    const auto at = Clock::now();
    ++r.tls_tries;
    r.tls_logins += tls_login(port, "tls" + std::to_string(i), 10s);
    std::this_thread::sleep_until(at + 1s);
  }
  stop = true;
  slow.join();

  std::vector<int> idle;
  for (int i = 0; i < 256; ++i)
    if (const int fd = connect_from(0x30000u + static_cast<std::uint32_t>(i % 8), port); fd >= 0) idle.push_back(fd);
  std::this_thread::sleep_for(500ms);
  const auto t0 = Clock::now();
  const int fd = connect_to(port);
  send_all(fd, hello_line("after-idle", "idle-check"));
  std::string buf;
  if (read_until(fd, buf, "{\"Hello\"", Clock::now() + 5s))
    r.idle_login_ms = duration<double, std::milli>(Clock::now() - t0).count();
  ::close(fd);
  close_all(idle);
  return r;
}

struct RoomsResult {
  std::size_t logged_in = 0;
  HonestResult honest;
  double cpu_per_1000 = 0;
};

// 2,000 clients (16 per address), each in a room of its own or all in one, each sending one
// State a second and reading everything, for 10 s, while 10 honest clients ask for the list.
RoomsResult many_rooms(std::uint16_t port, bool own_rooms) {
  constexpr int kClients = 2'000;
  RoomsResult r;
  auto fds = log_in_spread(port, kClients, 16, own_rooms ? 0x400 : 0x500, own_rooms ? "own" : "one",
                           [&](int i) { return own_rooms ? "room" + std::to_string(i) : std::string("shared"); });
  {
    Drain drain(fds, 4);
    drain.settle(500ms, 20s);  // the join notices of the login
    std::atomic<bool> stop{false};
    std::thread honest([&] { r.honest = honest_clients(port, stop); });
    std::thread states = states_every(fds, 1s, stop);
    std::this_thread::sleep_for(1s);
    const double cpu0 = server_cpu_seconds();
    const auto d0 = drain.total();
    std::this_thread::sleep_for(10s);
    const double cpu1 = server_cpu_seconds();
    const auto d1 = drain.total();
    stop = true;
    states.join();
    honest.join();
    r.cpu_per_1000 = d1 > d0 ? (cpu1 - cpu0) / (static_cast<double>(d1 - d0) / 1000) : 0.0;
    r.logged_in = fds.size() - drain.ended_count();
  }
  close_all(fds);
  std::this_thread::sleep_for(1s);
  return r;
}

// One address, a new connection per wrong password, one after another, for 10 s.
int password_guesses(std::uint16_t port) {
  int answers = 0;
  const auto end = Clock::now() + 10s;
  const std::string guess =
      R"({"Hello":{"password":"00000000000000000000000000000000","room":{"name":"r"},"username":"g","version":"1.7.4"}})"
      "\n";
  while (Clock::now() < end) {
    const int fd = connect_from(0x40001, port);
    if (fd < 0) continue;
    send_all(fd, guess);
    std::string buf;
    answers += read_until(fd, buf, "Wrong password supplied", end);
    ::close(fd);
  }
  return answers;
}

// One address that opens a new connection per line for 15 s: Hello, a line of unknown keys,
// close. Returns how many lines the server logged meanwhile.
std::size_t log_flood(std::uint16_t port, const std::atomic<std::size_t>& lines) {
  const std::size_t before = lines;
  const auto end = Clock::now() + 15s;
  int n = 0;
  while (Clock::now() < end) {
    const int fd = connect_from(0x50001, port);
    if (fd < 0) continue;
    send_all(fd, hello_line("noisy" + std::to_string(n++), "noise") + R"({"Zap":1,"Zip":2})"
                                                                      "\n");
    std::string buf;
    read_until(fd, buf, "{\"Hello\"", end);
    ::close(fd);
  }
  std::this_thread::sleep_for(500ms);
  return lines - before;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  raise_fd_limit();
  std::thread([] {
    std::this_thread::sleep_for(330s);
    std::fprintf(stderr, "benchmark did not finish within 330 s\n");
    std::_Exit(2);
  }).detach();

  lib::Runtime runtime(4);
  auto slot = std::make_shared<certificates::CertificateSlot>();
  // The capacity scenarios measure the fan-out itself: their senders (a seek every 100 ms, a
  // sender as fast as the readers allow) go past what the server rations for one client.
  syncplay::server::Limits capacity;
  capacity.broadcast_rate = 1e9;
  capacity.broadcast_burst = 1e9;
  auto server = syncplay::server::SyncplayServer::start(
      runtime.executor(), 0, syncplay::room::RoomConfig{}, slot, [] {}, capacity);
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

  // The hostile scenarios run against servers with the limits as shipped.
  auto tls_slot = std::make_shared<certificates::CertificateSlot>();
  tls_slot->set(testsupport::self_signed_certificate());
  auto hostile =
      syncplay::server::SyncplayServer::start(runtime.executor(), 0, syncplay::room::RoomConfig{}, tls_slot, [] {});
  syncplay::room::RoomConfig with_password;
  with_password.password = "secret";
  auto guarded = syncplay::server::SyncplayServer::start(runtime.executor(), 0, with_password, slot, [] {});
  if (!hostile || !guarded) return 1;

  const auto chat = chat_flood(hostile->port());
  const double chat_p99 = percentile(chat.flooded.round_trips_ms, 0.99);
  std::printf(
      "chat amplification (1,000 non-readers, 100 chatting, 45 s): peak RSS %.0f MiB, %.0f MiB after; about %llu chat "
      "lines sent; honest round trip p50 %.2f ms, p99 %.2f ms (quiet: p99 %.2f ms), %zu of 10 dropped\n",
      chat.peak_kib / 1024.0, chat.after_kib / 1024.0, static_cast<unsigned long long>(chat.chats_sent),
      percentile(chat.flooded.round_trips_ms, 0.5), chat_p99, percentile(chat.quiet.round_trips_ms, 0.99),
      chat.flooded.dropped);

  const auto own = many_rooms(hostile->port(), true);
  const auto one = many_rooms(hostile->port(), false);
  const double own_p50 = percentile(own.honest.round_trips_ms, 0.5);
  const double own_worst = percentile(own.honest.round_trips_ms, 1.0);
  const double cpu_ratio = one.cpu_per_1000 > 0 ? own.cpu_per_1000 / one.cpu_per_1000 : INFINITY;
  std::printf(
      "many rooms (2,000 clients, a State a second each): own rooms %zu logged in, honest p50 %.2f ms, worst %.2f ms, "
      "%.4f CPU s per 1000 deliveries; one room %zu logged in, honest p50 %.2f ms, worst %.2f ms, %.4f CPU s per "
      "1000\n",
      own.logged_in, own_p50, own_worst, own.cpu_per_1000, one.logged_in, percentile(one.honest.round_trips_ms, 0.5),
      percentile(one.honest.round_trips_ms, 1.0), one.cpu_per_1000);

  const auto locks = lockouts(hostile->port());
  std::printf(
      "lock-outs: %d of %d honest TLS logins during 100 slow handshakes from 13 addresses; a login %.1f ms "
      "after 256 idle sockets from 8 addresses\n",
      locks.tls_logins, locks.tls_tries, locks.idle_login_ms);

  const int guesses = password_guesses(guarded->port());
  std::printf("password guessing (one address, 10 s): %d answers\n", guesses);

  // Log lines are counted only now: the scenarios above would have written thousands.
  static std::atomic<std::size_t> logged{0};
  logging::init(logging::Filter::from_environment(nullptr));
  logging::set_emitter([](const logging::LogEntry& e) {
    if (e.target.starts_with("syncplay")) ++logged;
  });
  const int saved_stderr = ::dup(2);
  if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) ::dup2(null, 2), ::close(null);
  const std::size_t flood_lines = log_flood(hostile->port(), logged);
  ::dup2(saved_stderr, 2);
  std::printf("reconnect-per-line log flood (one address, 15 s): %zu lines\n", flood_lines);
  std::move(*hostile).stop();
  std::move(*guarded).stop();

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
  const double chat_peak_mib = chat.peak_kib / 1024.0;
  std::printf("%s chat amplification peak RSS %.0f MiB (< 300)\n", verdict(chat_peak_mib < 300.0), chat_peak_mib);
  std::printf("%s chat amplification honest round trip p99 %.2f ms (< 250; quiet %.2f ms), %zu dropped (0)\n",
              verdict(chat_p99 < 250.0 && chat.flooded.dropped == 0), chat_p99,
              percentile(chat.quiet.round_trips_ms, 0.99), chat.flooded.dropped);
  const double tls_share = locks.tls_tries ? static_cast<double>(locks.tls_logins) / locks.tls_tries : 0.0;
  std::printf("%s honest TLS logins under slow handshakes %.0f%% (>= 90%%)\n", verdict(tls_share >= 0.9),
              tls_share * 100);
  std::printf("%s login after 256 idle sockets %.1f ms (< 2000)\n", verdict(locks.idle_login_ms < 2000.0),
              locks.idle_login_ms);
  std::printf("%s many rooms: all %zu of 2000 logged in\n", verdict(own.logged_in == 2000), own.logged_in);
  std::printf("%s many rooms honest round trip median %.2f ms (< 50), worst %.2f ms (< 500)\n",
              verdict(own_p50 < 50.0 && own_worst < 500.0), own_p50, own_worst);
  std::printf("%s many rooms CPU per 1000 deliveries %.2fx of one room (<= 2)\n", verdict(cpu_ratio <= 2.0), cpu_ratio);
  std::printf("%s password guessing answers %d (<= 100)\n", verdict(guesses <= 100), guesses);
  std::printf("%s reconnect-per-line log flood %zu console lines (<= 2000)\n", verdict(flood_lines <= 2000),
              flood_lines);
  std::_Exit(0);
}
