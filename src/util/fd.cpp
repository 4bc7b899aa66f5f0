/*
 * Sets close-on-exec on a range of descriptors, by one system call or a loop, and on single
 * duplicates.
 */
#include "util/fd.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/syscall.h>

namespace util {

void mark_close_on_exec_from(unsigned first) {
  if (::syscall(SYS_close_range, first, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: one descriptor at a time, up to the limit.
  rlimit lim{};
  int max = 65536;
  // The soft limit can only lower the cap: 1024 ends the scan at 1023, while unlimited keeps
  // 65536.
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < static_cast<rlim_t>(max))
    max = static_cast<int>(lim.rlim_cur);
  for (int fd = static_cast<int>(first); fd < max; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    // Negative flags mean the number is not open, so it is skipped.
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

int duplicate(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

}  // namespace util
