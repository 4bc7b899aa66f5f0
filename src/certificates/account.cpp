// The ACME account: account.json restored, or a new account registered and stored.
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "certificates/client.h"
#include "log/log.h"
#include "util/async/blocking.h"
#include "util/atomic_write.h"
#include "util/json.h"
#include "util/text.h"

namespace certificates::acme {
namespace {

constexpr const char* kTarget = "tavrelunequenvale_lib::net::acme";
using util::json::Error;
using util::json::Value;

// Collects the string members as name and value pairs, then scans the pairs for the three names no
// ACME client can do without. Account::restore uses this list when the credentials hold no
// directory URL.
std::expected<std::vector<std::pair<std::string, std::string>>, Error> read_urls(const Value& v) {
  std::vector<std::pair<std::string, std::string>> urls;
  auto known = [](std::string_view k) {
    return k == "newNonce" || k == "newAccount" || k == "newOrder" || k == "newAuthz" || k == "revokeCert" ||
           k == "keyChange" || k == "renewalInfo" || k == "meta";
  };
  auto visit = [&](const std::string& key, const Value& value) -> std::expected<void, Error> {
    if (key == "meta") {
      // "meta" is checked for its shape, null or object, but never added to the result.
      if (!value.is_null() && !value.is_object())
        return std::unexpected(util::json::detail::value_error(value, util::json::invalid_type(value, "struct Meta")));
      return {};
    }
    // Null counts as absent for the optional endpoints: "revokeCert": null is skipped, while
    // "newOrder": null goes on to read_string.
    if (value.is_null() && key != "newNonce" && key != "newAccount" && key != "newOrder") return {};
    auto s = util::json::read_string(value);
    if (!s) return std::unexpected(s.error());
    urls.emplace_back(key, std::move(*s));
    return {};
  };
  if (auto r = util::json::read_struct(v, "DirectoryUrls", util::json::Duplicates::error, known, visit); !r)
    return std::unexpected(r.error());
  for (const char* required : {"newNonce", "newAccount", "newOrder"}) {
    bool found = false;
    for (const auto& [k, _] : urls) found = found || k == required;
    if (!found) return std::unexpected(Error{fmt::format("missing field `{}`", required), v.end()});
  }
  return urls;
}

}  // namespace

// "id" and "key_pkcs8" must be present; "directory" and "urls" may be missing, and
// Account::restore decides whether one of them is there to use. load_or_create_account answers an
// error from here with a new registration, so a stricter check would make it give up existing
// accounts.
std::expected<AcmeCredentials, std::string> parse_credentials(std::string_view text) {
  auto value = util::json::parse(text);
  if (!value) return std::unexpected(value.error().text());
  AcmeCredentials c;
  // Flags rather than a look at the strings, so that a member that is present but empty is not
  // reported as missing.
  bool have_id = false, have_key = false;
  auto known = [](std::string_view k) { return k == "id" || k == "key_pkcs8" || k == "directory" || k == "urls"; };
  auto visit = [&](const std::string& key, const Value& v) -> std::expected<void, Error> {
    if (key == "id") {
      auto s = util::json::read_string(v);
      if (!s) return std::unexpected(s.error());
      c.id = std::move(*s);
      have_id = true;
    } else if (key == "key_pkcs8") {
      auto s = util::json::read_string(v);
      if (!s) return std::unexpected(s.error());
      // Decoded only as a check: the text is stored still encoded, and Account::restore decodes it
      // again to load the key.
      if (!base64url_decode(*s))
        return std::unexpected(Error{"invalid base64url (no padding) in `key_pkcs8`", v.end()});
      c.key_pkcs8 = std::move(*s);
      have_key = true;
    } else if (key == "directory") {
      // serialize_credentials writes null for a missing directory, so null has to read back as no
      // value.
      if (v.is_null()) return {};
      auto s = util::json::read_string(v);
      if (!s) return std::unexpected(s.error());
      c.directory = std::move(*s);
    } else if (key == "urls") {
      auto u = read_urls(v);
      if (!u) return std::unexpected(u.error());
      c.urls = std::move(*u);
    }
    return {};
  };
  if (auto r = util::json::read_struct(*value, "AcmeCredentials", util::json::Duplicates::error, known, visit); !r)
    return std::unexpected(r.error().text());
  if (!have_id) return std::unexpected(Error{"missing field `id`", value->end()}.text());
  if (!have_key) return std::unexpected(Error{"missing field `key_pkcs8`", value->end()}.text());
  return c;
}

// The ordered type keeps the members in the order they are assigned here. The output holds the
// private key, so whoever writes it must restrict access to the file.
std::string serialize_credentials(const AcmeCredentials& credentials) {
  nlohmann::ordered_json j;
  j["id"] = credentials.id;
  j["key_pkcs8"] = credentials.key_pkcs8;
  j["directory"] = credentials.directory ? nlohmann::ordered_json(*credentials.directory) : nlohmann::ordered_json();
  return j.dump(2);
}

// A file that parses is final: if its account can't be restored, the error is returned and no new
// account is made. Only a file that can't be read or parsed leads to a registration, and the new
// account.json then replaces it.
asio::awaitable<std::expected<std::shared_ptr<Account>, std::string>> load_or_create_account(
    const AcmeContext& context) {
  // The staging setting changes the directory, so accounts of the staging and the production CA
  // never overwrite each other.
  const auto path = acme_dir(context) / "account.json";
  auto ex = co_await asio::this_coro::executor;
  http::Options options;
  // A CA that stops answering must not hold the certificate task for ever.
  options.timeout = std::chrono::seconds(60);
  options.ca_file = context.endpoints.ca_file;
  // ACME objects and a certificate chain are a few KiB each.
  options.reply_limit = 1 << 20;

  if (auto text = read_text_file(path)) {
    auto credentials = parse_credentials(*text);
    if (credentials) {
      auto http = http::Client::create(ex, options);
      if (!http) co_return std::unexpected(fmt::format("ACME HTTP client: {}", http.error()));
      auto account = co_await Account::restore(std::move(*http), *credentials, context.timing.now);
      if (!account)
        co_return std::unexpected(fmt::format("restore ACME account {}: {}", path.string(), account.error()));
      co_return std::move(*account);
    }
    logging::warn(kTarget, "ACME account file unreadable, creating a new account",
                  {{"path", path}, {"error", credentials.error()}});
  }

  std::vector<std::string> contact;
  // An email of blanks only is treated like no email and leaves the contact list empty.
  if (context.email) {
    const auto trimmed = util::trim(*context.email);
    if (!trimmed.empty()) contact.push_back("mailto:" + std::string(trimmed));
  }
  auto http = http::Client::create(ex, options);
  if (!http) co_return std::unexpected(fmt::format("ACME HTTP client: {}", http.error()));
  // An override wins over the staging flag; without one, the flag chooses between the two
  // configured directories.
  std::string directory = context.directory_override ? *context.directory_override
                                                     : (context.staging ? context.endpoints.staging_directory
                                                                        : context.endpoints.production_directory);
  auto created =
      co_await Account::create(std::move(*http), std::move(directory), std::move(contact), context.timing.now);
  if (!created) co_return std::unexpected(fmt::format("create ACME account: {}", created.error()));
  // The job owns copies of the path and the finished bytes, so it shares nothing with this
  // coroutine while it runs elsewhere.
  auto job = [path, bytes = serialize_credentials(created->second)] {
    return util::write_atomic(path, bytes, util::kSecretFileMode);
  };
  // File work would stall the executor, so it runs as a blocking job. The account is handed out
  // only once it is stored: after a failed write the caller gets an error although the CA has
  // already registered the key, and a later call may register another.
  if (auto written = util::async::flatten(co_await util::async::run_blocking(std::move(job))); !written)
    co_return std::unexpected(written.error());
  logging::info(kTarget, "ACME account created", {{"staging", context.staging}});
  co_return std::move(created->first);
}

}  // namespace certificates::acme
