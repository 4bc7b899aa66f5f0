/*
 * Exercises `Published`, a shared value that tells a callback and its subscribed receivers about
 * changes. Updates run a function on the value, and only a result that differs from the value
 * before counts as a change. The tests cover that comparison, updates made from inside the
 * callback, receivers waiting in a coroutine, and writers on several threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "support/eventually.h"
#include "util/async/published.h"
#include "util/async/task.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using util::async::Published;

namespace {

// The defaulted comparison covers both fields, so a difference in either one is a change.
struct Status {
  std::string phase = "off";
  int count = 0;
  bool operator==(const Status&) const = default;
};

TEST(Published, NotifiesOncePerRealChangeAndNeverForAnEqualValue) {
  int notified = 0;
  Published<Status> status(Status{}, [&] { ++notified; });
  struct Step {
    const char* why;
    const char* phase;
    int count;
    bool changes;
  };
  // Each row starts from the value the row before it left, so the order matters.
  const Step steps[] = {
      {"a new phase", "running", 0, true},   {"the same phase again", "running", 0, false},
      {"another field", "running", 3, true}, {"everything as it is", "running", 3, false},
      {"back to the start", "off", 0, true},
  };
  int expected = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.why);
    // Both fields are assigned in every step, even with the values they already have, so only
    // comparing the values can tell a change from none.
    const bool changed = status.update([&](Status& v) {
      v.phase = s.phase;
      v.count = s.count;
    });
    expected += s.changes ? 1 : 0;
    EXPECT_EQ(changed, s.changes);
    EXPECT_EQ(notified, expected);
    EXPECT_EQ(status.get(), (Status{s.phase, s.count}));
  }
  // The last step went back to "off" and 0, which equals a fresh `Status`.
  EXPECT_FALSE(status.set(Status{}));
  EXPECT_EQ(notified, expected);
}

// The callback runs with the lock released: reading and updating again from it must not
// hang, and the nested change is kept and notified like any other.
TEST(Published, ACallbackMayReadAndUpdateAgain) {
  std::vector<std::string> seen;
  // The callback has to be passed in before the object exists, so it reaches the object through
  // this pointer, which is set before the first update.
  Published<Status>* self = nullptr;
  Published<Status> status(Status{}, [&] {
    const auto now = self->get();
    seen.push_back(now.phase);
    // The nested update calls the callback again with "running", which does not match here, so it
    // ends after two calls.
    if (now.phase == "starting") self->update([](Status& v) { v.phase = "running"; });
  });
  self = &status;

  std::atomic<bool> done = false;
  // The update runs on its own thread so that the test can watch `done` with a time limit.
  std::thread writer([&] {
    status.update([](Status& v) { v.phase = "starting"; });
    done = true;
  });
  ASSERT_TRUE(testsupport::eventually([&] { return done.load(); })) << "an update from the callback deadlocked";
  // `seen` has no lock; joining first makes it sound to read here.
  writer.join();
  EXPECT_EQ(status.get().phase, "running");
  EXPECT_EQ(seen, (std::vector<std::string>{"starting", "running"}));
}

// Receivers wake for a real change only; an equal update leaves them waiting.
TEST(Published, ReceiversWakeOnRealChangesOnly) {
  asio::io_context io;
  Published<Status> status;
  auto rx = status.subscribe();
  std::vector<std::string> woke;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        status.update([](Status& v) { v.phase = "off"; });  // equal to the start
        // Ends with whichever finishes first and cancels the other; index 0 is the change, index 1
        // the sleep.
        auto first = co_await (rx.changed() || util::async::sleep_for(30ms));
        EXPECT_EQ(first.index(), 1u) << "an equal value woke a receiver";
        status.update([](Status& v) { v.phase = "running"; });
        // The update came before this wait, so a change already made must complete it too.
        co_await rx.changed();
        woke.push_back(rx.borrow_and_update().phase);
      },
      asio::detached);
  // Returns early once the coroutine is done; if it never wakes, the test fails after five seconds
  // instead of hanging.
  io.run_for(5s);
  EXPECT_EQ(woke, (std::vector<std::string>{"running"}));
}

// Writers on many threads: no change is lost and each one is heard once.
TEST(Published, ChangesFromManyThreadsAreEachKeptAndHeard) {
  // Atomic because the callback may run on several writer threads.
  std::atomic<int> notified = 0;
  Published<Status> status(Status{}, [&] { ++notified; });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&] {
      // Four threads with 250 increments each make 1000. Each increment changes the value, so a
      // lost update would lower the count and a merged notification would lower `notified`.
      for (int i = 0; i < 250; ++i) status.update([](Status& v) { ++v.count; });
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(status.get().count, 1000);
  EXPECT_EQ(notified, 1000);
}

}  // namespace
