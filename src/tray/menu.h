// The tray menu: its entries in order, and what choosing each one does.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/product.h"

namespace commands {
struct Context;
}
namespace orchestrator {
class App;
struct StateSnapshot;
}  // namespace orchestrator

namespace tray {

inline constexpr const char* kTarget = "tavrelunequenvale_lib::tray";
inline constexpr const char* kProductName = util::kProductName;

enum class ItemKind { plain, check, separator };

struct MenuItem {
  std::string_view id;  // empty for separators
  ItemKind kind;
  std::string_view text;
  bool enabled;
};

// Top to bottom, with each entry's state at set-up. A packaged copy has no update entry.
std::vector<MenuItem> menu_items(bool browser_enabled, bool packaged = false);

// What the menu reaches. `commands` carries the App, the shell, request_quit and the
// browser panel launch; `snapshot` defaults to a fresh snapshot of the App.
struct MenuHooks {
  std::shared_ptr<commands::Context> commands;
  std::function<orchestrator::StateSnapshot()> snapshot;
  std::function<void()> toggle_autostart;  // runs on the blocking pool
};

// The menu handler: returns at once, slow work goes to tasks. Unknown ids do nothing.
void on_menu_event(const MenuHooks& hooks, std::string_view id);

// Inverts the stored setting of "syncplay" or "jellyfin" through the settings path;
// `refused` runs when the settings path turns the change down.
boost::asio::awaitable<void> toggle_server(std::string id, std::shared_ptr<orchestrator::App> app,
                                           std::function<void()> refused = {});
// Installs when the update was ready at the click, else checks.
boost::asio::awaitable<void> update_action(std::shared_ptr<commands::Context> context, bool was_ready);

}  // namespace tray
