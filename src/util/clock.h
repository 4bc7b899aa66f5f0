// The wall clock as the program stores and sends it: seconds since the Unix epoch, never
// below 0 (a clock set before 1970 reads as the epoch).
//
// Service loops measure their deadlines and periods on the monotonic clock, read through a
// SteadyClock they are given, so a test can move time on instead of waiting it out:
//
//   struct Timing { std::chrono::seconds period{300}; util::SteadyClock now = util::steady_now; };
//   auto next = timing.now() + timing.period;
//   timer.expires_after(next - timing.now());   // never expires_at: asio waits on the real clock
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>

namespace util {

// Whole seconds.
std::int64_t unix_now();

// Seconds with their fraction, in steps of 100 ns.
double unix_now_precise();

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// The real monotonic clock.
std::chrono::steady_clock::time_point steady_now();

}  // namespace util
