/*
 * Asks the server on the given port for its public info, without a token, and copies its name and
 * wizard state into the manager's status in one update.
 */
#include "jellyfin/server_info.h"

#include "jellyfin/api/client.h"

namespace jellyfin {

namespace asio = boost::asio;

asio::awaitable<void> refresh_status(std::shared_ptr<JellyfinManager> manager, std::uint16_t port) {
  const api::JellyfinClient probe(port, "", std::nullopt);
  auto info = co_await probe.public_info();
  if (!info) co_return;
  const std::string name = info->server_name;
  const bool done = info->wizard_completed;
  manager->update_status([&](JellyfinStatus& s) {
    s.server_name = name;
    s.wizard_completed = done;
  });
}

}  // namespace jellyfin
