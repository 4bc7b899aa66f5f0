// DuckDNS updates (address, TXT set, TXT clear) and the public-DNS check of the TXT record.
#include <fmt/format.h>

#include "certificates/detail.h"
#include "certificates/manager.h"
#include "log/log.h"
#include "util/async/task.h"
#include "util/json.h"
#include "util/text.h"

namespace certificates::acme {
namespace {

// Log targets: the update, retry and TXT messages go out under kTarget, while a failed address
// update is logged under kTlsTarget.
constexpr const char* kTarget = "tavrelunequenvale_lib::net::acme";
constexpr const char* kTlsTarget = "tavrelunequenvale_lib::tls";

// Outcome of one failed try inside duckdns_update: the text for the user and whether another try
// could help. A timeout or a 503 is retryable; a 404 or a KO reply is not.
struct Attempt {
  std::string error;
  bool retryable = false;
};

}  // namespace

// Both keys and values are encoded, so an "&" or "=" inside a value cannot split a pair. The pairs
// domains=home and txt=a&b become "domains=home&txt=a%26b". No pairs give an empty string.
std::string form_query(const QueryPairs& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += util::form_encode(k) + "=" + util::form_encode(v);
  }
  return out;
}

std::expected<http::Client, std::string> http_client(asio::any_io_executor ex, std::chrono::milliseconds limit,
                                                     const Endpoints& endpoints) {
  http::Options options;
  options.timeout = limit;
  options.ca_file = endpoints.ca_file;
  // DuckDNS answers a few lines and a DNS-over-HTTPS answer is one small JSON document.
  options.reply_limit = 64 << 10;
  auto client = http::Client::create(std::move(ex), options);
  if (!client) return std::unexpected(fmt::format("HTTP client: {}", client.error()));
  return std::move(*client);
}

// Trailing slashes of the base are dropped first, so a base with or without one gives the same
// "/update?" path. The caller's pairs stand between the token and verbose=true. The verbose flag
// makes DuckDNS answer with more lines than the bare OK, which duckdns_reply_address and the
// UPDATED check rely on.
std::string duckdns_url(std::string_view base, const AcmeContext& context, const QueryPairs& extra) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  QueryPairs pairs{{"domains", context.domain}, {"token", context.token}};
  pairs.insert(pairs.end(), extra.begin(), extra.end());
  pairs.emplace_back("verbose", "true");
  return fmt::format("{}/update?{}", base, form_query(pairs));
}

// Returns the reply body of the first try that DuckDNS accepts, or the text of the last failure.
// The context is held by reference across every suspension, so it must outlive the awaited
// operation; the extra pairs are owned by the coroutine.
asio::awaitable<std::expected<std::string, std::string>> duckdns_update(const AcmeContext& context, QueryPairs extra) {
  const std::string base = context.duckdns_override ? *context.duckdns_override : context.endpoints.duckdns;
  const std::string url = duckdns_url(base, context, extra);
  auto ex = co_await asio::this_coro::executor;
  auto delay = context.timing.duckdns_first_retry;
  const int attempts = std::max(1, context.timing.duckdns_attempts);
  for (int attempt = 1;; ++attempt) {
    Attempt failed;
    // Each try builds its own client, so nothing carries over from a failed connection. Failing to
    // build one ends the update at once, without a retry.
    auto client = http_client(ex, context.timing.duckdns_limit, context.endpoints);
    if (!client) co_return std::unexpected(client.error());
    // The URL carries the token: only the client's own reason goes into any text.
    auto reply = co_await client->get(url);
    if (!reply) {
      failed = reply.error().head_received
                   ? Attempt{fmt::format("DuckDNS response: {}", reply.error().message), true}
                   : Attempt{fmt::format("DuckDNS request failed: {}", reply.error().message), true};
    } else if (reply->status < 200 || reply->status > 299) {
      // Only server errors, 500 to 599, are worth repeating; a 4xx would get the same answer
      // again.
      failed = Attempt{fmt::format("DuckDNS HTTP {}", http::status_text(reply->status)),
                       reply->status >= 500 && reply->status <= 599};
    } else if (util::trim_start(reply->body).starts_with("OK")) {
      co_return std::move(reply->body);
    } else {
      // Any 2xx reply that does not start with OK lands here and is final, since repeating the
      // same domain and token would not change the answer.
      failed = Attempt{fmt::format("DuckDNS rejected the update for {} (KO); check that the token belongs to the "
                                   "account that owns this domain",
                                   context.host()),
                       false};
    }
    // The last try returns before the sleep, so a caller never waits for nothing. With 4 attempts
    // and a first delay of 5 s, the pauses are 5, 10 and 20 s, and the fourth failure is returned
    // at once.
    if (!failed.retryable || attempt >= attempts) co_return std::unexpected(std::move(failed.error));
    logging::warn(kTarget, "DuckDNS update failed, retrying", {{"error", failed.error}, {"attempt", attempt}});
    co_await util::async::sleep_for(delay);
    delay *= 2;
  }
}

// Reads the second line of a verbose reply, where DuckDNS puts the IPv4 address it now serves. A
// reply with one line, an empty second line or text that is no address gives nothing. The address
// is parsed and printed again, so what is returned is a valid address in its standard spelling.
std::optional<std::string> duckdns_reply_address(std::string_view reply) {
  const auto first = reply.find('\n');
  if (first == std::string_view::npos) return std::nullopt;
  auto line = reply.substr(first + 1);
  if (auto end = line.find('\n'); end != std::string_view::npos) line = line.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = util::trim(line);
  boost::system::error_code ec;
  auto address = asio::ip::make_address(std::string(line), ec);
  if (ec) return std::nullopt;
  return address.to_string();
}

