#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "util/async/blocking.h"
#include "util/async/broadcast.h"
#include "util/async/mutex.h"
#include "util/async/notify.h"
#include "util/async/queue.h"
#include "util/async/stop_flag.h"
#include "util/async/task.h"
#include "util/async/watch.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using util::async::sleep_for;

namespace {

// Runs a coroutine on a strand of a multi-threaded io_context until it finishes.
template <class F>
void run_async(F f, unsigned threads = 4) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(asio::make_strand(io), std::move(f), [&](std::exception_ptr e) {
    failure = e;
    io.stop();
  });
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

TEST(Watch, ReceiversSeeEachNewVersionAndMarkChangedWakesWithoutAChange) {
  run_async([]() -> asio::awaitable<void> {
    util::async::Watch<int> watch(1);
    auto rx = watch.subscribe();
    EXPECT_FALSE(rx.has_changed());
    watch.send(2);
    co_await rx.changed();  // already changed: returns at once
    EXPECT_EQ(rx.borrow_and_update(), 2);

    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await sleep_for(10ms);
          watch.mark_changed();
        },
        asio::detached);
    co_await rx.changed();
    EXPECT_EQ(rx.get(), 2);
  });
}

TEST(Watch, AWaitLosingARaceIsCancelledAndLeavesNoWaiterBehind) {
  run_async([]() -> asio::awaitable<void> {
    util::async::Watch<int> watch(0);
    auto rx = watch.subscribe();
    auto outcome = co_await (rx.changed() || sleep_for(20ms));
    EXPECT_EQ(outcome.index(), 1u);
    // The cancelled wait must not consume the next change.
    watch.send(5);
    auto second = co_await (rx.changed() || sleep_for(2s));
    EXPECT_EQ(second.index(), 0u);
    EXPECT_EQ(rx.get(), 5);
  });
}

TEST(Notify, SignalsWhileNobodyWaitsMergeIntoOneStoredWakeUp) {
  run_async([]() -> asio::awaitable<void> {
    util::async::Notify notify;
    notify.notify_one();
    notify.notify_one();
    notify.notify_one();
    co_await notify.notified();  // the one stored wake-up
    auto again = co_await (notify.notified() || sleep_for(30ms));
    EXPECT_EQ(again.index(), 1u) << "three signals must merge into one wake-up";
    notify.notify_one();
    auto after = co_await (notify.notified() || sleep_for(2s));
    EXPECT_EQ(after.index(), 0u);
  });
}

enum class Waited { notify, queue, broadcast, watch };

// Races the wait `make_wait` starts against a stop flag, with one handler on the same strand
// stopping the flag and then running `wake`: both wake-ups are queued before either runs, so
// the flag wins and the wait is cancelled only after it was woken.
template <class MakeWait, class Wake>
asio::awaitable<void> lose_after_wake(const MakeWait& make_wait, const Wake& wake) {
  auto flag = std::make_shared<util::async::StopFlag>();
  asio::post(co_await asio::this_coro::executor, [&] {
    flag->stop();
    wake();
  });
  const auto raced = co_await (make_wait() || util::async::stopped(flag));
  EXPECT_EQ(raced.index(), 1u) << "the flag, stopped first, wins";
}

// True when what woke the losing wait is still there for the next one.
asio::awaitable<bool> left_for_the_next_wait(Waited waited) {
  switch (waited) {
    case Waited::notify: {
      util::async::Notify notify;
      co_await lose_after_wake([&] { return notify.notified(); }, [&] { notify.notify_one(); });
      const auto next = co_await (notify.notified() || sleep_for(2s));
      co_return next.index() == 0;
    }
    case Waited::queue: {
      auto queue = util::async::make_queue<int>();
      co_await lose_after_wake([&] { return queue.second.recv(); }, [&] { queue.first.send(7); });
      co_return queue.second.try_recv() == 7;
    }
    case Waited::broadcast: {
      util::async::Broadcast<int> events(4);
      auto rx = events.subscribe();
      co_await lose_after_wake([&] { return rx.recv(); }, [&] { events.send(7); });
      const auto kept = rx.try_recv();
      co_return kept && kept->index() == 0 && std::get<0>(*kept) == 7;
    }
    case Waited::watch: {
      util::async::Watch<int> watch(0);
      auto rx = watch.subscribe();
      co_await lose_after_wake([&] { return rx.changed(); }, [&] { watch.send(1); });
      co_return rx.has_changed();
    }
  }
  co_return false;
}

