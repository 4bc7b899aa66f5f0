/*
 * Carries out the Jellyfin commands: first-run setup, sign-in, and reading or changing libraries
 * over the local server's HTTP interface. Each of them needs the server in its running phase, and
 * the library commands also need a stored token. Setup and login start with a client that has no
 * token and both end in finish_sign_in, which records the token that later library calls build
 * their clients from. A 401 on a library call goes the other way and drops that sign-in. The table
 * at the end reads the arguments and passes them on by position.
 */
#include "commands/jellyfin.h"

#include <array>

#include "commands/commands.h"
#include "jellyfin/api/client.h"
#include "jellyfin/server_info.h"
#include "log/log.h"
#include "orchestrator/app.h"
#include "secrets/secrets.h"
#include "util/json.h"
#include "util/text.h"

namespace commands {
namespace {

namespace asio = boost::asio;
namespace http = net::http;
namespace api = jellyfin::api;
constexpr const char* kTarget = "tavrelunequenvale_lib::orchestrator";

Outcome failed(std::string text) { return std::unexpected(std::move(text)); }

// Reads the named text arguments in order; the first failure ends the call.
template <std::size_t N>
std::expected<std::array<std::string, N>, std::string> texts(const Args& args, const char* const (&keys)[N]) {
  // Results keep the order of the keys, so callers pick them out by index: with the setup keys,
  // element 1 is the username.
  std::array<std::string, N> out;
  for (std::size_t i = 0; i < N; ++i) {
    auto v = args.text(keys[i]);
    if (!v) return std::unexpected(v.error());
    out[i] = std::move(*v);
  }
  return out;
}

// The Jellyfin HTTP port from the current settings while the phase is "running".
std::expected<std::uint16_t, std::string> running_port(const orchestrator::App& app) {
  // The port is given out only in the running phase, so a call made while the server is starting
  // or stopped ends here without a request.
  if (app.jellyfin()->status().phase != jellyfin::JellyfinPhase::running)
    return std::unexpected(std::string("Jellyfin is not running yet"));
  return app.settings().jellyfin.http_port;
}

// A new client with the running port, the device id and the stored token.
std::expected<std::shared_ptr<api::JellyfinClient>, std::string> signed_in_client(const orchestrator::App& app) {
  // The port is checked before the token, so someone who is signed out while the server is down
  // hears about the server first.
  auto port = running_port(app);
  if (!port) return std::unexpected(port.error());
  auto token = app.jellyfin_token();
  if (!token) return std::unexpected(std::string("Sign in to Jellyfin first"));
  // Built anew for each request from the current settings and token, so a changed port or a
  // dropped sign-in counts from the next call on.
  return std::make_shared<api::JellyfinClient>(*port, app.settings().jellyfin.device_id, std::move(token));
}

// Stores the token, holds it, hands the manager a signed-in client and saves the
// administrator's name and id.
asio::awaitable<std::expected<void, std::string>> finish_sign_in(orchestrator::App& app, std::uint16_t port,
                                                                 const api::AuthResult& result) {
  // The store comes first: if it fails, neither the app, the manager nor the settings have
  // changed.
  if (auto stored =
          co_await secrets::store_async(app.secrets_path(), std::string(secrets::kJellyfinToken), result.token);
      !stored)
    co_return std::unexpected(stored.error());
  secrets::register_secret(result.token);
  app.set_jellyfin_token(result.token);
  const auto device_id = app.settings().jellyfin.device_id;
  app.jellyfin()->set_client(std::make_shared<const api::JellyfinClient>(port, device_id, result.token));
  // A fresh copy of the settings is changed in four places at most and saved whole, so the other
  // settings are carried over as they stand.
  auto next = app.settings();
  // Set by a plain login as well, because a server that accepts the sign-in needs no first-run
  // setup from this program.
  next.jellyfin.setup_complete = true;
  next.jellyfin.admin_user = result.user_name;
  next.jellyfin.admin_user_id = result.user_id;
  // The token and client are already in place here, so a failed save returns an error while the
  // app stays signed in for this run.
  co_return co_await app.save_settings_async(std::move(next));
}

// A library call's failure: only a 401 from Jellyfin drops the sign-in. Any other text,
// whatever it happens to contain, is passed on as it is.
asio::awaitable<std::string> library_failure(orchestrator::App& app, const api::Failure& failure) {
  if (failure.status != 401) co_return failure.text;
  // Awaited before the text is returned, so the sign-in is already gone when the caller shows the
  // message.
  co_await app.forget_jellyfin_sign_in_async();
  co_return "Your Jellyfin sign-in expired. Sign in again.";
}

// One library request: a signed-in client, the request, the expiry rule.
asio::awaitable<Outcome> library_change(Context& c, http::Method method, std::string path,
                                        std::vector<std::pair<std::string, std::string>> query,
                                        std::optional<nlohmann::json> body, std::string op) {
  // The shared pointer stays in this coroutine's frame, which keeps the client alive while send
  // holds a reference to it across the wait.
  auto client = signed_in_client(*c.app);
  if (!client) co_return failed(client.error());
  auto request = (*client)->request(method, path);
  api::add_query(request, query);
  // An empty optional sends no JSON body at all, which differs from sending an empty object.
  if (body) api::set_json_body(request, *body);
  auto reply = co_await api::send(**client, std::move(request), op);
  if (!reply) {
    auto text = co_await library_failure(*c.app, reply.error());
    co_return failed(std::move(text));
  }
  co_return Answer::none();
}

// The defaults go in first, so every entry has the same four keys in the same order, and a field
// of the wrong type keeps its default. An element with Name "Films" and Locations ["/a", 5] gives
// name "Films", locations ["/a"], and null for the other two.
nlohmann::ordered_json library_info(const nlohmann::json& element) {
  nlohmann::ordered_json info;
  info["name"] = "";
  info["collectionType"] = nullptr;
  info["locations"] = nlohmann::ordered_json::array();
  info["itemId"] = nullptr;
  // An element that is not an object still gives an entry of defaults, so the list keeps its
  // length.
  if (!element.is_object()) return info;
  if (auto it = element.find("Name"); it != element.end() && it->is_string()) info["name"] = *it;
  if (auto it = element.find("CollectionType"); it != element.end() && it->is_string()) info["collectionType"] = *it;
  if (auto it = element.find("Locations"); it != element.end() && it->is_array())
    for (const auto& l : *it)
      if (l.is_string()) info["locations"].push_back(l.get<std::string>());
  if (auto it = element.find("ItemId"); it != element.end() && it->is_string()) info["itemId"] = *it;
  return info;
}

// A wizard step with the anonymous client; its reply is discarded.
asio::awaitable<std::expected<void, std::string>> wizard_step(const api::JellyfinClient& client, http::Method method,
                                                              std::string path, std::optional<nlohmann::json> body,
                                                              std::string op) {
  auto request = client.request(method, path);
  if (body) api::set_json_body(request, *body);
  auto reply = co_await api::send(client, std::move(request), op);
  // Only the text is passed on. The status is dropped, so a 401 during the wizard does not touch a
  // stored sign-in.
  if (!reply) co_return std::unexpected(reply.error().text);
  co_return std::expected<void, std::string>();
}

// Quick Connect on; a failure only logs.
asio::awaitable<void> enable_quick_connect(const api::JellyfinClient& client) {
  // The configuration is read, changed in one key and posted back whole, so the server's other
  // values return as they were read.
  auto read = client.request(http::Method::get, "/System/Configuration");
  auto reply = co_await api::send(client, std::move(read), "server configuration");
  std::string error;
  if (!reply) {
    error = reply.error().text;
  } else {
    auto parsed = util::json::parse_tree(reply->body);
    // A failed parse and a body of literal null both leave a null value here; the error text set
    // on the next line tells them apart.
    nlohmann::json config = parsed ? std::move(*parsed) : nlohmann::json();
    if (!parsed) error = api::kBodyDecodeError;
    if (error.empty()) {
      // A null body is treated as an empty configuration, so the write then carries the one key
      // alone.
      if (config.is_null()) config = nlohmann::json::object();
      if (!config.is_object()) {
        error = api::kBodyDecodeError;
      } else if (auto it = config.find("QuickConnectAvailable"); it != config.end() && *it == true) {
        // Already on, so nothing is written. Only a JSON true counts: the text "true" or the
        // number 1 leads to the write below.
        co_return;
      } else {
        config["QuickConnectAvailable"] = true;
        auto write = client.request(http::Method::post, "/System/Configuration");
        api::set_json_body(write, config);
        auto written = co_await api::send(client, std::move(write), "enable Quick Connect");
        if (!written) error = written.error().text;
      }
    }
  }
  // Nothing is returned to the caller, so setup carries on with Quick Connect left off.
  if (!error.empty()) logging::warn(kTarget, "could not enable Quick Connect", {{"error", error}});
}

// Checks the input first, then the server's state, and only then starts the wizard, so a refused
// call changes nothing on the server. After the wizard it signs in with the new account and
// records that sign-in.
asio::awaitable<Outcome> jellyfin_setup(Context& c, std::string server_name, std::string username,
                                        std::string password) {
  const std::string user(util::trim(username));
  if (user.empty()) co_return failed("Choose an administrator username");
  // Counts characters, not bytes: "éé" takes 4 bytes in UTF-8 but has 2 code points and is
  // refused. The password is not trimmed, so spaces count.
  if (util::count_code_points(password) < 4) co_return failed("Use a password of at least 4 characters");
  auto port = running_port(*c.app);
  if (!port) co_return failed(port.error());
  // The same port value serves the whole setup, so a settings change made meanwhile does not split
  // the steps between two ports.
  const api::JellyfinClient anonymous(*port, c.app->settings().jellyfin.device_id, std::nullopt);

  auto info = co_await anonymous.public_info();
  if (!info) co_return failed(info.error());
  // Stops before any wizard request, so a server that already has an administrator is not
  // configured over.
  if (info->wizard_completed)
    co_return failed("This Jellyfin server is already set up. Sign in with its administrator account instead.");

  std::string name(util::trim(server_name));
  // A server name that is empty or all spaces falls back to the product name.
  if (name.empty()) name = api::kProductName;

  const nlohmann::json configuration = {
      {"ServerName", name}, {"UICulture", "en-US"}, {"MetadataCountryCode", "US"}, {"PreferredMetadataLanguage", "en"}};
  const nlohmann::json admin = {{"Name", user}, {"Password", password}};
  const nlohmann::json remote = {{"EnableRemoteAccess", true}, {"EnableAutomaticPortMapping", false}};
  struct Step {
    http::Method method;
    const char* path;
    std::optional<nlohmann::json> body;
    const char* op;
  };
  // The order matters: the administrator is created before the last request closes the wizard. An
  // empty optional marks a step sent without a body.
  const std::vector<Step> steps = {
      {http::Method::post, "/Startup/Configuration", configuration, "startup configuration"},
      {http::Method::get, "/Startup/User", std::nullopt, "startup user"},
      {http::Method::post, "/Startup/User", admin, "create administrator"},
      {http::Method::post, "/Startup/RemoteAccess", remote, "remote access"},
      {http::Method::post, "/Startup/Complete", std::nullopt, "finish setup"},
  };
  for (const auto& step : steps) {
    auto done = co_await wizard_step(anonymous, step.method, std::string(step.path), step.body, std::string(step.op));
    // The first failure ends setup, and the steps already taken are not undone. A new attempt goes
    // through the list again from the top.
    if (!done) co_return failed(done.error());
  }

  auto signed_in = co_await anonymous.authenticate(user, password);
  if (!signed_in) co_return failed(signed_in.error());
  // A second client is needed because the first has no token, and the manager receives its own
  // only in finish_sign_in below.
  const api::JellyfinClient with_token(*port, anonymous.device_id(), signed_in->token);
  co_await enable_quick_connect(with_token);

  // The wizard is complete by now, so if recording fails, the way on is the login command; another
  // setup call would be told that the server is already set up.
  if (auto recorded = co_await finish_sign_in(*c.app, *port, *signed_in); !recorded) co_return failed(recorded.error());
  logging::info(kTarget, "Jellyfin first-run setup complete", {{"user", user}});
  // Comes before the snapshot, so the answer is taken after the status has been refreshed.
  co_await jellyfin::refresh_status(c.app->jellyfin(), *port);
  co_return Answer::of(orchestrator::snapshot(*c.app));
}

// The username is trimmed but the password goes out exactly as typed. Nothing is checked for
// emptiness here; the server's reply decides.
asio::awaitable<Outcome> jellyfin_login(Context& c, std::string username, std::string password) {
  auto port = running_port(*c.app);
  if (!port) co_return failed(port.error());
  const api::JellyfinClient anonymous(*port, c.app->settings().jellyfin.device_id, std::nullopt);
  auto signed_in = co_await anonymous.authenticate(std::string(util::trim(username)), password);
  if (!signed_in) co_return failed(signed_in.error());
  if (auto recorded = co_await finish_sign_in(*c.app, *port, *signed_in); !recorded) co_return failed(recorded.error());
  co_await jellyfin::refresh_status(c.app->jellyfin(), *port);
  co_return Answer::of(orchestrator::snapshot(*c.app));
}

// Sends its own request instead of using library_change, which discards the reply body that is
// needed here. The 401 rule is the same.
asio::awaitable<Outcome> jellyfin_libraries(Context& c) {
  auto client = signed_in_client(*c.app);
  if (!client) co_return failed(client.error());
  auto request = (*client)->request(http::Method::get, "/Library/VirtualFolders");
  auto reply = co_await api::send(**client, std::move(request), "libraries");
  if (!reply) {
    auto text = co_await library_failure(*c.app, reply.error());
    co_return failed(std::move(text));
  }
  auto list = util::json::parse_tree(reply->body);
  // Broken JSON and a reply that is not an array give the same error. An empty array is a valid
  // answer and returns an empty list.
  if (!list || !list->is_array()) co_return failed(api::kBodyDecodeError);
  auto out = nlohmann::ordered_json::array();
  for (const auto& element : *list) out.push_back(library_info(element));
  co_return Answer::of(std::move(out));
}

}  // namespace

std::vector<Command> jellyfin_commands() {
  // The order of these keys is the contract with the lambdas below, which use the values by index;
  // swapping two keys would swap the arguments without a compile error.
  static const char* const setup_keys[] = {"serverName", "username", "password"};
  static const char* const login_keys[] = {"username", "password"};
  static const char* const add_library_keys[] = {"name", "collectionType", "path"};
  static const char* const name_key[] = {"name"};
  static const char* const path_keys[] = {"library", "path"};
  std::vector<Command> t;
  t.push_back({"jellyfin_setup", false, true, [](Context& c, const Args& a) -> asio::awaitable<Outcome> {
                 auto v = texts(a, setup_keys);
                 if (!v) co_return failed(v.error());
                 co_return co_await jellyfin_setup(c, (*v)[0], (*v)[1], (*v)[2]);
               }});
  t.push_back({"jellyfin_login", false, true, [](Context& c, const Args& a) -> asio::awaitable<Outcome> {
                 auto v = texts(a, login_keys);
                 if (!v) co_return failed(v.error());
                 co_return co_await jellyfin_login(c, (*v)[0], (*v)[1]);
               }});
  t.push_back({"jellyfin_logout", false, false,
               [](Context& c, const Args&) -> asio::awaitable<Outcome> { co_return co_await jellyfin_logout(c); }});
  t.push_back({"jellyfin_libraries", false, true,
               [](Context& c, const Args&) -> asio::awaitable<Outcome> { co_return co_await jellyfin_libraries(c); }});
  t.push_back({"jellyfin_add_library", false, true, [](Context& c, const Args& a) -> asio::awaitable<Outcome> {
                 auto v = texts(a, add_library_keys);
                 if (!v) co_return failed(v.error());
                 const std::string name(util::trim((*v)[0]));
                 const std::string type = (*v)[1];
                 const std::string path(util::trim((*v)[2]));
                 // Tested after trimming, so a name made only of spaces is refused before any
                 // request goes out.
                 if (name.empty() || path.empty()) co_return failed("A library needs a name and a folder");
                 std::vector<std::pair<std::string, std::string>> query = {
                     {"name", name}, {"refreshLibrary", "true"}, {"paths", path}};
                 // The type is sent only when it names one kind: "movies" adds the parameter,
                 // while an empty type or "mixed" leaves it out.
                 if (!type.empty() && type != "mixed") query.emplace_back("collectionType", type);
                 std::optional<nlohmann::json> body = nlohmann::json{{"LibraryOptions", nlohmann::json::object()}};
                 co_return co_await library_change(c, http::Method::post, "/Library/VirtualFolders", std::move(query),
                                                   std::move(body), "add library");
               }});
  t.push_back(
      {"jellyfin_remove_library", false, true, [](Context& c, const Args& a) -> asio::awaitable<Outcome> {
         auto v = texts(a, name_key);
         if (!v) co_return failed(v.error());
         // The name is sent as given, without the trimming that the add command does.
         std::vector<std::pair<std::string, std::string>> query = {{"name", (*v)[0]}, {"refreshLibrary", "true"}};
         co_return co_await library_change(c, http::Method::del, "/Library/VirtualFolders", std::move(query),
                                           std::nullopt, "remove library");
       }});
  t.push_back({"jellyfin_add_path", false, true, [](Context& c, const Args& a) -> asio::awaitable<Outcome> {
                 auto v = texts(a, path_keys);
                 if (!v) co_return failed(v.error());
                 std::vector<std::pair<std::string, std::string>> query = {{"refreshLibrary", "true"}};
                 // The inner double braces make PathInfo an object, as in {"Name": "Films",
                 // "PathInfo": {"Path": "/a"}}; a single pair of braces would make it a
                 // two-element array.
                 std::optional<nlohmann::json> body =
                     nlohmann::json{{"Name", (*v)[0]}, {"PathInfo", {{"Path", std::string(util::trim((*v)[1]))}}}};
                 co_return co_await library_change(c, http::Method::post, "/Library/VirtualFolders/Paths",
                                                   std::move(query), std::move(body), "add folder");
               }});
  t.push_back({"jellyfin_remove_path", false, true, [](Context& c, const Args& a) -> asio::awaitable<Outcome> {
                 auto v = texts(a, path_keys);
                 if (!v) co_return failed(v.error());
                 // Here the library and folder travel in the query and no body is sent, unlike the
                 // add command, which puts both in the body.
                 std::vector<std::pair<std::string, std::string>> query = {
                     {"name", (*v)[0]}, {"path", (*v)[1]}, {"refreshLibrary", "true"}};
                 co_return co_await library_change(c, http::Method::del, "/Library/VirtualFolders/Paths",
                                                   std::move(query), std::nullopt, "remove folder");
               }});
  // Takes no arguments and names no library in the request. Success means that the server accepted
  // the request, not that the scan has finished.
  t.push_back({"jellyfin_rescan", false, true, [](Context& c, const Args&) -> asio::awaitable<Outcome> {
                 std::vector<std::pair<std::string, std::string>> no_query;
                 co_return co_await library_change(c, http::Method::post, "/Library/Refresh", std::move(no_query),
                                                   std::nullopt, "rescan");
               }});
  return t;
}

}  // namespace commands
