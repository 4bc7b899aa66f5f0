// Spawning long-lived tasks, each on its own strand, with a handle that aborts them. Each
// task has a short name; one that ends by an exception is logged with it (task_failure.h).
//
// The one lock rule of the program: no mutex is held across spawn, co_spawn, post, dispatch
// or any call that may run other code (a callback, a notify, a log line, which runs the log
// hook). On a runtime thread a new task starts inline, and its first steps may take that lock.
//
// And every coroutine runs on a strand. `||` and `&&` start their branches on the executor of
// the coroutine that awaits them, and Asio's parallel group takes for granted that those
// never run at once: on the bare pool one branch's completion cancels the other while that
// one completes on another thread. spawn makes the strand; a coroutine started with co_spawn
// names one (asio::make_strand(pool)).
#pragma once
#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "util/async/task_failure.h"
#include "util/async/wait_list.h"

namespace util::async {

class TaskHandle;
namespace detail {
template <class F>
TaskHandle start_on(asio::strand<asio::any_io_executor> strand, std::string_view name, F&& make_awaitable);
}

class TaskHandle {
 public:
  TaskHandle() = default;

  // Asks the task to stop: every wait it is in completes with operation_aborted.
  void abort() const {
    if (!state_) return;
    asio::post(state_->strand, [s = state_] { s->signal.emit(asio::cancellation_type::terminal); });
  }

  bool finished() const {
    return state_ && state_->list->locked([&] { return state_->done; });
  }

  // Waits for the task to end (normally, by abort or by an exception).
  asio::awaitable<void> join() const {
    if (!state_) co_return;
    State* s = state_.get();  // the handle outlives its own join; see queue.h
    co_await detail::wait_until(s->list, [s] { return s->done; });
  }

  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  template <class F>
  friend TaskHandle detail::start_on(asio::strand<asio::any_io_executor> strand, std::string_view name,
                                     F&& make_awaitable);

  struct State {
    explicit State(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;
    std::shared_ptr<detail::WaitList> list = std::make_shared<detail::WaitList>();
    bool done = false;
  };
  std::shared_ptr<State> state_;
};

// The executor beneath any strands wrapped around `ex`: the pool itself. A strand made of a
// strand runs only when the outer one is free, so every task started from inside another
// task would queue behind its parent and all its siblings. A strand made straight of an
// io_context (asio::make_strand(io)) is one too.
inline asio::any_io_executor pool_of(asio::any_io_executor ex) {
  for (;;) {
    if (auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) {
      asio::any_io_executor inner = strand->get_inner_executor();
      ex = std::move(inner);
    } else if (auto* of_context = ex.target<asio::strand<asio::io_context::executor_type>>()) {
      ex = of_context->get_inner_executor();
    } else {
      return ex;
    }
  }
}

// Starts the coroutine function `make_awaitable` on a new strand of the pool beneath `ex`
// (see pool_of), so it runs beside its caller, never behind it. Tasks report their own
// failures; an exception other than cancellation that still ends one is logged with
// `name` ("upnp apply"), so no task ends unseen.
template <class Ex, class F>
TaskHandle spawn(Ex ex, std::string_view name, F&& make_awaitable) {
  return detail::start_on(asio::make_strand(pool_of(asio::any_io_executor(ex))), name,
                          std::forward<F>(make_awaitable));
}

// Starts it on the caller's own strand (`ex` is normally `this_coro::executor`), so the two
// never run at once: for a task that shares an object that is not thread-safe with its
// caller, such as the two directions of one TLS stream.
template <class F>
TaskHandle spawn_on_same_strand(asio::any_io_executor ex, std::string_view name, F&& make_awaitable) {
  if (auto* strand = ex.target<asio::strand<asio::any_io_executor>>())
    return detail::start_on(*strand, name, std::forward<F>(make_awaitable));
  return detail::start_on(asio::make_strand(ex), name, std::forward<F>(make_awaitable));
}

namespace detail {
template <class F>
TaskHandle start_on(asio::strand<asio::any_io_executor> strand, std::string_view name, F&& make_awaitable) {
  TaskHandle handle;
  handle.state_ = std::make_shared<TaskHandle::State>(std::move(strand));
  auto s = handle.state_;
  // The function object form keeps a lambda's captures alive for the whole task.
  asio::co_spawn(s->strand, std::forward<F>(make_awaitable),
                 asio::bind_cancellation_slot(s->signal.slot(), [s, name = std::string(name)](std::exception_ptr e) {
                   // Reported before the task counts as done, so a joiner sees the log line.
                   report_end(name, e);
                   s->list->locked([&] { s->done = true; });
                   s->list->wake_all();
                 }));
  return handle;
}
}  // namespace detail

// Sleeps for `d`; cancellable like every other wait.
template <class Duration>
asio::awaitable<void> sleep_for(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace util::async
