// Our RFC 8555 client: one account handle that signs its requests (ES256), keeps the
// CA's nonces and runs the order operations the certificate task needs.
#pragma once
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "certificates/acme.h"
#include "certificates/jws.h"
#include "net/http/http.h"

namespace certificates::acme {

namespace http = net::http;

struct Directory {
  std::string url;  // where it was fetched, empty when restored from stored endpoints
  std::string new_nonce;
  std::string new_account;
  std::string new_order;
};

struct Challenge {
  std::string type;
  std::string url;
  std::string token;
  std::optional<std::string> error;  // the problem as text
};

struct Authorization {
  std::string status;      // "Pending", "Valid", ... as messages show it
  std::string identifier;  // the DNS name
  std::vector<Challenge> challenges;
};

struct Order {
  std::string url;
  std::string status;  // "Pending", "Ready", "Processing", "Valid", "Invalid"
  std::vector<std::string> authorizations;
  std::string finalize;
  std::optional<std::string> certificate;
  std::optional<std::string> error;  // the order's problem document as text
};

// "API error: <detail> (<type>)" with subproblems, as the user reads a CA's problem.
std::string problem_text(const nlohmann::json& problem);
// "pending" -> "Pending".
std::string status_name(std::string_view wire);

class Account {
 public:
  // Fetches the directory, makes the key, registers; the credentials go to account.json.
  static asio::awaitable<std::expected<std::pair<std::shared_ptr<Account>, AcmeCredentials>, std::string>> create(
      http::Client http, std::string directory_url, std::vector<std::string> contact,
      util::SteadyClock now = util::steady_now);
  // Loads the key, then the stored directory (fetched) or endpoints; no request to the CA
  // beyond the directory.
  static asio::awaitable<std::expected<std::shared_ptr<Account>, std::string>> restore(
      http::Client http, const AcmeCredentials& credentials, util::SteadyClock now = util::steady_now);

  const std::string& url() const { return kid_; }
  const std::string& thumbprint() const { return thumbprint_; }

  asio::awaitable<std::expected<Order, std::string>> new_order(std::string host);
  asio::awaitable<std::expected<Authorization, std::string>> authorization(std::string url);
  asio::awaitable<std::expected<void, std::string>> challenge_ready(std::string url);
  asio::awaitable<std::expected<void, std::string>> refresh(Order& order);
  // Until Ready or Invalid (the status name), under the poll policy.
  asio::awaitable<std::expected<std::string, std::string>> poll_ready(Order& order, Timing timing);
  // A fresh P-256 key and CSR for the order's names; the key as PKCS#8 PEM.
  asio::awaitable<std::expected<std::string, std::string>> finalize(Order& order);
  // Until Valid, then the chain as text.
  asio::awaitable<std::expected<std::string, std::string>> poll_certificate(Order& order, Timing timing);

 private:
  Account(http::Client http, util::SteadyClock now) : http_(std::move(http)), now_(std::move(now)) {}
  asio::awaitable<std::expected<void, std::string>> fetch_directory(std::string url);
  asio::awaitable<std::expected<http::Response, std::string>> post(std::string url, std::string payload,
                                                                   bool with_jwk = false, std::string accept = {});
  asio::awaitable<std::expected<void, std::string>> fresh_nonce();
  void note_response(const http::Response& response);
  // Sleeps as the poll policy says; false when the budget would be overrun.
  asio::awaitable<bool> poll_wait(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds& wait);

  http::Client http_;
  util::SteadyClock now_;  // the CA's Retry-After and the poll budgets
  Pkey key_;
  std::string kid_;
  std::string thumbprint_;
  Directory directory_;
  std::string nonce_;
  std::optional<std::chrono::steady_clock::time_point> retry_at_;
};

// A stored text file (key, account, certificate), or nothing when it is missing, unreadable
// or not UTF-8.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

}  // namespace certificates::acme
