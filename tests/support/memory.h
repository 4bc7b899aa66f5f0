// Test support: resident memory, and the room bounds on it leave for ThreadSanitizer.
#pragma once
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <string>

namespace testsupport {

// The resident set of a process (this one when none is named), in bytes; 0 when unreadable.
inline std::size_t resident_bytes(pid_t pid = 0) {
  std::ifstream statm(pid == 0 ? std::string("/proc/self/statm") : "/proc/" + std::to_string(pid) + "/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// ThreadSanitizer's allocator holds on to what is freed and shadows every allocation, so a
// bound on how far memory grows is multiplied by this.
#if defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kMemoryScale = 2;
#else
inline constexpr std::size_t kMemoryScale = 1;
#endif

}  // namespace testsupport
