// A watched value: senders replace it (or only mark it changed), receivers wait for a
// version they have not seen yet.
#pragma once
#include <cstdint>
#include <memory>
#include <utility>

#include "util/async/wait_list.h"

namespace util::async {

template <class T>
class WatchReceiver;

template <class T>
class Watch {
 public:
  explicit Watch(T initial = T{}) : state_(std::make_shared<State>(std::move(initial))) {}

  void send(T value) {
    state_->list->locked([&] {
      state_->value = std::move(value);
      ++state_->version;
    });
    state_->list->wake_all();
  }

  // Changes the value in place under the lock; `f` returns whether receivers are woken.
  template <class F>
  bool send_if_modified(F&& f) {
    const bool changed = state_->list->locked([&] {
      if (!f(state_->value)) return false;
      ++state_->version;
      return true;
    });
    if (changed) state_->list->wake_all();
    return changed;
  }

  // Wakes receivers without changing the value.
  void mark_changed() {
    state_->list->locked([&] { ++state_->version; });
    state_->list->wake_all();
  }

  T get() const {
    return state_->list->locked([&] { return state_->value; });
  }

  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

 private:
  friend class WatchReceiver<T>;
  struct State {
    explicit State(T v) : value(std::move(v)) {}
    T value;
    std::uint64_t version = 0;
    std::shared_ptr<detail::WaitList> list = std::make_shared<detail::WaitList>();
  };
  std::shared_ptr<State> state_;
};

template <class T>
class WatchReceiver {
 public:
  // A copy of the current value; marks it seen.
  T borrow_and_update() {
    return state_->list->locked([&] {
      seen_ = state_->version;
      return state_->value;
    });
  }

  T get() const {
    return state_->list->locked([&] { return state_->value; });
  }

  bool has_changed() const {
    return state_->list->locked([&] { return state_->version != seen_; });
  }

  // Returns once the version differs from the last one seen, and marks it seen.
  asio::awaitable<void> changed() {
    // Raw pointers only across the suspension: the receiver keeps the state alive (see queue.h).
    auto* state = state_.get();
    std::uint64_t* seen = &seen_;
    co_await detail::wait_until(state->list, [state, seen] {
      if (state->version == *seen) return false;
      *seen = state->version;
      return true;
    });
  }

 private:
  friend class Watch<T>;
  explicit WatchReceiver(std::shared_ptr<typename Watch<T>::State> s)
      : state_(std::move(s)), seen_(state_->list->locked([this] { return state_->version; })) {}
  std::shared_ptr<typename Watch<T>::State> state_;
  std::uint64_t seen_;
};

}  // namespace util::async
