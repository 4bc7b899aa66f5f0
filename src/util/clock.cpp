/*
 * Reads the system clock as Unix time, whole or with a fraction, turning negative readings into 0,
 * and the steady clock unchanged.
 */
#include "util/clock.h"

#include <chrono>
#include <ratio>

namespace util {

std::int64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

double unix_now_precise() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  if (since.count() <= 0) return 0.0;
  const auto whole = duration_cast<seconds>(since);
  // Whole seconds come off first, so ticks stay below 10,000,000: 5.25 s splits into 5 and
  // 2,500,000 ticks.
  const auto ticks = duration_cast<duration<std::int64_t, std::ratio<1, 10'000'000>>>(since - whole);
  return static_cast<double>(whole.count()) + static_cast<double>(ticks.count()) / 1e7;
}

std::chrono::steady_clock::time_point steady_now() { return std::chrono::steady_clock::now(); }

}  // namespace util
