// The signed-in state of the application towards Jellyfin: the running port, a client
// with the stored token, recording a sign-in, and reading the server's public status.
#pragma once
#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "jellyfin/api/client.h"
#include "jellyfin/manager.h"

namespace orchestrator {
class App;
}

namespace jellyfin {

// The Jellyfin HTTP port from the current settings while the phase is "running".
[[nodiscard]] std::expected<std::uint16_t, std::string> running_port(const orchestrator::App& app);

// A new client with the running port, the device id and the stored token.
[[nodiscard]] std::expected<std::shared_ptr<api::JellyfinClient>, std::string> signed_in_client(const orchestrator::App& app);

// Stores the token, holds it, hands the manager a signed-in client and saves the
// administrator's name and id.
[[nodiscard]] std::expected<void, std::string> finish_sign_in(orchestrator::App& app, std::uint16_t port,
                                                const api::AuthResult& result);

// Reads the server's name and wizard state into the status; failures change nothing.
boost::asio::awaitable<void> refresh_status(std::shared_ptr<JellyfinManager> manager, std::uint16_t port);

}  // namespace jellyfin
