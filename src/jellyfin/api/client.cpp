/*
 * Talks to the Jellyfin server on the loopback interface and turns its replies into typed results
 * or error text. A call such as authenticate or public_info builds a request that carries the
 * authorization header, and send passes it through the shared web client. send sorts whatever goes
 * wrong into a Failure with a status and a text, and status 0 there means that no HTTP answer
 * arrived. The web client is created on first use under a mutex and reused by later calls.
 */
#include "jellyfin/api/client.h"

#include <cstdlib>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "util/json.h"
#include "util/text.h"

namespace jellyfin::api {
namespace {

namespace asio = boost::asio;
namespace http = net::http;

// Header values are placed between double quotes, so a quote inside one would end it early. A
// device called My"PC is sent as MyPC.
std::string without_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '"') out.push_back(c);
  return out;
}

// An unset variable and one that is not valid UTF-8 both give nullopt, but a variable set to
// nothing gives an empty string.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !util::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

// HOSTNAME is consulted only when COMPUTERNAME is unset or not valid UTF-8. An empty name from
// either one falls back to the product name.
std::string device_name() {
  std::optional<std::string> chosen = env_text("COMPUTERNAME");
  if (!chosen) chosen = env_text("HOSTNAME");
  if (!chosen || chosen->empty()) return kProductName;
  return *chosen;
}

JellyfinClient::JellyfinClient(std::uint16_t port, std::string device_id, std::optional<std::string> token,
                               std::chrono::milliseconds timeout)
    : port_(port),
      base_url_(fmt::format("http://127.0.0.1:{}", port)),
      device_id_(std::move(device_id)),
      token_(std::move(token)),
      timeout_(timeout) {}

std::string JellyfinClient::authorization() const {
  std::string value = fmt::format("MediaBrowser Client=\"{}\", Device=\"{}\", DeviceId=\"{}\", Version=\"{}\"",
                                  kProductName, without_quotes(device_name()), without_quotes(device_id_), kAppVersion);
  // Without a token the header still names the client and device, which is the form a sign-in uses
  // before it has one.
  if (token_) value += fmt::format(", Token=\"{}\"", without_quotes(*token_));
  return value;
}

// The path is joined directly to a base URL that ends in the port number, so it must begin with a
// slash.
http::Request JellyfinClient::request(http::Method method, std::string_view path) const {
  http::Request r;
  r.method = method;
  r.url = base_url_ + std::string(path);
  r.headers.add("Authorization", authorization());
  return r;
}

// Returns a copy of the cached client, made while the lock is held. The executor of the call that
// creates the client is the one it keeps; later calls pass theirs without effect. When creation
// fails web_ stays empty, so the next call tries again.
std::expected<http::Client, std::string> JellyfinClient::web_client(asio::any_io_executor ex) const {
  std::lock_guard lock(web_mutex_);
  if (!web_) {
    // Always loopback: a proxy from the environment must never see these requests.
    http::Options options;
    options.timeout = timeout_;
    options.no_proxy = true;
    // Jellyfin's answers here are small JSON documents; the server is ours, but a wedged or
    // impostor process on its port must not fill our memory.
    options.reply_limit = 4 << 20;
    auto made = http::Client::create(ex, options);
    if (!made) return std::unexpected(made.error());
    web_.emplace(std::move(*made));
  }
  return *web_;
}

// Pairs keep their order and both halves are encoded. Adding a=1 and b=2 to a URL ending in /Items
// gives /Items?a=1&b=2, and a URL that already has a question mark continues with an ampersand.
void add_query(http::Request& request, const std::vector<std::pair<std::string, std::string>>& pairs) {
  if (pairs.empty()) return;
  std::string query;
  for (const auto& [name, value] : pairs) {
    if (!query.empty()) query.push_back('&');
    query += util::form_encode(name) + "=" + util::form_encode(value);
  }
  request.url += (request.url.find('?') == std::string::npos ? "?" : "&") + query;
}

void set_json_body(http::Request& request, const nlohmann::json& body) {
  request.body = body.dump();
  request.headers.add("Content-Type", "application/json");
}

// 401 and 403 have fixed wording and ignore the body. For other statuses the trimmed body is added
// only up to 300 bytes, so a whole error page does not end up in the message.
std::string status_failure_text(std::string_view op, int status, std::string_view body) {
  if (status == 401) return fmt::format("{}: not signed in to Jellyfin (401)", op);
  if (status == 403) return fmt::format("{}: not allowed (403)", op);
  const auto trimmed = util::trim(body);
  std::string detail = http::status_text(status);
  if (!trimmed.empty() && trimmed.size() <= 300) detail += fmt::format(": {}", trimmed);
  return fmt::format("{}: {}", op, detail);
}

