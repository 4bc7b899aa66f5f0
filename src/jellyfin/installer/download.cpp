/*
 * Brings a Jellyfin release onto the disk, going from a JSON manifest to a recorded installation.
 * `install` picks the platform's entry from the manifest and runs `download` for the server
 * archive and, where the entry has one, a separate ffmpeg archive. Each archive is written and
 * hashed piece by piece into a part file, which takes its final name only when size and SHA-256
 * match. Unpacking then runs as a job on the blocking pool while the coroutine waits for its
 * result. The installation record is written next, and only after that are the archives and older
 * versions deleted, so a failure up to that point leaves them in place.
 */
#include <cerrno>
#include <cstdio>
#include <exception>
#include <mutex>

#include <openssl/evp.h>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "jellyfin/installer/installer.h"
#include "log/log.h"
#include "util/async/blocking.h"
#include "util/async/notify.h"
#include "util/file_modes.h"
#include "util/json.h"
#include "util/openssl.h"
#include "util/os_error.h"
#include "util/random.h"

namespace jellyfin::installer {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = net::http;
namespace json = util::json;
constexpr const char* kTarget = "tavrelunequenvale_lib::jellyfin::installer";

// The include sits inside the initialiser, so the .inc file must hold only what can initialise a
// char array, such as a string literal.
constexpr const char kEmbeddedManifest[] =
#include "jellyfin_manifest.inc"
    ;

// All four keys are required. The flags note which ones were seen, because an empty string or a
// size of 0 could not be told from a missing key afterwards. The first absent one is named in the
// order url, sha256, size, format: an object with just `url` and `size` fails with "missing field
// `sha256`".
std::expected<Artifact, json::Error> read_artifact(const json::Value& v) {
  Artifact a;
  bool url = false, sha = false, size = false, format = false;
  auto known = [](std::string_view k) { return k == "url" || k == "sha256" || k == "size" || k == "format"; };
  auto visit = [&](const std::string& key, const json::Value& value) -> std::expected<void, json::Error> {
    if (key == "size") {
      auto n = json::read_unsigned(value, UINT64_MAX, "u64");
      if (!n) return std::unexpected(n.error());
      a.size = *n, size = true;
      return {};
    }
    auto s = json::read_string(value);
    if (!s) return std::unexpected(s.error());
    if (key == "url") a.url = *s, url = true;
    if (key == "sha256") a.sha256 = *s, sha = true;
    if (key == "format") a.format = *s, format = true;
    return {};
  };
  if (auto r = json::read_struct(v, "Artifact", json::Duplicates::error, known, visit); !r)
    return std::unexpected(r.error());
  for (auto [present, name] : {std::pair{url, "url"}, {sha, "sha256"}, {size, "size"}, {format, "format"}})
    if (!present) return std::unexpected(json::Error{fmt::format("missing field `{}`", name), std::nullopt});
  return a;
}

// Only `server` is required. A null `ffmpeg` or `bundled_ffmpeg` counts as absent, while a null
// `server` still goes to read_artifact like any other value.
std::expected<PlatformEntry, json::Error> read_entry(const json::Value& v) {
  PlatformEntry e;
  bool server = false;
  auto known = [](std::string_view k) { return k == "server" || k == "ffmpeg" || k == "bundled_ffmpeg"; };
  auto visit = [&](const std::string& key, const json::Value& value) -> std::expected<void, json::Error> {
    if (key == "bundled_ffmpeg") {
      if (value.is_null()) return {};
      auto s = json::read_string(value);
      if (!s) return std::unexpected(s.error());
      e.bundled_ffmpeg = *s;
      return {};
    }
    if (key == "ffmpeg" && value.is_null()) return {};
    auto a = read_artifact(value);
    if (!a) return std::unexpected(a.error());
    if (key == "server")
      e.server = *a, server = true;
    else
      e.ffmpeg = *a;
    return {};
  };
  if (auto r = json::read_struct(v, "PlatformEntry", json::Duplicates::error, known, visit); !r)
    return std::unexpected(r.error());
  if (!server) return std::unexpected(json::Error{"missing field `server`", std::nullopt});
  return e;
}

// The result of fclose is dropped here, which suits files that were only read or are being
// abandoned. keep_part closes the part file itself, because there a failed close means lost data.
struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

using Digest = util::openssl::MdCtx;

Digest new_digest() {
  Digest d(EVP_MD_CTX_new());
  if (d) EVP_DigestInit_ex(d.get(), EVP_sha256(), nullptr);
  return d;
}

// Finalising ends the context's use: it takes no more data unless it is initialised again. The 32
// bytes of a SHA-256 become 64 hex digits, which the callers compare with the manifest's value as
// plain text, so the manifest must use the letter case that to_hex produces.
std::string finish_digest(EVP_MD_CTX* d) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(d, out, &n);
  return util::to_hex(std::string_view(reinterpret_cast<const char*>(out), n));
}

