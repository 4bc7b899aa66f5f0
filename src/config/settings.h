// The settings record, its JSON form and settings.json.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/json.h"

namespace config {

struct SyncplaySettings {
  bool enabled = false;
  std::uint16_t port = 8999;
  std::string password;
  std::string motd;
  bool isolate_rooms = false;
  bool disable_chat = false;
  bool disable_ready = false;
  std::uint32_t max_chat_message_length = 150;
  std::uint32_t max_username_length = 150;
  bool upnp = false;
  bool operator==(const SyncplaySettings&) const = default;
};

struct JellyfinSettings {
  bool enabled = false;
  std::uint16_t http_port = 8096;
  std::uint16_t https_port = 8920;
  bool upnp = false;
  bool setup_complete = false;
  std::optional<std::string> admin_user;
  std::optional<std::string> admin_user_id;
  std::string device_id;
  bool operator==(const JellyfinSettings&) const = default;
};

struct TlsSettings {
  bool enabled = false;
  std::string duckdns_domain;
  std::string email;
  bool staging = false;
  bool operator==(const TlsSettings&) const = default;
};

struct BrowserSettings {
  bool enabled = true;
  bool operator==(const BrowserSettings&) const = default;
};

struct UpdateSettings {
  bool auto_check = false;  // JSON key "auto"
  bool operator==(const UpdateSettings&) const = default;
};

struct Settings {
  SyncplaySettings syncplay;
  JellyfinSettings jellyfin;
  TlsSettings tls;
  BrowserSettings browser;
  UpdateSettings updates;
  bool operator==(const Settings&) const = default;
};

// Reads a Settings from a parsed JSON value. Repeated keys are an error in the file and
// the later one wins in command payloads.
[[nodiscard]] std::expected<Settings, util::json::Error> read_settings(const util::json::Value& value,
                                                                       util::json::Duplicates duplicates);

// The file form: the whole text must be one JSON object (whitespace around it only).
[[nodiscard]] std::expected<Settings, util::json::Error> parse_settings_file(std::string_view text);

// The JSON form of settings.json and of the snapshot's "settings" member.
nlohmann::ordered_json to_json(const Settings& settings);

// Two-space indented JSON, no newline after the final brace.
std::string serialize_settings(const Settings& settings);

// Serialises and writes with the atomic writer; its error text unchanged.
[[nodiscard]] std::expected<void, std::string> write_settings(const Settings& settings,
                                                              const std::filesystem::path& path);

// settings.json of `config_dir`: defaults when missing; defaults with the WARN "settings
// file unreadable, using defaults" when it cannot be read, is not a regular file, is over
// 4 MiB or is unparsable, after keeping what was read (up to 4 MiB) as settings.json.bad.
Settings load_settings(const std::filesystem::path& config_dir);

inline constexpr std::string_view kSettingsFile = "settings.json";

// Checks a DuckDNS name and returns the bare lower-case sub-domain.
[[nodiscard]] std::expected<std::string, std::string> normalize_duckdns_domain(std::string_view name);

inline constexpr std::string_view kDuckDnsSuffix = ".duckdns.org";

}  // namespace config
