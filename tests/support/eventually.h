// Test support: wait for something to happen, up to a deadline.
//
//   ASSERT_TRUE(testsupport::eventually([&] { return manager->status().phase == Phase::running; }));
//
// The condition is asked at once, then at growing pauses up to a tenth of a second, so a
// quick change is seen quickly and a costly condition (a process, a request) is not asked
// in a tight loop. The limit only ends a broken run; a passing test waits as long as the
// condition takes.
#pragma once
#include <algorithm>
#include <chrono>
#include <thread>

namespace testsupport {

template <class Condition>
bool eventually(Condition&& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::chrono::milliseconds pause(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
  return true;
}

}  // namespace testsupport