// downloads/server.tar.xz is received as downloads/server.tar.part.
fs::path part_path(const fs::path& dest) {
  // Only the last extension is replaced, so server.zip becomes server.part. The server and ffmpeg
  // parts keep different names because their stems differ.
  auto p = dest;
  p.replace_extension("part");
  return p;
}

// A complete file from an earlier attempt is used as it is.
bool already_complete(const fs::path& dest, const Artifact& artifact) {
  std::error_code ec;
  // The size is compared first because it costs one lookup, while hashing reads the whole archive.
  // A missing file sets `ec` and counts as not complete.
  if (const auto size = fs::file_size(dest, ec); !ec && size == artifact.size) {
    if (auto digest = file_sha256(dest); digest && *digest == artifact.sha256) return true;
  }
  return false;
}

// The state the body handler writes into; it runs on the client's own strand.
struct Receiving {
  fs::path part;
  // Stays empty until the first accepted piece of the body arrives, so an error page never creates
  // a part file. transfer_error also reads it as a sign that the body had begun.
  File file;
  Digest digest = new_digest();
  std::uint64_t received = 0;
  // The status seen with the latest piece of the body; 0 means that no piece has arrived.
  int status = 0;
  // A local failure, such as a write error or too much data. It is kept here because the handler
  // can only return false, which says nothing about the cause.
  std::optional<std::string> error;
  util::SteadyClock now;
  std::chrono::steady_clock::time_point last_report;  // set when the part opens

  bool open_part() {
    const int fd = util::open_for_writing(part);
    // fdopen takes over the descriptor only when it succeeds, so after a failure the descriptor
    // has to be closed by hand.
    if (fd >= 0) file.reset(::fdopen(fd, "wb"));
    if (fd >= 0 && !file) ::close(fd);
    if (!file) {
      error = util::last_os_error();
      return false;
    }
    // Counting starts when the part opens, so the first progress report comes only after a full
    // interval has passed.
    last_report = now();
    return true;
  }

  // One piece of the body, written and hashed; false ends the transfer.
  bool take(const http::Response& head, std::string_view chunk, std::uint64_t size) {
    status = head.status;
    if (head.status >= 400) return false;  // an error page is not the archive
    if (!file && !open_part()) return false;
    if (std::fwrite(chunk.data(), 1, chunk.size(), file.get()) != chunk.size()) {
      error = util::last_os_error();
      return false;
    }
    EVP_DigestUpdate(digest.get(), chunk.data(), chunk.size());
    received += chunk.size();
    // Ends an overlong transfer at the first piece that goes past the expected size: with a size
    // of 100, two pieces of 60 stop it at 120. A body that is too short shows up only in
    // keep_part.
    if (received > size) {
      error = "download is larger than expected";
      return false;
    }
    return true;
  }
};

