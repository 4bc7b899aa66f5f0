// The named commands of the control panel: one table, two ways in (the window's invoke
// bridge and the browser panel's command route), the same bodies behind both.
#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "orchestrator/snapshot.h"
#include "util/json.h"

namespace orchestrator {
class App;
}
namespace shell {
class Shell;
}

namespace commands {

// What a command body may reach besides its named arguments. The program fills the
// hooks of the parts it runs; an empty hook means that part is absent.
struct Context {
  std::shared_ptr<orchestrator::App> app;
  shell::Shell* shell = nullptr;
  std::function<void()> request_quit;
  // The browser control panel.
  std::function<void(bool)> set_browser_enabled;
  std::function<void(const orchestrator::StateSnapshot&)> push_status;
  std::function<std::expected<void, std::string>()> launch_browser_panel;
  // Starts the update task after automatic updates were switched on.
  std::function<void()> start_update_task;
  // The folder dialog; nothing when cancelled.
  std::function<boost::asio::awaitable<std::optional<std::string>>()> pick_folder;
};

// A command's success value: a snapshot (two JSON forms) or a plain JSON value.
struct Answer {
  std::optional<orchestrator::StateSnapshot> snapshot;
  nlohmann::ordered_json value;  // null when there is no result

  static Answer of(orchestrator::StateSnapshot s) { return Answer{std::move(s), nullptr}; }
  static Answer of(nlohmann::ordered_json v) { return Answer{std::nullopt, std::move(v)}; }
  static Answer none() { return Answer{std::nullopt, nullptr}; }
};

using Outcome = std::expected<Answer, std::string>;

// Which way a call came in: the argument errors are worded differently.
enum class Path { window, browser };

// Reads named arguments from the call's payload, with the texts of the path.
class Args {
 public:
  Args(Path path, std::string_view command, const util::json::Value& payload)
      : path_(path), command_(command), payload_(payload) {}

  [[nodiscard]] std::expected<std::string, std::string> text(std::string_view key) const;
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
  [[nodiscard]] std::expected<bool, std::string> boolean(std::string_view key) const;
  [[nodiscard]] std::expected<config::Settings, std::string> settings(std::string_view key) const;

 private:
  const util::json::Value* member(std::string_view key) const;
  [[nodiscard]] std::expected<const util::json::Value*, std::string> required(std::string_view key) const;
  std::string framed(std::string_view key, const std::string& detail) const;
  Path path_;
  std::string command_;
  const util::json::Value& payload_;
};

struct Command {
  std::string_view name;
  bool window_only = false;
  bool task = false;  // runs on the runtime instead of the calling thread
  std::function<boost::asio::awaitable<Outcome>(Context&, const Args&)> run;
};

// The 25 commands, in the order the window lists them.
const std::vector<Command>& command_table();
const Command* find_command(std::string_view name, Path path);

// The window path. Returns false for a name that is not in the table (the shell then
// answers "Command {} not found"); otherwise the answer (JSON text, or the error text)
// is delivered exactly once through `answer`.
using WindowAnswer = std::function<void(std::expected<std::string, std::string>)>;
bool invoke_handler(std::shared_ptr<Context> context, std::string name, std::string payload_json, WindowAnswer answer);
std::string not_found_text(std::string_view name);  // "Command {} not found"

// The browser path: the value tree of the answer, or the error text.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> dispatch_browser(Context& context,
                                                                                    std::string_view name,
                                                                                    const util::json::Value& args);

// The answer's JSON text for the window and its value tree for the browser.
std::string window_json(const Answer& answer);
nlohmann::json browser_value(const Answer& answer);

// Bodies shared with the tray and other callers.
boost::asio::awaitable<Outcome> update_settings(Context& context, config::Settings settings);
boost::asio::awaitable<Outcome> set_duckdns_token(Context& context, std::optional<std::string> token);
boost::asio::awaitable<Outcome> jellyfin_logout(Context& context);

}  // namespace commands
