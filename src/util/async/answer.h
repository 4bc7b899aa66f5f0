// Waiting in a coroutine for an answer that arrives by a callback on another thread (the
// blocking pool, a library's own loop):
//
//   auto start = [&](auto deliver) { start_lookup(name, deliver); };  // deliver(Found) once, any thread
//   auto found = co_await util::async::await_answer<Found>(std::move(start));
//
// `deliver` is copyable and must be called exactly once. The caller resumes on its own
// executor. The wait cannot be cancelled: the answer always comes back.
#pragma once
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio.hpp>

namespace util::async {

// Deliberately not a coroutine, and neither is run_blocking on top of it: g++ 12 destroys
// a prvalue argument of a coroutine called inside a co_await expression twice. Callers
// still name their lambda and move it in (see blocking.h).
template <class Result, class Start>
boost::asio::awaitable<Result> await_answer(Start start) {
  namespace asio = boost::asio;
  auto initiate = [start = std::move(start)](auto handler) mutable {
    auto owner = std::make_shared<decltype(handler)>(std::move(handler));
    // The caller's context must not run out of work while only the other thread has some,
    // or its run() returns before the answer comes back.
    auto back = asio::get_associated_executor(*owner);
    using Guard = asio::executor_work_guard<decltype(back)>;
    auto held = std::make_shared<std::optional<Guard>>(std::in_place, back);
    start([owner, back, held](Result answer) mutable {
      // The guard goes back with the answer and ends on the caller's context: copies of
      // `deliver` may end on this thread after that context is gone, so none keeps it.
      Guard work = std::move(**held);
      held->reset();
      asio::post(back, [owner, work = std::move(work), answer = std::move(answer)]() mutable {
        work.reset();
        (*owner)(std::move(answer));
      });
    });
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(std::move(initiate), asio::use_awaitable);
}

}  // namespace util::async
