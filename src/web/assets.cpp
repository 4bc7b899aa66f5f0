/*
 * Serves the front-end files from a brotli-compressed table in memory. A request path is decoded,
 * normalised to a key, looked up through a perfect hash and decompressed, with fallback keys tried
 * in turn until one yields bytes. For an HTML page with a configured policy, the nonce
 * placeholders in the page are then filled and the same nonces are written into the policy header,
 * so body and header must be sent together. The media type is determined last, from the requested
 * name and the final bytes.
 */
#include "web/assets.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdint>
#include <map>

#include <brotli/decode.h>
#include <fmt/format.h>
#include <openssl/rand.h>

#include "log/log.h"
#include "util/text.h"
#include "web/asset_hash.h"
#include "web/embedded.h"

namespace web::assets {
namespace {

// The lookup belongs to the desktop shell (its asset provider, which the browser route
// shares), so its lines go under the shell's own target: the default filter keeps its
// errors and drops the fallback chatter of every favicon request.
constexpr const char* kTarget = "tavrelunequenvale_desktop::manager";
constexpr std::string_view kScriptNonceToken = "__TQ_SCRIPT_NONCE__";
constexpr std::string_view kStyleNonceToken = "__TQ_STYLE_NONCE__";

// A key can only be in the one slot it hashes to, so there is no probing. A negative slot is
// empty. An unknown key may still land on a used slot, which is why the stored path is compared as
// well.
const detail::StoredFile* find_stored(std::string_view key) {
  const auto& t = detail::kTable;
  const int index = t.slots[detail::path_hash(key, t.seed) % t.slot_count];
  if (index < 0) return nullptr;
  const auto& f = t.files[index];
  return key == f.path ? &f : nullptr;
}

// Skips leading white space, then compares without regard to case by upper-casing the input, so
// the listed tags must be in upper case. A blank or ">" has to follow the tag: "<p>" matches,
// while "<pre>" does not match "<P".
bool html_signature(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n' ||
                              bytes[i] == '\f'))
    ++i;
  static const char* const tags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                     "<DIV",           "<FONT", "<TABLE", "<A",     "<STYLE",  "<TITLE",
                                     "<B",             "<BODY", "<BR",    "<P",     "<!--"};
  for (std::string_view tag : tags) {
    // Asks for one byte more than the tag, which keeps the read of the following byte within the
    // text.
    if (bytes.size() - i < tag.size() + 1) continue;
    bool same = true;
    for (std::size_t k = 0; k < tag.size() && same; ++k)
      same = std::toupper(static_cast<unsigned char>(bytes[i + k])) == tag[k];
    const char next = bytes[i + tag.size()];
    if (same && (next == ' ' || next == '>')) return true;
  }
  return false;
}

std::optional<std::string> detect(std::string_view bytes) {
  if (html_signature(bytes)) return "text/html";
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return "image/gif";
  if (bytes.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  return std::nullopt;
}

std::string nonce() {
  std::uint64_t n = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&n), sizeof n);
  return std::to_string(n);
}

