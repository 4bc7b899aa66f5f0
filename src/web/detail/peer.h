// Who made a loopback connection to the panel, by the kernel's record of the other end.
// Every account on the machine shares 127.0.0.1, so the port alone admits them all.
//
//   auto owner = peer_owner(socket.remote_endpoint(), socket.local_endpoint());
//   if (!owner || *owner != ::geteuid()) close it unread;
#pragma once
#include <sys/types.h>

#include <optional>

#include <boost/asio/ip/tcp.hpp>

namespace web::detail {

using Endpoint = boost::asio::ip::tcp::endpoint;

// The account that owns the socket at `peer` connected to `local`; nothing when no live
// socket of that pair is found (the other end is gone or in a state that carries no owner).
// Asks sock_diag first (one netlink round trip); where it has no answer, reads
// /proc/net/tcp and tcp6.
std::optional<uid_t> peer_owner(const Endpoint& peer, const Endpoint& local);

// The two ways, for the tests.
std::optional<uid_t> peer_owner_by_sock_diag(const Endpoint& peer, const Endpoint& local);
std::optional<uid_t> peer_owner_by_proc(const Endpoint& peer, const Endpoint& local);

}  // namespace web::detail
