/*
 * Turns the manager's phase, the settings and the held token into ready clients, and records a new
 * sign-in. signed_in_client builds on running_port, so a service that is not running is reported
 * before a missing token. finish_sign_in works outwards from the stored secret: the app's token,
 * the manager's client, and the settings last.
 */
#include "jellyfin/signin.h"

#include "orchestrator/app.h"
#include "secrets/secrets.h"

namespace jellyfin {

namespace asio = boost::asio;

std::expected<std::uint16_t, std::string> running_port(const orchestrator::App& app) {
  if (app.jellyfin()->status().phase != JellyfinPhase::running) return std::unexpected(std::string("Jellyfin is not running yet"));
  return app.settings().jellyfin.http_port;
}

std::expected<std::shared_ptr<api::JellyfinClient>, std::string> signed_in_client(const orchestrator::App& app) {
  auto port = running_port(app);
  if (!port) return std::unexpected(port.error());
  auto token = app.jellyfin_token();
  if (!token) return std::unexpected(std::string("Sign in to Jellyfin first"));
  return std::make_shared<api::JellyfinClient>(*port, app.settings().jellyfin.device_id, std::move(token));
}

std::expected<void, std::string> finish_sign_in(orchestrator::App& app, std::uint16_t port,
                                                const api::AuthResult& result) {
  // Storing comes first: if it fails, the app's token, the manager's client and the settings are
  // still as they were.
  if (auto stored = secrets::store(app.secrets_path(), secrets::kJellyfinToken, result.token); !stored)
    return std::unexpected(stored.error());
  secrets::register_secret(result.token);
  app.set_jellyfin_token(result.token);
  const auto device_id = app.settings().jellyfin.device_id;
  app.jellyfin()->set_client(std::make_shared<const api::JellyfinClient>(port, device_id, result.token));
  // A copy of the settings is edited, so fields not named here keep their values. A failed save is
  // returned to the caller, with the token and client above already set.
  auto next = app.settings();
  next.jellyfin.setup_complete = true;
  next.jellyfin.admin_user = result.user_name;
  next.jellyfin.admin_user_id = result.user_id;
  return app.save_settings(std::move(next));
}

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
