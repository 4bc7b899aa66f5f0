// A one-way stop signal: false until stop(), then true for good. Every task that holds
// the flag can wait for it, or race the wait against its work.
#pragma once
#include <memory>

#include "util/async/wait_list.h"

namespace util::async {

class StopFlag {
 public:
  void stop() {
    list_->locked([&] { stopped_ = true; });
    list_->wake_all();
  }
  // Completes once the flag is true; cancellable.
  friend asio::awaitable<void> stopped(std::shared_ptr<StopFlag> flag);

 private:
  std::shared_ptr<detail::WaitList> list_ = std::make_shared<detail::WaitList>();
  bool stopped_ = false;
};

inline asio::awaitable<void> stopped(std::shared_ptr<StopFlag> flag) {
  StopFlag* f = flag.get();
  co_await detail::wait_until(f->list_, [f] { return f->stopped_; });
}

}  // namespace util::async
