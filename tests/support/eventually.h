// Test support: waiting for a condition with a deadline, looking again every 50 ms.
//
//   ASSERT_TRUE(testsupport::eventually([&] { return file_exists(path); }));
#pragma once
#include <chrono>
#include <thread>

namespace testsupport {

template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  for (const auto deadline = std::chrono::steady_clock::now() + limit; !done();) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace testsupport
