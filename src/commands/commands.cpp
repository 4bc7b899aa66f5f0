/*
 * Runs the control panel's named commands from one table, for the window and for the browser
 * panel. A call is looked up by name and path, its payload is wrapped in an Args reader, and the
 * command's coroutine yields an Outcome, which becomes JSON text for the window or a value tree
 * for the browser. Bodies that change a secret write the store first and the app's held copy
 * second, so a failed write leaves the app as it was. The task flag matters to window calls alone:
 * it picks between a strand on the app's executor and the calling thread, while browser calls are
 * awaited in the caller's coroutine.
 */
#include "commands/commands.h"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "commands/jellyfin.h"
#include "commands/updates.h"
#include "log/log.h"
#include "orchestrator/app.h"
#include "paths/paths.h"
#include "secrets/secrets.h"
#include "shell/shell.h"
#include "util/file_modes.h"
#include "util/json.h"
#include "util/os_error.h"
#include "util/text.h"

namespace commands {
namespace {

namespace asio = boost::asio;

Outcome failed(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

// ---- arguments ---------------------------------------------------------------------

const util::json::Value* Args::member(std::string_view key) const {
  // A payload that is not an object counts as having no arguments, so find is called on objects
  // only.
  if (!payload_.is_object()) return nullptr;
  return payload_.find(key);
}

// Words an argument error for the path in use. For key url of open_url, the window text names both
// the key and the command, while the browser text names the key alone.
std::string Args::framed(std::string_view key, const std::string& detail) const {
  if (path_ == Path::window) return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, detail);
  return fmt::format("invalid `{}`: {}", key, detail);
}

// A required argument: missing is an error on the window path and null on the browser path.
std::expected<const util::json::Value*, std::string> Args::required(std::string_view key) const {
  // Static because the caller receives a pointer to it, which must outlive this call.
  static const util::json::Value null_value;
  if (const auto* v = member(key)) return v;
  if (path_ == Path::window)
    return std::unexpected(framed(key, fmt::format("command {} missing required key {}", command_, key)));
  return &null_value;
}

// On the browser path a missing key arrives here as null, so read_string decides what becomes of
// it.
std::expected<std::string, std::string> Args::text(std::string_view key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  auto r = util::json::read_string(**v);
  if (!r) return std::unexpected(framed(key, r.error().message));
  return *r;
}

// Goes through member instead of required, so a missing key and an explicit null both give an
// empty optional on either path. A present value that cannot be read as text is still an error.
std::expected<std::optional<std::string>, std::string> Args::optional_text(std::string_view key) const {
  const auto* v = member(key);
  if (!v || v->is_null()) return std::optional<std::string>();
  auto r = util::json::read_string(*v);
  if (!r) return std::unexpected(framed(key, r.error().message));
  return std::optional<std::string>(*r);
}

std::expected<bool, std::string> Args::boolean(std::string_view key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  auto r = util::json::read_bool(**v);
  if (!r) return std::unexpected(framed(key, r.error().message));
  return *r;
}

std::expected<config::Settings, std::string> Args::settings(std::string_view key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  // A command payload lets a repeated key's later occurrence win.
  auto r = config::read_settings(**v, util::json::Duplicates::last_wins);
  if (!r) return std::unexpected(framed(key, r.error().message));
  return *r;
}

// ---- bodies ------------------------------------------------------------------------

asio::awaitable<Outcome> update_settings(Context& ctx, config::Settings settings) {
  // Taken before the update, because the old value is needed below to tell a switch-on from a
  // setting that was already on.
  const bool auto_before = ctx.app->settings().updates.auto_check;
  auto updated = co_await ctx.app->update_settings(std::move(settings));
  if (!updated) co_return failed(updated.error());
  auto snap = orchestrator::snapshot(*ctx.app);
  // Only the change from off to on starts the task; saving other settings while it stays on does
  // not start it again.
  if (snap.settings.updates.auto_check && !auto_before && ctx.start_update_task) ctx.start_update_task();
  // A browser still connected sees the panel switched off before the panel stops.
  if (!snap.settings.browser.enabled && ctx.push_status) ctx.push_status(snap);
  // Called after every successful update, whether or not the value changed. It has to read snap
  // before the return moves it away.
  if (ctx.set_browser_enabled) ctx.set_browser_enabled(snap.settings.browser.enabled);
  co_return Answer::of(std::move(snap));
}

// A missing, null or whitespace-only token means removal; anything else is stored without its
// outer spaces, so " abc " is kept as "abc". Both branches end in apply and a fresh snapshot.
asio::awaitable<Outcome> set_duckdns_token(Context& ctx, std::optional<std::string> token) {
  const std::string trimmed = token ? std::string(util::trim(*token)) : std::string();
  if (!trimmed.empty()) {
    // Run only for its error: the configuration it builds is dropped. It comes before the store so
    // that a rejected token is never written.
    if (auto checked = certificates::duckdns_config("x", trimmed); !checked) co_return failed(checked.error());
    if (auto stored =
            co_await secrets::store_async(ctx.app->secrets_path(), std::string(secrets::kDuckdnsToken), trimmed);
        !stored)
      co_return failed(stored.error());
    ctx.app->set_duckdns_token(trimmed);
  } else {
    if (auto removed = co_await secrets::remove_async(ctx.app->secrets_path(), std::string(secrets::kDuckdnsToken));
        !removed)
      co_return failed(removed.error());
    ctx.app->set_duckdns_token(std::nullopt);
  }
  // Runs after the app holds the new token, or none, and before the snapshot, so the answer is
  // taken from the state that apply leaves.
  co_await ctx.app->apply();
  co_return Answer::of(orchestrator::snapshot(*ctx.app));
}

// Removes the stored token first and stops there if that fails, with the app still signed in. If
// the final save fails instead, the token and client are already gone and only the administrator
// fields remain in the settings. The setup_complete setting is left alone.
asio::awaitable<Outcome> jellyfin_logout(Context& ctx) {
  if (auto removed = co_await secrets::remove_async(ctx.app->secrets_path(), std::string(secrets::kJellyfinToken));
      !removed)
    co_return failed(removed.error());
  ctx.app->set_jellyfin_token(std::nullopt);
  ctx.app->jellyfin()->set_client(nullptr);
  auto s = ctx.app->settings();
  s.jellyfin.admin_user.reset();
  s.jellyfin.admin_user_id.reset();
  if (auto saved = co_await ctx.app->save_settings_async(std::move(s)); !saved) co_return failed(saved.error());
  co_return Answer::of(orchestrator::snapshot(*ctx.app));
}

namespace {

// The caller picks one of two fixed words and never supplies a path; any other word is an error.
Outcome open_folder(Context& ctx, const std::string& which) {
  std::filesystem::path folder;
  if (which == "data")
    folder = ctx.app->data_dir();
  else if (which == "jellyfin-logs")
    folder = paths::JellyfinDirs::make(ctx.app->jellyfin()->base_dir()).log;
  else
    return failed("unknown folder");
  // The folder may not exist yet, so it is created before the shell is asked to show it.
  if (auto ec = util::create_folders(folder)) return failed(util::os_error_text(ec));
  if (ctx.shell)
    if (auto opened = ctx.shell->open(folder.string()); !opened) return failed(opened.error());
  // The browser panel of a program without a desktop cannot show the folder; it names it.
  return Answer::of(nlohmann::ordered_json(folder.string()));
}

// The prefix is tested before the shell sees the text, so file paths and other schemes are
// refused. Without a shell, an accepted link succeeds and does nothing.
Outcome open_url(Context& ctx, const std::string& url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) return failed("only web links can be opened");
  if (ctx.shell)
    if (auto opened = ctx.shell->open(url); !opened) return failed(opened.error());
  return Answer::none();
}

nlohmann::ordered_json log_entries() {
  auto list = nlohmann::ordered_json::array();
  for (const auto& e : logging::get_logs())
    list.push_back(
        {{"seq", e.seq}, {"time", e.time}, {"level", e.level}, {"target", e.target}, {"message", e.message}});
  return list;
}

// Small adapters that keep the table readable.
using Body = std::function<asio::awaitable<Outcome>(Context&, const Args&)>;

template <class F>
Body now(F f) {
  // The wrapped function runs in one go without suspending, which is what a command with task
  // false needs. The coroutine reads f through the closure, so the closure must outlive the call;
  // the static table sees to that.
  return [f](Context& ctx, const Args& args) -> asio::awaitable<Outcome> { co_return f(ctx, args); };
}

// The two flags after each name are window_only and task, in that order. Position matters as well,
// because the window lists commands in table order, with the Jellyfin and update groups spliced in
// between.
std::vector<Command> build_table() {
  std::vector<Command> t;
  t.push_back({"get_state", false, false,
               now([](Context& c, const Args&) -> Outcome { return Answer::of(orchestrator::snapshot(*c.app)); })});
  t.push_back({"update_settings", false, true, [](Context& c, const Args& a) -> asio::awaitable<Outcome> {
                 auto s = a.settings("settings");
                 if (!s) co_return failed(s.error());
                 co_return co_await update_settings(c, std::move(*s));
               }});
  t.push_back({"set_duckdns_token", false, true, [](Context& c, const Args& a) -> asio::awaitable<Outcome> {
                 auto token = a.optional_text("token");
                 if (!token) co_return failed(token.error());
                 co_return co_await set_duckdns_token(c, std::move(*token));
               }});
  t.push_back({"renew_certificate", false, false, now([](Context& c, const Args&) -> Outcome {
                 if (auto r = c.app->tls()->renew(); !r) return failed(r.error());
                 return Answer::none();
               })});
  t.push_back({"jellyfin_retry", false, false, now([](Context& c, const Args&) -> Outcome {
                 c.app->jellyfin()->retry();
                 return Answer::none();
               })});
  for (auto& jellyfin_command : jellyfin_commands()) t.push_back(std::move(jellyfin_command));
  t.push_back(
      {"get_logs", false, false, now([](Context&, const Args&) -> Outcome { return Answer::of(log_entries()); })});
  t.push_back({"clear_logs", false, false, now([](Context&, const Args&) -> Outcome {
                 logging::clear_logs();
                 return Answer::none();
               })});
  t.push_back({"open_url", true, false, now([](Context& c, const Args& a) -> Outcome {
                 auto url = a.text("url");
                 if (!url) return failed(url.error());
                 return open_url(c, *url);
               })});
  t.push_back({"open_folder", false, false, now([](Context& c, const Args& a) -> Outcome {
                 auto which = a.text("which");
                 if (!which) return failed(which.error());
                 return open_folder(c, *which);
               })});
  // Needs the task flag because the dialog is awaited. With no dialog hook the answer is built
  // from an empty optional, the same as for a cancelled dialog.
  t.push_back({"pick_folder", false, true, [](Context& c, const Args&) -> asio::awaitable<Outcome> {
                 std::optional<std::string> picked;
                 if (c.pick_folder) picked = co_await c.pick_folder();
                 co_return Answer::of(util::json::or_null(picked));
               }});
  for (auto& update_command : update_commands()) t.push_back(std::move(update_command));
  t.push_back({"open_in_browser", true, false, now([](Context& c, const Args&) -> Outcome {
                 if (!c.launch_browser_panel)
                   return failed("Browser access is turned off. Turn it on in the Dashboard.");
                 if (auto r = c.launch_browser_panel(); !r) return failed(r.error());
                 return Answer::none();
               })});
  t.push_back({"quit_app", false, false, now([](Context& c, const Args&) -> Outcome {
                 if (c.request_quit) c.request_quit();
                 return Answer::none();
               })});
  return t;
}

}  // namespace

// Built on the first call and not changed afterwards, so pointers to its elements stay valid for
// the rest of the run.
const std::vector<Command>& command_table() {
  static const std::vector<Command> table = build_table();
  return table;
}

// A window-only name asked for on the browser path gives null, just as an unknown name does, so
// the browser gets the same error for both.
const Command* find_command(std::string_view name, Path path) {
  for (const auto& c : command_table())
    if (c.name == name) return (path == Path::browser && c.window_only) ? nullptr : &c;
  return nullptr;
}

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

std::string window_json(const Answer& a) {
  if (a.snapshot) return orchestrator::snapshot_to_json(*a.snapshot);
  // The replace handler swaps invalid UTF-8 for the replacement character; the default handler
  // would throw. The -1 keeps the text on one line.
  return a.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json browser_value(const Answer& a) {
  if (a.snapshot) return orchestrator::snapshot_to_value(*a.snapshot);
  // Dumping and parsing again turns the ordered value into a plain json tree and replaces invalid
  // UTF-8 on the way.
  return nlohmann::json::parse(a.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// When it returns false, answer has not been called. For a command without the task flag, answer
// is called before this returns; for a task it may come later, on another thread.
bool invoke_handler(std::shared_ptr<Context> ctx, std::string name, std::string payload_json, WindowAnswer answer) {
  const Command* command = find_command(name, Path::window);
  if (!command) return false;
  // The closure owns the context, texts and callback, since a task outlives this call. The command
  // pointer may be held bare because the table is static.
  auto run = [ctx, command, name = std::move(name), payload_json = std::move(payload_json),
              answer = std::move(answer)]() -> asio::awaitable<void> {
    auto payload = util::json::parse(payload_json);
    // Unreadable JSON is not reported as such: it becomes an empty value, so commands without
    // arguments still run and a required argument fails as missing.
    util::json::Value args = payload ? std::move(*payload) : util::json::Value();
    Args reader(Path::window, name, args);
    auto outcome = co_await command->run(*ctx, reader);
    if (outcome)
      answer(window_json(*outcome));
    else
      answer(std::unexpected(outcome.error()));
  };
  if (command->task) {
    // Each call gets its own strand, so its own steps never overlap, but two task commands can
    // still run at the same time.
    asio::co_spawn(asio::make_strand(ctx->app->executor()), std::move(run), asio::detached);
  } else {
    // Inline bodies finish without suspending; run them to the end here.
    asio::io_context here;
    asio::co_spawn(here, std::move(run), asio::detached);
    here.run();
  }
  return true;
}

// The context, name and arguments are held by reference, so the caller must keep them alive until
// the coroutine finishes.
asio::awaitable<std::expected<nlohmann::json, std::string>> dispatch_browser(Context& ctx, std::string_view name,
                                                                             const util::json::Value& args) {
  const Command* command = find_command(name, Path::browser);
  if (!command) co_return std::unexpected(fmt::format("unknown command `{}`", name));
  Args reader(Path::browser, name, args);
  auto outcome = co_await command->run(ctx, reader);
  if (!outcome) co_return std::unexpected(outcome.error());
  co_return browser_value(*outcome);
}

}  // namespace commands
