/*
 * Builds the tray menu's initial entries and carries out a chosen entry by its id. The handler
 * does the short actions inline, through the optional callbacks and shell in the shared command
 * context. Toggling a server or updating instead becomes a detached coroutine on a new strand of
 * the App's executor, so the handler returns without waiting. Failures of those tasks end in a log
 * warning, and a refused toggle also runs a callback that has the shell show the tray again.
 */
#include "tray/menu.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "commands/commands.h"
#include "log/log.h"
#include "orchestrator/app.h"
#include "shell/shell.h"

namespace tray {

namespace asio = boost::asio;

// Ids and texts are views of string literals, so the returned items stay valid for the whole run.
std::vector<MenuItem> menu_items(bool browser_enabled, bool packaged) {
  std::vector<MenuItem> items = {
      {"status", ItemKind::plain, "Starting\u2026", false},
      {"", ItemKind::separator, "", true},
      {"open", ItemKind::plain, "Open Control Panel", true},
      {"open-browser", ItemKind::plain, "Open in Browser", browser_enabled},
      {"", ItemKind::separator, "", true},
      {"syncplay", ItemKind::check, "Syncplay server", true},
      {"jellyfin", ItemKind::check, "Jellyfin server", true},
      {"", ItemKind::separator, "", true},
      {"copy-syncplay", ItemKind::plain, "Copy Syncplay address", false},
      {"open-jellyfin", ItemKind::plain, "Open Jellyfin", false},
      {"", ItemKind::separator, "", true},
      {"autostart", ItemKind::check, "Start with system", true},
  };
  // Added before "quit" so that "quit" stays the last entry in both variants.
  if (!packaged) items.push_back({"update", ItemKind::plain, "Check for updates", true});
  items.push_back({"quit", ItemKind::plain, "Quit", true});
  return items;
}

asio::awaitable<void> toggle_server(std::string id, std::shared_ptr<orchestrator::App> app,
                                    std::function<void()> refused) {
  // Edits a local value; nothing takes effect until update_settings accepts it. An id other than
  // "syncplay" flips Jellyfin, so callers must pass one of the two.
  auto s = app->settings();
  // The opposite of the stored setting, whatever the check mark shows.
  if (id == "syncplay") s.syncplay.enabled = !s.syncplay.enabled;
  else s.jellyfin.enabled = !s.jellyfin.enabled;
  auto updated = co_await app->update_settings(std::move(s));
  if (updated) co_return;
  logging::warn(kTarget, "tray toggle failed", {{"error", updated.error()}});
  if (refused) refused();
}

asio::awaitable<void> update_action(std::shared_ptr<commands::Context> context, bool was_ready) {
  const char* name = was_ready ? "install_update" : "check_for_update";
  const commands::Command* command = commands::find_command(name, commands::Path::window);
  if (!command) co_return;
  // A named local, not a temporary, so it lives in the coroutine frame until the command finishes.
  const util::json::Value no_arguments;
  const commands::Args args(commands::Path::window, name, no_arguments);
  auto outcome = co_await command->run(*context, args);
  if (!outcome) logging::warn(kTarget, "update from the tray failed", {{"error", outcome.error()}});
}

void on_menu_event(const MenuHooks& hooks, std::string_view id) {
  const auto& ctx = hooks.commands;
  // Without a command context no entry does anything, "autostart" included.
  if (!ctx) return;
  auto snapshot = [&]() { return hooks.snapshot ? hooks.snapshot() : orchestrator::snapshot(*ctx->app); };
  if (id == "open") {
    if (ctx->shell) ctx->shell->show_main_window();
  } else if (id == "quit") {
    if (ctx->request_quit) ctx->request_quit();
  } else if (id == "update") {
    // Read at the click, before the task is queued, so a later phase change cannot turn a check
    // into an install.
    const bool was_ready = snapshot().update.phase == updates::UpdatePhase::ready;
    // The lambda copies the shared pointer, and update_action takes it by value, so the context
    // outlives this call.
    auto task = [ctx, was_ready]() { return update_action(ctx, was_ready); };
    asio::co_spawn(asio::make_strand(ctx->app->executor()), std::move(task), asio::detached);
  } else if (id == "syncplay" || id == "jellyfin") {
    // No publication follows a refusal, so the tray puts back what it showed before.
    auto refused = [shell = ctx->shell] {
      if (shell) shell->show_tray_again();
    };
    // The id is copied because the view may end when the handler returns, before the task runs.
    auto task = [which = std::string(id), app = ctx->app, refused]() { return toggle_server(which, app, refused); };
    asio::co_spawn(asio::make_strand(ctx->app->executor()), std::move(task), asio::detached);
  } else if (id == "autostart") {
    if (hooks.toggle_autostart) hooks.toggle_autostart();
  } else if (id == "open-browser") {
    std::expected<void, std::string> launched =
        ctx->launch_browser_panel
            ? ctx->launch_browser_panel()
            : std::unexpected(std::string("Browser access is turned off. Turn it on in the Dashboard."));
    if (!launched)
      logging::warn(kTarget, "could not open the control panel in a browser", {{"error", launched.error()}});
  } else if (id == "copy-syncplay") {
    const auto s = snapshot();
    // The public address wins and the LAN one is the fallback; with neither, the clipboard is left
    // alone. The reference points into `s`, which must stay in scope.
    const auto& address = s.addresses.syncplay_public ? s.addresses.syncplay_public : s.addresses.syncplay_lan;
    if (address && ctx->shell) ctx->shell->write_clipboard(*address);
  } else if (id == "open-jellyfin") {
    const auto s = snapshot();
    if (s.addresses.jellyfin_local && ctx->shell)
      (void)ctx->shell->open(*s.addresses.jellyfin_local);  // silent, as the clipboard
  }
}

}  // namespace tray
