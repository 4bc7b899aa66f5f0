// The certificate manager: the certificate in use, what the interface shows about it, and
// the task that obtains and renews it.
#pragma once
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "tls/pkcs12.h"
#include "tls/slot.h"

namespace tls {

struct TlsStatus {
  std::string phase = "off";  // "off", "incomplete", "issuing", "ready", "error"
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

struct TlsTaskConfig {
  std::string domain;  // normalised sub-domain
  std::string token;   // trimmed
  std::optional<std::string> email;
  bool staging = false;
  bool operator==(const TlsTaskConfig&) const = default;
};

struct DuckDnsConfig {
  std::string domain;
  std::string token;
};

// Checks the DuckDNS name and token: "DuckDNS token is empty", or the name's error text.
std::expected<DuckDnsConfig, std::string> duckdns_config(std::string_view domain, std::string_view token);

// The router's external address, when it reported a whole IPv4 or IPv6 address.
using PublicAddressSource = std::function<std::optional<boost::asio::ip::address>()>;

class TlsManager {
 public:
  explicit TlsManager(std::filesystem::path base);

  // Makes the certificate task match the settings: an equal config changes nothing;
  // no config empties the slot and shows "incomplete" with the reason, or "off".
  void apply(std::optional<TlsTaskConfig> config, std::optional<std::string> reason, PublicAddressSource source,
             std::function<void()> on_change);

  // Asks the running certificate task to renew now: "TLS is not enabled" without one.
  std::expected<void, std::string> renew();

  std::shared_ptr<const ActiveCertificate> current_certificate() const { return slot_->get(); }
  const std::shared_ptr<CertificateSlot>& slot() const { return slot_; }
  TlsStatus status() const;
  const std::filesystem::path& base() const { return base_; }

 private:
  std::filesystem::path base_;
  std::shared_ptr<CertificateSlot> slot_ = std::make_shared<CertificateSlot>();
  mutable std::shared_mutex status_mutex_;
  TlsStatus status_;
  std::mutex task_mutex_;
  std::optional<TlsTaskConfig> task_config_;  // the running certificate task's config
};

inline std::shared_ptr<const ActiveCertificate> current_certificate(const TlsManager& m) { return m.current_certificate(); }

}  // namespace tls
