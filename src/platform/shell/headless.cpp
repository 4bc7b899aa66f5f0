#include "platform/shell/headless.h"

#include <cstdio>
#include <string>

namespace platform::shell {

void HeadlessShell::open(std::string_view target) {
  const std::string line = "Open in a browser: " + std::string(target) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

int HeadlessShell::run() {
  std::unique_lock lock(mutex_);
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