// Replaces each placeholder by a fresh nonce; returns the nonces in order.
std::vector<std::string> fill_nonces(std::string& page, std::string_view token) {
  std::vector<std::string> made;
  for (std::size_t at = page.find(token); at != std::string::npos; at = page.find(token, at)) {
    made.push_back(nonce());
    page.replace(at, token.size(), made.back());
    // Continues behind the inserted number. Each placeholder gets a number of its own, so the
    // header has to list all of them.
    at += made.back().size();
  }
  return made;
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Parses the policy into directives, adds the sources this page needs and joins it all again. It
// changes the page in place while doing so.
std::string policy_header(std::string& page, const std::string& policy, std::string_view key) {
  std::map<std::string, std::vector<std::string>> directives;
  // The map sorts its keys, so this list keeps the sequence in which the directives appeared.
  std::vector<std::string> order;
  std::size_t start = 0;
  // The last piece ends at the end of the policy and sets start one past it, which ends the loop.
  // Empty pieces, as after a closing ";", yield no words and are dropped.
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string::npos) end = policy.size();
    auto piece = util::trim(std::string_view(policy).substr(start, end - start));
    auto w = words(piece);
    if (!w.empty()) {
      std::string name(w[0]);
      if (!directives.contains(name)) order.push_back(name);
      directives[name].assign(w.begin() + 1, w.end());
    }
    start = end + 1;
  }
  std::vector<std::string> scripts, styles;
  for (auto& s : EmbeddedFileTable::instance().csp_sources(key))
    (s.kind == CspKind::script ? scripts : styles).push_back(s.text);
  // Leaves the directive alone when the page has no placeholder and there is no collected source.
  // Otherwise the directive is created if absent, gets 'self' once, then the nonces and the
  // collected sources. With no script-src, one placeholder and no hash, the result is "script-src
  // 'self' 'nonce-123'". A new directive replaces the default-src fallback in the browser, so
  // without 'self' the page's own files could be blocked.
  auto extend = [&](const std::string& name, std::string_view token, const std::vector<std::string>& collected) {
    auto nonces = fill_nonces(page, token);
    if (nonces.empty() && collected.empty()) return;
    if (!directives.contains(name)) order.push_back(name);
    auto& sources = directives[name];
    if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) sources.push_back("'self'");
    for (auto& n : nonces) sources.push_back(fmt::format("'nonce-{}'", n));
    for (auto& c : collected) sources.push_back(c);
  };
  extend("script-src", kScriptNonceToken, scripts);
  extend("style-src", kStyleNonceToken, styles);
  std::string out;
  for (const auto& name : order) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : directives[name]) out += " " + s;
  }
  return out;
}

}  // namespace

const EmbeddedFileTable& EmbeddedFileTable::instance() {
  static const EmbeddedFileTable table;
  return table;
}

std::optional<std::string> brotli_decode(std::string_view stream, std::size_t capacity_hint) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  out.reserve(capacity_hint);
  std::uint8_t input[4096];
  std::uint8_t output[4096];
  std::size_t offset = 0;
  std::size_t avail_in = 0;
  const std::uint8_t* next_in = input;
  // Starting in this state makes the first round load input.
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  for (;;) {
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      // Leaving here keeps the needs-more-input state, so an empty or cut-off stream ends as
      // nothing rather than as partial text.
      if (offset >= stream.size()) break;
      avail_in = std::min(sizeof input, stream.size() - offset);
      std::memcpy(input, stream.data() + offset, avail_in);
      offset += avail_in;
      next_in = input;
    }
    // The output buffer is emptied every round. When it filled up before the input was used,
    // next_in and avail_in still mark the rest, and the next round continues there without loading
    // more.
    std::size_t avail_out = sizeof output;
    std::uint8_t* next_out = output;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(output), sizeof output - avail_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS || r == BROTLI_DECODER_RESULT_ERROR) break;
  }
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::optional<std::string> EmbeddedFileTable::get(std::string_view key) const {
  const auto* f = find_stored(key);
  if (!f) return std::nullopt;
  // The compressed size serves only as the initial capacity; the string grows beyond it as needed.
  return brotli_decode(std::string_view(reinterpret_cast<const char*>(f->stream), f->stored_size), f->stored_size);
}

std::vector<std::pair<std::string_view, std::string_view>> EmbeddedFileTable::list() const {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  for (std::size_t i = 0; i < detail::kTable.count; ++i) {
    const auto& f = detail::kTable.files[i];
    out.emplace_back(f.path, std::string_view(reinterpret_cast<const char*>(f.stream), f.stored_size));
  }
  return out;
}

std::vector<CspSource> EmbeddedFileTable::csp_sources(std::string_view) const {
  // One global source, the script's hash; the start page adds none of its own.
  std::vector<CspSource> out;
  if (*detail::kTable.script_source) out.push_back({CspKind::script, detail::kTable.script_source});
  return out;
}

