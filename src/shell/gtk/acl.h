// Which of the shell's own commands ("plugin:<module>|<command>") a window's page may call.
#pragma once
#include <string>
#include <string_view>

namespace shell::gtk {

// True when a grant for `key` names a window pattern that matches `window_label`.
bool command_allowed(std::string_view key, std::string_view window_label);

std::string not_allowed_text(std::string_view key);  // "Command {} not allowed by ACL"

}  // namespace shell::gtk
