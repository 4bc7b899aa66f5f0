// Installing the pinned Jellyfin: unpacking its archives into a staging folder, finding
// the server, its web client and ffmpeg, and the installed-version record.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "jellyfin/config.h"
#include "net/http/http.h"
#include "util/clock.h"
#include "util/product.h"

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
[[nodiscard]] std::expected<void, std::string> extract(const std::filesystem::path& archive, std::string_view format,
                                         const std::filesystem::path& dest);

// The first file called `name` in a breadth-first walk (entries sorted by name bytes).
std::optional<std::filesystem::path> find_file(const std::filesystem::path& root, std::string_view name);

// The first folder "jellyfin-web" holding a file "index.html", breadth first (name order).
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
[[nodiscard]] std::expected<Installed, std::string> install_job(const std::filesystem::path& staging,
                                                                const Archive& server,
                                                                const std::optional<Archive>& ffmpeg,
                                                                const std::optional<std::string>& bundled_ffmpeg,
                                                                const std::filesystem::path& version_dir,
                                                                const Versions& versions);

// installed.json's text: indented by two spaces, keys in record order, null for no ffmpeg.
// Fails with "path contains invalid UTF-8 characters".
[[nodiscard]] std::expected<std::string, std::string> installed_json(const Installed& record);

// Writes <base>/installed.json atomically.
[[nodiscard]] std::expected<void, std::string> write_installed(const std::filesystem::path& base,
                                                               const Installed& record);

// The record in <base>/installed.json when it is usable: its version is `pinned_version`,
// `exe` is a file and `web` a folder, and every path lies inside <base>/install/<version>.
std::optional<Installed> read_installed(const std::filesystem::path& base, std::string_view pinned_version);

// ---- the manifest and the download ---------------------------------------------------

struct Artifact {
  std::string url;
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::uint64_t size = 0;
  std::string format;  // "zip" or "tar.xz"
};

struct PlatformEntry {
  Artifact server;
  std::optional<Artifact> ffmpeg;
  std::optional<std::string> bundled_ffmpeg;
};

struct Manifest {
  std::string jellyfin;
  std::string ffmpeg;
  std::map<std::string, PlatformEntry> platforms;
};

[[nodiscard]] std::expected<Manifest, std::string> parse_manifest(std::string_view text);
// The manifest built into the program, parsed afresh.
Manifest embedded_manifest();
// "linux-x86_64" and the like, from the build target.
std::string platform_key();

using ProgressFn = std::function<void(const JellyfinProgress&)>;

// What an installation fetches and how; tests point it at a local server.
struct InstallOptions {
  std::optional<Manifest> manifest;  // none: the built-in one
  std::string platform = platform_key();
  std::chrono::milliseconds connect_timeout{20'000};
  std::chrono::milliseconds progress_interval{250};
  util::SteadyClock now = util::steady_now;  // paces the progress reports
};

inline constexpr const char* kUserAgent = util::kUserAgent;

// Fetches one archive to `dest`: reuses a complete file, guards the size, checks the
// SHA-256 while the body streams into <dest minus its last extension>.part.
boost::asio::awaitable<std::expected<void, std::string>> download(
    net::http::Client& client, const Artifact& artifact, std::filesystem::path dest, std::uint64_t offset,
    std::uint64_t total, ProgressFn progress,
    std::chrono::milliseconds progress_interval = std::chrono::milliseconds(250),
    util::SteadyClock now = util::steady_now);

// The whole installation under the Jellyfin base folder; returns the new record, or the
// record already there.
boost::asio::awaitable<std::expected<Installed, std::string>> install(std::filesystem::path base, ProgressFn progress,
                                                                      InstallOptions options = {});

// The lower-case hexadecimal SHA-256 of a file, read in 8,192-byte pieces.
std::optional<std::string> file_sha256(const std::filesystem::path& file);

}  // namespace jellyfin::installer
