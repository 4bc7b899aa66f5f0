// A fixed-capacity broadcast: sending never blocks; a receiver more than `capacity`
// values behind loses the oldest and is told once (Lagged), then goes on from the oldest
// kept. Each receiver gets its own copy of every value sent after it subscribed.
//
//   util::async::Broadcast<Event> events(512);
//   auto rx = events.subscribe();
//   events.send(Event{...});
//   auto d = co_await rx.recv();   // d.value: the Event, Lagged or Closed
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <variant>

#include "util/async/wait_list.h"

namespace util::async {

struct Lagged {};
struct Closed {};

template <class T>
class Broadcast {
 public:
  using Received = std::variant<T, Lagged, Closed>;
  // What recv() completes with; a struct, so `||` does not flatten it into its own variant.
  struct Delivery {
    Received value;
  };

  explicit Broadcast(std::size_t capacity) : capacity_(capacity) {}

  class Receiver {
   public:
    Receiver(Receiver&& other) noexcept : owner_(other.owner_), next_(other.next_) { other.owner_ = nullptr; }
    Receiver(const Receiver&) = delete;
    ~Receiver() {
      if (owner_) --owner_->subscribers_;
    }

    // The next piece without waiting, if one is there.
    std::optional<Received> try_recv() {
      Broadcast* b = owner_;
      return b->list_->locked([&]() -> std::optional<Received> {
        if (next_ < b->head_) {
          next_ = b->head_;
          return Received(Lagged{});
        }
        if (next_ < b->head_ + b->ring_.size()) return Received(std::in_place_index<0>, b->ring_[next_++ - b->head_]);
        return std::nullopt;
      });
    }

    // Waits for the next piece; cancellable.
    asio::awaitable<Delivery> recv() {
      for (;;) {
        if (auto r = try_recv()) {
          Delivery d{std::move(*r)};
          co_return d;
        }
        Broadcast* b = owner_;
        const std::uint64_t* next = &next_;
        co_await detail::wait_until(b->list_, [b, next] { return *next < b->head_ + b->ring_.size(); });
        if (detail::cancelled_meanwhile(co_await asio::this_coro::cancellation_state))
          detail::throw_aborted();  // the piece stays for the next recv
      }
    }

   private:
    friend class Broadcast;
    Receiver(Broadcast* owner, std::uint64_t next) : owner_(owner), next_(next) {}
    Broadcast* owner_;
    std::uint64_t next_;
  };

  Receiver subscribe() {
    const std::uint64_t next = list_->locked([&] {
      ++subscribers_;
      return head_ + ring_.size();
    });
    return Receiver(this, next);
  }

  std::size_t subscribers() const { return subscribers_.load(); }

  void send(T value) {
    list_->locked([&] {
      ring_.push_back(std::move(value));
      if (ring_.size() > capacity_) {
        ring_.pop_front();
        ++head_;
      }
    });
    list_->wake_all();
  }

 private:
  std::size_t capacity_;
  std::shared_ptr<detail::WaitList> list_ = std::make_shared<detail::WaitList>();
  std::deque<T> ring_;      // under list_'s lock
  std::uint64_t head_ = 0;  // sequence number of ring_.front()
  std::atomic<std::size_t> subscribers_{0};
};

}  // namespace util::async
