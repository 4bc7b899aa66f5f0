// Installing the pinned Jellyfin: unpacking its archives into a staging folder, finding
// the server, its web client and ffmpeg, and the installed-version record.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace jellyfin::installer {

// One installation, as recorded in installed.json in the Jellyfin base folder.
struct Installed {
  std::string version;
  std::string ffmpeg_version;
  std::filesystem::path exe;
  std::filesystem::path web;
  std::optional<std::filesystem::path> ffmpeg;
  bool operator==(const Installed&) const = default;
};

// The executables sought in the archives, named for the build target.
#ifdef _WIN32
inline constexpr std::string_view kServerExecutable = "jellyfin.exe";
inline constexpr std::string_view kFfmpegExecutable = "ffmpeg.exe";
#else
inline constexpr std::string_view kServerExecutable = "jellyfin";
inline constexpr std::string_view kFfmpegExecutable = "ffmpeg";
#endif

// Unpacks a "tar.xz" or "zip" archive into `dest` (created when missing). Entries that
// would leave `dest` are skipped, or fail the extraction when they are links; nothing is
// written through a link; setuid/setgid bits and owners are not restored.
std::expected<void, std::string> extract(const std::filesystem::path& archive, std::string_view format,
                                         const std::filesystem::path& dest);

// The first file called `name` in a breadth-first walk (entries sorted by name bytes).
std::optional<std::filesystem::path> find_file(const std::filesystem::path& root, std::string_view name);

// The first folder "jellyfin-web" holding a file "index.html", breadth first.
std::optional<std::filesystem::path> find_web_dir(const std::filesystem::path& root);

// What the built-in manifest pins, stamped into the record.
struct Versions {
  std::string jellyfin;
  std::string ffmpeg;
};

struct Archive {
  std::filesystem::path path;
  std::string format;
};

// Unpacks the archives into `staging`, finds the three paths and moves the staging folder
// to `version_dir`. Runs on the blocking pool.
std::expected<Installed, std::string> install_job(const std::filesystem::path& staging, const Archive& server,
                                                  const std::optional<Archive>& ffmpeg,
                                                  const std::optional<std::string>& bundled_ffmpeg,
                                                  const std::filesystem::path& version_dir,
                                                  const Versions& versions);

// installed.json's text: indented by two spaces, keys in record order, null for no ffmpeg.
// Fails with "path contains invalid UTF-8 characters".
std::expected<std::string, std::string> installed_json(const Installed& record);

// Writes <base>/installed.json atomically.
std::expected<void, std::string> write_installed(const std::filesystem::path& base, const Installed& record);

// The record in <base>/installed.json when it is usable: its version is `pinned_version`,
// `exe` is a file and `web` a folder, and every path lies inside <base>/install/<version>.
std::optional<Installed> read_installed(const std::filesystem::path& base, std::string_view pinned_version);

}  // namespace jellyfin::installer
