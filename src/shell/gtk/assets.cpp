/*
 * Looks up page files under the window's own policy.
 */
#include "shell/gtk/assets.h"

#include "web/assets.h"

namespace shell::gtk {

std::optional<WindowAsset> window_asset(std::string_view path) {
  // Built on the first call and reused, as the policy text never changes.
  static const std::optional<std::string> policy = std::string(kContentSecurityPolicy);
  auto found = web::assets::lookup_asset(path, policy);
  if (!found) return std::nullopt;
  return WindowAsset{std::move(found->bytes), std::move(found->mime_type), std::move(found->csp_header)};
}

}  // namespace shell::gtk
