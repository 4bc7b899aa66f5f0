// Log lines that any connection from one remote address can cause, limited per address.
#pragma once
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "log/log.h"
#include "syncplay/room.h"

namespace syncplay::detail {

// A budget lasts a window, so that reconnecting does not refill it; what it held back is
// reported in one line ("N more suppressed") when its window is over and the address shows
// up again, or when the table needs room.
class AddressLog {
 public:
  AddressLog(logging::Level level, std::string_view target, std::string_view message,
             std::chrono::steady_clock::duration window = std::chrono::minutes(10))
      : level_(level), target_(target), message_(message), window_(window) {}

  // Writes the line with these fields while the address's budget lasts.
  void write(const std::string& address, logging::Fields fields);

 private:
  static constexpr std::size_t kAddresses = 1'024;  // beyond this, new addresses share one budget
  struct Entry {
    room::LogBudget budget;
    std::chrono::steady_clock::time_point start;
  };
  void report(const std::string& address, std::size_t suppressed) const;
  const logging::Level level_;
  const std::string target_;
  const std::string message_;
  const std::chrono::steady_clock::duration window_;
  std::mutex mutex_;  // guards entries_
  std::map<std::string, Entry> entries_;
};

}  // namespace syncplay::detail
