// The process's allowance of open file descriptors.
#pragma once
#include <cstddef>

namespace platform::descriptors {

// Raises the soft RLIMIT_NOFILE to the hard limit, once at start-up, before any thread is
// started. Every socket the servers accept costs one descriptor; the usual soft limit of
// 1,024 is far below what the system allows.
void raise_limit();

// The soft limit in force now.
std::size_t limit();

}  // namespace platform::descriptors
