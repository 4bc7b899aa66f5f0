#include "net/upnp/upnp.h"

namespace net::upnp {

std::string_view to_text(MappingState state) {
  switch (state) {
    case MappingState::ok: return "ok";
    case MappingState::manual: return "manual";
    case MappingState::error: return "error";
  }
  return "error";
}

nlohmann::ordered_json to_json(const UpnpStatus& s) {
  auto opt = [](const std::optional<std::string>& v) -> nlohmann::ordered_json {
    if (v) return *v;
    return nullptr;
  };
  nlohmann::ordered_json mappings = nlohmann::ordered_json::array();
  for (const auto& m : s.mappings)
    mappings.push_back({{"port", m.port}, {"label", m.label}, {"state", to_text(m.state)}, {"error", opt(m.error)}});
  nlohmann::ordered_json j;
  j["active"] = s.active;
  j["gateway"] = opt(s.gateway);
  j["localIp"] = opt(s.local_ip);
  j["externalIp"] = opt(s.external_ip);
  j["doubleNat"] = s.double_nat;
  j["mappings"] = std::move(mappings);
  j["error"] = opt(s.error);
  return j;
}

}  // namespace net::upnp
