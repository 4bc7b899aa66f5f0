/*
 * Reads the release feed's JSON and decides whether it offers something newer than the running
 * version. Version texts are parsed strictly and compared by semantic-version precedence. The
 * offer is compared before the platform entry is looked up, so a feed without the target is an
 * error only when its version is newer.
 */
#include "updates/feed.h"

#include <cctype>
#include <charconv>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/json.h"

namespace updates::feed {
namespace {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; build metadata is dropped
};

bool numeric(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Rejects leading zeros and values beyond 64 bits: "0" and "10" pass, "01" does not.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!numeric(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Keeps empty pieces, so "1..2" yields "1", "" and "2", and an empty text yields one empty piece.
// Callers rely on this to reject stray dots.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto p = s.find(sep);
    out.push_back(s.substr(0, p));
    if (p == std::string_view::npos) return out;
    s.remove_prefix(p + 1);
  }
}

bool identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
  return true;
}

std::optional<Version> parse(std::string_view text) {
  // Build metadata is cut off first because it may itself contain '-': in "1.0.0+a-b" the dash
  // starts no pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto id : split(text.substr(plus + 1), '.'))
      if (!identifier(id)) return std::nullopt;
    text = text.substr(0, plus);
  }
  Version v;
  // Only the first dash separates, so "1.0.0-rc-1" has the single identifier "rc-1".
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto id : split(text.substr(dash + 1), '.')) {
      // Numeric identifiers must also pass number(); compare() dereferences its result without a
      // check.
      if (!identifier(id) || (numeric(id) && !number(id))) return std::nullopt;
      v.pre.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto a = number(core[0]), b = number(core[1]), c = number(core[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  return v;
}

int three_way(auto a, auto b) { return a < b ? -1 : (b < a ? 1 : 0); }

// Major, minor and patch decide first, then the pre-release identifiers from left to right. For
// example, 1.0.0-rc.2 ranks below 1.0.0-rc.10, because 2 and 10 compare as numbers and not as
// text.
int compare(const Version& a, const Version& b) {
  if (int c = three_way(a.major, b.major)) return c;
  if (int c = three_way(a.minor, b.minor)) return c;
  if (int c = three_way(a.patch, b.patch)) return c;
  // A release ranks above its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return three_way(a.pre.empty(), b.pre.empty());
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    const bool nx = numeric(x), ny = numeric(y);
    int c = 0;
    if (nx && ny) c = three_way(*number(x), *number(y));
    else if (nx != ny) c = nx ? -1 : 1;  // numeric identifiers rank lower
    else c = three_way(x, y);
    if (c) return c;
  }
  // When all shared identifiers are equal, the longer list ranks higher: 1.0.0-rc is below
  // 1.0.0-rc.1.
  return three_way(a.pre.size(), b.pre.size());
}

std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto x = parse(a), y = parse(b);
  if (!x || !y) return std::nullopt;
  return compare(*x, *y);
}

std::expected<std::optional<Release>, std::string> read(std::string_view body, std::string_view target,
                                                         std::string_view current) {
  const std::string invalid = "Could not fetch a valid release JSON from the remote";
  auto parsed = util::json::parse_tree(body);
  if (!parsed || !parsed->is_object()) return std::unexpected(invalid);
  nlohmann::json doc = std::move(*parsed);
  auto version = text_member(doc, "version");
  if (!version) return std::unexpected(invalid);
  // A leading "v" is how release tags are often written.
  std::string_view offered = *version;
  if (offered.starts_with('v')) offered.remove_prefix(1);
  auto order = compare_versions(offered, current);
  if (!order) return std::unexpected(fmt::format("invalid version {} in the release feed", *version));
  // Missing and null notes are both accepted; another type makes the whole feed invalid, even when
  // it offers nothing newer.
  if (auto notes = doc.find("notes"); notes != doc.end() && !notes->is_null() && !notes->is_string())
    return std::unexpected(invalid);
  if (auto date = doc.find("pub_date"); date != doc.end() && !date->is_null() && !date->is_string())
    return std::unexpected(invalid);
  if (*order <= 0) return std::optional<Release>();

  // Without a "platforms" member, the document itself must hold the url and signature.
  const nlohmann::json* entry = &doc;
  if (auto platforms = doc.find("platforms"); platforms != doc.end()) {
    if (!platforms->is_object()) return std::unexpected(invalid);
    auto it = platforms->find(std::string(target));
    if (it == platforms->end() || !it->is_object())
      return std::unexpected(fmt::format("the platform {} was not found in the release feed", target));
    entry = &*it;
  }
  auto url = text_member(*entry, "url");
  auto signature = text_member(*entry, "signature");
  if (!url || !signature) return std::unexpected(invalid);
  Release r;
  // Stored without the leading "v", so "v1.2.3" becomes "1.2.3".
  r.version = std::string(offered);
  r.notes = text_member(doc, "notes");
  r.url = *url;
  r.signature = *signature;
  return std::optional<Release>(std::move(r));
}

}  // namespace updates::feed
