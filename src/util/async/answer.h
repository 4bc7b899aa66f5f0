// Waiting in a coroutine for an answer that arrives by a callback on another thread (the
// blocking pool, a library's own loop):
//
//   auto start = [&](auto deliver) { start_lookup(name, deliver); };  // deliver(Found) once, any thread
//   auto found = co_await util::async::await_answer<Found>(std::move(start));
//
// `deliver` is copyable and must be called exactly once. The caller resumes on its own
// executor. The wait cannot be cancelled: the answer always comes back while the caller's
// context is open. Once it closes (close_answers, or its destruction) an answer still to
// come goes nowhere, and the waiting coroutine unwinds with the context.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <boost/asio.hpp>

namespace util::async {

// Closes `context` to answers from other threads. Waits out the hand-overs in flight (each
// one post onto the context, never the work that produced the answer), then drops the
// waits still unanswered; their coroutines unwind when the context is destroyed. Call it
// once nothing runs the context any more; the context's destruction calls it too.
void close_answers(boost::asio::execution_context& context);

namespace detail {

// A wait parked with its context: the coroutine's handler and the work count it holds.
struct Parked {
  virtual ~Parked() = default;
};

// The waits of one context, and the answers in flight to it. Other threads hold it by a
// shared pointer and never the context itself: the context may be gone when they answer.
class AnswerGate {
 public:
  using Ticket = std::uint64_t;

  // Keeps `wait` until it is answered or the context closes; nothing once closed.
  std::optional<Ticket> park(std::unique_ptr<Parked> wait);
  // The wait, handed out for its answer to be posted; the context stays open until
  // handed_over(). Null once closed.
  std::unique_ptr<Parked> take(Ticket ticket);
  void handed_over();
  void close();

 private:
  std::mutex mutex_;  // guards everything below
  std::condition_variable idle_;
  bool closed_ = false;
  unsigned in_flight_ = 0;
  Ticket next_ = 0;
  std::unordered_map<Ticket, std::unique_ptr<Parked>> waiting_;
};

std::shared_ptr<AnswerGate> gate_of(boost::asio::execution_context& context);

// The caller's context must not run out of work while only the other thread has some,
// or its run() returns before the answer comes back. The handler, its executor and the
// work count all stay with the gate: they touch the context when they end, and the other
// thread may end what it holds after the context is gone.
template <class Handler, class Executor>
struct Waiting final : Parked {
  Waiting(Handler h, const Executor& to) : handler(std::move(h)), work(to) {}
  Handler handler;
  boost::asio::executor_work_guard<Executor> work;
};

// Ends a hand-over when it leaves scope, after everything declared later that touches
// the context.
class HandOver {
 public:
  explicit HandOver(AnswerGate& gate) : gate_(gate) {}
  ~HandOver() { gate_.handed_over(); }
  HandOver(const HandOver&) = delete;
  HandOver& operator=(const HandOver&) = delete;

 private:
  AnswerGate& gate_;
};

}  // namespace detail

// Deliberately not a coroutine, and neither is run_blocking on top of it: g++ 12 destroys
// a prvalue argument of a coroutine called inside a co_await expression twice. Callers
// still name their lambda and move it in (see blocking.h).
template <class Result, class Start>
boost::asio::awaitable<Result> await_answer(Start start) {
  namespace asio = boost::asio;
  auto initiate = [start = std::move(start)](auto handler) mutable {
    using Handler = decltype(handler);
    auto back = asio::get_associated_executor(handler);
    using Back = decltype(back);
    using Wait = detail::Waiting<Handler, Back>;
    auto gate = detail::gate_of(asio::query(back, asio::execution::context));
    const auto parked_as = gate->park(std::make_unique<Wait>(std::move(handler), back));
    if (!parked_as) return;  // closed: nothing will run the answer, so nothing is started
    start([gate, ticket = *parked_as](Result answer) {
      auto parked = gate->take(ticket);
      if (!parked) return;  // the context has closed
      const detail::HandOver handing(*gate);
      const auto to = static_cast<Wait&>(*parked).work.get_executor();
      asio::post(to, [parked = std::move(parked), answer = std::move(answer)]() mutable {
        auto& wait = static_cast<Wait&>(*parked);
        wait.work.reset();
        auto resume = std::move(wait.handler);
        parked.reset();
        resume(std::move(answer));
      });
    });
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(std::move(initiate), asio::use_awaitable);
}

}  // namespace util::async
