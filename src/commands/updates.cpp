#include "commands/updates.h"

#include "commands/commands.h"

namespace commands {

std::vector<Command> update_commands() {
  namespace asio = boost::asio;
  std::vector<Command> t;
  t.push_back({"get_autostart", false, true, [](Context&, const Args&) -> asio::awaitable<Outcome> {
                 co_return Answer::of(nlohmann::ordered_json(false));
               }});
  t.push_back({"set_autostart", false, true, [](Context&, const Args& a) -> asio::awaitable<Outcome> {
                 auto enabled = a.boolean("enabled");
                 if (!enabled) co_return std::unexpected(enabled.error());
                 co_return std::unexpected(std::string("start with system is not available yet"));
               }});
  t.push_back({"check_for_update", false, true, [](Context&, const Args&) -> asio::awaitable<Outcome> {
                 co_return std::unexpected(std::string("updates are not available yet"));
               }});
  t.push_back({"install_update", false, true, [](Context&, const Args&) -> asio::awaitable<Outcome> {
                 co_return std::unexpected(std::string("no update is ready"));
               }});
  return t;
}

}  // namespace commands
