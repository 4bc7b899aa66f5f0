#include "jellyfin/netconfig/netconfig.h"

#include <utility>
#include <vector>

#include <expat.h>
#include <fmt/format.h>

#include "util/atomic_write.h"
#include "util/read_file.h"
#include "util/text.h"
#include "util/xml.h"

namespace jellyfin::netconfig {
namespace {

constexpr std::string_view kRoot = "NetworkConfiguration";
constexpr std::string_view kHeader =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<NetworkConfiguration xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">\n";
constexpr std::string_view kFooter = "\n</NetworkConfiguration>\n";

// Expat reports namespaced names as "<uri><sep><local>". XML 1.0 text cannot hold U+0001,
// so it can never be mistaken for part of a name or URI.
constexpr char kNsSeparator = '\x01';

std::vector<std::pair<std::string_view, std::string>> managed_values(const JellyfinConfig& c) {
  const std::string http = std::to_string(c.http_port);
  const std::string https = std::to_string(c.https_port);
  return {
      {"InternalHttpPort", http},
      {"InternalHttpsPort", https},
      {"PublicHttpPort", http},
      {"PublicHttpsPort", https},
      {"EnableHttps", c.https ? "true" : "false"},
      {"RequireHttps", "false"},
      {"CertificatePath", c.https ? c.https->pfx_path : ""},
      {"CertificatePassword", c.https ? c.https->pfx_password : ""},
      {"EnableRemoteAccess", "true"},
      {"AutoDiscovery", "true"},
  };
}

std::string managed_line(std::string_view name, std::string_view value) {
  return fmt::format("  <{}>{}</{}>", name, xml_escape(value), name);
}

std::string_view local_name(const XML_Char* name) {
  std::string_view n(name);
  if (auto sep = n.rfind(kNsSeparator); sep != std::string_view::npos) return n.substr(sep + 1);
  return n;
}

// One direct child element of the root, by its source span.
struct Child {
  std::string local;
  std::size_t begin = 0;
  std::size_t end = 0;
};

struct Walk {
  XML_Parser parser = nullptr;
  int depth = 0;
  bool root_ok = false;
  std::vector<Child> children;
};

void on_start(void* data, const XML_Char* name, const XML_Char**) {
  auto* w = static_cast<Walk*>(data);
  if (w->depth == 0) {
    w->root_ok = local_name(name) == kRoot;
  } else if (w->depth == 1) {
    w->children.push_back(
        {std::string(local_name(name)), static_cast<std::size_t>(XML_GetCurrentByteIndex(w->parser)), 0});
  }
  ++w->depth;
}

void on_end(void* data, const XML_Char*) {
  auto* w = static_cast<Walk*>(data);
  --w->depth;
  if (w->depth == 1) {
    // The end tag's own bytes; for an empty-element tag expat reports no bytes here and
    // the start tag already covered the whole element.
    auto index = static_cast<std::size_t>(XML_GetCurrentByteIndex(w->parser));
    auto count = static_cast<std::size_t>(XML_GetCurrentByteCount(w->parser));
    auto& child = w->children.back();
    child.end = count == 0 ? index : index + count;
  }
}

// The root's direct children, or nothing when the text is not a NetworkConfiguration document.
std::optional<std::vector<Child>> parse_children(std::string_view text) {
  XML_Parser parser = XML_ParserCreateNS("UTF-8", kNsSeparator);
  if (!parser) return std::nullopt;
  Walk walk;
  walk.parser = parser;
  XML_SetUserData(parser, &walk);
  XML_SetElementHandler(parser, on_start, on_end);
  const bool ok = XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(parser);
  if (!ok || !walk.root_ok) return std::nullopt;
  return std::move(walk.children);
}

std::optional<std::string> read_text(const std::filesystem::path& file) {
  // Jellyfin's own file is a few KiB; past this it is no configuration worth keeping.
  constexpr std::size_t kLimit = 1 << 20;
  auto text = util::read_file(file, kLimit);
  if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::string xml_escape(std::string_view text) { return util::xml::escape(text, util::xml::Apostrophe::kept); }

std::string render(const std::optional<std::string_view>& existing, const JellyfinConfig& config) {
  const auto managed = managed_values(config);
  std::vector<std::string> lines;
  std::vector<bool> seen(managed.size(), false);

  if (existing) {
    std::string_view text = *existing;
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
    if (text.size() <= static_cast<std::size_t>(INT32_MAX)) {
      if (auto children = parse_children(text)) {
        for (const auto& child : *children) {
          std::size_t i = 0;
          while (i < managed.size() && managed[i].first != child.local) ++i;
          if (i < managed.size()) {
            seen[i] = true;
            lines.push_back(managed_line(managed[i].first, managed[i].second));
          } else {
            lines.push_back("  " + std::string(text.substr(child.begin, child.end - child.begin)));
          }
        }
      }
    }
  }
  for (std::size_t i = 0; i < managed.size(); ++i)
    if (!seen[i]) lines.push_back(managed_line(managed[i].first, managed[i].second));

  std::string out(kHeader);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  out += kFooter;
  return out;
}

std::expected<void, std::string> write_network_xml(const std::filesystem::path& config_dir,
                                                   const JellyfinConfig& config) {
  const auto file = config_dir / "network.xml";
  const auto existing = read_text(file);
  std::optional<std::string_view> view;
  if (existing) view = *existing;
  const std::string text = render(view, config);
  // Compared with the bytes as read, so a byte-order mark is dropped by one rewrite.
  if (existing && *existing == text) return {};
  // The file carries the HTTPS bundle's password.
  return util::write_atomic(file, text, util::kSecretFileMode);
}

}  // namespace jellyfin::netconfig
