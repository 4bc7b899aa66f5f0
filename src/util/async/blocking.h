// The one way to run work that blocks its thread (extracting an archive, installing, the
// autostart file): a small pool of its own, so the runtime's task threads stay free.
//
//   auto written = co_await util::async::run_blocking([=] { return install(update, where); });
//   if (!written) ...  // written.error(): the text of the exception that ended the work
#pragma once
#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <type_traits>

#include <boost/asio.hpp>

namespace util::async {

// The pool itself, for work nobody waits for (post to it).
boost::asio::thread_pool& blocking_pool();

// Runs `f` on the blocking pool and resumes the caller on its own executor with f's
// value, or with the text of the exception that ended the work. The wait cannot be
// cancelled: work that blocks cannot be stopped halfway, and its answer always comes
// back. A caller that must be able to give up races a notice the work sends instead.
template <class F>
boost::asio::awaitable<std::expected<std::invoke_result_t<F>, std::string>> run_blocking(F f) {
  using Result = std::expected<std::invoke_result_t<F>, std::string>;
  namespace asio = boost::asio;
  auto initiate = [f = std::move(f)](auto handler) mutable {
    auto owner = std::make_shared<decltype(handler)>(std::move(handler));
    // The caller's context must not run out of work while only the pool has some, or its
    // run() returns before the answer comes back.
    auto back = asio::get_associated_executor(*owner);
    auto work = asio::make_work_guard(back);
    asio::post(blocking_pool(), [f = std::move(f), owner, back, work = std::move(work)]() mutable {
      auto outcome = std::make_shared<Result>();
      try {
        *outcome = f();
      } catch (const std::exception& e) {
        *outcome = std::unexpected(std::string(e.what()));
      }
      // The guard goes back with the answer: released on the caller's context, never here
      // after that context may already be gone.
      asio::post(back, [owner, outcome, work = std::move(work)]() mutable {
        work.reset();
        (*owner)(std::move(*outcome));
      });
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(std::move(initiate),
                                                                                         asio::use_awaitable);
}

}  // namespace util::async
