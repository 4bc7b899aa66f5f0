// The Jellyfin set-up, sign-in and library commands.
#pragma once
#include <vector>

namespace commands {
struct Command;
// jellyfin_setup, jellyfin_login, jellyfin_logout, jellyfin_libraries and the library
// changes, in table order.
std::vector<Command> jellyfin_commands();
}  // namespace commands
