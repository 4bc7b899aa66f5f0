// What the interface shows about the Jellyfin service: its phase and the record the status
// snapshot carries.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "jellyfin/config.h"

namespace jellyfin {

enum class JellyfinPhase { off, downloading, installing, starting, running, stopping, error };
// "off", "downloading", "installing", "starting", "running", "stopping", "error"
std::string_view to_text(JellyfinPhase phase);

struct JellyfinStatus {
  JellyfinPhase phase = JellyfinPhase::off;
  std::optional<std::string> installed_version;
  std::string pinned_version;
  std::optional<JellyfinProgress> progress;
  std::optional<std::string> error;
  std::optional<std::uint32_t> pid;
  bool https = false;
  std::optional<bool> wizard_completed;
  std::optional<std::string> server_name;
  bool operator==(const JellyfinStatus&) const = default;
};

// Keys in order; "progress" is left out when there is none.
nlohmann::ordered_json to_json(const JellyfinStatus& status);

}  // namespace jellyfin
