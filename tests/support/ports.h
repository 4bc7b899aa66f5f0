// Test support: a TCP port that was free a moment ago, on every address.
#pragma once
#include <cstdint>

#include <boost/asio.hpp>

namespace testsupport {

inline std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::tcp::v4(), 0});
  return a.local_endpoint().port();
}

}  // namespace testsupport
