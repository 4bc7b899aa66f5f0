#include "platform/shell/headless.h"

#include <cstdio>
#include <string>
#include <utility>

namespace platform::shell {
namespace {
thread_local std::string* captured = nullptr;
}  // namespace

void HeadlessShell::open(std::string_view target) {
  const std::string line = "Open in a browser: " + std::string(target) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  if (captured) *captured += line;
}

std::string HeadlessShell::capture_opened(const std::function<void()>& make) {
  std::string lines;
  struct Restore {
    std::string* outer;
    ~Restore() { captured = outer; }
  } restore{std::exchange(captured, &lines)};
  make();
  return lines;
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
