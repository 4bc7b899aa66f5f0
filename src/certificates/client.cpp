/*
 * Carries out the ACME protocol for one account: directory, nonces, signed requests, orders and
 * the certificate download. Account::create or Account::restore first fills the key, the account
 * URL and the directory; the other calls depend on these. Signed requests all pass through post,
 * which spends the stored nonce and takes the next one, together with any Retry-After time, from
 * the reply. poll_wait reads that time, so it reflects whichever request ran last. An order goes
 * through new_order, the authorizations and challenges, poll_ready, finalize and poll_certificate,
 * with the Order object carrying its URLs and status between the steps.
 */
#include "certificates/client.h"

#include <fmt/format.h>

#include "util/async/task.h"
#include "util/json.h"
#include "util/read_file.h"
#include "util/text.h"

namespace certificates::acme {
namespace {

using nlohmann::json;

// Counts repeats after the first try: attempts 0 to 9 may go round again, so a request is sent at
// most 11 times.
constexpr int kBadNonceRetries = 10;
constexpr const char* kBadNonce = "urn:ietf:params:acme:error:badNonce";

std::expected<json, std::string> parse_json(std::string_view body) {
  auto doc = util::json::parse_tree(body);
  if (!doc) return std::unexpected(fmt::format("failed to (de)serialize JSON: {}", doc.error()));
  return doc;
}

// Missing, of another type and empty all come back as an empty string, so callers test only for
// empty. The contains check must come first, because operator[] on a const json needs an existing
// key.
std::string string_member(const json& j, const char* name) {
  if (j.is_object() && j.contains(name) && j[name].is_string()) return j[name].get<std::string>();
  return {};
}

// Starts from the order passed in and overlays the reply. The order URL stays, as do the finalize
// and certificate URLs when the reply omits them, while the authorizations and the error are
// replaced by what this reply says.
std::expected<Order, std::string> read_order(const json& j, Order order) {
  if (!j.is_object() || !j.contains("status") || !j["status"].is_string())
    return std::unexpected("failed to (de)serialize JSON: missing field `status`");
  order.status = status_name(j["status"].get<std::string>());
  order.authorizations.clear();
  if (j.contains("authorizations") && j["authorizations"].is_array())
    for (const auto& a : j["authorizations"])
      if (a.is_string()) order.authorizations.push_back(a.get<std::string>());
  if (auto f = string_member(j, "finalize"); !f.empty()) order.finalize = f;
  if (auto c = string_member(j, "certificate"); !c.empty()) order.certificate = c;
  // An error from an earlier reply must not survive, or poll_ready would stop on it.
  order.error.reset();
  if (j.contains("error") && j["error"].is_object()) order.error = problem_text(j["error"]);
  return order;
}

// Reads only the form in seconds; the date form that HTTP also permits has non-digits and gives no
// value. "120" builds up as 1, 12, 120.
std::optional<std::chrono::seconds> retry_after(const http::Response& r) {
  auto v = r.headers.get("Retry-After");
  if (!v) return std::nullopt;
  auto text = util::trim(*v);
  // Nine digits reach at most 999999999, so the sum below can't overflow.
  if (text.empty() || text.size() > 9) return std::nullopt;
  long long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return std::chrono::seconds(n);
}

}  // namespace

// "ready" becomes "Ready"; only a first ASCII lower-case letter changes. The polling loops compare
// with the capitalised names, so each status has to pass through here.
std::string status_name(std::string_view wire) {
  std::string s(wire);
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// Builds one line for logs and errors: a detail of "no" with type "urn:x" gives "API error: no
// (urn:x)". Empty or missing parts are left out along with their punctuation.
std::string problem_text(const json& problem) {
  std::string out = "API error";
  const auto detail = string_member(problem, "detail");
  const auto type = string_member(problem, "type");
  if (!detail.empty()) out += ": " + detail;
  if (!type.empty()) out += " (" + type + ")";
  if (problem.contains("subproblems") && problem["subproblems"].is_array() && !problem["subproblems"].empty()) {
    const auto& subs = problem["subproblems"];
    out += fmt::format(": {} subproblems: ", subs.size());
    bool first = true;
    for (const auto& sp : subs) {
      if (!first) out += ", ";
      first = false;
      std::string part;
      // A subproblem without an identifier keeps an empty start, so its text begins with the
      // colon.
      if (sp.is_object() && sp.contains("identifier") && sp["identifier"].is_object())
        part = fmt::format("for \"{}\"", string_member(sp["identifier"], "value"));
      part += ": " + string_member(sp, "detail");
      if (auto t = string_member(sp, "type"); !t.empty()) part += " (" + t + ")";
      out += part;
    }
  }
  return out;
}

// Uses a plain GET, since no key or nonce is needed yet. The result is built aside and stored only
// after all three endpoints are found, so a failure leaves directory_ as it was. A reply that is
// JSON but not an object ends as a missing newNonce.
asio::awaitable<std::expected<void, std::string>> Account::fetch_directory(std::string url) {
  auto reply = co_await http_.get(url);
  if (!reply) co_return std::unexpected(fmt::format("HTTP request failure: {}", reply.error().text()));
  if (reply->status >= 400) {
    auto problem = parse_json(reply->body);
    if (problem && problem->is_object()) co_return std::unexpected(problem_text(*problem));
    co_return std::unexpected(
        fmt::format("HTTP request failure: directory answered {}", http::status_text(reply->status)));
  }
  auto j = parse_json(reply->body);
  if (!j) co_return std::unexpected(j.error());
  Directory d;
  d.url = url;
  d.new_nonce = string_member(*j, "newNonce");
  d.new_account = string_member(*j, "newAccount");
  d.new_order = string_member(*j, "newOrder");
  for (const auto* name : {"newNonce", "newAccount", "newOrder"})
    if (string_member(*j, name).empty())
      co_return std::unexpected(fmt::format("failed to (de)serialize JSON: missing field `{}`", name));
  directory_ = std::move(d);
  co_return std::expected<void, std::string>{};
}

// Called for every reply to a signed request, errors included. Without a Replay-Nonce the nonce
// stays empty, as post cleared it, and the next post fetches one. The delay becomes a point on the
// now_ clock, and a reply without the header removes the old one.
void Account::note_response(const http::Response& response) {
  if (auto n = response.headers.get("Replay-Nonce")) nonce_ = std::string(*n);
  if (auto after = retry_after(response))
    retry_at_ = now_() + *after;
  else
    retry_at_.reset();
}

asio::awaitable<std::expected<void, std::string>> Account::fresh_nonce() {
  http::Request request{http::Method::head, directory_.new_nonce, {}, {}};
  auto reply = co_await http_.send(std::move(request));
  if (!reply) co_return std::unexpected(fmt::format("HTTP request failure: {}", reply.error().text()));
  auto n = reply->headers.get("Replay-Nonce");
  if (!n) co_return std::unexpected("missing data: Replay-Nonce header");
  nonce_ = std::string(*n);
  co_return std::expected<void, std::string>{};
}

// Returns only replies with a status below 400; others become error texts. An empty payload asks
// the CA to return the resource, while "{}" is a real, empty object. with_jwk is for registration,
// when there is no account URL to sign under yet.
asio::awaitable<std::expected<http::Response, std::string>> Account::post(std::string url, std::string payload,
                                                                          bool with_jwk, std::string accept) {
  for (int attempt = 0;; ++attempt) {
    if (nonce_.empty())
      if (auto got = co_await fresh_nonce(); !got) co_return std::unexpected(got.error());
    // The nonce is part of what is signed, so signing must happen anew in each round; the same
    // body can't be sent twice.
    auto body = sign_jws(key_.get(), url, nonce_, with_jwk ? std::string_view{} : std::string_view(kid_), payload);
    nonce_.clear();  // each nonce is good for one request
    if (!body) co_return std::unexpected("cryptographic operation failed");
    http::Headers headers{{"Content-Type", "application/jose+json"}};
    if (!accept.empty()) headers.add("Accept", accept);
    http::Request request{http::Method::post, url, std::move(headers), std::move(*body)};
    auto reply = co_await http_.send(std::move(request));
    if (!reply) co_return std::unexpected(fmt::format("HTTP request failure: {}", reply.error().text()));
    // Must come before the status check: a badNonce reply normally brings the nonce that the next
    // attempt uses.
    note_response(*reply);
    if (reply->status < 400) co_return std::move(*reply);
    auto problem = parse_json(reply->body);
    if (!problem || !problem->is_object())
      co_return std::unexpected(fmt::format("HTTP request failure: {}", http::status_text(reply->status)));
    if (string_member(*problem, "type") == kBadNonce && attempt < kBadNonceRetries) continue;
    co_return std::unexpected(problem_text(*problem));
  }
}

// Registers a freshly generated key and returns the account with the credentials to store. These
// hold the directory URL rather than the endpoints, so a later restore fetches the directory
// again.
asio::awaitable<std::expected<std::pair<std::shared_ptr<Account>, AcmeCredentials>, std::string>> Account::create(
    http::Client http, std::string directory_url, std::vector<std::string> contact, util::SteadyClock now) {
  std::shared_ptr<Account> account(new Account(std::move(http), std::move(now)));
  if (auto d = co_await account->fetch_directory(directory_url); !d) co_return std::unexpected(d.error());
  account->key_ = generate_p256();
  if (!account->key_) co_return std::unexpected("cryptographic operation failed");
  auto der = to_pkcs8_der(account->key_.get());
  auto jwk = public_jwk(account->key_.get());
  if (!der || !jwk) co_return std::unexpected("cryptographic operation failed");
  account->thumbprint_ = *jwk_thumbprint(*jwk);

  nlohmann::ordered_json payload;
  payload["contact"] = contact;
  payload["termsOfServiceAgreed"] = true;
  // The true asks for signing with the key itself, as kid_ is still empty until the Location
  // header is read.
  auto reply = co_await account->post(account->directory_.new_account, payload.dump(), true);
  if (!reply) co_return std::unexpected(reply.error());
  auto location = reply->headers.get("Location");
  if (!location || location->empty()) co_return std::unexpected("failed to get account URL");
  account->kid_ = std::string(*location);
  AcmeCredentials credentials{account->kid_, base64url(*der), directory_url, std::nullopt};
  co_return std::pair{account, std::move(credentials)};
}

// Rebuilds the account from stored data without asking the CA whether it still exists, so a
// refused account shows only at the first signed request. A directory URL is preferred to stored
// endpoints.
asio::awaitable<std::expected<std::shared_ptr<Account>, std::string>> Account::restore(
    http::Client http, const AcmeCredentials& credentials, util::SteadyClock now) {
  std::shared_ptr<Account> account(new Account(std::move(http), std::move(now)));
  auto der = base64url_decode(credentials.key_pkcs8);
  if (der) account->key_ = from_pkcs8_der(*der);
  if (!account->key_) co_return std::unexpected("invalid key bytes");
  auto jwk = public_jwk(account->key_.get());
  if (!jwk) co_return std::unexpected("invalid key bytes");
  account->thumbprint_ = *jwk_thumbprint(*jwk);
  account->kid_ = credentials.id;
  if (credentials.directory) {
    if (auto d = co_await account->fetch_directory(*credentials.directory); !d) co_return std::unexpected(d.error());
  } else if (credentials.urls) {
    auto find = [&](std::string_view name) -> std::string {
      for (const auto& [k, v] : *credentials.urls)
        if (k == name) return v;
      return {};
    };
    // The directory's own URL stays empty here. parse_credentials has already made sure that the
    // three names are in its list.
    account->directory_ = Directory{{}, find("newNonce"), find("newAccount"), find("newOrder")};
  } else {
    co_return std::unexpected("no server URLs found");
  }
  co_return account;
}

asio::awaitable<std::expected<Order, std::string>> Account::new_order(std::string host) {
  nlohmann::ordered_json payload;
  payload["identifiers"] = json::array({nlohmann::ordered_json{{"type", "dns"}, {"value", host}}});
  auto reply = co_await post(directory_.new_order, payload.dump());
  if (!reply) co_return std::unexpected(reply.error());
  auto location = reply->headers.get("Location");
  if (!location) co_return std::unexpected("missing data: order URL");
  auto j = parse_json(reply->body);
  if (!j) co_return std::unexpected(j.error());
  Order order;
  // The order's own address comes in the header, and refresh needs it later. It is set first
  // because read_order leaves it untouched.
  order.url = std::string(*location);
  co_return read_order(*j, std::move(order));
}

// Challenge members the CA leaves out become empty strings rather than errors, so callers must
// look for the type they want and check its token and URL.
asio::awaitable<std::expected<Authorization, std::string>> Account::authorization(std::string url) {
  auto reply = co_await post(url, "");
  if (!reply) co_return std::unexpected(reply.error());
  auto j = parse_json(reply->body);
  if (!j) co_return std::unexpected(j.error());
  if (!j->is_object() || !j->contains("status") || !(*j)["status"].is_string())
    co_return std::unexpected("failed to (de)serialize JSON: missing field `status`");
  Authorization a;
  a.status = status_name((*j)["status"].get<std::string>());
  if (j->contains("identifier")) a.identifier = string_member((*j)["identifier"], "value");
  if (j->contains("challenges") && (*j)["challenges"].is_array())
    for (const auto& c : (*j)["challenges"]) {
      Challenge ch{string_member(c, "type"), string_member(c, "url"), string_member(c, "token"), std::nullopt};
      if (c.is_object() && c.contains("error") && c["error"].is_object()) ch.error = problem_text(c["error"]);
      a.challenges.push_back(std::move(ch));
    }
  co_return a;
}

// The "{}" tells the CA to start validating; an empty payload would only read the challenge.
// Success means the CA took the request, not that the validation passed, which poll_ready finds
// out.
asio::awaitable<std::expected<void, std::string>> Account::challenge_ready(std::string url) {
  auto reply = co_await post(url, "{}");
  if (!reply) co_return std::unexpected(reply.error());
  co_return std::expected<void, std::string>{};
}

// read_order works on a copy, so after a failed request or a bad reply the caller's order is
// unchanged.
asio::awaitable<std::expected<void, std::string>> Account::refresh(Order& order) {
  auto reply = co_await post(order.url, "");
  if (!reply) co_return std::unexpected(reply.error());
  auto j = parse_json(reply->body);
  if (!j) co_return std::unexpected(j.error());
  auto next = read_order(*j, order);
  if (!next) co_return std::unexpected(next.error());
  order = std::move(*next);
  co_return std::expected<void, std::string>{};
}

// Sleeps before a poll and returns false when the time is used up. A Retry-After time still ahead
// sets the pause; a past one, such as from a delay of 0, falls through to the doubling wait.
asio::awaitable<bool> Account::poll_wait(std::chrono::steady_clock::time_point deadline,
                                         std::chrono::milliseconds& wait) {
  const auto now = now_();
  if (retry_at_ && *retry_at_ > now) {
    // The CA said when to come back: wait for that, without growing the wait.
    if (*retry_at_ > deadline) co_return false;
    const auto until = *retry_at_;
    co_await util::async::sleep_for(until - now);
    co_return true;
  }
  co_await util::async::sleep_for(wait);
  wait = std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<float>(wait.count()) * 2.0f));
  // Looks ahead to the next, already doubled wait. From 250 ms with a 120 s budget, not counting
  // request time, seven calls return true; the eighth has slept 63.75 s in total, and 64 s more
  // would pass the deadline.
  co_return now_() + wait <= deadline;
}

