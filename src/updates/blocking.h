// Work that blocks its thread (installing, the autostart file) runs on a small pool of
// its own, so the runtime's task threads stay free.
#pragma once
#include <exception>
#include <expected>
#include <string>
#include <type_traits>

#include <boost/asio.hpp>

namespace updates {

boost::asio::thread_pool& blocking_pool();

// Runs `f` on the blocking pool and resumes the caller with its value, or with the text
// of the exception that ended the worker.
template <class F>
boost::asio::awaitable<std::expected<std::invoke_result_t<F>, std::string>> on_blocking_worker(F f) {
  using R = std::invoke_result_t<F>;
  namespace asio = boost::asio;
  auto job = [f = std::move(f)]() mutable -> asio::awaitable<R> { co_return f(); };
  // The caller's context must not run out of work while only the pool has some, or its
  // run() returns before the answer comes back.
  auto caller = co_await asio::this_coro::executor;
  auto work = asio::make_work_guard(caller);
  try {
    R value = co_await asio::co_spawn(blocking_pool().get_executor(), std::move(job), asio::use_awaitable);
    co_return value;
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

}  // namespace updates
