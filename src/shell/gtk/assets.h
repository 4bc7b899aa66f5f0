// The window's page files, served through the app:// scheme.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace shell::gtk {

struct WindowAsset {
  std::string bytes;
  std::string mime_type;
  std::optional<std::string> csp;  // the policy header, for HTML pages only
};

// The file for a URL path; a path without a file of its own gets the start page.
std::optional<WindowAsset> window_asset(std::string_view path);

// The configured policy of the window's pages, before the script hashes are added.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "connect-src ipc: http://ipc.localhost; script-src 'self'";

}  // namespace shell::gtk
