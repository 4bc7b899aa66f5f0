// The building block of the async primitives: a list of suspended waiters, each woken
// once, each cancellable through its completion handler's cancellation slot.
#pragma once
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio.hpp>

namespace util::async {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

// How a woken waiter is started. `post` hands it to the workers at once, waking one that
// sleeps. `defer` holds it until the handler that woke it returns (outside a worker thread
// it is a post): for a waker that wakes many in a row, as each post that wakes a sleeping
// worker can cost the waker its processor for a whole time slice when workers outnumber
// cores, and the rest of its wake-ups wait meanwhile.
enum class Resume { post, defer };

namespace detail {

class WaitList : public std::enable_shared_from_this<WaitList> {
 public:
  using Complete = std::move_only_function<void(error_code, Resume)>;

  // Completes at once when `ready()` holds (checked under the list's lock), otherwise
  // when a wake reaches this waiter, or with operation_aborted when cancelled.
  template <class Ready, class Token>
  auto async_wait(Ready ready, Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [self = shared_from_this(), ready = std::move(ready)](auto handler) mutable {
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto ex = asio::get_associated_executor(handler, asio::system_executor());
          Complete complete = [h = std::move(handler), ex](error_code ec, Resume how) mutable {
            auto resume = [h = std::move(h), ec]() mutable { h(ec); };
            if (how == Resume::defer)
              asio::defer(ex, std::move(resume));
            else
              asio::post(ex, std::move(resume));
          };
          std::unique_lock lock(self->mutex_);
          if (ready()) {
            lock.unlock();
            complete(error_code{}, Resume::post);
            return;
          }
          auto it = self->waiters_.insert(self->waiters_.end(), std::make_shared<Complete>(std::move(complete)));
          std::weak_ptr<Complete> entry = *it;
          lock.unlock();
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<WaitList>(self), entry](asio::cancellation_type) {
              if (auto list = weak.lock()) list->cancel(entry);
            });
          }
        },
        token);
  }

  // Wakes every waiter; returns how many were woken.
  std::size_t wake_all(Resume how = Resume::post) {
    std::list<std::shared_ptr<Complete>> woken;
    {
      std::lock_guard lock(mutex_);
      woken.swap(waiters_);
    }
    for (auto& w : woken) (*w)(error_code{}, how);
    return woken.size();
  }

  // Wakes the oldest waiter, if any; `or_else` runs under the lock when there is none.
  template <class OrElse>
  bool wake_one(OrElse or_else) {
    std::shared_ptr<Complete> w;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        or_else();
        return false;
      }
      w = std::move(waiters_.front());
      waiters_.pop_front();
    }
    (*w)(error_code{}, Resume::post);
    return true;
  }

  // Runs `f` under the list's lock, so state changes and readiness checks agree.
  template <class F>
  decltype(auto) locked(F&& f) {
    std::lock_guard lock(mutex_);
    return f();
  }

 private:
  void cancel(const std::weak_ptr<Complete>& entry) {
    std::shared_ptr<Complete> found;
    {
      std::lock_guard lock(mutex_);
      auto target = entry.lock();
      if (!target) return;
      for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if (*it == target) {
          found = std::move(*it);
          waiters_.erase(it);
          break;
        }
      }
    }
    if (found) (*found)(asio::error::operation_aborted, Resume::post);
  }

  std::mutex mutex_;
  std::list<std::shared_ptr<Complete>> waiters_;
};

// Awaits a WaitList wait; throws system_error(operation_aborted) when cancelled, as
// asio's own awaitable operations do.
// Deliberately not a coroutine: g++ 12 destroys a prvalue argument of a coroutine that is
// called inside a co_await expression twice, which dropped the lambdas' captured
// shared_ptr references one time too many.
template <class Ready>
asio::awaitable<void> wait_until(const std::shared_ptr<WaitList>& list, Ready ready) {
  return list->async_wait(std::move(ready), asio::use_awaitable);
}

// A wait that loses a race (`||`) can be woken just before the winner's cancellation reaches
// it: it still completes without an error, and the race drops what it returns. A waiter that
// takes something once woken (a wake-up, queued items) first asks its coroutine's state
// (`co_await this_coro::cancellation_state`; awaiting a coroutine of ours would throw before
// anything could be given back), on its strand, and leaves what it would take for the next.
inline bool cancelled_meanwhile(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

[[noreturn]] inline void throw_aborted() { throw boost::system::system_error(asio::error::operation_aborted); }

}  // namespace detail
}  // namespace util::async
