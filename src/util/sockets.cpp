/*
 * Creates sockets through direct system calls that set SOCK_CLOEXEC, then hands each descriptor to
 * an asio object on the caller's executor. The TCP listener and the UDP socket share one creation
 * step. Accepting waits through asio but takes the connection with accept4. Failures come back as
 * error codes.
 */
#include "util/sockets.h"

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace util::sockets {
namespace {

error_code last_error() { return {errno, boost::system::system_category()}; }

template <class Socket, class Protocol>
std::expected<Socket, error_code> adopt(asio::any_io_executor ex, const Protocol& protocol, int type) {
  const int fd = ::socket(protocol.family(), type | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return std::unexpected(last_error());
  Socket socket(ex);
  error_code ec;
  // Until assign succeeds the descriptor belongs to this function, so the error branch has to
  // close it; afterwards the asio object closes it.
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(ec);
  }
  return socket;
}

}  // namespace

std::expected<asio::ip::tcp::acceptor, error_code> listen(asio::any_io_executor ex, const asio::ip::tcp::endpoint& at) {
  // Non-blocking from the start: a connection reset between the wake-up and the accept
  // must not block the thread in accept4.
  auto acceptor = adopt<asio::ip::tcp::acceptor>(ex, at.protocol(), SOCK_STREAM | SOCK_NONBLOCK);
  if (!acceptor) return acceptor;
  error_code ec;
  // The option affects only a later bind, so it comes first. Each step runs only while ec is
  // clear, so the first failure is the one returned.
  acceptor->set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(at, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec);
  return acceptor;
}

asio::awaitable<std::tuple<error_code, asio::ip::tcp::socket>> accept(asio::ip::tcp::acceptor& acceptor,
                                                                      asio::any_io_executor socket_executor) {
  for (;;) {
    // Readiness is only a hint: the connection may be gone by the time accept4 runs, hence the
    // loop.
    auto [waited] = co_await acceptor.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
    if (waited) co_return std::tuple{waited, asio::ip::tcp::socket(socket_executor)};
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Taken or reset before we got to it: wait for the next one.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR || errno == EPROTO)
        continue;
      co_return std::tuple{last_error(), asio::ip::tcp::socket(socket_executor)};
    }
    asio::ip::tcp::socket socket(socket_executor);
    error_code ec;
    // accept4 was given no address buffer, so the listener's own endpoint tells whether the
    // connection is IPv4 or IPv6.
    const auto protocol = acceptor.local_endpoint(ec).protocol();
    if (!ec) socket.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      co_return std::tuple{ec, asio::ip::tcp::socket(socket_executor)};
    }
    co_return std::tuple{error_code(), std::move(socket)};
  }
}

std::expected<asio::ip::udp::socket, error_code> open_udp(asio::any_io_executor ex, const asio::ip::udp& protocol) {
  return adopt<asio::ip::udp::socket>(ex, protocol, SOCK_DGRAM);
}

}  // namespace util::sockets