// Splits at both kinds of slash and drops empty and "." parts. Each kept part is followed by a
// slash, and the last slash is removed at the end: "a//./b/" becomes "/a/b/" and then "/a/b". An
// empty path stays "/".
std::string asset_key(std::string_view path) {
  std::string key = "/";
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = i;
    while (j < path.size() && path[j] != '/' && path[j] != '\\') ++j;
    auto part = path.substr(i, j - i);
    if (!part.empty() && part != ".") {
      key += part;
      key += '/';
    }
    i = j + 1;
  }
  if (key.size() > 1) key.pop_back();
  return key;
}

std::string media_type(std::string_view name, std::string_view bytes) {
  // An SVG that opens with a comment would match the HTML signature "<!--", so for this extension
  // the name decides.
  if (!name.ends_with(".svg")) {
    if (auto t = detect(bytes); t && *t != "text/plain") return *t;
  }
  const auto dot = name.rfind('.');
  // Without a dot the whole name is compared, so a route such as "settings" matches no entry and
  // gets text/html.
  const std::string_view ext = dot == std::string_view::npos ? name : name.substr(dot + 1);
  static const std::pair<std::string_view, std::string_view> types[] = {
      {"js", "text/javascript"}, {"mjs", "text/javascript"}, {"css", "text/css"},
      {"less", "text/css"},      {"sass", "text/css"},       {"styl", "text/css"},
      {"csv", "text/csv"},       {"html", "text/html"},      {"ico", "image/vnd.microsoft.icon"},
      {"json", "application/json"}, {"jsonld", "application/ld+json"}, {"mp4", "video/mp4"},
      {"bin", "application/octet-stream"}, {"rtf", "application/rtf"}, {"svg", "image/svg+xml"},
      {"txt", "text/plain"}};
  for (const auto& [e, t] : types)
    if (e == ext) return std::string(t);
  return "text/html";
}

std::expected<AssetResponse, std::string> lookup_asset(std::string_view path,
                                                       const std::optional<std::string>& policy) {
  // Removes one slash before decoding, so a trailing "%2F" is not affected. The path "/" becomes
  // empty here and leads to the start page.
  if (path.ends_with('/')) path.remove_suffix(1);
  // The percent escapes come first because they can produce bytes that aren't UTF-8, which the
  // lossy step then replaces.
  std::string name = util::decode_utf8_lossy(util::percent_decode(path));
  if (name.empty()) name = "index.html";
  else if (name.front() == '/') name.erase(0, 1);

  const auto& table = EmbeddedFileTable::instance();
  std::string key = asset_key(name);
  auto bytes = table.get(key);
  // For "settings" the keys tried are "/settings", "/settings.html", "/settings/index.html" and
  // "/index.html". A stored file that fails to decompress counts as not found and moves on to the
  // next key. The key variable ends up naming the entry that was served.
  if (!bytes) {
    logging::debug(kTarget, fmt::format("Asset `{}` not found; fallback to {}.html", name, name));
    key = asset_key(name + ".html");
    bytes = table.get(key);
  }
  if (!bytes) {
    logging::debug(kTarget, fmt::format("Asset `{}` not found; fallback to {}/index.html", name, name));
    key = asset_key(name + "/index.html");
    bytes = table.get(key);
  }
  if (!bytes) {
    logging::debug(kTarget, fmt::format("Asset `{}` not found; fallback to index.html", name));
    key = asset_key("index.html");
    bytes = table.get(key);
  }
  if (!bytes) {
    auto message = fmt::format("asset not found: {}", name);
    logging::error(kTarget, message);
    return std::unexpected(message);
  }
  AssetResponse response;
  response.bytes = std::move(*bytes);
  // Tests the served key, not the requested name: "settings" has no extension, yet it may have
  // been answered by an HTML page. The bytes must already be in the response, since this call
  // rewrites them. Without a policy the placeholders stay in the page.
  if (key.ends_with(".html") && policy) response.csp_header = policy_header(response.bytes, *policy, key);
  // The content is checked before the extension, so a missing "x.js" answered with a page that
  // opens with an HTML tag is still sent as text/html.
  response.mime_type = media_type(name, response.bytes);
  return response;
}

}  // namespace web::assets
