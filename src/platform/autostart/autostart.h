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

// An entry that is on but starts another file (a copy moved, rebuilt elsewhere, or since
// installed) is written again for this program's file; an error text when that failed.
[[nodiscard]] std::expected<void, std::string> follow_program_file();

// Writes or removes the entry; the state read back afterwards, or the error text.
// `program` is the file the entry starts (this program's file when empty).
[[nodiscard]] std::expected<bool, std::string> set_enabled(bool enabled, const std::filesystem::path& program = {});

}  // namespace autostart
