#include "jellyfin/process/process.h"

#include <string.h>

#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "log/log.h"
#include "util/async/task.h"
#include "util/os_error.h"
#include "util/text.h"

namespace jellyfin::process {
namespace {

constexpr std::string_view kProcessTarget = "tavrelunequenvale_lib::jellyfin::process";
constexpr std::string_view kServerTarget = "tavrelunequenvale_lib::jellyfin::server";
constexpr std::string_view kTelemetry = "DOTNET_CLI_TELEMETRY_OPTOUT";

// A console line longer than this is logged in pieces, so a child that never prints a
// line feed cannot make the reader hold an unbounded buffer.
constexpr std::size_t kMaxLine = 64 * 1024;

std::vector<std::string> server_environment() {
  std::vector<std::string> env;
  for (auto& entry : platform::process::current_environment()) {
    // The DuckDNS token is the application's secret, not the server's.
    if (platform::process::sets_variable(entry, kWithheldVariable) ||
        platform::process::sets_variable(entry, kTelemetry))
      continue;
    env.push_back(std::move(entry));
  }
  env.push_back(std::string(kTelemetry) + "=1");
  return env;
}

logging::Level console_level(std::string_view line) {
  auto has = [&](std::string_view marker) { return line.find(marker) != std::string_view::npos; };
  if (has("[ERR]") || has("[FTL]")) return logging::Level::error;
  if (has("[WRN]")) return logging::Level::warn;
  if (has("[DBG]") || has("[VRB]")) return logging::Level::debug;
  return logging::Level::info;
}

// The first piece of an overlong line: kMaxLine bytes, less a last character that the cut
// would split, so every piece decodes whole (bytes that are no UTF-8 are cut anywhere).
std::size_t console_piece(std::string_view line) {
  const std::size_t cut = std::min(line.size(), kMaxLine);
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(line[i]); };
  std::size_t lead = cut;
  while (lead > 0 && cut - lead < 3 && (byte(lead - 1) & 0xC0) == 0x80) --lead;
  if (lead == 0) return cut;
  const unsigned char b = byte(lead - 1);
  const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  return cut - (lead - 1) < need ? lead - 1 : cut;
}

void log_console_line(std::string_view raw) {
  if (raw.ends_with('\r')) raw.remove_suffix(1);
  // A stray byte that is not UTF-8 must not silence the rest of the server's console.
  std::string decoded;
  if (!util::is_valid_utf8(raw)) {
    decoded = util::decode_utf8_lossy(raw);
    raw = decoded;
  }
  const std::string_view line = util::trim_end(raw);
  if (line.empty()) return;
  logging::event(console_level(line), kServerTarget, line);
}

std::string describe(const platform::process::ExitStatus& status) {
  if (status.signaled) {
    const char* abbrev = ::sigabbrev_np(status.value);
    return fmt::format("signal: {} (SIG{}){}", status.value, abbrev ? abbrev : "?",
                       status.core_dumped ? " (core dumped)" : "");
  }
  const auto code = static_cast<std::uint32_t>(status.value);
  if (code & 0x80000000u) return fmt::format("exit code: {:#x}", code);
  return fmt::format("exit code: {}", code);
}

}  // namespace

std::expected<JellyfinProcess, std::string> start(asio::any_io_executor ex, const installer::Installed& installed,
                                                  const paths::JellyfinDirs& dirs) {
  platform::process::SpawnOptions options;
  options.program = installed.exe;
  options.args = {
      "--datadir",         dirs.data.string(), "--configdir",     dirs.config.string(), "--cachedir",
      dirs.cache.string(), "--logdir",         dirs.log.string(), "--webdir",           installed.web.string(),
  };
  if (installed.ffmpeg) {
    options.args.push_back("--ffmpeg");
    options.args.push_back(installed.ffmpeg->string());
  }
  options.environment = server_environment();
  if (installed.exe.has_parent_path()) options.working_dir = installed.exe.parent_path();

  auto child = platform::process::spawn(ex, options);
  if (!child) return std::unexpected(util::os_error_text(child.error()));

  util::async::spawn(ex, "jellyfin stdout",
                     [pipe = child->take_stdout()]() mutable { return forward_output(std::move(pipe)); });
  util::async::spawn(ex, "jellyfin stderr",
                     [pipe = child->take_stderr()]() mutable { return forward_output(std::move(pipe)); });

  JellyfinProcess process{std::move(*child)};
  logging::info(kProcessTarget, "Jellyfin started", {{"pid", process.pid()}});
  return process;
}

asio::awaitable<void> forward_output(asio::posix::stream_descriptor pipe) {
  std::string pending;
  std::array<char, 8192> buffer;
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await pipe.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    pending.append(buffer.data(), n);
    std::string_view rest = pending;
    for (;;) {
      const auto lf = rest.find('\n');
      if (lf != std::string_view::npos && lf <= kMaxLine) {
        log_console_line(rest.substr(0, lf));
        rest.remove_prefix(lf + 1);
      } else if (rest.size() >= kMaxLine) {
        const auto piece = console_piece(rest);
        log_console_line(rest.substr(0, piece));
        rest.remove_prefix(piece);
      } else {
        break;
      }
    }
    pending.erase(0, pending.size() - rest.size());
    if (ec == asio::error::eof) break;
    if (ec) co_return;  // a read error, or the reader was cancelled
  }
  if (!pending.empty()) log_console_line(pending);
}

asio::awaitable<std::string> wait_exit(JellyfinProcess& process) {
  auto status = co_await process.child.wait();
  if (!status) co_return util::os_error_text(status.error());
  co_return describe(*status);
}

asio::awaitable<void> stop(JellyfinProcess process, std::chrono::steady_clock::duration grace) {
  using namespace asio::experimental::awaitable_operators;
  bool exited = process.child.try_status().has_value();
  if (!exited) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(grace);  // asio stops at the clock's end when grace is huge
    auto first = co_await (process.child.wait() || timer.async_wait(asio::use_awaitable));
    exited = first.index() == 0;
  }
  if (!exited && process.child.kill_tree()) co_await process.child.wait();
  logging::info(kProcessTarget, "Jellyfin stopped");
  // Leaving the scope drops the record: whatever the server left running is killed.
}

}  // namespace jellyfin::process
