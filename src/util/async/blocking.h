// The one way to run work that blocks its thread (extracting an archive, installing, the
// autostart file): a small pool of its own, so the runtime's task threads stay free.
//
//   auto job = [=] { return install(update, where); };
//   auto written = co_await util::async::run_blocking(std::move(job));
//   if (!written) ...  // written.error(): the text of the exception that ended the work
//
// The job is a named lambda moved in: g++ 12 copies a lambda written inside the co_await
// expression byte by byte, and its strings then point into the caller's frame.
#pragma once
#include <exception>
#include <expected>
#include <string>
#include <type_traits>

#include <boost/asio.hpp>

#include "util/async/answer.h"

namespace util::async {

// The pool itself, for work nobody waits for (post to it).
boost::asio::thread_pool& blocking_pool();

// Runs `f` on the blocking pool and resumes the caller on its own executor with f's
// value, or with the text of the exception that ended the work. The wait cannot be
// cancelled: work that blocks cannot be stopped halfway, and its answer always comes
// back while the caller's context is open. A caller that must be able to give up races a
// notice the work sends instead. Work whose caller's context has closed runs on to its
// end, and its answer goes nowhere (see answer.h): what the job holds, it holds by value.
template <class F>
boost::asio::awaitable<std::expected<std::invoke_result_t<F>, std::string>> run_blocking(F f) {
  using Result = std::expected<std::invoke_result_t<F>, std::string>;
  return await_answer<Result>([f = std::move(f)](auto deliver) mutable {
    boost::asio::post(blocking_pool(), [f = std::move(f), deliver]() mutable {
      Result outcome;
      try {
        outcome = f();
      } catch (const std::exception& e) {
        outcome = std::unexpected(std::string(e.what()));
      }
      deliver(std::move(outcome));
    });
  });
}

// The answer of a job that returns its own error text, with one level of errors: the
// job's text, or the text of the exception that ended it.
//
//   auto written = util::async::flatten(co_await util::async::run_blocking(std::move(job)));
template <class T>
std::expected<T, std::string> flatten(std::expected<std::expected<T, std::string>, std::string> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  return std::move(*answer);
}

}  // namespace util::async
