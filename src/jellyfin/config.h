// The run configuration the Jellyfin manager is asked to keep: ports, and the HTTPS
// bundle when a certificate is ready. None (an empty optional) means Jellyfin is off.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace jellyfin {

// Download and extraction progress of an installation.
struct JellyfinProgress {
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  std::string stage;  // "download" or "extract"
  bool operator==(const JellyfinProgress&) const = default;
};

struct JellyfinHttps {
  std::string pfx_path;
  std::string pfx_password;
  bool operator==(const JellyfinHttps&) const = default;
};

struct JellyfinConfig {
  std::optional<JellyfinHttps> https;
  std::uint16_t http_port = 0;
  std::uint16_t https_port = 0;
  bool operator==(const JellyfinConfig&) const = default;
};

}  // namespace jellyfin
