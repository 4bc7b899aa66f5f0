// The wall clock as the program stores and sends it: seconds since the Unix epoch, never
// below 0 (a clock set before 1970 reads as the epoch).
#pragma once
#include <cstdint>

namespace util {

// Whole seconds.
std::int64_t unix_now();

// Seconds with their fraction, in steps of 100 ns.
double unix_now_precise();

}  // namespace util
