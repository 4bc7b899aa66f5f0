// An unbounded multi-sender, single-receiver queue. It closes when its last sender is
// gone; the receiver then drains what is left and sees the end.
#pragma once
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "util/async/wait_list.h"

namespace util::async {

template <class T>
class QueueReceiver;

template <class T>
class QueueSender;

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue();

namespace detail {
template <class T>
struct QueueState {
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_gone = false;
  std::shared_ptr<WaitList> list = std::make_shared<WaitList>();
};
}  // namespace detail

template <class T>
class QueueSender {
 public:
  QueueSender(const QueueSender& o) : state_(o.state_) {
    if (state_) state_->list->locked([&] { ++state_->senders; });
  }
  QueueSender(QueueSender&& o) noexcept : state_(std::move(o.state_)) {}
  QueueSender& operator=(QueueSender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~QueueSender() { release(); }

  // False when the receiver is gone.
  bool send(T item) {
    const bool ok = push(std::move(item));
    if (ok) wake();
    return ok;
  }

  // send in two halves, for a sender under a lock of its own: the item is queued in its
  // place at once, and the receiver is woken by wake() once that lock is released.
  bool push(T item) {
    return state_->list->locked([&] {
      if (state_->receiver_gone) return false;
      state_->items.push_back(std::move(item));
      return true;
    });
  }
  void wake(Resume how = Resume::post) const { state_->list->wake_all(how); }

  bool closed() const {
    return state_->list->locked([&] { return state_->receiver_gone; });
  }

 private:
  friend std::pair<QueueSender<T>, QueueReceiver<T>> make_queue<T>();
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}
  void release() {
    if (!state_) return;
    const bool last = state_->list->locked([&] { return --state_->senders == 0; });
    if (last) state_->list->wake_all();
    state_.reset();
  }
  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&&) noexcept = default;
  ~QueueReceiver() {
    if (state_) state_->list->locked([&] { state_->receiver_gone = true; state_->items.clear(); });
  }

  // The next item, or nothing once the queue is empty and every sender is gone.
  asio::awaitable<std::optional<T>> recv() {
    auto batch = co_await recv_some(1);
    if (batch.empty()) co_return std::nullopt;
    co_return std::move(batch.front());
  }

  // Up to `max` items at once (at least one), or none at the end.
  asio::awaitable<std::vector<T>> recv_some(std::size_t max = static_cast<std::size_t>(-1)) {
    // Raw pointers only across the suspension: the receiver keeps the state alive, and g++ 12
    // has destroyed shared_ptr copies in this frame one time too many.
    detail::QueueState<T>* state = state_.get();
    for (;;) {
      co_await detail::wait_until(state->list, [state] { return !state->items.empty() || state->senders == 0; });
      if (detail::cancelled_meanwhile(co_await asio::this_coro::cancellation_state))
        detail::throw_aborted();  // the items stay queued
      // A late wake-up may find the items already taken: wait again unless the queue ended.
      std::vector<T> out = state->list->locked([&] {
        std::vector<T> taken;
        while (!state->items.empty() && taken.size() < max) {
          taken.push_back(std::move(state->items.front()));
          state->items.pop_front();
        }
        return taken;
      });
      const bool ended = state->list->locked([&] { return state->senders == 0; });
      if (!out.empty() || ended) co_return out;
    }
  }

  std::optional<T> try_recv() {
    return state_->list->locked([&]() -> std::optional<T> {
      if (state_->items.empty()) return std::nullopt;
      T item = std::move(state_->items.front());
      state_->items.pop_front();
      return item;
    });
  }

 private:
  friend std::pair<QueueSender<T>, QueueReceiver<T>> make_queue<T>();
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue() {
  auto state = std::make_shared<detail::QueueState<T>>();
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace util::async
