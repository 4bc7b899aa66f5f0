// A published status: one value behind its own lock, changed by its writers, copied by its
// readers. A real change wakes the receivers and calls the change callback; a change that
// leaves the value equal does neither.
//
//   Published<Status> status{Status{}, [] { refresh_the_panel(); }};
//   status.update([](Status& s) { s.phase = Phase::running; });  // notifies once
//   status.update([](Status& s) { s.phase = Phase::running; });  // equal: nobody hears of it
//
// The callback runs after the lock is released, so it may read the value or update it again.
#pragma once
#include <functional>
#include <utility>

#include "util/async/watch.h"

namespace util::async {

template <class T>
class Published {
 public:
  explicit Published(T initial = T{}, std::function<void()> on_change = {})
      : watch_(std::move(initial)), on_change_(std::move(on_change)) {}

  T get() const { return watch_.get(); }

  // Applies `change` to a copy under the lock and keeps the copy when it differs; then,
  // with the lock released, notifies. `change` only edits the value it is given: it runs
  // under the lock, so it must not log, send or call out. Returns whether it changed.
  template <class F>
  bool update(F&& change) {
    const bool changed = watch_.send_if_modified([&](T& value) {
      T next = value;
      change(next);
      if (next == value) return false;
      value = std::move(next);
      return true;
    });
    if (changed && on_change_) on_change_();
    return changed;
  }

  bool set(T value) {
    return update([&](T& current) { current = std::move(value); });
  }

  // A receiver woken by every real change from now on.
  WatchReceiver<T> subscribe() const { return watch_.subscribe(); }

 private:
  Watch<T> watch_;
  const std::function<void()> on_change_;
};

}  // namespace util::async
