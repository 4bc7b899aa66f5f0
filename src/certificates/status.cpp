/*
 * Turns the certificate status into the JSON that the interface reads, with the phase as a
 * lower-case word and camelCase keys, so not_after goes out as notAfter.
 */
#include "certificates/status.h"

#include "util/json.h"

namespace certificates {

std::string_view to_text(TlsPhase phase) {
  switch (phase) {
    case TlsPhase::off:
      return "off";
    case TlsPhase::incomplete:
      return "incomplete";
    case TlsPhase::issuing:
      return "issuing";
    case TlsPhase::ready:
      return "ready";
    case TlsPhase::error:
      return "error";
  }
  // Reached only by a value outside the enumerators; it reads as an error.
  return "error";
}

nlohmann::ordered_json to_json(const TlsStatus& s) {
  using util::json::or_null;
  nlohmann::ordered_json j;
  j["phase"] = to_text(s.phase);
  j["host"] = or_null(s.host);
  j["notAfter"] = or_null(s.not_after);
  j["renewAt"] = or_null(s.renew_at);
  j["staging"] = s.staging;
  j["error"] = or_null(s.error);
  j["duckdnsIp"] = or_null(s.duckdns_ip);
  return j;
}

}  // namespace certificates
