// The certificate in use and the slot that holds it. The certificate manager writes the
// slot; the Syncplay TLS upgrade reads it afresh on every request.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <boost/asio/ssl/context.hpp>

namespace certificates {

// Immutable once made; holders keep it alive after the slot has moved on.
struct ActiveCertificate {
  std::string host;
  std::string chain_pem;
  std::string key_pem;
  std::string fingerprint;  // lower-case hex SHA-256 of chain_pem
  std::shared_ptr<boost::asio::ssl::context> server_config;
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
  bool staging = false;
};

class CertificateSlot {
 public:
  std::shared_ptr<const ActiveCertificate> get() const {
    std::shared_lock lock(mutex_);
    return current_;
  }
  void set(std::shared_ptr<const ActiveCertificate> cert) {
    std::unique_lock lock(mutex_);
    current_ = std::move(cert);
  }
  void clear() { set(nullptr); }

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const ActiveCertificate> current_;
};

// A server-side TLS configuration (TLS 1.2 and 1.3 only, no early data) presenting the
// PEM chain with its private key.
[[nodiscard]] std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> make_server_config(
    const std::string& chain_pem, const std::string& key_pem);

// Builds the record: fingerprint, validity of the first certificate, server configuration.
[[nodiscard]] std::expected<std::shared_ptr<const ActiveCertificate>, std::string> make_active_certificate(
    std::string host, std::string chain_pem, std::string key_pem, bool staging);

}  // namespace certificates
