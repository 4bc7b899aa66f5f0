/*
 * Stands in for a desktop shell by printing links to standard output, while run() blocks until
 * request_exit() stores an exit code.
 */
#include "shell/headless.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "util/os_error.h"

namespace shell {
namespace {
thread_local std::string* captured = nullptr;
}  // namespace

std::expected<void, std::string> HeadlessShell::open(std::string_view target) {
  // A folder (an absolute path) is named for the user to find; a link is for a browser.
  const std::string line = (target.starts_with('/') ? "Folder: " : "Open in a browser: ") + std::string(target) + "\n";
  errno = 0;
  const bool written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size() && std::fflush(stdout) == 0;
  if (captured) *captured += line;
  if (!written) return std::unexpected("write standard output: " + util::last_os_error());
  return {};
}

std::string HeadlessShell::capture_opened(const std::function<void()>& make) {
  std::string lines;
  // Runs on a throw too and puts back the outer buffer, so captures can nest; the inner one's
  // lines do not reach the outer.
  struct Restore {
    std::string* outer;
    ~Restore() { captured = outer; }
  } restore{std::exchange(captured, &lines)};
  make();
  return lines;
}

int HeadlessShell::run() {
  std::unique_lock lock(mutex_);
  // An exit requested before run() is not lost, since the stored code is checked before waiting.
  cv_.wait(lock, [&] { return exit_code_.has_value(); });
  return *exit_code_;
}

void HeadlessShell::request_exit(int code) {
  if (allow_exit_ && !allow_exit_(code)) return;
  std::lock_guard lock(mutex_);
  exit_code_ = code;
  cv_.notify_all();
}

}  // namespace shell
