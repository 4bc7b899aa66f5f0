// Who is on the other end of a loopback connection, by both of the kernel's records: real
// connections made here, by this account and (as root) by another one in a child.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "support/eventually.h"
#include "support/other_account.h"
#include "util/fd.h"
#include "web/detail/peer.h"

namespace {

using web::detail::Endpoint;
namespace ip = boost::asio::ip;

using Lookup = std::optional<uid_t> (*)(const Endpoint&, const Endpoint&);
struct Way {
  const char* name;
  Lookup lookup;
};
const Way kWays[] = {
    {"sock_diag", web::detail::peer_owner_by_sock_diag},
    {"/proc/net", web::detail::peer_owner_by_proc},
    {"either", web::detail::peer_owner},
};

Endpoint endpoint_of(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    return {ip::address_v4(ntohl(v4.sin_addr.s_addr)), ntohs(v4.sin_port)};
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
  ip::address_v6::bytes_type b;
  std::memcpy(b.data(), &v6.sin6_addr, b.size());
  return {ip::address_v6(b), ntohs(v6.sin6_port)};
}

// A listener on 127.0.0.1 and the accepted end of one connection to it.
struct Listener {
  util::Fd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in at{};
  Listener() {
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd.get(), 4) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&at), &len) != 0)
      fd.reset();
  }
  // The accepted connection's two ends as the panel sees them: the peer, then its own.
  std::optional<std::pair<Endpoint, Endpoint>> take(util::Fd& accepted) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return std::nullopt;
    accepted.reset(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    sockaddr_storage peer{}, own{};
    socklen_t pl = sizeof peer, ol = sizeof own;
    if (!accepted || ::getpeername(accepted.get(), reinterpret_cast<sockaddr*>(&peer), &pl) != 0 ||
        ::getsockname(accepted.get(), reinterpret_cast<sockaddr*>(&own), &ol) != 0)
      return std::nullopt;
    return std::pair{endpoint_of(peer), endpoint_of(own)};
  }
};

// A client socket to `l`: IPv4, or IPv6 speaking to the mapped address, as a dual-stack
// program would. -1 when it cannot connect.
int connect_to(const Listener& l, bool six) {
  if (!six) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&l.at), sizeof l.at) != 0) return ::close(fd), -1;
    return fd;
  }
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = l.at.sin_port;
  ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return ::close(fd), -1;
  return fd;
}

TEST(PeerOwner, NamesTheAccountThatMadeTheOtherEnd) {
  for (const bool six : {false, true}) {
    Listener l;
    ASSERT_TRUE(l.fd);
    util::Fd client(connect_to(l, six));
    ASSERT_TRUE(client) << "six " << six;
    util::Fd accepted;
    const auto ends = l.take(accepted);
    ASSERT_TRUE(ends);
    for (const auto& way : kWays) {
      SCOPED_TRACE(std::string(way.name) + (six ? ", a v6 socket" : ", a v4 socket"));
      EXPECT_EQ(way.lookup(ends->first, ends->second), ::geteuid());
      // An end that no socket holds names nobody.
      EXPECT_EQ(way.lookup(Endpoint(ends->first.address(), 1), ends->second), std::nullopt);
    }
  }
}

// The kernel keeps a closed connection's end for a while, without its owner (it reads as
// root): such an end names nobody.
TEST(PeerOwner, AnEndInTimeWaitNamesNobody) {
  Listener l;
  ASSERT_TRUE(l.fd);
  util::Fd client(connect_to(l, false));
  ASSERT_TRUE(client);
  util::Fd accepted;
  const auto ends = l.take(accepted);
  ASSERT_TRUE(ends);
  client.reset();  // the client closes first, so its end waits out TIME_WAIT
  char b;
  ASSERT_EQ(::read(accepted.get(), &b, 1), 0);
  accepted.reset();
  for (const auto& way : kWays) {
    SCOPED_TRACE(way.name);
    std::optional<uid_t> owner = ::geteuid();
    testsupport::eventually([&] {  // until the last ACK has made it TIME_WAIT
      owner = way.lookup(ends->first, ends->second);
      return !owner;
    });
    EXPECT_EQ(owner, std::nullopt);
  }
}

TEST(PeerOwner, AConnectionFromAnotherAccountIsNamedAsThatAccount) {
  const auto other = testsupport::another_account();
  if (!other) GTEST_SKIP() << "only root can act as another account here";
  for (const bool six : {false, true}) {
    Listener l;
    ASSERT_TRUE(l.fd);
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      // Connects as the other account and holds on until the test closes its end.
      if (!testsupport::become(*other)) ::_exit(2);
      const int fd = connect_to(l, six);
      if (fd < 0) ::_exit(3);
      char b = 0;
      (void)!::write(ready[1], &b, 1);
      (void)!::read(fd, &b, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    util::Fd accepted;
    const auto ends = l.take(accepted);
    char b;
    const bool connected = ::read(ready[0], &b, 1) == 1;
    ::close(ready[0]);
    if (ends && connected)
      for (const auto& way : kWays) {
        SCOPED_TRACE(std::string(way.name) + (six ? ", a v6 socket" : ", a v4 socket"));
        EXPECT_EQ(way.lookup(ends->first, ends->second), *other);
      }
    accepted.reset();
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(ends && connected) << "child status " << status;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

}  // namespace
