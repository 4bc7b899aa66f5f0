// Where the program keeps its files: a configuration folder and a data folder.
#pragma once
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace paths {

// Looks up an environment variable; nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> system_env(const char* name);

struct AppPaths {
  std::filesystem::path config_dir;  // settings.json, secrets.json
  std::filesystem::path data_dir;    // jellyfin, acme

  // TAVRELUNEQUENVALE_HOME (any UTF-8 value, the empty text included) gives <home>/config
  // and <home>/data; otherwise the XDG config and data homes, each under
  // Tavrelune/TavreluneQuenvale. Fails with "no home directory".
  [[nodiscard]] static std::expected<AppPaths, std::string> resolve(const EnvLookup& env = system_env);
};

// Creates both folders (owner-only) with their parents: the data folder only once the
// configuration folder exists. The error is the system's text.
[[nodiscard]] std::expected<void, std::string> create_folders(const AppPaths& paths);

// The Jellyfin manager's four working folders under its base folder.
struct JellyfinDirs {
  std::filesystem::path data, config, cache, log;
  static JellyfinDirs make(const std::filesystem::path& base);
};

}  // namespace paths
