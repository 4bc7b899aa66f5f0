// Test support: watches processes that this test did not start itself, so it cannot reap
// them, and tells which of them are still running.
#pragma once
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace testsupport {

class Watched {
 public:
  // Takes hold of each process now, while it runs: a pid freed later cannot be mistaken
  // for a stranger that got the same number.
  explicit Watched(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids) fds_.emplace_back(pid, static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  }
  ~Watched() {
    for (auto& [pid, fd] : fds_)
      if (fd >= 0) ::close(fd);
  }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;

  // The processes that have not ended within `limit` (a process that had ended before
  // the watch began counts as ended).
  std::vector<pid_t> running_after(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<pid_t> running;
    for (const auto& [pid, fd] : fds_) {
      if (fd < 0) continue;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) != 1) running.push_back(pid);
    }
    return running;
  }

  // Whether every watched process still runs at this moment.
  bool all_running() const { return running_after(std::chrono::milliseconds(0)).size() == fds_.size(); }

 private:
  std::vector<std::pair<pid_t, int>> fds_;
};

}  // namespace testsupport
