/*
 * Decides whether a peer's line may be logged and later reports what was held back. Allowing a
 * line charges two budgets, the address's own and one for all addresses; a window that ends leaves
 * its held-back count in a due list. Flushing takes that list under the lock and writes it
 * afterwards.
 */
#include "syncplay/detail/peer_log.h"

#include <algorithm>

#include <fmt/format.h>

namespace syncplay::detail {
namespace {
constexpr std::string_view kTarget = "tavrelunequenvale_lib::syncplay::server";
}

void PeerLog::retire(const std::string& address, const Entry& e) {
  if (e.suppressed > 0) due_.push_back(Summary{address, e.suppressed, e.worst});
}

bool PeerLog::allow(std::string_view address, logging::Level level, std::string_view target) {
  if (!logging::enabled(level, target)) return false;
  const auto now = now_();
  std::lock_guard lock(mutex_);
  auto over = [&](const Entry& e) { return now - e.start >= limits_.window; };
  if (over(overall_)) {
    retire(std::string(kOtherAddresses), overall_);
    overall_ = Entry{now};
  }
  auto it = entries_.find(address);
  if (it == entries_.end()) {
    // A full table first drops the windows that are over. If none is, the new address uses the
    // shared entry, so with a limit of 4096 the table can hold 4097.
    if (entries_.size() >= limits_.addresses) {
      std::erase_if(entries_, [&](const auto& kv) {
        if (!over(kv.second)) return false;
        retire(kv.first, kv.second);
        return true;
      });
    }
    const std::string_view key = entries_.size() >= limits_.addresses ? kOtherAddresses : address;
    it = entries_.find(key);
    if (it == entries_.end()) it = entries_.emplace(std::string(key), Entry{now}).first;
  } else if (over(it->second)) {
    retire(it->first, it->second);
    it->second = Entry{now};
  }
  Entry& e = it->second;
  // The address's own budget comes first: with 8 a window, its ninth line stops here and costs the
  // overall budget nothing.
  if (e.used >= limits_.per_address) {
    ++e.suppressed;
    e.worst = std::max(e.worst, level);
    return false;
  }
  if (overall_.used >= limits_.overall) {
    ++overall_.suppressed;
    overall_.worst = std::max(overall_.worst, level);
    return false;
  }
  ++e.used;
  ++overall_.used;
  return true;
}

void PeerLog::flush() {
  std::vector<Summary> due;
  {
    const auto now = now_();
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const auto& kv) {
      if (now - kv.second.start < limits_.window) return false;
      retire(kv.first, kv.second);
      return true;
    });
    if (now - overall_.start >= limits_.window) {
      retire(std::string(kOtherAddresses), overall_);
      overall_ = Entry{now};
    }
    due.swap(due_);
  }
  if (due.empty()) return;
  // Many addresses at once still make only a few lines.
  const std::size_t shown = std::min(due.size(), limits_.summaries);
  for (std::size_t i = 0; i < shown; ++i)
    logging::event(due[i].level, kTarget,
                   fmt::format("{} more lines from {} suppressed", due[i].suppressed, due[i].address));
  if (shown == due.size()) return;
  // With 25 summaries due and 20 shown, the last five become one line carrying their total and
  // worst level.
  std::size_t rest = 0;
  logging::Level worst = logging::Level::trace;
  for (std::size_t i = shown; i < due.size(); ++i) {
    rest += due[i].suppressed;
    worst = std::max(worst, due[i].level);
  }
  logging::event(worst, kTarget,
                 fmt::format("{} more lines from {} other addresses suppressed", rest, due.size() - shown));
}

}  // namespace syncplay::detail
