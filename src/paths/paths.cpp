/*
 * Works out the configuration and data folders from the environment, and creates them on disk.
 * AppPaths::resolve only computes paths: the program's own override comes first, then the XDG
 * variables, then the home directory. create_folders takes that result and makes both folders.
 * Variables are read through the EnvLookup passed in, so a caller can supply values other than the
 * process environment.
 */
#include "paths/paths.h"

#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/file_modes.h"
#include "util/os_error.h"
#include "util/product.h"
#include "util/text.h"

namespace paths {
namespace {

constexpr const char* kMaker = "Tavrelune";
constexpr const char* kProduct = util::kProductName;

std::optional<std::string> home_dir(const EnvLookup& env) {
  if (auto h = env("HOME"); h && !h->empty()) return h;
  // An unset or empty HOME falls back to the user database. The text is copied at once because a
  // later getpwuid call may overwrite it.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir);
  return std::nullopt;
}

// An XDG base folder: the variable when it holds an absolute path, else HOME/<fallback>.
std::optional<std::filesystem::path> xdg_dir(const EnvLookup& env, const char* var, const char* fallback) {
  // A relative value counts as unset: XDG_DATA_HOME=share with HOME=/home/u gives
  // /home/u/.local/share.
  if (auto v = env(var); v && !v->empty() && (*v)[0] == '/') return std::filesystem::path(*v);
  if (auto home = home_dir(env)) return std::filesystem::path(*home) / fallback;
  return std::nullopt;
}

std::expected<void, std::string> create_private(const std::filesystem::path& dir) {
  if (auto ec = util::create_folders(dir)) return std::unexpected(util::os_error_text(ec));
  // Tokens and keys live below these folders; nobody else needs to look inside, also
  // when the folder was there before us.
  if (::chmod(dir.c_str(), util::kFolderMode) != 0) return std::unexpected(util::last_os_error());
  return {};
}

}  // namespace

std::optional<std::string> system_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::expected<AppPaths, std::string> AppPaths::resolve(const EnvLookup& env) {
  // An override that is not valid UTF-8 is passed over, and the XDG folders apply.
  if (auto home = env("TAVRELUNEQUENVALE_HOME"); home && util::is_valid_utf8(*home)) {
    const std::filesystem::path base(*home);
    return AppPaths{base / "config", base / "data"};
  }
  auto config = xdg_dir(env, "XDG_CONFIG_HOME", ".config");
  auto data = xdg_dir(env, "XDG_DATA_HOME", ".local/share");
  if (!config || !data) return std::unexpected("no home directory");
  return AppPaths{*config / kMaker / kProduct / "config", *data / kMaker / kProduct / "data"};
}

std::expected<void, std::string> create_folders(const AppPaths& p) {
  if (auto r = create_private(p.config_dir); !r) return r;
  return create_private(p.data_dir);
}

JellyfinDirs JellyfinDirs::make(const std::filesystem::path& base) {
  return JellyfinDirs{base / "data", base / "config", base / "cache", base / "log"};
}

}  // namespace paths
