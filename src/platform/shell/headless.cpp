/*
 * Serves a shell without a window: open prints the target on standard output, while run blocks
 * until request_exit stores a code under the shared mutex and wakes it, unless allow_exit_ refuses
 * that code.
 */
#include "platform/shell/headless.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "util/os_error.h"

namespace platform::shell {

std::expected<void, std::string> HeadlessShell::open(std::string_view target) {
  const std::string line = "Open in a browser: " + std::string(target) + "\n";
  errno = 0;
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0)
    return std::unexpected("write standard output: " + util::last_os_error());
  return {};
}

int HeadlessShell::run() {
  std::unique_lock lock(mutex_);
  // The predicate also catches an exit requested before run began waiting.
  cv_.wait(lock, [&] { return exit_code_.has_value(); });
  return *exit_code_;
}

void HeadlessShell::request_exit(int code) {
  if (allow_exit_ && !allow_exit_(code)) return;
  std::lock_guard lock(mutex_);
  exit_code_ = code;
  cv_.notify_all();
}

}  // namespace platform::shell
