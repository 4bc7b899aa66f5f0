// One log budget per remote address for every line a peer can cause, and a ceiling over
// all addresses together, so that reconnecting, or many addresses, cannot fill the log.
#pragma once
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"
#include "util/clock.h"

namespace syncplay::detail {

struct PeerLogLimits {
  std::size_t per_address = 8;    // lines a window from one address
  std::size_t overall = 200;      // lines a window from all addresses together
  std::size_t summaries = 20;     // summary lines a flush; the rest are folded into one
  std::size_t addresses = 4'096;  // addresses tracked; beyond this, new ones share one budget
  std::chrono::steady_clock::duration window = std::chrono::minutes(1);
};

// A line over budget is counted, and each window that held lines back ends with one line
// "N more lines from <address> suppressed" at the most severe level it held back.
class PeerLog {
 public:
  explicit PeerLog(PeerLogLimits limits = {}, util::SteadyClock now = util::steady_now)
      : limits_(limits), now_(std::move(now)) {}

  // True when a line caused by `address` may be written now; a line the filter would drop
  // costs nothing.
  bool allow(std::string_view address, logging::Level level, std::string_view target);
  // Writes the summaries of windows that are over. The maintenance pass calls it.
  void flush();

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    Clock::time_point start;
    std::size_t used = 0;
    std::size_t suppressed = 0;
    logging::Level worst = logging::Level::trace;
  };
  struct Summary {
    std::string address;
    std::size_t suppressed;
    logging::Level level;
  };
  void retire(const std::string& address, const Entry& e);  // lock held
  const PeerLogLimits limits_;
  const util::SteadyClock now_;
  std::mutex mutex_;  // guards everything below; never held while writing
  std::map<std::string, Entry, std::less<>> entries_;
  Entry overall_;
  std::vector<Summary> due_;
};

inline constexpr std::string_view kOtherAddresses = "other addresses";

}  // namespace syncplay::detail
