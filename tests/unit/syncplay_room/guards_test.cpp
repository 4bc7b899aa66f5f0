// The per-address log budget and the failed-login throttle, on their own.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "log/log.h"
#include "syncplay/detail/login_throttle.h"
#include "syncplay/detail/peer_log.h"

namespace {

using namespace std::chrono_literals;
using syncplay::detail::LoginThrottle;
using syncplay::detail::PeerLog;
using syncplay::detail::PeerLogLimits;

constexpr std::string_view kTarget = "tavrelunequenvale_lib::syncplay::server";

std::size_t logged(std::string_view text) {
  std::size_t n = 0;
  for (const auto& e : logging::get_logs())
    if (e.message.find(text) != std::string::npos) ++n;
  return n;
}

// Writes `n` lines for `address` the way the server does; how many got through.
std::size_t lines(PeerLog& log, const std::string& address, std::size_t n) {
  std::size_t written = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (log.allow(address, logging::Level::info, kTarget)) ++written;
  return written;
}

TEST(PeerLog, OneBudgetPerAddressAnOverallCeilingAndOneSummaryAWindow) {
  logging::init(*logging::Filter::parse("info"));
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  PeerLog log(PeerLogLimits{.per_address = 3, .overall = 7, .summaries = 2, .window = 200ms}, [&] { return now; });
  EXPECT_EQ(lines(log, "127.0.0.2", 50), 3u);  // however many connections the lines came from
  EXPECT_EQ(lines(log, "127.0.0.3", 2), 2u);   // another address is not held back
  EXPECT_EQ(lines(log, "127.0.0.4", 5), 2u);   // the ceiling over all of them
  EXPECT_EQ(lines(log, "127.0.0.5", 1), 0u);
  // A line the filter drops costs no budget.
  EXPECT_FALSE(log.allow("127.0.0.3", logging::Level::debug, kTarget));
  now += 199ms;
  log.flush();
  EXPECT_EQ(logged("more lines from 127.0.0.2 suppressed"), 0u) << "summaries wait for the window's end";

  now += 1ms;
  log.flush();
  EXPECT_EQ(logged("47 more lines from 127.0.0.2 suppressed"), 1u);
  // Two summaries at most; the rest folded into one line.
  EXPECT_EQ(logged("more lines from 127.0.0.4 suppressed") + logged("more lines from other addresses suppressed") +
                logged("other addresses suppressed"),
            2u);
  log.flush();
  EXPECT_EQ(logged("47 more lines from 127.0.0.2 suppressed"), 1u) << "one summary a window";
  EXPECT_EQ(lines(log, "127.0.0.2", 5), 3u) << "a new window, a new budget";
}

TEST(LoginThrottle, AFewFreeThenEachTurnOneGrowingDelayLater) {
  using D = LoginThrottle::Clock::duration;
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  LoginThrottle t(3, 100ms, 250ms, 1min, [&] { return now; });
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(t.begin("a"), D::zero());
    t.end("a", true);
  }
  // Attempts in parallel queue up, each turn one delay after the one before, the delay
  // doubling with each attempt beyond the free ones, up to the most.
  const D waits[] = {t.begin("a"), t.begin("a"), t.begin("a"), t.begin("a")};
  EXPECT_EQ(waits[0], D::zero());
  const D steps[] = {100ms, 200ms, 250ms};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(waits[i + 1] - waits[i], steps[i]) << i;
  for (int i = 0; i < 4; ++i) t.end("a", true);
  // Attempts in flight count as well: a burst of parallel guesses gets the free ones and
  // one turn at once, the rest later.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(t.begin("b"), D::zero()) << i;
  EXPECT_EQ(t.begin("b"), 100ms);
  // An address that has not been guessing, right passwords included, is not slowed.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(t.begin("c"), D::zero());
    t.end("c", false);
  }
  // Its failures still count within the minute, and a quiet minute forgets them.
  now += 59s;
  EXPECT_EQ(t.begin("a"), D::zero());
  EXPECT_GT(t.begin("a"), D::zero());
  for (int i = 0; i < 2; ++i) t.end("a", false);
  now += 1min;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(t.begin("a"), D::zero()) << i;
}

}  // namespace