asio::awaitable<void> update_duckdns_address(TlsManager& manager, const AcmeContext& context,
                                             const PublicAddressSource& source) {
  std::optional<asio::ip::address> address;
  // An empty source or one without an answer leaves the ip pair out, and DuckDNS then takes the
  // address the request came from.
  if (source) address = source();
  QueryPairs extra;
  if (address) extra.emplace_back("ip", address->to_string());
  auto reply = co_await duckdns_update(context, std::move(extra));
  if (reply) {
    if (reply->find("UPDATED") != std::string::npos)
      logging::info(kTarget, "DuckDNS address updated",
                    {{"domain", context.host()}, {"ip", address ? address->to_string() : std::string("none")}});
    auto served = duckdns_reply_address(*reply);
    // Stores what DuckDNS says it serves, not the address that was sent; a reply without a
    // readable address clears the earlier value.
    manager.modify_status([&](TlsStatus& status) { status.duckdns_ip = served; });
  } else {
    logging::warn(kTlsTarget, "DuckDNS address update failed", {{"error", reply.error()}});
    manager.modify_status([&](TlsStatus& status) {
      // While a certificate is being issued, the status error is left alone so that an address
      // failure does not show up as the issuing error. The failure is still logged, and nothing is
      // returned to the caller.
      if (status.phase != TlsPhase::issuing) status.error = reply.error();
    });
  }
}

asio::awaitable<std::expected<void, std::string>> set_txt_record(const AcmeContext& context, std::string value) {
  QueryPairs extra{{"txt", std::move(value)}};
  auto reply = co_await duckdns_update(context, std::move(extra));
  if (!reply) co_return std::unexpected(reply.error());
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> clear_txt_record(const AcmeContext& context) {
  // clear=true is what asks DuckDNS to remove the record; the txt pair only accompanies it.
  QueryPairs extra{{"txt", "cleared"}, {"clear", "true"}};
  auto reply = co_await duckdns_update(context, std::move(extra));
  if (!reply) co_return std::unexpected(reply.error());
  co_return std::expected<void, std::string>{};
}

// --- public DNS ---------------------------------------------------------------------

std::vector<std::string> doh_txt_values(const nlohmann::json& answers) {
  std::vector<std::string> values;
  if (!answers.is_array()) return values;
  for (const auto& a : answers) {
    if (!a.is_object()) continue;
    auto type = a.find("type");
    auto data = a.find("data");
    // 16 is the DNS type number of TXT. An answer may also list other records, such as the CNAME
    // that led to the name, and those are skipped.
    if (type == a.end() || !type->is_number_unsigned() || type->get<std::uint64_t>() != 16) continue;
    if (data == a.end() || !data->is_string()) continue;
    const auto& text = data->get_ref<const std::string&>();
    std::string joined;
    // TXT data comes as quoted strings, and a long value is split into several. Cutting at each
    // quote makes the odd pieces the quoted text and the even ones the gaps: "abc" "def" gives an
    // empty piece, abc, a space, def and an empty piece, joined as abcdef.
    std::size_t piece = 0, start = 0;
    for (;;) {
      const auto quote = text.find('"', start);
      const auto end = quote == std::string::npos ? text.size() : quote;
      if (piece % 2 == 1) joined.append(text, start, end - start);
      if (quote == std::string::npos) break;
      start = quote + 1;
      ++piece;
    }
    values.emplace_back(util::trim(joined));
  }
  return values;
}

// Asks the resolvers in turn, pass after pass, until one of them shows the exact value; one
// sighting is enough. The comparison is case-sensitive, as base64url text requires. The context
// must outlive the wait, while name and value belong to the coroutine.
asio::awaitable<std::expected<void, std::string>> wait_for_txt_record(const AcmeContext& context, std::string name,
                                                                      std::string value) {
  auto ex = co_await asio::this_coro::executor;
  auto client = http_client(ex, context.timing.doh_limit, context.endpoints);
  if (!client) co_return std::unexpected(client.error());
  const auto deadline = context.timing.now() + context.timing.txt_deadline;
  const QueryPairs query{{"name", name}, {"type", "TXT"}};
  for (;;) {
    for (const auto& resolver : context.endpoints.resolvers) {
      http::Request request{
          http::Method::get, resolver + "?" + form_query(query), http::Headers{{"accept", "application/dns-json"}}, {}};
      auto reply = co_await client->send(std::move(request));
      // An unreachable resolver, an unreadable body or a reply without an Answer all count as "not
      // visible yet", so one broken resolver cannot end the wait.
      if (!reply) continue;
      auto body = util::json::parse_tree(reply->body);
      if (!body || !body->is_object() || !body->contains("Answer")) continue;
      for (const auto& v : doh_txt_values((*body)["Answer"])) {
        if (v != value) continue;
        logging::info(kTarget, "ACME TXT record visible in public DNS", {{"name", name}, {"resolver", resolver}});
        // Success is reported only after this further pause, not at the first sighting.
        co_await util::async::sleep_for(context.timing.txt_seen_pause);
        co_return std::expected<void, std::string>{};
      }
    }
    // The deadline is tested after a full pass, so every resolver is asked at least once even with
    // a zero budget, and the wait can run past the deadline by the length of a pass.
    if (context.timing.now() >= deadline)
      co_return std::unexpected(fmt::format(
          "TXT record for {} did not appear in public DNS within {}s; DuckDNS may be slow or down, try again later",
          name, std::chrono::duration_cast<std::chrono::seconds>(context.timing.txt_deadline).count()));
    co_await util::async::sleep_for(context.timing.txt_pass_pause);
  }
}

}  // namespace certificates::acme
