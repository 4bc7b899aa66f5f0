#include "commands/jellyfin.h"

#include "commands/commands.h"
#include "util/text.h"

namespace commands {
namespace {

namespace asio = boost::asio;

std::expected<std::uint16_t, std::string> running_port(const orchestrator::App& app) {
  if (app.jellyfin()->status().phase != "running") return std::unexpected("Jellyfin is not running yet");
  return app.settings().jellyfin.http_port;
}

std::expected<void, std::string> signed_in(const orchestrator::App& app) {
  if (auto port = running_port(app); !port) return std::unexpected(port.error());
  if (!app.jellyfin_token()) return std::unexpected("Sign in to Jellyfin first");
  return {};
}

// Reads the named text arguments in order; the first failure ends the call.
template <std::size_t N>
std::expected<std::array<std::string, N>, std::string> texts(const Args& args, const char* const (&keys)[N]) {
  std::array<std::string, N> out;
  for (std::size_t i = 0; i < N; ++i) {
    auto v = args.text(keys[i]);
    if (!v) return std::unexpected(v.error());
    out[i] = std::move(*v);
  }
  return out;
}

template <std::size_t N>
Command needs_running(std::string_view name, const char* const (&keys)[N], bool library) {
  std::vector<std::string> names(std::begin(keys), std::end(keys));
  return Command{name, false, true, [names, library](Context& c, const Args& a) -> asio::awaitable<Outcome> {
                   for (const auto& key : names)
                     if (auto v = a.text(key); !v) co_return std::unexpected(v.error());
                   if (library) {
                     if (auto ready = signed_in(*c.app); !ready) co_return std::unexpected(ready.error());
                   } else if (auto port = running_port(*c.app); !port) {
                     co_return std::unexpected(port.error());
                   }
                   co_return std::unexpected(std::string("Jellyfin is not running yet"));
                 }};
}

}  // namespace

std::vector<Command> jellyfin_commands() {
  static const char* const setup_keys[] = {"serverName", "username", "password"};
  static const char* const login_keys[] = {"username", "password"};
  static const char* const add_library_keys[] = {"name", "collectionType", "path"};
  static const char* const name_key[] = {"name"};
  static const char* const path_keys[] = {"library", "path"};
  std::vector<Command> t;
  t.push_back(needs_running("jellyfin_setup", setup_keys, false));
  t.push_back(needs_running("jellyfin_login", login_keys, false));
  t.push_back({"jellyfin_logout", false, false, [](Context& c, const Args&) -> asio::awaitable<Outcome> {
                 co_return jellyfin_logout(c);
               }});
  t.push_back({"jellyfin_libraries", false, true, [](Context& c, const Args&) -> asio::awaitable<Outcome> {
                 if (auto ready = signed_in(*c.app); !ready) co_return std::unexpected(ready.error());
                 co_return std::unexpected(std::string("Jellyfin is not running yet"));
               }});
  t.push_back({"jellyfin_add_library", false, true, [](Context& c, const Args& a) -> asio::awaitable<Outcome> {
                 auto v = texts(a, add_library_keys);
                 if (!v) co_return std::unexpected(v.error());
                 if (util::trim((*v)[0]).empty() || util::trim((*v)[2]).empty())
                   co_return std::unexpected(std::string("A library needs a name and a folder"));
                 if (auto ready = signed_in(*c.app); !ready) co_return std::unexpected(ready.error());
                 co_return std::unexpected(std::string("Jellyfin is not running yet"));
               }});
  t.push_back(needs_running("jellyfin_remove_library", name_key, true));
  t.push_back(needs_running("jellyfin_add_path", path_keys, true));
  t.push_back(needs_running("jellyfin_remove_path", path_keys, true));
  t.push_back({"jellyfin_rescan", false, true, [](Context& c, const Args&) -> asio::awaitable<Outcome> {
                 if (auto ready = signed_in(*c.app); !ready) co_return std::unexpected(ready.error());
                 co_return std::unexpected(std::string("Jellyfin is not running yet"));
               }});
  return t;
}

}  // namespace commands
