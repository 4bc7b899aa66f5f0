// Certificates from an ACME CA through DuckDNS: the account, the DNS-01 order, the
// DuckDNS updates and the public-DNS check, as the certificate task uses them.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "util/clock.h"

namespace certificates {
class TlsManager;
}

namespace certificates::acme {

namespace asio = boost::asio;

// Where the program talks to. The shipped program always uses the defaults.
struct Endpoints {
  std::string production_directory = "https://acme-v02.api.letsencrypt.org/directory";
  std::string staging_directory = "https://acme-staging-v02.api.letsencrypt.org/directory";
  std::string duckdns = "https://www.duckdns.org";
  std::vector<std::string> resolvers = {"https://dns.google/resolve", "https://cloudflare-dns.com/dns-query"};
  std::optional<std::filesystem::path> ca_file;  // extra trusted roots for every HTTPS request
};

struct Timing {
  std::chrono::milliseconds duckdns_limit{15'000};
  int duckdns_attempts = 4;
  std::chrono::milliseconds duckdns_first_retry{2'000};
  std::chrono::milliseconds doh_limit{10'000};
  std::chrono::milliseconds txt_deadline{120'000};
  std::chrono::milliseconds txt_pass_pause{4'000};
  std::chrono::milliseconds txt_seen_pause{10'000};
  std::chrono::milliseconds poll_first{250};
  std::chrono::milliseconds poll_budget{120'000};
  util::SteadyClock now = util::steady_now;  // deadlines of the DNS wait and the order polls
};

// What every ACME, DuckDNS and certificate-file step receives.
struct AcmeContext {
  std::filesystem::path base;
  std::string domain;  // normalised sub-domain
  std::string token;
  std::optional<std::string> email;
  std::optional<std::string> duckdns_override;
  std::optional<std::string> directory_override;
  bool staging = false;
  Endpoints endpoints;
  Timing timing;
  std::function<std::int64_t()> clock;  // Unix seconds

  std::string host() const;
  std::int64_t now() const;
};

// A checked key and chain.
struct CertFiles {
  std::string host;
  std::string chain_pem;
  std::string key_pem;
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
};

// base/"staging" when staging, else base.
std::filesystem::path acme_dir(const AcmeContext& context);
// The disk copy of the certificate, when both files read and pass the check.
std::optional<CertFiles> load_cached_certificate(const AcmeContext& context);

// --- account ---------------------------------------------------------------------

// account.json: {"id", "key_pkcs8", "directory"}; "urls" is read, never written.
struct AcmeCredentials {
  std::string id;
  std::string key_pkcs8;  // base64url, no padding
  std::optional<std::string> directory;
  std::optional<std::vector<std::pair<std::string, std::string>>> urls;  // newNonce, newAccount, ...
};
[[nodiscard]] std::expected<AcmeCredentials, std::string> parse_credentials(std::string_view text);
std::string serialize_credentials(const AcmeCredentials& credentials);

class Account;  // certificates/client.h
asio::awaitable<std::expected<std::shared_ptr<Account>, std::string>> load_or_create_account(
    const AcmeContext& context);

// --- obtaining ---------------------------------------------------------------------

// The outcome of one obtainment. `fallback_error` is set when a new order failed and the
// still-valid disk copy stands in for it.
struct Obtained {
  CertFiles files;
  std::optional<std::string> fallback_error;
};
asio::awaitable<std::expected<Obtained, std::string>> obtain_certificate(const AcmeContext& context, bool force);
// (chain PEM, key PEM): account, order, DNS-01, TXT clean-up.
asio::awaitable<std::expected<std::pair<std::string, std::string>, std::string>> order_certificate(
    const AcmeContext& context);
asio::awaitable<std::expected<void, std::string>> clear_txt_record(const AcmeContext& context);
asio::awaitable<std::expected<void, std::string>> set_txt_record(const AcmeContext& context, std::string value);

// --- DuckDNS -------------------------------------------------------------------------

using QueryPairs = std::vector<std::pair<std::string, std::string>>;
// The endpoint base with every trailing "/" removed and "/update" appended, plus the query.
std::string duckdns_url(std::string_view base, const AcmeContext& context, const QueryPairs& extra);
// One update with retries; the provider's whole reply or an error text without the URL.
asio::awaitable<std::expected<std::string, std::string>> duckdns_update(const AcmeContext& context, QueryPairs extra);
// Sends the public address (when known), records the address DuckDNS serves in the status.
using PublicAddressSource = std::function<std::optional<asio::ip::address>()>;
asio::awaitable<void> update_duckdns_address(TlsManager& manager, const AcmeContext& context,
                                             const PublicAddressSource& source);
// The address on the second line of a verbose reply, in standard form.
std::optional<std::string> duckdns_reply_address(std::string_view reply);

// --- public DNS ------------------------------------------------------------------------

// TXT values of an "Answer" array (type 16, "data" strings, quoted pieces joined).
std::vector<std::string> doh_txt_values(const nlohmann::json& answers);
asio::awaitable<std::expected<void, std::string>> wait_for_txt_record(const AcmeContext& context, std::string name,
                                                                     std::string value);

}  // namespace certificates::acme
