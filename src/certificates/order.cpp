// One obtainment: the disk copy when it is still good, else an ACME order proved by a
// DuckDNS TXT record, with the new key and chain written to disk.
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "certificates/client.h"
#include "certificates/files.h"
#include "config/settings.h"
#include "log/log.h"
#include "util/async/blocking.h"
#include "util/atomic_write.h"
#include "util/clock.h"
#include "util/text.h"

namespace certificates::acme {
namespace {

constexpr const char* kTarget = "tavrelunequenvale_lib::net::acme";

// The midpoint of the validity, in plain 64-bit arithmetic: 1000 and 4000 give 2500.
// obtain_certificate calls it only after testing that not_before is the earlier one.
std::int64_t renewal_point(std::int64_t not_before, std::int64_t not_after) {
  return not_before + (not_after - not_before) / 2;
}

// Fetches the authorizations again, because the copies read before validation cannot hold its
// errors. One that cannot be fetched is skipped, since the result only enriches a message. Errors
// A and B give ": A; B", ready to follow the status in brackets; no errors give an empty string.
asio::awaitable<std::string> validation_details(Account& account, const Order& order) {
  std::vector<std::string> texts;
  for (const auto& url : order.authorizations) {
    auto a = co_await account.authorization(url);
    if (!a) continue;
    for (const auto& c : a->challenges)
      if (c.error) texts.push_back(*c.error);
  }
  if (texts.empty()) co_return std::string();
  std::string joined;
  for (const auto& t : texts) joined += (joined.empty() ? "" : "; ") + t;
  co_return ": " + joined;
}

// Proves control of the host for each authorization, then finalizes the order. The pair is the
// chain first and the private key second. It may return with the TXT record still set;
// order_certificate clears it.
asio::awaitable<std::expected<std::pair<std::string, std::string>, std::string>> issue_certificate(
    const AcmeContext& context, Account& account, Order& order, const std::string& host) {
  for (const auto& url : order.authorizations) {
    auto authz = co_await account.authorization(url);
    if (!authz) co_return std::unexpected(fmt::format("fetch authorization: {}", authz.error()));
    // An authorization that is already valid needs no new proof, so DuckDNS is not touched for it.
    if (authz->status == "Valid") continue;
    if (authz->status != "Pending")
      co_return std::unexpected(fmt::format("authorization for {} is {}", host, authz->status));
    // Points into authz, which lives until the end of this pass of the loop.
    const Challenge* dns01 = nullptr;
    for (const auto& c : authz->challenges)
      if (c.type == "dns-01") {
        dns01 = &c;
        break;
      }
    if (!dns01) co_return std::unexpected(fmt::format("no DNS-01 challenge offered for {}", host));
    const std::string value = dns01_value(dns01->token, account.thumbprint());
    // The order of these three steps matters: the record is set, then seen in DNS, and only then
    // is the server told to look. Told earlier, it could query before the record is visible and
    // fail the authorization.
    if (auto set = co_await set_txt_record(context, value); !set) co_return std::unexpected(set.error());
    logging::info(kTarget, "DuckDNS TXT record set", {{"host", host}});
    if (auto seen = co_await wait_for_txt_record(context, "_acme-challenge." + host, value); !seen)
      co_return std::unexpected(seen.error());
    if (auto ready = co_await account.challenge_ready(dns01->url); !ready)
      co_return std::unexpected(fmt::format("challenge ready: {}", ready.error()));
  }
  const std::string hint = fmt::format(
      "Let's Encrypt must see the TXT record _acme-challenge.{} set through DuckDNS. Check the DuckDNS token and that "
      "DuckDNS is up.",
      host);
  // Two kinds of failure are told apart: the polling itself failed, or it ended with a status
  // other than Ready, in which case the server's challenge errors are worth fetching.
  auto status = co_await account.poll_ready(order, context.timing);
  if (!status) co_return std::unexpected(fmt::format("validation failed: {}. {}", status.error(), hint));
  if (*status != "Ready") {
    auto details = co_await validation_details(account, order);
    co_return std::unexpected(fmt::format("validation failed ({}){}. {}", *status, details, hint));
  }
  auto key = co_await account.finalize(order);
  if (!key) co_return std::unexpected(fmt::format("finalize: {}", key.error()));
  auto chain = co_await account.poll_certificate(order, context.timing);
  if (!chain) co_return std::unexpected(fmt::format("download certificate: {}", chain.error()));
  co_return std::pair{std::move(*chain), std::move(*key)};
}

}  // namespace

std::string AcmeContext::host() const { return domain + std::string(config::kDuckDnsSuffix); }
std::int64_t AcmeContext::now() const { return clock ? clock() : util::unix_now(); }

// Staging files get their own folder, so a staging certificate is not picked up as a production
// one or written over it.
std::filesystem::path acme_dir(const AcmeContext& context) {
  return context.staging ? context.base / "staging" : context.base;
}

// A missing file is the normal state before the first issuance and gives nothing, without a log
// line; a pair that fails check_bundle is logged. Expiry is not judged here, so callers compare
// not_after themselves.
std::optional<CertFiles> load_cached_certificate(const AcmeContext& context) {
  const auto folder = acme_dir(context) / context.host();
  auto chain = read_text_file(folder / "fullchain.pem");
  if (!chain) return std::nullopt;
  auto key = read_text_file(folder / "privkey.pem");
  if (!key) return std::nullopt;
  auto files = check_bundle(*chain, *key, context.host());
  if (!files) {
    logging::warn(kTarget, "cached certificate invalid", {{"dir", folder}, {"error", files.error()}});
    return std::nullopt;
  }
  return std::move(*files);
}

asio::awaitable<std::expected<std::pair<std::string, std::string>, std::string>> order_certificate(
    const AcmeContext& context) {
  auto account = co_await load_or_create_account(context);
  if (!account) co_return std::unexpected(account.error());
  const std::string host = context.host();
  auto order = co_await (*account)->new_order(host);
  if (!order) co_return std::unexpected(fmt::format("new order for {}: {}", host, order.error()));
  logging::info(kTarget, "ACME order started", {{"host", host}, {"staging", context.staging}});
  auto outcome = co_await issue_certificate(context, **account, *order, host);
  // Runs whether issuing succeeded or failed. A failed cleanup is only logged and does not change
  // the outcome. The early returns above come before any record is set.
  if (auto cleared = co_await clear_txt_record(context); !cleared)
    logging::warn(kTarget, "clearing the DuckDNS TXT record failed", {{"error", cleared.error()}});
  co_return outcome;
}

// Has three results: a certificate alone, the cached certificate together with the reason its
// renewal failed, or an error. For a certificate valid from day 0 to day 90, day 30 returns the
// disk copy, day 60 places an order and falls back on the copy if that fails, and a failure on day
// 91 is an error.
asio::awaitable<std::expected<Obtained, std::string>> obtain_certificate(const AcmeContext& context, bool force) {
  const std::string host = context.host();
  const std::int64_t now = context.now();
  auto cached = load_cached_certificate(context);
  // force skips only this shortcut; the cached copy still serves as the fallback below.
  if (cached && !force && cached->not_before < cached->not_after &&
      now < renewal_point(cached->not_before, cached->not_after)) {
    logging::info(kTarget, "using cached certificate", {{"host", host}, {"not_after", cached->not_after}});
    co_return Obtained{std::move(*cached), std::nullopt};
  }
  std::string failure;
  auto ordered = co_await order_certificate(context);
  if (ordered) {
    // The new pair passes the same check as a cached one before it may replace the files on disk.
    auto files = check_bundle(ordered->first, ordered->second, host);
    if (files) {
      // The key, then its chain; a failed key write leaves both as they were.
      auto job = [folder = certificate_dir(context), key_pem = files->key_pem,
                  chain_pem = files->chain_pem]() -> std::expected<void, std::string> {
        if (auto key = util::write_atomic(folder / "privkey.pem", key_pem, util::kSecretFileMode); !key) return key;
        return util::write_atomic(folder / "fullchain.pem", chain_pem);
      };
      auto written = util::async::flatten(co_await util::async::run_blocking(std::move(job)));
      if (written) {
        logging::info(kTarget, "certificate issued",
                      {{"host", host}, {"not_after", files->not_after}, {"staging", context.staging}});
        co_return Obtained{std::move(*files), std::nullopt};
      }
      // A certificate that could not be saved counts as a failed renewal, so the fallback below
      // applies to it too.
      failure = written.error();
    } else {
      failure = files.error();
    }
  } else {
    failure = ordered.error();
  }
  if (cached && now < cached->not_after) {
    logging::warn(kTarget, "renewal failed, keeping the cached certificate", {{"host", host}, {"error", failure}});
    co_return Obtained{std::move(*cached), std::move(failure)};
  }
  co_return std::unexpected(std::move(failure));
}

}  // namespace certificates::acme
