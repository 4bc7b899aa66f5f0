// Reading the server's public status: its name and whether its wizard is done.
#pragma once
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "jellyfin/manager.h"

namespace jellyfin {

// Reads the server's name and wizard state into the status; failures change nothing.
boost::asio::awaitable<void> refresh_status(std::shared_ptr<JellyfinManager> manager, std::uint16_t port);

}  // namespace jellyfin
