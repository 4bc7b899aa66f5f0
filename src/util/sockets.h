// Sockets that no started program inherits. Asio opens and accepts without SOCK_CLOEXEC:
// a program started meanwhile (WebKit's web process, the keeper, a restarted copy) would
// then hold a listener of ours open behind our back, accept on it and never answer. So
// every socket of the program is made here, close-on-exec from its creation.
//
//   auto acceptor = util::sockets::listen(ex, {asio::ip::address_v4::loopback(), 8097});
//   if (!acceptor) ...                  // acceptor.error() == asio::error::address_in_use
//   auto [ec, socket] = co_await util::sockets::accept(*acceptor, asio::make_strand(pool));
#pragma once
#include <expected>
#include <tuple>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

namespace util::sockets {

namespace asio = boost::asio;
using boost::system::error_code;

// A TCP listener on `at` with the address reusable and the system's longest backlog.
[[nodiscard]] std::expected<asio::ip::tcp::acceptor, error_code> listen(asio::any_io_executor ex,
                                                                        const asio::ip::tcp::endpoint& at);

// The next connection, its socket on `socket_executor`. Cancellable like any asio wait; a
// connection that went away before it was taken is skipped, not reported.
asio::awaitable<std::tuple<error_code, asio::ip::tcp::socket>> accept(asio::ip::tcp::acceptor& acceptor,
                                                                      asio::any_io_executor socket_executor);

// An unbound UDP socket.
[[nodiscard]] std::expected<asio::ip::udp::socket, error_code> open_udp(asio::any_io_executor ex,
                                                                        const asio::ip::udp& protocol);

}  // namespace util::sockets