TEST(Race, AWaitWokenJustBeforeItLosesLeavesItsWakeUpForTheNextWait) {
  struct Case {
    const char* why;
    Waited waited;
  };
  const Case cases[] = {
      {"a notification handed to the losing wait is not lost", Waited::notify},
      {"the losing receiver takes no item out of the queue", Waited::queue},
      {"the losing receiver does not skip the piece sent", Waited::broadcast},
      {"the losing wait does not mark the new version seen", Waited::watch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    bool kept = false;
    run_async([&]() -> asio::awaitable<void> { kept = co_await left_for_the_next_wait(c.waited); });
    EXPECT_TRUE(kept);
  }
}

TEST(Queue, ClosesWithItsLastSenderAfterDrainingWhatWasSent) {
  run_async([]() -> asio::awaitable<void> {
    // g++ 12 loses structured bindings declared inside coroutines; name the pair.
    auto queue = util::async::make_queue<int>();
    auto& tx = queue.first;
    auto& rx = queue.second;
    {
      auto tx2 = tx;
      EXPECT_TRUE(tx2.send(1));
      EXPECT_TRUE(tx.send(2));
      EXPECT_TRUE(tx.send(3));
    }
    auto batch = co_await rx.recv_some();
    EXPECT_EQ(batch, (std::vector<int>{1, 2, 3}));
    { auto gone = std::move(tx); }
    auto end = co_await rx.recv();
    EXPECT_FALSE(end.has_value());
  });
}

TEST(Queue, ManySendersOnManyThreadsLoseNothing) {
  run_async([]() -> asio::awaitable<void> {
    auto queue = util::async::make_queue<int>();
    auto& tx = queue.first;
    auto& rx = queue.second;
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t)
      senders.emplace_back([tx = tx, t]() mutable {
        for (int i = 0; i < 1000; ++i) tx.send(t * 1000 + i);
      });
    { auto drop = std::move(tx); }
    long long sum = 0;
    std::size_t count = 0;
    while (auto item = co_await rx.recv()) {
      sum += *item;
      ++count;
    }
    for (auto& s : senders) s.join();
    EXPECT_EQ(count, 4000u);
    EXPECT_EQ(sum, 4000LL * 3999 / 2);
  });
}

// A deferred wake-up starts the receiver only once the handler that woke it returns, even
// with three idle worker threads that would take a posted one at once.
TEST(Queue, ADeferredWakeUpWaitsForTheWakingHandlerToReturn) {
  run_async([]() -> asio::awaitable<void> {
    auto queue = util::async::make_queue<int>();
    auto& tx = queue.first;
    auto& rx = queue.second;
    std::atomic<bool> waiting{false};
    std::atomic<bool> waker_returned{false};
    bool started_after_the_waker = false;
    auto receiver = util::async::spawn(co_await asio::this_coro::executor, "receiver", [&]() -> asio::awaitable<void> {
      waiting = true;
      auto items = co_await rx.recv_some();
      started_after_the_waker = waker_returned.load();
      EXPECT_EQ(items, std::vector<int>{1});
    });
    while (!waiting.load()) co_await sleep_for(1ms);
    co_await sleep_for(20ms);  // its wait is registered by now
    asio::post(co_await asio::this_coro::executor, [&] {
      tx.push(1);
      tx.wake(util::async::Resume::defer);
      std::this_thread::sleep_for(50ms);
      waker_returned = true;
    });
    co_await receiver.join();
    EXPECT_TRUE(started_after_the_waker);
  });
}

TEST(AsyncMutex, OneHolderAtATimeAcrossWaits) {
  run_async([]() -> asio::awaitable<void> {
    util::async::AsyncMutex mutex;
    std::atomic<int> inside{0}, most{0}, done{0};
    // On the bare pool, so the holders contend from several threads; none of them races.
    auto ex = util::async::pool_of(co_await asio::this_coro::executor);
    for (int i = 0; i < 8; ++i)
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            auto guard = co_await mutex.lock();
            most = std::max(most.load(), ++inside);
            co_await sleep_for(2ms);
            --inside;
            ++done;
          },
          asio::detached);
    while (done < 8) co_await sleep_for(5ms);
    EXPECT_EQ(most.load(), 1);
    EXPECT_TRUE(mutex.try_lock());
  });
}

TEST(TaskHandle, AbortEndsATaskInTheMiddleOfAWait) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::atomic<bool> reached_end{false};
    auto task = util::async::spawn(ex, "test", [&]() -> asio::awaitable<void> {
      co_await sleep_for(1h);
      reached_end = true;
    });
    co_await sleep_for(10ms);
    EXPECT_FALSE(task.finished());
    task.abort();
    auto joined = co_await (task.join() || sleep_for(2s));
    EXPECT_EQ(joined.index(), 0u);
    EXPECT_TRUE(task.finished());
    EXPECT_FALSE(reached_end);
  });
}

asio::awaitable<void> fail_after(std::chrono::milliseconds d, const char* text) {
  co_await sleep_for(d);
  throw std::runtime_error(text);
}
asio::awaitable<void> race_of_waits() { co_await (sleep_for(1h) || sleep_for(1h)); }
asio::awaitable<void> race_of_failures() {
  co_await (fail_after(0ms, "first broke") || fail_after(20ms, "second broke"));
}

