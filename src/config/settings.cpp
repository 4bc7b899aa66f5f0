/*
 * Converts the settings between JSON text and the Settings record, and loads and saves them on
 * disk. Reading runs from the file text through the JSON parser to a section dispatcher, then to a
 * key table whose rows call a typed reader for one member. Writing builds an ordered JSON object
 * and passes its text to the atomic writer. The key names stand both in the tables and in to_json,
 * so a renamed or added key has to change in both places or it will not survive a save and a load.
 */
#include "config/settings.h"

#include <fmt/format.h>

#include "log/log.h"
#include "util/atomic_write.h"
#include "util/read_file.h"
#include "util/text.h"

namespace config {
namespace {

using util::json::Duplicates;
using util::json::Error;
using util::json::Value;
using R = std::expected<void, Error>;

constexpr const char* kTarget = "tavrelunequenvale_lib::config";

// Moves a successful result into out; on an error out keeps its earlier value and the error goes
// up unchanged.
template <class T>
R assign(std::expected<T, Error> r, T& out) {
  if (!r) return std::unexpected(r.error());
  out = std::move(*r);
  return {};
}

R read_bool(const Value& v, bool& out) { return assign(util::json::read_bool(v), out); }
R read_text(const Value& v, std::string& out) { return assign(util::json::read_string(v), out); }
// The upper bound is handed to read_unsigned, so 65536 comes back as an error and the cast below
// cannot drop bits.
R read_port(const Value& v, std::uint16_t& out) {
  auto r = util::json::read_unsigned(v, 65535, "u16");
  if (!r) return std::unexpected(r.error());
  out = static_cast<std::uint16_t>(*r);
  return {};
}
R read_limit(const Value& v, std::uint32_t& out) {
  auto r = util::json::read_unsigned(v, 4294967295u, "u32");
  if (!r) return std::unexpected(r.error());
  out = static_cast<std::uint32_t>(*r);
  return {};
}
// JSON null clears the optional, while a string, even an empty one, sets it. to_json writes an
// unset optional as null, so the two forms round-trip.
R read_optional_text(const Value& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  std::string s;
  if (auto r = read_text(v, s); !r) return r;
  out = std::move(s);
  return {};
}

// Table-driven section reading: one row per key, in the order the file writes them.
template <class Section>
struct Key {
  const char* name;
  R (*read)(const Value&, Section&);
};

// Looks each JSON key up in the table by a linear search and lets the matching row write its
// member of out. A key that is absent from the JSON is not visited, so its member keeps the value
// out came in with. The second callback dereferences find(k) unchecked, which relies on
// read_struct visiting only names the first callback accepted.
template <class Section, std::size_t N>
R read_section(const Value& v, const char* struct_name, Duplicates dup, const Key<Section> (&keys)[N], Section& out) {
  auto find = [&](std::string_view k) -> const Key<Section>* {
    for (const auto& key : keys)
      if (k == key.name) return &key;
    return nullptr;
  };
  return util::json::read_struct(
      v, struct_name, dup, [&](std::string_view k) { return find(k) != nullptr; },
      [&](std::string_view k, const Value& value) { return find(k)->read(value, out); });
}

// The lambda captures nothing, so it converts to the plain function pointer that Key holds. The
// member has to be a macro argument because it is pasted into the member access.
#define FIELD(Section, key, reader, member)                             \
  Key<Section> {                                                        \
    key, [](const Value& v, Section& s) { return reader(v, s.member); } \
  }

const Key<SyncplaySettings> kSyncplayKeys[] = {
    FIELD(SyncplaySettings, "enabled", read_bool, enabled),
    FIELD(SyncplaySettings, "port", read_port, port),
    FIELD(SyncplaySettings, "password", read_text, password),
    FIELD(SyncplaySettings, "motd", read_text, motd),
    FIELD(SyncplaySettings, "isolateRooms", read_bool, isolate_rooms),
    FIELD(SyncplaySettings, "disableChat", read_bool, disable_chat),
    FIELD(SyncplaySettings, "disableReady", read_bool, disable_ready),
    FIELD(SyncplaySettings, "maxChatMessageLength", read_limit, max_chat_message_length),
    FIELD(SyncplaySettings, "maxUsernameLength", read_limit, max_username_length),
    FIELD(SyncplaySettings, "upnp", read_bool, upnp),
};

const Key<JellyfinSettings> kJellyfinKeys[] = {
    FIELD(JellyfinSettings, "enabled", read_bool, enabled),
    FIELD(JellyfinSettings, "httpPort", read_port, http_port),
    FIELD(JellyfinSettings, "httpsPort", read_port, https_port),
    FIELD(JellyfinSettings, "upnp", read_bool, upnp),
    FIELD(JellyfinSettings, "setupComplete", read_bool, setup_complete),
    FIELD(JellyfinSettings, "adminUser", read_optional_text, admin_user),
    FIELD(JellyfinSettings, "adminUserId", read_optional_text, admin_user_id),
    FIELD(JellyfinSettings, "deviceId", read_text, device_id),
};

const Key<TlsSettings> kTlsKeys[] = {
    FIELD(TlsSettings, "enabled", read_bool, enabled),
    FIELD(TlsSettings, "duckdnsDomain", read_text, duckdns_domain),
    FIELD(TlsSettings, "email", read_text, email),
    FIELD(TlsSettings, "staging", read_bool, staging),
};

const Key<BrowserSettings> kBrowserKeys[] = {FIELD(BrowserSettings, "enabled", read_bool, enabled)};
const Key<UpdateSettings> kUpdateKeys[] = {FIELD(UpdateSettings, "auto", read_bool, auto_check)};

#undef FIELD

}  // namespace

// Each section is reset by an assignment such as s.tls = {}, which also yields the reference that
// read_section fills. A repeated section therefore starts again from the defaults instead of
// merging: where the later key wins, a first tls with enabled true and a second with only an email
// end with enabled false.
std::expected<Settings, Error> read_settings(const Value& value, Duplicates dup) {
  Settings s;
  auto section = [&](std::string_view key, const Value& v) -> R {
    if (key == "syncplay") return read_section(v, "SyncplaySettings", dup, kSyncplayKeys, s.syncplay = {});
    if (key == "jellyfin") return read_section(v, "JellyfinSettings", dup, kJellyfinKeys, s.jellyfin = {});
    if (key == "tls") return read_section(v, "TlsSettings", dup, kTlsKeys, s.tls = {});
    if (key == "browser") return read_section(v, "BrowserSettings", dup, kBrowserKeys, s.browser = {});
    // Reached for "updates" alone, since known lets no other name through. A new section needs a
    // branch above and an entry in known, or its value would be read as UpdateSettings.
    return read_section(v, "UpdateSettings", dup, kUpdateKeys, s.updates = {});
  };
  auto known = [](std::string_view k) {
    return k == "syncplay" || k == "jellyfin" || k == "tls" || k == "browser" || k == "updates";
  };
  if (auto r = util::json::read_struct(value, "Settings", dup, known, section); !r) return std::unexpected(r.error());
  return s;
}

// Parses the whole text first, so a syntax error is reported before any section is looked at.
std::expected<Settings, Error> parse_settings_file(std::string_view text) {
  auto value = util::json::parse(text);
  if (!value) return std::unexpected(value.error());
  return read_settings(*value, Duplicates::error);
}

nlohmann::ordered_json to_json(const Settings& s) {
  nlohmann::ordered_json j;
  j["syncplay"] = {
      {"enabled", s.syncplay.enabled},
      {"port", s.syncplay.port},
      {"password", s.syncplay.password},
      {"motd", s.syncplay.motd},
      {"isolateRooms", s.syncplay.isolate_rooms},
      {"disableChat", s.syncplay.disable_chat},
      {"disableReady", s.syncplay.disable_ready},
      {"maxChatMessageLength", s.syncplay.max_chat_message_length},
      {"maxUsernameLength", s.syncplay.max_username_length},
      {"upnp", s.syncplay.upnp},
  };
  j["jellyfin"] = {
      {"enabled", s.jellyfin.enabled},
      {"httpPort", s.jellyfin.http_port},
      {"httpsPort", s.jellyfin.https_port},
      {"upnp", s.jellyfin.upnp},
      {"setupComplete", s.jellyfin.setup_complete},
      {"adminUser", util::json::or_null(s.jellyfin.admin_user)},
      {"adminUserId", util::json::or_null(s.jellyfin.admin_user_id)},
      {"deviceId", s.jellyfin.device_id},
  };
  j["tls"] = {
      {"enabled", s.tls.enabled},
      {"duckdnsDomain", s.tls.duckdns_domain},
      {"email", s.tls.email},
      {"staging", s.tls.staging},
  };
  // The double braces matter: a list of pairs becomes a JSON object, whereas a single {"enabled",
  // true} would become an array of two values.
  j["browser"] = {{"enabled", s.browser.enabled}};
  j["updates"] = {{"auto", s.updates.auto_check}};
  return j;
}

// With the replace handler, invalid UTF-8 in a string becomes the replacement character, where the
// default handler would throw. Valid non-ASCII text is written as it is, not as escapes.
std::string serialize_settings(const Settings& settings) {
  return to_json(settings).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<void, std::string> write_settings(const Settings& settings, const std::filesystem::path& path) {
  // The Syncplay password lives in it.
  return util::write_atomic(path, serialize_settings(settings), util::kSecretFileMode);
}

Settings load_settings(const std::filesystem::path& config_dir) {
  const auto path = config_dir / kSettingsFile;
  auto bad = path;
  // Appends to the file name itself, giving settings.json.bad beside the original; the / operator
  // would add a path component.
  bad += ".bad";
  // Our own file holds a few KiB; anything past this is not settings, and reading it whole
  // would cost the start-up its memory and its time.
  constexpr std::size_t kLimit = 4 << 20;
  // keep_head makes a too_large error carry the start of the file, which is what gets saved as the
  // .bad copy.
  auto read = util::read_file(path, kLimit, {.keep_head = true});
  if (!read) {
    // No file is the normal first start, so it gives the defaults without a warning.
    if (read.error().kind == util::ReadFailure::missing) return Settings{};
    // The defaults will be written over this file soon; keep what fits of what the user had.
    if (read.error().kind == util::ReadFailure::too_large)
      (void)util::write_atomic(bad, read.error().head, util::kSecretFileMode);
    logging::warn(kTarget, "settings file unreadable, using defaults", {{"error", read.error().text}});
    return Settings{};
  }
  auto parsed = parse_settings_file(*read);
  if (parsed) return *parsed;
  (void)util::write_atomic(bad, *read, util::kSecretFileMode);
  logging::warn(kTarget, "settings file unreadable, using defaults", {{"error", parsed.error().text()}});
  return Settings{};
}

// Outer whitespace goes first, then trailing dots, then case, so " MyName.duckdns.org. " becomes
// "myname". The order matters: with the final dot still there, the suffix would not match.
std::expected<std::string, std::string> normalize_duckdns_domain(std::string_view name) {
  std::string_view s = util::trim(name);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  const std::string lowered = util::ascii_lower(s);
  std::string_view rest = lowered;
  if (rest.size() >= kDuckDnsSuffix.size() && rest.ends_with(kDuckDnsSuffix)) rest.remove_suffix(kDuckDnsSuffix.size());
  // What remains must be a single DNS label of 1 to 63 characters with no hyphen at either end. A
  // bare ".duckdns.org" leaves nothing and fails here, and "a.b" fails in the loop below because
  // of its dot.
  bool ok = !rest.empty() && rest.size() <= 63 && rest.front() != '-' && rest.back() != '-';
  for (char c : rest) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
  if (ok) return std::string(rest);
  return std::unexpected(fmt::format("invalid DuckDNS domain {} (expected e.g. myname or myname{})",
                                     util::debug_quote(lowered), kDuckDnsSuffix));
}

}  // namespace config