// "Invalid" is returned as a status, not as an error, so the caller must tell it from "Ready" and
// can still inspect the order. An order error ends the loop only in other states.
asio::awaitable<std::expected<std::string, std::string>> Account::poll_ready(Order& order, Timing timing) {
  const auto deadline = now_() + timing.poll_budget;
  auto wait = timing.poll_first;
  for (;;) {
    if (!co_await poll_wait(deadline, wait)) co_return std::unexpected("timed out waiting for an order update");
    if (auto r = co_await refresh(order); !r) co_return std::unexpected(r.error());
    if (order.status == "Ready" || order.status == "Invalid") co_return order.status;
    if (order.error) co_return std::unexpected(*order.error);
  }
}

// Returns the new private key as PEM. It isn't stored here and the CA gets only the signing
// request, so a caller that loses the result can't use the certificate.
asio::awaitable<std::expected<std::string, std::string>> Account::finalize(Order& order) {
  std::vector<std::string> names;
  // The names for the request are read back from the order's authorizations, so they match what
  // the CA has on record.
  for (const auto& url : order.authorizations) {
    auto a = co_await authorization(url);
    if (!a) co_return std::unexpected(a.error());
    names.push_back(a->identifier);
  }
  // A new key for every certificate: a key is never reused across orders.
  Pkey key = generate_p256();
  if (!key) co_return std::unexpected("cryptographic operation failed");
  auto csr = make_csr(key.get(), names);
  auto pem = to_pkcs8_pem(key.get());
  if (!csr || !pem) co_return std::unexpected("cryptographic operation failed");
  nlohmann::ordered_json payload;
  payload["csr"] = base64url(*csr);
  auto reply = co_await post(order.finalize, payload.dump());
  if (!reply) co_return std::unexpected(reply.error());
  // An unreadable body is ignored, since the CA has accepted the request and poll_certificate
  // refreshes the order anyway.
  if (auto j = parse_json(reply->body); j)
    if (auto next = read_order(*j, order)) order = std::move(*next);
  co_return std::move(*pem);
}

