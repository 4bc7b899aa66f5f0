// An asynchronous mutex: one holder at a time, held across waits, released by its guard.
#pragma once
#include <memory>

#include "util/async/wait_list.h"

namespace util::async {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() { if (owner_) owner_->unlock(); }
   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : owner_(m) {}
    AsyncMutex* owner_;
  };

  asio::awaitable<Guard> lock() {
    co_await detail::wait_until(list_, [this] { return !std::exchange(locked_, true); });
    co_return Guard(this);
  }

  bool try_lock() {
    return list_->locked([this] { return !std::exchange(locked_, true); });
  }

 private:
  void unlock() {
    // Hand the lock straight to the next waiter, or mark it free.
    list_->wake_one([this] { locked_ = false; });
  }
  std::shared_ptr<detail::WaitList> list_ = std::make_shared<detail::WaitList>();
  bool locked_ = false;  // guarded by list_'s lock
};

}  // namespace util::async
