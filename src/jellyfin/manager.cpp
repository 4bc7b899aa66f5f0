/*
 * Holds the state that callers and the manager task share: the wanted configuration goes in
 * through a watch, the status and the REST client come back out. The client has its own mutex and
 * is handed over as a shared pointer, so a caller's copy survives a later replacement. Stopping is
 * only a request: it clears the configuration, then follows the published phase.
 */
#include "jellyfin/manager.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "util/async/task.h"

namespace jellyfin {

namespace {

JellyfinStatus initial_status(std::optional<std::string> installed_version, std::string pinned_version) {
  JellyfinStatus s;
  s.installed_version = std::move(installed_version);
  s.pinned_version = std::move(pinned_version);
  return s;
}

}  // namespace

// The parameter is copied into pinned_version_ before status_ moves from it; this relies on
// pinned_version_ being declared ahead of status_.
JellyfinManager::JellyfinManager(std::filesystem::path base_dir, std::optional<std::string> installed_version,
                                 std::string pinned_version, std::function<void()> on_change,
                                 ManagerOptions options)
    : base_dir_(std::move(base_dir)),
      pinned_version_(pinned_version),
      options_(std::move(options)),
      status_(initial_status(std::move(installed_version), std::move(pinned_version)), std::move(on_change)) {}

void JellyfinManager::set_config(std::optional<JellyfinConfig> config) {
  config_tx_.send_if_modified([&](std::optional<JellyfinConfig>& current) {
    if (current == config) return false;
    current = std::move(config);
    return true;
  });
}

std::shared_ptr<const api::JellyfinClient> JellyfinManager::client() const {
  std::lock_guard lock(client_mutex_);
  return client_;
}

void JellyfinManager::set_client(std::shared_ptr<const api::JellyfinClient> client) {
  std::lock_guard lock(client_mutex_);
  client_ = std::move(client);
}

boost::asio::awaitable<void> JellyfinManager::stop(std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  set_config(std::nullopt);
  auto status = subscribe_status();
  auto settled = [&]() -> boost::asio::awaitable<void> {
    for (;;) {
      const auto now = status.borrow_and_update().phase;
      if (now == JellyfinPhase::off || now == JellyfinPhase::error) co_return;
      co_await status.changed();
    }
  };
  // Reaching the limit ends the wait without an error, so a caller that needs the outcome must
  // read the status.
  co_await (settled() || util::async::sleep_for(limit));
}

}  // namespace jellyfin