// Why the transfer did not bring the archive, in the words the user reads; none when it did.
std::optional<std::string> transfer_error(const Receiving& rx, const http::Result<http::Response>& reply,
                                          const Artifact& artifact) {
  // The local error comes first, because stopping the transfer from the handler can also make the
  // reply an error, and that text would hide the real cause.
  if (rx.error) return *rx.error;
  if (!reply) {
    if (rx.status >= 400)
      return fmt::format("download failed: HTTP status {} for url ({})", http::status_text(rx.status),
                         reply.error().url);
    // "Failed" is used when neither a response head nor any stored data arrived; once either did,
    // the transfer counts as "interrupted".
    if (!reply.error().head_received && !rx.file) return fmt::format("download failed: {}", reply.error().text());
    return fmt::format("download interrupted: {}", reply.error().text());
  }
  // An error reply with an empty body can arrive here without the handler having run, so the
  // status is tested again on the reply itself.
  if (reply->status >= 400)
    return fmt::format("download failed: HTTP status {} for url ({})", http::status_text(reply->status),
                       http::redact_url(artifact.url));
  return std::nullopt;
}

// The received part becomes `dest` once its size and checksum match; a mismatch removes it.
std::expected<void, std::string> keep_part(Receiving& rx, const Artifact& artifact, const fs::path& dest) {
  // An empty body never reached the handler, so no part file exists yet. Opening it now lets the
  // size and checksum test below decide that case as well.
  if (!rx.file && !rx.open_part()) return std::unexpected(*rx.error);
  // Released from its owner so that the result of fclose can be tested: buffered data may reach
  // the disk only at this point, and a full disk would otherwise go unnoticed.
  std::FILE* f = rx.file.release();
  if (std::fclose(f) != 0) return std::unexpected(util::last_os_error());
  const std::string digest = finish_digest(rx.digest.get());
  std::error_code ec;
  // A wrong length is reported as a checksum mismatch too. The part is removed, so nothing of the
  // rejected data stays behind.
  if (rx.received != artifact.size || digest != artifact.sha256) {
    fs::remove(rx.part, ec);
    return std::unexpected(fmt::format("checksum mismatch for {}", artifact.url));
  }
  // Both names are in the same folder, so this is a plain rename and `dest` does not appear half
  // written.
  fs::rename(rx.part, dest, ec);
  if (ec) return std::unexpected(util::os_error_text(ec));
  return {};
}

// The install job on the blocking pool; dropping the installation leaves it running to its
// end and its result unread.
struct JobRun {
  // Guards `result`, which a pool thread writes and the coroutine reads. Both sides hold the
  // JobRun through a shared_ptr, so the job can still store its result after the coroutine has
  // gone.
  std::mutex mutex;
  std::optional<std::expected<Installed, std::string>> result;
  util::async::Notify done;
};

}  // namespace

// Errors come back as text, whether the JSON is malformed or a field is wrong. An empty
// `platforms` object is accepted here; `install` then reports its platform as not available.
std::expected<Manifest, std::string> parse_manifest(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error().text());
  Manifest m;
  bool jf = false, ff = false, platforms = false;
  auto known = [](std::string_view k) { return k == "jellyfin" || k == "ffmpeg" || k == "platforms"; };
  auto visit = [&](const std::string& key, const json::Value& value) -> std::expected<void, json::Error> {
    if (key == "platforms") {
      if (!value.is_object())
        return std::unexpected(json::detail::value_error(value, json::invalid_type(value, "a map")));
      for (const auto& member : value.members()) {
        auto e = read_entry(member.second);
        if (!e) return std::unexpected(e.error());
        m.platforms[member.first] = *e;
      }
      platforms = true;
      return {};
    }
    auto s = json::read_string(value);
    if (!s) return std::unexpected(s.error());
    if (key == "jellyfin")
      m.jellyfin = *s, jf = true;
    else
      m.ffmpeg = *s, ff = true;
    return {};
  };
  if (auto r = json::read_struct(*doc, "Manifest", json::Duplicates::error, known, visit); !r)
    return std::unexpected(r.error().text());
  if (!jf || !ff || !platforms) return std::unexpected(std::string("missing field in manifest"));
  return m;
}

// A manifest built into the program that does not parse cannot be handled at run time, so the
// process prints the reason and aborts.
Manifest embedded_manifest() {
  auto m = parse_manifest(kEmbeddedManifest);
  if (!m) {
    std::fprintf(stderr, "embedded Jellyfin manifest is valid: %s\n", m.error().c_str());
    std::abort();
  }
  return std::move(*m);
}

