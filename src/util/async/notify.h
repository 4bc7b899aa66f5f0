// A notification that stores at most one wake-up: signals sent while nobody waits leave
// one pending wake-up behind, and several of them merge into one.
#pragma once
#include <memory>

#include "util/async/wait_list.h"

namespace util::async {

class Notify {
 public:
  void notify_one() {
    list_->wake_one([this] { permit_ = true; });
  }

  // Returns at once when a wake-up is pending (consuming it), otherwise waits for one.
  asio::awaitable<void> notified() {
    co_await detail::wait_until(list_, [this] { return std::exchange(permit_, false); });
    if (detail::cancelled_meanwhile(co_await asio::this_coro::cancellation_state)) {
      notify_one();  // the wake-up this wait was handed goes to the next one
      detail::throw_aborted();
    }
  }

 private:
  std::shared_ptr<detail::WaitList> list_ = std::make_shared<detail::WaitList>();
  bool permit_ = false;  // guarded by list_'s lock
};

}  // namespace util::async
