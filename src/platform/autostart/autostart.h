// Start with the user's session: an XDG autostart entry that starts this program hidden.
#pragma once
#include <expected>
#include <filesystem>
#include <string>

namespace autostart {

// $XDG_CONFIG_HOME/autostart/com.tavrelune.quenvale.desktop (~/.config without it).
std::filesystem::path entry_path();

// Whether the entry is in place and switched on; what cannot be read counts as off.
bool is_enabled();

// Writes or removes the entry; the state read back afterwards, or the error text.
// `program` is the file the entry starts (this program's file when empty).
[[nodiscard]] std::expected<bool, std::string> set_enabled(bool enabled, const std::filesystem::path& program = {});

}  // namespace autostart
