// The start-with-system and self-update commands.
#pragma once
#include <vector>

namespace commands {
struct Command;
// get_autostart, set_autostart, check_for_update, install_update, in table order.
std::vector<Command> update_commands();
}  // namespace commands
