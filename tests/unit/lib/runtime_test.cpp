// The runtime outlives nothing handed to other threads: what the blocking pool or a
// library's own thread answers after the runtime stopped must go nowhere, and what is
// handing an answer back while the runtime goes must finish before its memory does.
// Run under ASan and TSan: a touch of the freed context is what these tests catch.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "lib/runtime.h"
#include "util/async/answer.h"
#include "util/async/blocking.h"

namespace asio = boost::asio;

namespace {

// Says when it ends: in a coroutine frame, when the frame unwinds; in a job, after the
// job's answer was handed on, since the job ends with the pool's handler around it.
class Ends {
 public:
  Ends() = default;
  Ends(Ends&&) noexcept = default;
  Ends& operator=(Ends&&) = delete;
  ~Ends() {
    if (ended_) ended_->set_value();
  }
  [[nodiscard]] bool ended() const { return seen_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  void wait() const { seen_.wait(); }
  // The one that ends; this one keeps watching.
  Ends give() {
    Ends moved;
    moved.ended_ = std::exchange(ended_, nullptr);
    return moved;
  }

 private:
  std::shared_ptr<std::promise<void>> ended_ = std::make_shared<std::promise<void>>();
  std::shared_future<void> seen_ = ended_->get_future().share();
};

TEST(Runtime, StopsWhileAJobOnThePoolStillRunsAndTheJobsAnswerGoesNowhere) {
  Ends frame, job_end;
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> resumed{false};
  {
    lib::Runtime runtime{2};
    asio::co_spawn(
        runtime.executor(),
        [&, in_frame = frame.give(), in_job = job_end.give()]() mutable -> asio::awaitable<void> {
          const Ends frame_end = std::move(in_frame);
          auto job = [ends = std::move(in_job), &started, released] {
            started.set_value();
            released.wait();
            return 1;
          };
          (void)co_await util::async::run_blocking(std::move(job));
          resumed = true;
        },
        asio::detached);
    started.get_future().wait();
    // The job blocks until after the runtime is gone: stop must not wait for it.
    runtime.stop();
    EXPECT_FALSE(job_end.ended());
  }
  EXPECT_TRUE(frame.ended()) << "the waiting coroutine unwinds with the runtime";
  release.set_value();
  job_end.wait();
  EXPECT_FALSE(resumed) << "the answer found no runtime to resume on";
}

// What holds the waiting coroutine: the program's runtime, or a bare context that tests
// and the keyring's own code run themselves.
enum class Owner { runtime, bare_context };

TEST(Runtime, AnAnswerFromAThreadOfItsOwnAfterTheContextIsGoneGoesNowhere) {
  for (const Owner owner : {Owner::runtime, Owner::bare_context}) {
    SCOPED_TRACE(owner == Owner::runtime ? "runtime" : "bare context");
    Ends frame;
    std::promise<std::function<void(int)>> handed;
    std::atomic<bool> resumed{false};
    auto wait = [&, in_frame = frame.give()]() mutable -> asio::awaitable<void> {
      const Ends frame_end = std::move(in_frame);
      auto start = [&](auto deliver) { handed.set_value(deliver); };
      (void)co_await util::async::await_answer<int>(std::move(start));
      resumed = true;
    };
    std::function<void(int)> deliver;
    if (owner == Owner::runtime) {
      lib::Runtime runtime{1};
      asio::co_spawn(runtime.executor(), std::move(wait), asio::detached);
      deliver = handed.get_future().get();
    } else {
      asio::io_context io;
      asio::co_spawn(io, std::move(wait), asio::detached);
      std::thread running([&] { io.run(); });
      deliver = handed.get_future().get();
      io.stop();
      running.join();
    }
    EXPECT_TRUE(frame.ended());
    std::thread late([deliver = std::move(deliver)] { deliver(7); });
    late.join();
    EXPECT_FALSE(resumed);
  }
}

// The answer comes back and the runtime is destroyed the moment the coroutine has it,
// while the answering thread may still be inside its post.
TEST(Runtime, GoesRightAfterAnAnswerFromAnotherThreadArrived) {
  for (int round = 0; round < 100; ++round) {
    std::thread answering;
    std::promise<int> got;
    auto got_it = got.get_future();
    {
      lib::Runtime runtime{1};
      asio::co_spawn(
          runtime.executor(),
          [&]() -> asio::awaitable<void> {
            auto start = [&](auto deliver) { answering = std::thread([deliver, round]() mutable { deliver(round); }); };
            got.set_value(co_await util::async::await_answer<int>(std::move(start)));
          },
          asio::detached);
      EXPECT_EQ(got_it.get(), round);
    }
    answering.join();
  }
}

}  // namespace
