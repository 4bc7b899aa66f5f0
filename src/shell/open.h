// Choosing the shell at start-up. The desktop shell (GTK, WebKit, the tray menu) is a module
// carried inside the program file and loaded only when a display may be there, so a run
// without one never maps the desktop libraries.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "commands/commands.h"
#include "shell/shell.h"

namespace shell {

struct ShellHooks {
  // The run-event rule: false refuses the exit request.
  std::function<bool(int)> allow_exit;
  // The window's own commands; false for a name that is not in the table.
  std::function<bool(std::string name, std::string payload_json, commands::WindowAnswer answer)> invoke;
  // A tray menu entry was chosen.
  std::function<void(std::string_view id)> on_menu;
};

// Settings the desktop libraries read from the environment at their start, for this
// process only. Call first thing in main, before any thread starts.
void prepare_desktop_environment();

// The desktop shell when its module loads and opens a display, else the headless one.
std::unique_ptr<Shell> open_shell(ShellHooks hooks);

// The folder dialog as an awaitable, for commands::Context::pick_folder.
boost::asio::awaitable<std::optional<std::string>> pick_folder(Shell& shell);

// The module's entry: a new desktop shell, or null when no display can be opened.
using OpenDesktopShell = Shell* (*)(ShellHooks* hooks);
inline constexpr const char* kDesktopShellEntry = "tavrelunequenvale_open_desktop_shell";

}  // namespace shell
