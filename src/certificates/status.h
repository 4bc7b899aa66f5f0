// What the interface shows about the certificate: the task's phase and the record the
// status snapshot carries.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace certificates {

enum class TlsPhase { off, incomplete, issuing, ready, error };
// "off", "incomplete", "issuing", "ready", "error"
std::string_view to_text(TlsPhase phase);

struct TlsStatus {
  TlsPhase phase = TlsPhase::off;
  std::optional<std::string> host;
  std::optional<std::int64_t> not_after;
  std::optional<std::int64_t> renew_at;
  bool staging = false;
  std::optional<std::string> error;
  std::optional<std::string> duckdns_ip;
  bool operator==(const TlsStatus&) const = default;
};

// {"phase","host","notAfter","renewAt","staging","error","duckdnsIp"}
nlohmann::ordered_json to_json(const TlsStatus& status);

}  // namespace certificates