// The coroutine frame holds client as a reference and op as a view, so the caller must await it
// while both are still alive.
asio::awaitable<std::expected<http::Response, Failure>> send(const JellyfinClient& client, http::Request request,
                                                             std::string_view op) {
  const std::string op_text(op);
  auto web = client.web_client(co_await asio::this_coro::executor);
  if (!web)
    co_return std::unexpected(Failure{0, fmt::format("{}: Jellyfin is not reachable ({})", op_text, web.error())});
  // Copied now because the request is moved away on the next line and the failure text still needs
  // the URL.
  const std::string url = request.url;
  auto reply = co_await web->send(std::move(request));
  // Tested before the broken-body case, so an oversized reply keeps its own message whatever its
  // status.
  if (!reply && reply.error().kind == http::Error::Kind::too_large)
    co_return std::unexpected(Failure{reply.error().status, fmt::format("{}: {}", op_text, reply.error().message)});
  if (!reply && reply.error().head_received) {
    // Jellyfin answered; only the body broke off.
    const int status = reply.error().status;
    // A success status with a broken body is still a failure, as there is nothing complete to
    // parse. Other statuses are worded as if the body were empty, so a 401 still reaches
    // authenticate as a 401.
    if (status >= 200 && status <= 299) co_return std::unexpected(Failure{status, kBodyReadError});
    co_return std::unexpected(Failure{status, status_failure_text(op_text, status, "")});
  }
  if (!reply) {
    // Loopback URLs carry no secret: the token travels in the header.
    co_return std::unexpected(
        Failure{0, fmt::format("{}: Jellyfin is not reachable (error sending request for url ({}))", op_text, url)});
  }
  if (reply->status >= 200 && reply->status <= 299) co_return std::move(*reply);
  co_return std::unexpected(Failure{reply->status, status_failure_text(op_text, reply->status, reply->body)});
}

// Accepts two shapes: an object with named keys, or an array of exactly four values in the order
// name, version, id, wizard flag. A value of the wrong type gives nullopt in both, and so does a
// repeated key in the object.
std::optional<PublicInfo> parse_public_info(std::string_view body) {
  auto doc = util::json::parse(body);
  if (!doc) return std::nullopt;
  PublicInfo info;
  if (doc->kind() == util::json::Value::Kind::array) {
    const auto& items = doc->items();
    if (items.size() != 4) return std::nullopt;
    auto name = util::json::read_string(items[0]);
    auto version = util::json::read_string(items[1]);
    auto id = util::json::read_string(items[2]);
    auto done = util::json::read_bool(items[3]);
    if (!name || !version || !id || !done) return std::nullopt;
    return PublicInfo{*name, *version, *id, *done};
  }
  auto known = [](std::string_view k) {
    return k == "ServerName" || k == "Version" || k == "Id" || k == "StartupWizardCompleted";
  };
  auto visit = [&](const std::string& key, const util::json::Value& v) -> std::expected<void, util::json::Error> {
    if (key == "StartupWizardCompleted") {
      auto b = util::json::read_bool(v);
      if (!b) return std::unexpected(b.error());
      info.wizard_completed = *b;
      return {};
    }
    auto s = util::json::read_string(v);
    if (!s) return std::unexpected(s.error());
    if (key == "ServerName") info.server_name = *s;
    if (key == "Version") info.version = *s;
    if (key == "Id") info.id = *s;
    return {};
  };
  if (!util::json::read_struct(*doc, "PublicInfo", util::json::Duplicates::error, known, visit)) return std::nullopt;
  return info;
}

asio::awaitable<std::expected<AuthResult, std::string>> JellyfinClient::authenticate(std::string user_name,
                                                                                     std::string password) const {
  auto r = request(http::Method::post, "/Users/AuthenticateByName");
  nlohmann::ordered_json body;
  body["Pw"] = password;
  body["Username"] = user_name;
  r.body = body.dump();
  r.headers.add("Content-Type", "application/json");
  auto reply = co_await send(*this, std::move(r), "sign in");
  if (!reply) {
    // The status decides: a port number or a body may well contain "401".
    if (reply.error().status == 401) co_return std::unexpected(std::string("Wrong Jellyfin username or password"));
    co_return std::unexpected(reply.error().text);
  }
  auto parsed = util::json::parse_tree(reply->body);
  if (!parsed) co_return std::unexpected(std::string(kBodyDecodeError));
  nlohmann::json doc = std::move(*parsed);
  // The order of these tests matters: indexing a value that is not an object would throw, and
  // indexing a missing key would insert a null.
  if (!doc.is_object() || !doc.contains("AccessToken") || !doc["AccessToken"].is_string())
    co_return std::unexpected(std::string("sign in: no access token in reply"));
  AuthResult result;
  result.token = doc["AccessToken"].get<std::string>();
  // The typed name stands in until the reply's User object supplies a Name. A reply without a User
  // still signs in, with user_id left as AuthResult sets it.
  result.user_name = user_name;
  if (doc.contains("User") && doc["User"].is_object()) {
    const auto& user = doc["User"];
    if (user.contains("Id") && user["Id"].is_string()) result.user_id = user["Id"].get<std::string>();
    if (user.contains("Name") && user["Name"].is_string()) result.user_name = user["Name"].get<std::string>();
  }
  co_return result;
}

asio::awaitable<std::expected<PublicInfo, std::string>> JellyfinClient::public_info() const {
  auto r = request(http::Method::get, "/System/Info/Public");
  auto reply = co_await send(*this, std::move(r), "server info");
  if (!reply) co_return std::unexpected(reply.error().text);
  auto info = parse_public_info(reply->body);
  // The server did answer, but not with usable server info, so the caller gets the same decode
  // error as for an unreadable sign-in reply.
  if (!info) co_return std::unexpected(std::string(kBodyDecodeError));
  co_return *info;
}

}  // namespace jellyfin::api
