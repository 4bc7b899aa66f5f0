/*
 * Turns a UpnpStatus into JSON with a fixed key order, writing each mapping's state as a word.
 */
#include "net/upnp/upnp.h"

#include "util/json.h"

namespace net::upnp {

std::string_view to_text(MappingState state) {
  switch (state) {
    case MappingState::ok: return "ok";
    case MappingState::manual: return "manual";
    case MappingState::error: return "error";
  }
  // Reached only by a value outside the enumerators; without a default case the compiler can warn
  // when a new one is added.
  return "error";
}

nlohmann::ordered_json to_json(const UpnpStatus& s) {
  using util::json::or_null;
  // Starting from an explicit array makes an empty list serialise as [] and not null.
  nlohmann::ordered_json mappings = nlohmann::ordered_json::array();
  for (const auto& m : s.mappings)
    mappings.push_back(
        {{"port", m.port}, {"label", m.label}, {"state", to_text(m.state)}, {"error", or_null(m.error)}});
  nlohmann::ordered_json j;
  j["active"] = s.active;
  j["gateway"] = or_null(s.gateway);
  j["localIp"] = or_null(s.local_ip);
  j["externalIp"] = or_null(s.external_ip);
  j["doubleNat"] = s.double_nat;
  j["mappings"] = std::move(mappings);
  j["error"] = or_null(s.error);
  return j;
}

}  // namespace net::upnp
