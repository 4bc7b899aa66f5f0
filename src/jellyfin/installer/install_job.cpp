/*
 * Turns unpacked archives into one version folder: everything is extracted and searched under
 * staging, and a single rename then puts the finished tree in place. A failure while extracting or
 * searching returns its error text before version_dir is touched. The paths found are kept
 * relative to staging, because the record must name them under version_dir.
 */
#include <fmt/format.h>

#include "jellyfin/installer/installer.h"
#include "util/os_error.h"

namespace jellyfin::installer {

namespace fs = std::filesystem;

std::expected<Installed, std::string> install_job(const fs::path& staging, const Archive& server,
                                                  const std::optional<Archive>& ffmpeg,
                                                  const std::optional<std::string>& bundled_ffmpeg,
                                                  const fs::path& version_dir, const Versions& versions) {
  std::error_code ignored;
  // Leftovers of an interrupted run would otherwise mix with the new files and could be picked up
  // by the searches below.
  fs::remove_all(staging, ignored);

  const auto server_dir = staging / "server";
  if (auto r = extract(server.path, server.format, server_dir); !r) return std::unexpected(r.error());

  std::optional<fs::path> ffmpeg_exe;
  if (ffmpeg) {
    const auto ffmpeg_dir = staging / "ffmpeg";
    if (auto r = extract(ffmpeg->path, ffmpeg->format, ffmpeg_dir); !r) return std::unexpected(r.error());
    ffmpeg_exe = find_file(ffmpeg_dir, kFfmpegExecutable);
    if (!ffmpeg_exe) return std::unexpected("ffmpeg not found in the jellyfin-ffmpeg archive");
  } else if (bundled_ffmpeg) {
    // Not finding the bundled ffmpeg is no error, unlike with a separate archive: the record then
    // simply has no ffmpeg.
    ffmpeg_exe = find_file(server_dir, *bundled_ffmpeg);
  }

  const auto exe = find_file(server_dir, kServerExecutable);
  if (!exe) return std::unexpected("jellyfin executable not found in the archive");
  const auto web = find_web_dir(server_dir);
  if (!web) return std::unexpected("jellyfin-web not found in the archive");

  // For example, <staging>/server/jellyfin becomes server/jellyfin here and
  // <version_dir>/server/jellyfin in the record.
  const auto exe_rel = exe->lexically_relative(staging);
  const auto web_rel = web->lexically_relative(staging);
  std::optional<fs::path> ffmpeg_rel;
  if (ffmpeg_exe) ffmpeg_rel = ffmpeg_exe->lexically_relative(staging);

  // A rename cannot replace a folder that still has entries, so the old one goes first.
  fs::remove_all(version_dir, ignored);
  std::error_code ec;
  fs::rename(staging, version_dir, ec);
  if (ec) return std::unexpected(fmt::format("install: {}", util::os_error_text(ec)));

  Installed record{versions.jellyfin, versions.ffmpeg, version_dir / exe_rel, version_dir / web_rel, std::nullopt};
  if (ffmpeg_rel) record.ffmpeg = version_dir / *ffmpeg_rel;
  return record;
}

}  // namespace jellyfin::installer
