#include "updates/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
using Done = std::expected<void, std::string>;

// Writes all of `bytes` to `fd` and flushes them to the disk.
Done write_all(int fd, const std::string& bytes, const fs::path& name) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fmt::format("write {}: {}", name.string(), util::last_os_error()));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return Fail(fmt::format("write {}: {}", name.string(), util::last_os_error()));
  return {};
}

// Creates a new file with a unique name from `pattern` (XXXXXX, then `suffix` characters)
// and `mode`, holding `bytes`. On failure nothing is left behind.
std::expected<fs::path, std::string> write_new_file(std::string pattern, int suffix, const std::string& bytes,
                                                    mode_t mode) {
  const int fd = ::mkostemps(pattern.data(), suffix, O_CLOEXEC);
  if (fd < 0)
    return Fail(fmt::format("create {}: {}", fs::path(pattern).parent_path().string(), util::last_os_error()));
  const fs::path file = pattern;
  Done ok;
  if (::fchmod(fd, mode) != 0) ok = Fail(fmt::format("write {}: {}", file.string(), util::last_os_error()));
  if (ok) ok = write_all(fd, bytes, file);
  if (::close(fd) != 0 && ok) ok = Fail(fmt::format("write {}: {}", file.string(), util::last_os_error()));
  if (!ok) {
    ::unlink(file.c_str());
    return Fail(ok.error());
  }
  return file;
}

Done sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("sync {}: {}", folder.string(), util::last_os_error()));
  const bool ok = ::fsync(fd) == 0;
  const auto e = ok ? std::string() : util::last_os_error();
  ::close(fd);
  if (!ok) return Fail(fmt::format("sync {}: {}", folder.string(), e));
  return {};
}

void run_hook(const PendingUpdate& update) {
  if (update.before_exit) update.before_exit();
}

// The new program file is written beside the running one, so the rename that puts it in
// place is atomic: a crash leaves either the old file or the new one, never a mix.
Done replace_program_file(const PendingUpdate& update, const fs::path& program_file) {
  if (program_file.empty()) return Fail("the program file is unknown");
  const fs::path folder = program_file.parent_path();
  auto written = write_new_file((folder / ("." + program_file.filename().string() + ".update-XXXXXX")).string(),
                                0, *update.bytes, 0755);
  if (!written) return Fail(written.error());
  run_hook(update);
  if (::rename(written->c_str(), program_file.c_str()) != 0) {
    const auto e = util::last_os_error();
    ::unlink(written->c_str());
    return Fail(fmt::format("replace {}: {}", program_file.string(), e));
  }
  return sync_folder(folder);
}

asio::awaitable<void> drain(asio::posix::stream_descriptor pipe) {
  char buf[4096];
  boost::system::error_code ec;
  while (!ec) co_await pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
}

// Runs `program` with `args` to its end on a private loop of this thread.
std::expected<platform::process::ExitStatus, std::string> run_child(const std::string& program,
                                                                    std::vector<std::string> args,
                                                                    const fs::path& working_dir) {
  asio::io_context io;
  platform::process::SpawnOptions options;
  options.program = program;
  options.args = std::move(args);
  options.environment = platform::process::current_environment();
  options.working_dir = working_dir;
  auto child = platform::process::spawn(io.get_executor(), options);
  if (!child) return Fail(fmt::format("could not start {}: {}", program, util::os_error_text(child.error())));
  asio::co_spawn(io, drain(child->take_stdout()), asio::detached);
  asio::co_spawn(io, drain(child->take_stderr()), asio::detached);
  std::expected<platform::process::ExitStatus, std::error_code> status = std::unexpected(std::error_code());
  auto waiter = [&]() -> asio::awaitable<void> { status = co_await child->wait(); };
  asio::co_spawn(io, std::move(waiter), asio::detached);
  io.run();
  if (!status) return Fail(fmt::format("{}: {}", program, util::os_error_text(status.error())));
  return *status;
}

// The package is saved in a folder only this user can enter, so nobody swaps the verified
// file before the package tool reads it; pkexec asks for administrator permission.
Done install_package(const PendingUpdate& update, const Installation& where) {
  // Found out before the services stop, so a missing pkexec leaves them running.
  if (::access(where.pkexec.c_str(), X_OK) != 0)
    return Fail(fmt::format("could not start {}: {}", where.pkexec, util::last_os_error()));
  std::string pattern = (fs::temp_directory_path() / "tavrelunequenvale-update-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return Fail(fmt::format("create {}: {}", pattern, util::last_os_error()));
  const fs::path folder = pattern;
  Done result;
  // apt-get takes a local package only by a path that ends in .deb.
  auto saved = write_new_file((folder / "tavrelunequenvale-XXXXXX.deb").string(), 4, *update.bytes, 0600);
  if (!saved) result = Fail(saved.error());
  if (result) {
    run_hook(update);
    auto status = run_child(where.pkexec, {where.package_tool, "install", "-y", saved->string()}, folder);
    if (!status) result = Fail(status.error());
    else if (status->signaled)
      result = Fail(fmt::format("the package installation was ended by signal {}", status->value));
    else if (status->value == 126 || status->value == 127)
      result = Fail(fmt::format("administrator permission was not given (pkexec exited with code {})", status->value));
    else if (status->value != 0) result = Fail(fmt::format("the package tool exited with code {}", status->value));
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  return result;
}

}  // namespace

Done install(const PendingUpdate& update, const Installation& where) {
  if (!update.bytes) return Fail("no installer");
  if (where.kind == InstallerKind::deb) return install_package(update, where);
  return replace_program_file(update, where.program_file);
}

}  // namespace updates