// Call it after finalize: "Processing" is the one state that keeps it waiting, so an order still
// "Ready" or "Pending" ends in an error.
asio::awaitable<std::expected<std::string, std::string>> Account::poll_certificate(Order& order, Timing timing) {
  const auto deadline = now_() + timing.poll_budget;
  auto wait = timing.poll_first;
  for (;;) {
    if (!co_await poll_wait(deadline, wait)) co_return std::unexpected("timed out waiting for an order update");
    if (auto r = co_await refresh(order); !r) co_return std::unexpected(r.error());
    if (order.status == "Valid") break;
    if (order.status != "Processing") co_return std::unexpected("invalid order state");
  }
  if (!order.certificate) co_return std::unexpected("no certificate URL found");
  // Reading the certificate needs a signed request too, with an empty payload; the Accept value
  // asks for the whole chain as PEM.
  auto reply = co_await post(*order.certificate, "", false, "application/pem-certificate-chain");
  if (!reply) co_return std::unexpected(reply.error());
  if (!util::is_valid_utf8(reply->body)) co_return std::unexpected("unable to decode certificate as UTF-8");
  // Looks only for the marker of a first certificate; nothing here parses the chain or compares it
  // with the key.
  if (reply->body.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
    co_return std::unexpected("no certificates received from ACME CA");
  co_return std::move(reply->body);
}

// A missing file and one that isn't UTF-8 look the same to the caller, which gets no reason.
// load_or_create_account then goes on to register.
std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  // A key, an account or a chain of a few certificates: some KiB. More is not ours.
  constexpr std::size_t kLimit = 1 << 20;
  auto text = util::read_file(path, kLimit);
  if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

}  // namespace certificates::acme
