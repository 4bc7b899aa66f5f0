#include "updates/install.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include <boost/asio.hpp>
#include <fmt/format.h>

#include "platform/process/process.h"
#include "util/os_error.h"

namespace updates {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Fail = std::unexpected<std::string>;

std::string own_executable() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// A folder only this user can enter, so nobody swaps the verified file before it runs.
std::expected<fs::path, std::string> private_folder() {
  std::string pattern = (fs::temp_directory_path() / "tavrelunequenvale-update-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return Fail(fmt::format("create installer folder: {}", util::last_os_error()));
  return fs::path(pattern);
}

std::expected<void, std::string> write_executable(const fs::path& file, const std::string& bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  if (fd < 0) return Fail(fmt::format("write installer: {}", util::last_os_error()));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto e = util::last_os_error();
      ::close(fd);
      return Fail(fmt::format("write installer: {}", e));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return Fail(fmt::format("write installer: {}", util::last_os_error()));
  return {};
}

asio::awaitable<void> drain(asio::posix::stream_descriptor pipe) {
  char buf[4096];
  boost::system::error_code ec;
  while (!ec) co_await pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
}

// Runs the installer to its end on a private loop of this thread.
std::expected<void, std::string> run_child(const fs::path& installer) {
  asio::io_context io;
  platform::process::SpawnOptions options;
  options.program = installer;
  options.args = {own_executable()};
  options.environment = platform::process::current_environment();
  options.working_dir = installer.parent_path();
  auto child = platform::process::spawn(io.get_executor(), options);
  if (!child) return Fail(fmt::format("could not start the installer: {}", util::os_error_text(child.error())));
  asio::co_spawn(io, drain(child->take_stdout()), asio::detached);
  asio::co_spawn(io, drain(child->take_stderr()), asio::detached);
  std::expected<platform::process::ExitStatus, std::error_code> status = std::unexpected(std::error_code());
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { status = co_await child->wait(); }, asio::detached);
  io.run();
  if (!status) return Fail(fmt::format("installer: {}", util::os_error_text(status.error())));
  if (status->signaled) return Fail(fmt::format("the installer was ended by signal {}", status->value));
  if (status->value != 0) return Fail(fmt::format("the installer exited with code {}", status->value));
  return {};
}

}  // namespace

std::expected<void, std::string> run_installer(const PendingUpdate& update) {
  if (!update.bytes) return Fail("no installer");
  auto folder = private_folder();
  if (!folder) return Fail(folder.error());
  const fs::path installer = *folder / "installer";
  auto written = write_executable(installer, *update.bytes);
  std::expected<void, std::string> result = written;
  if (written) {
    if (update.before_exit) update.before_exit();
    result = run_child(installer);
  }
  std::error_code ec;
  fs::remove_all(*folder, ec);
  return result;
}

}  // namespace updates