// What a task's end reports: cancellation is no failure, also when it ends a race whose
// branches both threw (Asio wraps the two in "multiple exceptions"); a real error is named.
TEST(TaskHandle, AnAbortedTaskIsNoFailureAndARealOneIsReportedByItsOwnText) {
  static std::mutex mutex;
  static std::vector<std::string> reports;
  const auto before = util::async::set_failure_report([](std::string_view task, std::string_view error) {
    std::lock_guard lock(mutex);
    reports.push_back(std::string(task) + ": " + std::string(error));
  });
  struct Case {
    const char* why;
    std::function<asio::awaitable<void>()> body;
    bool aborted;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {"one wait, aborted", [] { return sleep_for(1h); }, true, {}},
      {"a race of two waits, aborted", race_of_waits, true, {}},
      {"two waits both awaited, aborted", [] { return sleep_for(1h) && sleep_for(1h); }, true, {}},
      {"a real failure", [] { return fail_after(0ms, "disk on fire"); }, false, {"case: disk on fire"}},
      {"a race whose branches both fail", race_of_failures, false, {"case: first broke"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    {
      std::lock_guard lock(mutex);
      reports.clear();
    }
    run_async([&]() -> asio::awaitable<void> {
      auto task = util::async::spawn(co_await asio::this_coro::executor, "case", c.body);
      if (c.aborted) {
        co_await sleep_for(10ms);
        EXPECT_FALSE(task.finished());
        task.abort();
      }
      auto joined = co_await (task.join() || sleep_for(2s));
      EXPECT_EQ(joined.index(), 0u);
    });
    std::lock_guard lock(mutex);
    EXPECT_EQ(reports, c.expected);
  }
  util::async::set_failure_report(before);
}

// Two tasks started from inside a task, each blocking its thread until it sees the other
// running: they only both finish when neither queues behind the other's strand.
TEST(Spawn, TasksStartedFromATaskRunSideBySide) {
  run_async([]() -> asio::awaitable<void> {
    std::atomic<int> arrived{0};
    std::atomic<int> met{0};
    auto parent = util::async::spawn(co_await asio::this_coro::executor, "parent", [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;  // the parent's own strand
      auto child = [&]() -> asio::awaitable<void> {
        // A new task may start inline in its caller; block only once it runs on its own.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        ++arrived;
        const auto until = std::chrono::steady_clock::now() + 2s;
        while (arrived.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        if (arrived.load() == 2) ++met;
      };
      auto a = util::async::spawn(ex, "child", child);
      auto b = util::async::spawn(ex, "child", child);
      co_await a.join();
      co_await b.join();
    });
    co_await parent.join();
    EXPECT_EQ(met.load(), 2);
  });
}

// A task on its caller's strand never runs while the caller does: both block their thread
// for a while inside the same stretch, and they must not overlap.
TEST(Spawn, ATaskOnTheCallersStrandNeverRunsAtTheSameTime) {
  run_async([]() -> asio::awaitable<void> {
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    auto busy = [&] {
      most = std::max(most.load(), ++inside);
      std::this_thread::sleep_for(20ms);
      --inside;
    };
    auto parent = util::async::spawn(co_await asio::this_coro::executor, "parent", [&]() -> asio::awaitable<void> {
      auto child = util::async::spawn_on_same_strand(
          co_await asio::this_coro::executor, "child", [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 3; ++i) {
              busy();
              co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            }
          });
      for (int i = 0; i < 3; ++i) {
        busy();
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
      co_await child.join();
    });
    co_await parent.join();
    EXPECT_EQ(most.load(), 1);
  });
}

TEST(Spawn, PoolOfSeesThroughNestedStrands) {
  asio::io_context io;
  const asio::any_io_executor pool = io.get_executor();
  const asio::any_io_executor once = asio::make_strand(pool);
  const asio::any_io_executor twice = asio::make_strand(once);
  const asio::any_io_executor of_context = asio::make_strand(io);
  const asio::any_io_executor around_that = asio::make_strand(of_context);
  for (const auto& ex : {pool, once, twice, of_context, around_that}) EXPECT_TRUE(util::async::pool_of(ex) == pool);
}

// The caller's context has nothing else to do while the work runs: its run() must still
// wait for the answer, which comes back on that context's own thread.
TEST(RunBlocking, TheAnswerComesBackOnTheCallersContextWhichWaitsForIt) {
  asio::io_context io;
  const auto caller = std::this_thread::get_id();
  std::thread::id worked_on, resumed_on;
  std::expected<int, std::string> answer = std::unexpected("never answered");
  std::expected<int, std::string> failed = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        answer = co_await util::async::run_blocking([&] {
          worked_on = std::this_thread::get_id();
          std::this_thread::sleep_for(50ms);
          return 7;
        });
        resumed_on = std::this_thread::get_id();
        failed = co_await util::async::run_blocking([]() -> int { throw std::runtime_error("disk full"); });
      },
      asio::detached);
  io.run();
  EXPECT_EQ(answer, 7);
  EXPECT_NE(worked_on, caller);
  EXPECT_EQ(resumed_on, caller);
  EXPECT_EQ(failed, std::unexpected(std::string("disk full")));
}

}  // namespace
