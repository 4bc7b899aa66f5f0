// Test support: what the kernel's table of IPv4 TCP sockets says about a server under test,
// for waiting on a state the server cannot be asked about itself.
//
//   ASSERT_TRUE(testsupport::eventually([&] { return testsupport::accept_queue(port) == 0; }));
//   ASSERT_TRUE(testsupport::eventually([&] { return testsupport::unsent_bytes(port, client_port) > 0; }));
#pragma once
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace testsupport {

namespace tcp_table_detail {

constexpr unsigned kListen = 0x0A;

// The transmit and receive queues of the first socket in /proc/net/tcp that `match` takes
// (local port, remote port, state); false when none does.
template <class Match>
bool find(Match match, long& tx, long& rx) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    unsigned local = 0, remote = 0, state = 0, t = 0, r = 0;
    if (std::sscanf(line.c_str(), " %*u: %*x:%x %*x:%x %x %x:%x", &local, &remote, &state, &t, &r) != 5) continue;
    if (!match(local, remote, state)) continue;
    tx = t;
    rx = r;
    return true;
  }
  return false;
}

}  // namespace tcp_table_detail

// Connections waiting in the accept queue of the listener on `port`; -1 when none listens.
inline long accept_queue(std::uint16_t port) {
  long tx = 0, rx = -1;
  tcp_table_detail::find(
      [&](unsigned local, unsigned, unsigned state) { return local == port && state == tcp_table_detail::kListen; }, tx,
      rx);
  return rx;  // a listener's receive queue is its accept queue
}

// Bytes the server's end of a connection has written and the client has not taken yet
// (sent and unacknowledged, or held back by a closed window); -1 without such a connection.
inline long unsent_bytes(std::uint16_t server_port, std::uint16_t client_port) {
  long tx = -1, rx = 0;
  tcp_table_detail::find(
      [&](unsigned local, unsigned remote, unsigned state) {
        return local == server_port && remote == client_port && state != tcp_table_detail::kListen;
      },
      tx, rx);
  return tx;
}

}  // namespace testsupport
