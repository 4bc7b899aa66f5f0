// Test support: a TCP port the program under test can be told before it starts.
//
// Servers a test runs itself bind port 0 and say which port they got; this is for the
// program's own settings (the Syncplay port, Jellyfin's ports, a peer's configuration).
// A port that was merely free a moment ago can be taken before the program binds it: by
// another test process that ctest runs beside this one, or by any outgoing connection,
// which the kernel gives a port from its ephemeral range. reserve_port() hands out ports
// from just below that range, where no outgoing connection lands, each one locked for the
// rest of this process by an flock on /tmp/tq-test-ports/<port>, so no other test process
// can be handed it too, and checked free by a bind, for anything outside this scheme.
//
//   const auto port = testsupport::reserve_port();
//   settings.syncplay.port = port;
#pragma once
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

namespace ports_detail {

inline constexpr const char* kLockFolder = "/tmp/tq-test-ports";
inline constexpr int kSpan = 8000;  // ports handed out; the well-known defaults lie far below

struct Range {
  int first;
  int last;
};

// The span just below the kernel's ephemeral ports, or just above them when they start low.
inline Range reservable() {
  int low = 32768, high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  if (low - kSpan >= 10000) return {low - kSpan, low - 1};
  if (high + kSpan <= 65535) return {high + 1, high + kSpan};
  throw std::runtime_error("no port range outside the ephemeral ports to hand out");
}

// Nothing holds the port, for TCP or UDP, on any IPv4 or IPv6 address. No SO_REUSEADDR:
// a port with connections still in TIME_WAIT is passed over too.
inline bool unused(int port) {
  auto binds = [port](int family, int type) {
    const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return family == AF_INET6;  // a host without IPv6
    int rc;
    if (family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      const int only = 1;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<std::uint16_t>(port));
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ::close(fd);
    return rc == 0;
  };
  return binds(AF_INET, SOCK_STREAM) && binds(AF_INET6, SOCK_STREAM) && binds(AF_INET, SOCK_DGRAM) &&
         binds(AF_INET6, SOCK_DGRAM);
}

// An open lock file for the port, or -1. The folder is shared by every account that runs
// tests, like /tmp itself; a file another account made is opened without O_CREAT, which
// protected_regular would refuse.
inline int open_lock(int port) {
  ::mkdir(kLockFolder, 01777);
  ::chmod(kLockFolder, 01777);  // past the umask; fails harmlessly on another account's folder
  const auto file = std::string(kLockFolder) + "/" + std::to_string(port);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  return fd;
}

}  // namespace ports_detail

// A port no other test process is handed while this one runs, and that nothing had bound.
// The lock is on the open file, not the process: a second call in this process cannot get
// the same port either.
inline std::uint16_t reserve_port() {
  static std::mutex mutex;
  static std::vector<int> held;  // never closed: each lock lasts as long as the process
  static unsigned calls = 0;
  std::lock_guard lock(mutex);
  const auto range = ports_detail::reservable();
  const int span = range.last - range.first + 1;
  // Processes start their search at different places, so they seldom try the same locks.
  const int start = static_cast<int>((static_cast<unsigned>(::getpid()) * 2654435761u + calls++ * 97u) % span);
  for (int i = 0; i < span; ++i) {
    const int port = range.first + (start + i) % span;
    const int fd = ports_detail::open_lock(port);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !ports_detail::unused(port)) {
      ::close(fd);
      continue;
    }
    held.push_back(fd);
    return static_cast<std::uint16_t>(port);
  }
  throw std::runtime_error("no test port left to reserve");
}

// The old name, kept for the suites that have not moved to reserve_port() yet.
inline std::uint16_t free_port() { return reserve_port(); }

}  // namespace testsupport
