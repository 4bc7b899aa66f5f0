// The embedded front-end files: the brotli-compressed table compiled into the program,
// the key normalisation and the lookup (with its fallbacks and media types) that both the
// window and the browser panel serve from.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web::assets {

enum class CspKind { script, style };

struct CspSource {
  CspKind kind;
  std::string text;  // the source expression, quotes included
};

struct AssetResponse {
  std::string bytes;  // plain content
  std::string mime_type;
  std::optional<std::string> csp_header;  // HTML pages only, when a policy is configured
};

class EmbeddedFileTable {
 public:
  // The table compiled into the program.
  static const EmbeddedFileTable& instance();

  // Plain bytes for a normalised key; nothing for an unknown key or a broken stream.
  std::optional<std::string> get(std::string_view key) const;
  // Every (path, stored compressed bytes) pair.
  std::vector<std::pair<std::string_view, std::string_view>> list() const;
  // The global sources, then the page's own (none for this build's one page).
  std::vector<CspSource> csp_sources(std::string_view page_key) const;
};

// "assets/x.js", "/assets//x.js" and "\assets\x.js" all give "/assets/x.js"; ".." stays.
std::string asset_key(std::string_view path);

// The file for a request path, with the fallbacks .html, /index.html and index.html;
// "asset not found: {}" only when the start page itself cannot be produced. `policy` is
// the configured content-security policy of the window, when there is one.
[[nodiscard]] std::expected<AssetResponse, std::string> lookup_asset(std::string_view path,
                                                       const std::optional<std::string>& policy = std::nullopt);

// The media type for a file name and its bytes.
std::string media_type(std::string_view name, std::string_view bytes);

// Decodes one brotli stream; nothing when it is broken or ends early.
std::optional<std::string> brotli_decode(std::string_view stream, std::size_t capacity_hint);

}  // namespace web::assets
