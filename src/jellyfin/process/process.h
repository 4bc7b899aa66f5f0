// The Jellyfin server as a child process: started with its folders on the command line,
// its console copied into the log, waited for and stopped together with everything it
// started.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio.hpp>

#include "jellyfin/installer/installer.h"
#include "paths/paths.h"
#include "platform/process/process.h"

namespace jellyfin::process {

namespace asio = boost::asio;

// One running server. Dropping it kills the server and every process it started.
struct JellyfinProcess {
  platform::process::Child child;
  std::uint32_t pid() const { return static_cast<std::uint32_t>(child.pid()); }
};

// Starts the server and its two console readers on `ex`; logs "Jellyfin started".
// The error is the system's text for why the process could not be created.
[[nodiscard]] std::expected<JellyfinProcess, std::string> start(asio::any_io_executor ex,
                                                                const installer::Installed& installed,
                                                                const paths::JellyfinDirs& dirs);

// Copies one console stream into the log, one event per line, until the stream ends.
asio::awaitable<void> forward_output(asio::posix::stream_descriptor pipe);

// Waits for the server to exit: "exit code: {}", a signal description, or the wait's
// error text. Cancellable and callable again.
asio::awaitable<std::string> wait_exit(JellyfinProcess& process);

// Waits up to `grace` for the server to exit, kills its whole tree otherwise, logs
// "Jellyfin stopped".
asio::awaitable<void> stop(JellyfinProcess process, std::chrono::steady_clock::duration grace);

// The environment variable the server must never see.
inline constexpr const char* kWithheldVariable = "TAVRELUNEQUENVALE_DUCKDNS_TOKEN";

}  // namespace jellyfin::process
