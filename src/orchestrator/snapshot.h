// The status snapshot: the whole state of the application in one record, and its two
// JSON forms (compact text with the declared key order; a value tree with sorted keys).
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "certificates/status.h"
#include "config/settings.h"
#include "jellyfin/status.h"
#include "net/upnp/upnp.h"
#include "syncplay/status.h"
#include "updates/state.h"
#include "util/product.h"

namespace orchestrator {

class App;

inline constexpr const char* kVersion = util::kVersion;

struct Addresses {
  std::optional<std::string> lan_ip, public_host, syncplay_lan, syncplay_public, jellyfin_local, jellyfin_lan,
      jellyfin_public;
};

struct StateSnapshot {
  std::string version = kVersion;
  config::Settings settings;
  bool duckdns_token_set = false;
  bool jellyfin_signed_in = false;
  syncplay::server::SyncplayStatus syncplay;
  jellyfin::JellyfinStatus jellyfin;
  certificates::TlsStatus tls;
  net::upnp::UpnpStatus upnp;
  Addresses addresses;
  updates::UpdateStatus update;
};

StateSnapshot snapshot(const orchestrator::App& app);

// The addresses for the given settings, LAN address, certificate host and status copies.
Addresses make_addresses(const config::Settings& s, const std::optional<std::string>& lan_ip,
                         const std::optional<std::string>& certificate_host,
                         const std::optional<std::string>& external_ip, bool jellyfin_https);

// The computer's LAN IPv4 address: the routed local address, else the first private
// adapter address.
std::optional<std::string> lan_ip();
// The same rule with the routed local address (when the probe gave one) and the adapter
// list given; the list is asked for only when the routed address does not serve.
std::optional<std::string> choose_lan_ip(std::optional<boost::asio::ip::address_v4> routed,
                                         const std::function<std::vector<net::upnp::Adapter>()>& adapters);

void snapshot_to_json(const StateSnapshot& snapshot, std::string& out);
std::string snapshot_to_json(const StateSnapshot& snapshot);
nlohmann::json snapshot_to_value(const StateSnapshot& snapshot);

}  // namespace orchestrator