// Gives for example "linux-aarch64". Systems other than Windows and macOS count as linux, and
// architectures other than 64-bit ARM count as x86_64.
std::string platform_key() {
#if defined(_WIN32)
  const char* os = "windows";
#elif defined(__APPLE__)
  const char* os = "macos";
#else
  const char* os = "linux";
#endif
#if defined(__aarch64__) || defined(_M_ARM64)
  const char* arch = "aarch64";
#else
  const char* arch = "x86_64";
#endif
  return fmt::format("{}-{}", os, arch);
}

std::optional<std::string> file_sha256(const fs::path& file) {
  // A whole archive: hashed as it streams, so not through the whole-file reader.
  File in(std::fopen(file.c_str(), "rbe"));
  if (!in) return std::nullopt;
  auto digest = new_digest();
  if (!digest) return std::nullopt;
  char buffer[8192];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, in.get());
    if (n > 0) EVP_DigestUpdate(digest.get(), buffer, n);
    // A short read means either the end of the file or an error. After EINTR the error flag has to
    // be cleared before reading on; the bytes that arrived before the interruption are already in
    // the digest, so nothing is hashed twice.
    if (n < sizeof buffer) {
      if (std::ferror(in.get())) {
        if (errno == EINTR) {
          std::clearerr(in.get());
          continue;
        }
        return std::nullopt;
      }
      break;
    }
  }
  return finish_digest(digest.get());
}

asio::awaitable<std::expected<void, std::string>> download(http::Client& client, const Artifact& artifact,
                                                           fs::path dest, std::uint64_t offset, std::uint64_t total,
                                                           ProgressFn progress,
                                                           std::chrono::milliseconds progress_interval,
                                                           util::SteadyClock now) {
  // Returns without any progress report when the archive is already there, since nothing was
  // transferred.
  if (already_complete(dest, artifact)) co_return std::expected<void, std::string>();

  // Shared with the body handler, which is moved into the client, so the state lives until the
  // last of the two lets go of it.
  auto rx = std::make_shared<Receiving>();
  rx->part = part_path(dest);
  rx->now = std::move(now);
  const std::uint64_t size = artifact.size;
  auto on_chunk = [rx, size, offset, total, progress, progress_interval](const http::Response& head,
                                                                         std::string_view chunk) -> bool {
    if (!rx->take(head, chunk, size)) return false;
    const auto t = rx->now();
    if (t - rx->last_report > progress_interval) {
      rx->last_report = t;
      // `offset` puts both archives on one scale: with a server of 300 bytes and an ffmpeg of 100,
      // byte 50 of ffmpeg is reported as 350 of 400.
      if (progress) progress(JellyfinProgress{offset + rx->received, total, "download"});
    }
    return true;
  };

  http::Request request;
  request.url = artifact.url;
  request.headers.add("User-Agent", kUserAgent);
  auto reply = co_await client.download(std::move(request), std::move(on_chunk));
  if (auto failed = transfer_error(*rx, reply, artifact)) co_return std::unexpected(*failed);
  if (auto kept = keep_part(*rx, artifact, dest); !kept) co_return kept;
  // The last pieces usually fall within the interval and go unreported, so the final position is
  // reported once more.
  if (progress) progress(JellyfinProgress{offset + rx->received, total, "download"});
  co_return std::expected<void, std::string>();
}

