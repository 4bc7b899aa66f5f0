// The Jellyfin REST client on 127.0.0.1: requests carry the MediaBrowser authorization
// header, every failure becomes a short text that begins with the operation's name.
//
//   JellyfinClient client(port, device_id, token);
//   auto request = client.request(net::http::Method::get, "/Library/VirtualFolders");
//   auto reply = co_await api::send(client, std::move(request), "libraries");
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "net/http/http.h"
#include "util/product.h"

namespace jellyfin::api {

inline constexpr const char* kProductName = util::kProductName;
inline constexpr const char* kAppVersion = util::kVersion;

struct PublicInfo {
  std::string server_name;
  std::string version;
  std::string id;
  bool wizard_completed = false;
  bool operator==(const PublicInfo&) const = default;
};

struct AuthResult {
  std::string token;
  std::string user_id;
  std::string user_name;
};

// A refused request: the text the user reads, and the HTTP status when Jellyfin answered
// (0 when it could not be reached; a 2xx status when the reply's body broke off).
// Decisions look at the status, never into the text.
struct Failure {
  int status = 0;
  std::string text;
};

class JellyfinClient {
 public:
  JellyfinClient(std::uint16_t port, std::string device_id, std::optional<std::string> token,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));

  std::uint16_t port() const { return port_; }
  const std::string& base_url() const { return base_url_; }
  const std::string& device_id() const { return device_id_; }
  const std::optional<std::string>& token() const { return token_; }
  // The same sign-in and time limit for a server on another port.
  std::shared_ptr<const JellyfinClient> on_port(std::uint16_t port) const {
    return std::make_shared<const JellyfinClient>(port, device_id_, token_, timeout_);
  }

  // The request with method, URL and authorization header set; the caller adds a query
  // or a JSON body and hands it to `send`.
  net::http::Request request(net::http::Method method, std::string_view path) const;
  std::string authorization() const;

  // POST /Users/AuthenticateByName, operation "sign in".
  boost::asio::awaitable<std::expected<AuthResult, std::string>> authenticate(std::string user_name,
                                                                              std::string password) const;
  // GET /System/Info/Public, operation "server info".
  boost::asio::awaitable<std::expected<PublicInfo, std::string>> public_info() const;

  // The HTTP client of this JellyfinClient, built on first use on the caller's loop.
  [[nodiscard]] std::expected<net::http::Client, std::string> web_client(boost::asio::any_io_executor ex) const;

 private:
  std::uint16_t port_;
  std::string base_url_;
  std::string device_id_;
  std::optional<std::string> token_;
  std::chrono::milliseconds timeout_;
  mutable std::mutex web_mutex_;
  mutable std::optional<net::http::Client> web_;
};

// Sends the request; the response for a 2xx status, otherwise the failure with its text.
boost::asio::awaitable<std::expected<net::http::Response, Failure>> send(const JellyfinClient& client,
                                                                         net::http::Request request,
                                                                         std::string_view op);

// The failure text for a non-2xx reply with `body`.
std::string status_failure_text(std::string_view op, int status, std::string_view body);

// Appends form-URL-encoded query pairs, in order.
void add_query(net::http::Request& request, const std::vector<std::pair<std::string, std::string>>& pairs);
// A compact JSON body with its content type.
void set_json_body(net::http::Request& request, const nlohmann::json& body);

// The device name sent to Jellyfin: COMPUTERNAME, else HOSTNAME, else the product name.
std::string device_name();

// Reads a PublicInfo from a JSON object (or an array of the four values in order).
std::optional<PublicInfo> parse_public_info(std::string_view body);

inline constexpr const char* kBodyReadError = "request or response body error";
inline constexpr const char* kBodyDecodeError = "error decoding response body";

}  // namespace jellyfin::api
