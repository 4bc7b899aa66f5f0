// Caps on open connections, and log lines limited per remote address.
#include <malloc.h>

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "syncplay/detail/address_log.h"
#include "syncplay/server.h"

namespace syncplay::server {
namespace {
constexpr std::size_t kCrowd = 64;  // waiting connections at once that make it worth a trim
// Free memory the allocator must hold before a trim is worth its cost: trimming gives pages
// back one free chunk at a time, each a TLB shootdown on every processor, with the arena
// locked meanwhile, which stalls every worker thread for hundreds of milliseconds.
constexpr std::size_t kWorthTrimming = 64 * 1024 * 1024;

void give_back_free_memory() {
  if (::mallinfo2().fordblks >= kWorthTrimming) ::malloc_trim(0);
}
}  // namespace

Caps Caps::for_descriptors(std::size_t open_file_limit) {
  // One descriptor per connection; the rest of the program needs far fewer than the reserve.
  const std::size_t reserve = std::clamp<std::size_t>(open_file_limit / 4, 64, 256);
  const std::size_t budget = open_file_limit > reserve + 16 ? open_file_limit - reserve : 16;
  Caps caps;
  caps.connections = std::min(caps.connections, budget);
  // Half the places stay for logged-in clients whatever arrives without a login.
  caps.waiting = std::min(caps.waiting, std::max<std::size_t>(caps.connections / 2, 8));
  caps.waiting_per_address = std::min(caps.waiting_per_address, caps.waiting);
  caps.logged_in = std::min(caps.logged_in, caps.connections);
  caps.handshakes = std::min(caps.handshakes, caps.waiting);
  return caps;
}

std::optional<Admission::Ticket> Admission::admit(std::string address) {
  std::lock_guard lock(mutex_);
  if (counts_.connections >= caps_.connections || counts_.waiting >= caps_.waiting) return std::nullopt;
  auto& from_address = waiting_by_address_[address];
  if (from_address >= caps_.waiting_per_address) return std::nullopt;
  ++from_address;
  ++counts_.connections;
  most_waiting_ = std::max(most_waiting_, ++counts_.waiting);
  return Ticket(this, std::move(address));
}

Admission::Counts Admission::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

bool Admission::release(Ticket& t) {
  std::lock_guard lock(mutex_);
  if (t.handshake_) --counts_.handshakes;
  --counts_.connections;
  if (t.logged_in_) {
    --counts_.logged_in;
    return false;
  }
  --counts_.waiting;
  if (auto it = waiting_by_address_.find(t.address_); it != waiting_by_address_.end() && --it->second == 0)
    waiting_by_address_.erase(it);
  if (counts_.waiting > 0 || most_waiting_ < kCrowd) return false;
  most_waiting_ = 0;
  return true;
}

Admission::Ticket::Ticket(Ticket&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      address_(std::move(other.address_)),
      logged_in_(other.logged_in_),
      handshake_(other.handshake_) {}

Admission::Ticket::~Ticket() {
  // Lines of a flood are freed on every worker thread; glibc keeps what each thread's arena
  // held (hundreds of MiB after a flood of large Hellos) unless asked to return it.
  if (owner_ && owner_->release(*this)) give_back_free_memory();
}

bool Admission::Ticket::log_in() {
  if (logged_in_) return true;
  std::lock_guard lock(owner_->mutex_);
  if (owner_->counts_.logged_in >= owner_->caps_.logged_in) return false;
  ++owner_->counts_.logged_in;
  --owner_->counts_.waiting;
  if (auto it = owner_->waiting_by_address_.find(address_);
      it != owner_->waiting_by_address_.end() && --it->second == 0)
    owner_->waiting_by_address_.erase(it);
  logged_in_ = true;
  return true;
}

bool Admission::Ticket::begin_handshake() {
  std::lock_guard lock(owner_->mutex_);
  if (owner_->counts_.handshakes >= owner_->caps_.handshakes) return false;
  ++owner_->counts_.handshakes;
  handshake_ = true;
  return true;
}

void Admission::Ticket::end_handshake() {
  if (!handshake_) return;
  std::lock_guard lock(owner_->mutex_);
  --owner_->counts_.handshakes;
  handshake_ = false;
}

}  // namespace syncplay::server

namespace syncplay::detail {

void AddressLog::write(const std::string& address, logging::Fields fields) {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::pair<std::string, std::size_t>> finished;  // reported once the lock is gone
  bool allowed = false;
  {
    std::lock_guard lock(mutex_);
    auto expired = [&](const Entry& e) { return now - e.start > window_; };
    auto it = entries_.find(address);
    if (it != entries_.end() && expired(it->second)) {
      if (it->second.budget.suppressed() > 0) finished.emplace_back(it->first, it->second.budget.suppressed());
      entries_.erase(it);
      it = entries_.end();
    }
    if (it == entries_.end()) {
      if (entries_.size() >= kAddresses) {
        std::erase_if(entries_, [&](const auto& kv) {
          if (!expired(kv.second)) return false;
          if (kv.second.budget.suppressed() > 0) finished.emplace_back(kv.first, kv.second.budget.suppressed());
          return true;
        });
      }
      const std::string key = entries_.size() >= kAddresses ? std::string("other addresses") : address;
      it = entries_.try_emplace(key, Entry{{}, now}).first;
    }
    allowed = it->second.budget.allow();
  }
  for (const auto& [from, n] : finished) report(from, n);
  if (allowed) logging::event(level_, target_, message_, fields);
}

void AddressLog::report(const std::string& address, std::size_t suppressed) const {
  logging::event(level_, target_, fmt::format("{} more suppressed", suppressed),
                 {{"address", address}, {"message", message_}});
}

}  // namespace syncplay::detail