asio::awaitable<std::expected<Installed, std::string>> install(fs::path base, ProgressFn progress,
                                                               InstallOptions options) {
  const Manifest manifest = options.manifest ? *options.manifest : embedded_manifest();
  // An installation recorded for this version ends the call before any folder is created or any
  // request is sent.
  if (auto existing = read_installed(base, manifest.jellyfin)) co_return *existing;

  const auto found = manifest.platforms.find(options.platform);
  if (found == manifest.platforms.end())
    co_return std::unexpected(fmt::format("Jellyfin is not available for this platform ({})", options.platform));
  const PlatformEntry entry = found->second;

  const auto downloads = base / "downloads";
  std::error_code ec = util::create_folders(downloads);
  if (ec) co_return std::unexpected(util::os_error_text(ec));

  const std::uint64_t total = entry.server.size + (entry.ffmpeg ? entry.ffmpeg->size : 0);

  http::Options http_options;
  http_options.connect_timeout = options.connect_timeout;
  http_options.follow_redirects = true;
  auto made = http::Client::create(co_await asio::this_coro::executor, http_options);
  if (!made) co_return std::unexpected(made.error());
  http::Client client = std::move(*made);

  logging::info(kTarget, "downloading Jellyfin", {{"version", manifest.jellyfin}, {"platform", options.platform}});

  const auto server_archive = downloads / fmt::format("server.{}", entry.server.format);
  auto got = co_await download(client, entry.server, server_archive, 0, total, progress, options.progress_interval,
                               options.now);
  if (!got) co_return std::unexpected(got.error());
  std::optional<Archive> ffmpeg_archive;
  if (entry.ffmpeg) {
    const auto path = downloads / fmt::format("ffmpeg.{}", entry.ffmpeg->format);
    got = co_await download(client, *entry.ffmpeg, path, entry.server.size, total, progress, options.progress_interval,
                            options.now);
    if (!got) co_return std::unexpected(got.error());
    ffmpeg_archive = Archive{path, entry.ffmpeg->format};
  }
  if (progress) progress(JellyfinProgress{total, total, "extract"});

  const auto version_dir = base / "install" / manifest.jellyfin;
  // The random part keeps a run from meeting the staging folder of another one. It lies beside the
  // version folders, where the clean-up at the end also finds leftovers.
  const auto staging = base / "install" / fmt::format(".staging-{}", util::random_uuid_hex());
  const Archive server{server_archive, entry.server.format};
  const Versions versions{manifest.jellyfin, manifest.ffmpeg};

  auto job = std::make_shared<JobRun>();
  boost::asio::post(util::async::blocking_pool(),
                    [job, staging, server, ffmpeg_archive, bundled = entry.bundled_ffmpeg, version_dir, versions] {
                      std::expected<Installed, std::string> result;
                      // An exception leaving this handler would skip the notification below and
                      // leave the coroutine waiting, so it is turned into an ordinary error
                      // result.
                      try {
                        result = install_job(staging, server, ffmpeg_archive, bundled, version_dir, versions);
                      } catch (const std::exception& e) {
                        result = std::unexpected(fmt::format("install job panicked: {}", e.what()));
                      }
                      {
                        std::lock_guard lock(job->mutex);
                        job->result = std::move(result);
                      }
                      job->done.notify_one();
                    });
  co_await job->done.notified();
  std::expected<Installed, std::string> record;
  {
    std::lock_guard lock(job->mutex);
    record = std::move(*job->result);
  }
  if (!record) {
    // Only the staging folder goes. The verified archives stay in downloads, where
    // already_complete lets the next attempt use them without another transfer.
    fs::remove_all(staging, ec);
    co_return std::unexpected(record.error());
  }

  auto write_record = [base, installed = *record] { return write_installed(base, installed); };
  if (auto written = util::async::flatten(co_await util::async::run_blocking(std::move(write_record))); !written)
    co_return std::unexpected(written.error());
  fs::remove_all(downloads, ec);
  // Earlier versions and leftover staging folders go; a plain file there stays.
  std::vector<fs::path> old;
  for (fs::directory_iterator it(base / "install", ec), end; !ec && it != end; it.increment(ec))
    if (it->path() != version_dir) old.push_back(it->path());
  // Paths are collected first because deleting entries during a directory walk leaves it
  // unspecified what the walk still returns.
  for (const auto& p : old) {
    std::error_code ignored;
    // symlink_status does not follow links, so a link to a folder is left alone. Errors are
    // ignored, since the new version is already recorded by now.
    if (fs::is_directory(fs::symlink_status(p, ignored))) fs::remove_all(p, ignored);
  }
  logging::info(kTarget, "Jellyfin installed", {{"version", record->version}});
  co_return *record;
}

}  // namespace jellyfin::installer
