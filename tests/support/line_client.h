// Test support: a blocking TCP client that speaks in lines, and a bare connection from a
// chosen loopback address.
#pragma once
#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

// A connection to 127.0.0.1:`port` from 127.0.0.0 + `host` (all of 127/8 is this machine),
// so a test can stand for many remote addresses; -1 when it could not connect. A
// `receive_buffer` > 0 is set before connecting, so the window it advertises stays small.
inline int connect_from(std::uint32_t host, std::uint16_t port, int receive_buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7f000000u + host);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A connected socket for a LineClient to take over (a bare int would read as a port).
struct OpenSocket {
  int fd;
};

class LineClient {
 public:
  explicit LineClient(std::uint16_t port) : LineClient("127.0.0.1", port) {}
  LineClient(const char* ipv4, std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ipv4, &a.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // Takes over a connected socket, such as one from connect_from.
  explicit LineClient(OpenSocket s) : fd_(s.fd), connected_(s.fd >= 0) {}
  ~LineClient() { if (fd_ >= 0) ::close(fd_); }
  LineClient(const LineClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }  // for a TLS layer on top, once the lines are done
  void send(const std::string& line) {
    const std::string data = line + "\n";
    ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
  }
  // Bytes as they are, without a line end.
  void send_raw(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // The next line without its line end; nothing on timeout or end of stream.
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string out = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (!out.empty() && out.back() == '\r') out.pop_back();
        return out;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        return std::nullopt;
      }
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Reads lines until one contains `needle`.
  std::optional<std::string> line_with(const std::string& needle,
                                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    while (auto l = line(limit))
      if (l->find(needle) != std::string::npos) return l;
    return std::nullopt;
  }
  // True once the peer has closed the connection (reads what is left).
  bool closed_by_peer(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!closed_ && std::chrono::steady_clock::now() < deadline) line(std::chrono::milliseconds(100));
    return closed_;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string buffer_;
};

}  // namespace testsupport
