// An owned file descriptor: closed when the owner goes, moved but never copied.
#pragma once
#include <unistd.h>

#include <utility>

namespace util {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  // Closes the one held (if any) and takes `fd`.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Gives the descriptor up without closing it.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Sets the close-on-exec flag on every descriptor from `first` up. For descriptors a
// library made without it: nothing of this program is meant to survive an exec, since what
// a child gets is put in place between its fork and exec. Async-signal-safe.
void mark_close_on_exec_from(unsigned first);

// A copy of `fd`, close-on-exec; -1 with errno set on failure.
int duplicate(int fd);

}  // namespace util
