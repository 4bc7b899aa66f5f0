// Every thread the program starts carries one name, so tools that list a process's
// threads show them as ours.
#pragma once
#include <array>

namespace util {

inline constexpr const char* kThreadName = "tavrelune";

// Names the calling thread.
void name_this_thread();

// A new thread starts with its creator's name. Threads a library creates for us (a pool's
// workers) are created inside this scope, which names the creating thread while it lasts.
class ThreadNameScope {
 public:
  ThreadNameScope();
  ~ThreadNameScope();
  ThreadNameScope(const ThreadNameScope&) = delete;
  ThreadNameScope& operator=(const ThreadNameScope&) = delete;

 private:
  std::array<char, 16> before_{};
  bool restore_ = false;
};

}  // namespace util
