// The Jellyfin REST client on 127.0.0.1.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace jellyfin::api {

class JellyfinClient {
 public:
  JellyfinClient(std::uint16_t port, std::string device_id, std::optional<std::string> token)
      : port_(port), device_id_(std::move(device_id)), token_(std::move(token)) {}

  std::uint16_t port() const { return port_; }
  const std::string& device_id() const { return device_id_; }
  const std::optional<std::string>& token() const { return token_; }

 private:
  std::uint16_t port_;
  std::string device_id_;
  std::optional<std::string> token_;
};

}  // namespace jellyfin::api
