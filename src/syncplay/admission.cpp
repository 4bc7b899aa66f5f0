// Caps on open connections, with the oldest squatter making way, and the failed-login
// throttle.
#include <malloc.h>

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "syncplay/detail/login_throttle.h"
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

std::shared_ptr<Admission::Place> Admission::oldest(const std::string* address, bool in_handshake) const {
  for (const auto& p : waiting_)
    if ((!address || p->address == *address) && (!in_handshake || p->handshake)) return p;
  return nullptr;
}

void Admission::forget_waiting(Place& p) {
  --counts_.waiting;
  if (auto it = waiting_by_address_.find(p.address); it != waiting_by_address_.end() && --it->second == 0)
    waiting_by_address_.erase(it);
  if (p.handshake) {
    --counts_.handshakes;
    if (auto it = handshakes_by_address_.find(p.address); it != handshakes_by_address_.end() && --it->second == 0)
      handshakes_by_address_.erase(it);
    p.handshake = false;
  }
  waiting_.erase(p.in_order);
}

void Admission::evict(const std::shared_ptr<Place>& victim) {
  forget_waiting(*victim);
  --counts_.connections;  // its descriptor goes as soon as its task sees the notice
  victim->gone = true;
  ++counts_.evicted;
}

std::optional<Admission::Ticket> Admission::admit(std::string address) {
  std::shared_ptr<Place> victim;
  std::optional<Ticket> ticket;
  {
    std::lock_guard lock(mutex_);
    if (auto it = waiting_by_address_.find(address);
        it != waiting_by_address_.end() && it->second >= caps_.waiting_per_address)
      victim = oldest(&address, false);
    else if (counts_.connections >= caps_.connections || counts_.waiting >= caps_.waiting)
      victim = oldest(nullptr, false);
    if (victim) evict(victim);
    if (counts_.connections >= caps_.connections || counts_.waiting >= caps_.waiting) return std::nullopt;
    auto place = std::make_shared<Place>(address);
    ++waiting_by_address_[address];
    ++counts_.connections;
    most_waiting_ = std::max(most_waiting_, ++counts_.waiting);
    place->in_order = waiting_.insert(waiting_.end(), place);
    ticket.emplace(Ticket(this, std::move(place), 2 * counts_.waiting > caps_.waiting));
  }
  if (victim) victim->evict.notify_one();
  return ticket;
}

Admission::Counts Admission::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

bool Admission::release(Place& p) {
  std::lock_guard lock(mutex_);
  if (p.gone) return false;
  --counts_.connections;
  switch (p.stage) {
    case Place::Stage::logged_in:
      --counts_.logged_in;
      return false;
    case Place::Stage::left:
      return false;
    case Place::Stage::waiting:
      break;
  }
  forget_waiting(p);
  if (counts_.waiting > 0 || most_waiting_ < kCrowd) return false;
  most_waiting_ = 0;
  return true;
}

Admission::Ticket::~Ticket() {
  // Lines of a flood are freed on every worker thread; glibc keeps what each thread's arena
  // held (hundreds of MiB after a flood of large Hellos) unless asked to return it.
  if (place_ && owner_->release(*place_)) give_back_free_memory();
}

Admission::Ticket::Login Admission::Ticket::log_in() {
  std::lock_guard lock(owner_->mutex_);
  if (place_->gone) return Login::evicted;
  if (place_->stage == Place::Stage::logged_in) return Login::ok;
  if (place_->stage == Place::Stage::left) return Login::full;
  if (owner_->counts_.logged_in >= owner_->caps_.logged_in) return Login::full;
  owner_->forget_waiting(*place_);
  ++owner_->counts_.logged_in;
  place_->stage = Place::Stage::logged_in;
  return Login::ok;
}

void Admission::Ticket::log_out() {
  std::lock_guard lock(owner_->mutex_);
  if (place_->stage != Place::Stage::logged_in) return;
  --owner_->counts_.logged_in;
  place_->stage = Place::Stage::left;
}

bool Admission::Ticket::begin_handshake() {
  std::shared_ptr<Place> victim;
  bool crowded = false;
  {
    auto& a = *owner_;
    std::lock_guard lock(a.mutex_);
    if (place_->gone || place_->handshake) return false;
    if (auto it = a.handshakes_by_address_.find(place_->address);
        it != a.handshakes_by_address_.end() && it->second >= a.caps_.handshakes_per_address)
      victim = a.oldest(&place_->address, true);
    else if (a.counts_.handshakes >= a.caps_.handshakes)
      victim = a.oldest(nullptr, true);
    if (victim) a.evict(victim);
    ++a.counts_.handshakes;
    ++a.handshakes_by_address_[place_->address];
    place_->handshake = true;
    crowded = 2 * a.counts_.handshakes > a.caps_.handshakes;
  }
  if (victim) victim->evict.notify_one();
  return crowded;
}

void Admission::Ticket::end_handshake() {
  auto& a = *owner_;
  std::lock_guard lock(a.mutex_);
  if (!place_->handshake || place_->gone) return;
  --a.counts_.handshakes;
  if (auto it = a.handshakes_by_address_.find(place_->address);
      it != a.handshakes_by_address_.end() && --it->second == 0)
    a.handshakes_by_address_.erase(it);
  place_->handshake = false;
}

boost::asio::awaitable<void> Admission::Ticket::evicted() const {
  // Holds its own reference: the ticket may move while this waits.
  auto place = place_;
  co_await place->evict.notified();
}

}  // namespace syncplay::server

namespace syncplay::detail {

// The address's entry, made when new; lock held.
auto LoginThrottle::find(std::string_view address, Clock::time_point now)
    -> std::map<std::string, Entry, std::less<>>::iterator {
  auto it = entries_.find(address);
  if (it != entries_.end()) return it;
  if (entries_.size() >= kAddresses)
    std::erase_if(entries_,
                  [&](const auto& kv) { return kv.second.in_flight == 0 && now - kv.second.last >= window_; });
  const std::string_view key = entries_.size() >= kAddresses ? std::string_view("other addresses") : address;
  return entries_.try_emplace(std::string(key)).first;
}

LoginThrottle::Clock::duration LoginThrottle::begin(std::string_view address) {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  Entry& e = find(address, now)->second;
  if (e.in_flight == 0 && now - e.last >= window_) e.failures = 0;  // a quiet minute forgets
  const std::size_t n = e.failures + e.in_flight++;
  if (n < free_) return {};
  // Doubling from the delay, without overflowing the shift.
  const std::size_t over = std::min<std::size_t>(n - free_, 20);
  const auto step = std::min<Clock::duration>(delay_ * (std::size_t{1} << over), delay_max_);
  const auto turn = std::max(now, e.next);
  e.next = turn + step;
  return turn - now;
}

void LoginThrottle::end(std::string_view address, bool wrong) {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  auto it = find(address, now);
  Entry& e = it->second;
  if (e.in_flight > 0) --e.in_flight;
  if (wrong) {
    ++e.failures;
    e.last = now;
  }
  if (e.failures == 0 && e.in_flight == 0) entries_.erase(it);
}

}  // namespace syncplay::detail
