// Jellyfin's network.xml: the ten settings the application owns are brought in line with
// the run configuration; everything else Jellyfin or the user put there stays as it was.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "jellyfin/config.h"

namespace jellyfin::netconfig {

// Reads <config_dir>/network.xml, renders it and writes it (owner-only) only when the
// text changed. The error is write_atomic's text.
[[nodiscard]] std::expected<void, std::string> write_network_xml(const std::filesystem::path& config_dir,
                                                   const JellyfinConfig& config);

// The new file text for the existing text (none when there is no usable file).
std::string render(const std::optional<std::string_view>& existing, const JellyfinConfig& config);

// & < > and the double quote as entities; the apostrophe stays.
std::string xml_escape(std::string_view text);

}  // namespace jellyfin::netconfig
