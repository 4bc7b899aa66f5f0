/*
 * Keeps the installed.json record: turns an Installed into JSON text, writes it atomically, and
 * reads it back only when it still matches what is on disk. Writer and reader use the same five
 * key names, so the two must change together. Reading answers every rejected record with nullopt,
 * giving the caller no reason.
 */
#include <nlohmann/json.hpp>

#include "jellyfin/installer/installer.h"
#include "util/atomic_write.h"
#include "util/json.h"
#include "util/read_file.h"
#include "util/text.h"

namespace jellyfin::installer {
namespace {

namespace fs = std::filesystem;

// Whether `p` (links resolved) lies strictly inside the folder `root` (links resolved).
bool lies_inside(const fs::path& p, const fs::path& root) {
  std::error_code ec;
  // Resolves links and ".." in the part of the path that exists, so the comparison sees where the
  // path really leads. `root` is not resolved here and must arrive canonical.
  const auto real = fs::weakly_canonical(p, ec);
  if (ec) return false;
  auto r = root.begin();
  auto q = real.begin();
  // Whole components are compared, not characters: /b/install/10.1/x is not inside /b/install/10,
  // since "10.1" differs from "10".
  for (; r != root.end(); ++r, ++q)
    if (q == real.end() || *q != *r) return false;
  // With no component left over, the path is `root` itself, which does not count as inside.
  return q != real.end();
}

}  // namespace

std::expected<std::string, std::string> installed_json(const Installed& record) {
  const std::string exe = record.exe.string();
  const std::string web = record.web.string();
  const std::string ffmpeg = record.ffmpeg ? record.ffmpeg->string() : std::string();
  // Checked before dumping, because nlohmann's dump() throws on invalid UTF-8 by default.
  if (!util::is_valid_utf8(exe) || !util::is_valid_utf8(web) || !util::is_valid_utf8(ffmpeg) ||
      !util::is_valid_utf8(record.version) || !util::is_valid_utf8(record.ffmpeg_version))
    return std::unexpected("path contains invalid UTF-8 characters");
  // The ordered variant keeps insertion order; the plain json type would sort the keys.
  nlohmann::ordered_json j;
  j["version"] = record.version;
  j["ffmpegVersion"] = record.ffmpeg_version;
  j["exe"] = exe;
  j["web"] = web;
  j["ffmpeg"] = record.ffmpeg ? nlohmann::ordered_json(ffmpeg) : nlohmann::ordered_json(nullptr);
  return j.dump(2);
}

std::expected<void, std::string> write_installed(const fs::path& base, const Installed& record) {
  auto text = installed_json(record);
  if (!text) return std::unexpected(text.error());
  return util::write_atomic(base / "installed.json", *text);
}

std::optional<Installed> read_installed(const fs::path& base, std::string_view pinned_version) {
  // Our record is five short members; past this it is not one.
  constexpr std::size_t kLimit = 64 << 10;
  const auto text = util::read_file(base / "installed.json", kLimit);
  if (!text) return std::nullopt;
  auto doc = util::json::parse(*text);
  if (!doc) return std::nullopt;

  Installed record;
  // These flags tell a missing member from one that is present. ffmpeg has none, so leaving it out
  // reads the same as null: no ffmpeg.
  bool has_version = false, has_ffmpeg_version = false, has_exe = false, has_web = false;
  auto known = [](std::string_view k) {
    return k == "version" || k == "ffmpegVersion" || k == "exe" || k == "web" || k == "ffmpeg";
  };
  auto visit = [&](const std::string& key, const util::json::Value& v) -> std::expected<void, util::json::Error> {
    if (key == "ffmpeg") {
      if (v.is_null()) return {};
      auto s = util::json::read_string(v);
      if (!s) return std::unexpected(s.error());
      record.ffmpeg = fs::path(*s);
      return {};
    }
    auto s = util::json::read_string(v);
    if (!s) return std::unexpected(s.error());
    if (key == "version") record.version = *s, has_version = true;
    if (key == "ffmpegVersion") record.ffmpeg_version = *s, has_ffmpeg_version = true;
    if (key == "exe") record.exe = *s, has_exe = true;
    if (key == "web") record.web = *s, has_web = true;
    return {};
  };
  if (!util::json::read_struct(*doc, "Installed", util::json::Duplicates::error, known, visit)) return std::nullopt;
  if (!has_version || !has_ffmpeg_version || !has_exe || !has_web) return std::nullopt;

  // From here on the version equals the caller's pinned one, so the folder path built from it
  // below is not chosen by the file's contents.
  if (record.version != pinned_version) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(record.exe, ec) || !fs::is_directory(record.web, ec)) return std::nullopt;
  // The record names what is started as the server; it may only point into the version's
  // own folder, never at some other program on the machine.
  const auto version_dir = fs::canonical(base / "install" / record.version, ec);
  // canonical() fails when the version folder does not exist, which also means there is no usable
  // record.
  if (ec) return std::nullopt;
  if (!lies_inside(record.exe, version_dir) || !lies_inside(record.web, version_dir)) return std::nullopt;
  if (record.ffmpeg && !lies_inside(*record.ffmpeg, version_dir)) return std::nullopt;
  return record;
}

}  // namespace jellyfin::installer
