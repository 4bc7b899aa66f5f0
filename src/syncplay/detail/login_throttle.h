// Wrong passwords from one remote address: a few a minute are answered at once, later
// attempts wait in line with a growing delay. Other addresses are never slowed.
#pragma once
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "util/clock.h"

namespace syncplay::detail {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  LoginThrottle(std::size_t free, Clock::duration delay, Clock::duration delay_max,
                Clock::duration window = std::chrono::minutes(1), util::SteadyClock now = util::steady_now)
      : free_(free), delay_(delay), delay_max_(delay_max), window_(window), now_(std::move(now)) {}

  // How long a password attempt from `address` waits before it is checked: the attempts
  // beyond the free ones, answered or still in flight, take turns one growing delay apart.
  // Every begin is matched by one end.
  Clock::duration begin(std::string_view address);
  void end(std::string_view address, bool wrong);

 private:
  static constexpr std::size_t kAddresses = 4'096;  // beyond this, new addresses share one line
  struct Entry {
    std::size_t failures = 0;
    std::size_t in_flight = 0;
    Clock::time_point last;  // of the last failure: a quiet window forgets the address
    Clock::time_point next;  // the turn after the last one given
  };
  std::map<std::string, Entry, std::less<>>::iterator find(std::string_view address, Clock::time_point now);
  const std::size_t free_;
  const Clock::duration delay_;
  const Clock::duration delay_max_;
  const Clock::duration window_;
  const util::SteadyClock now_;
  std::mutex mutex_;  // guards entries_
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace syncplay::detail
