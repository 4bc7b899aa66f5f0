// Self-update as the App runs it: check the release feed, download and verify the
// installer, install it, and the background tasks that do so on their own.
#pragma once
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio.hpp>

#include "updates/state.h"
#include "util/clock.h"

namespace orchestrator {

class App;

namespace asio = boost::asio;
using UpdateOutcome = std::expected<void, std::string>;

// Asks the feed; downloads and verifies a newer installer and keeps it ready.
asio::awaitable<UpdateOutcome> check_for_update(std::shared_ptr<App> app);
// Stops the services, installs the ready update, then restarts the program.
asio::awaitable<UpdateOutcome> install_update(std::shared_ptr<App> app);

// Installs a ready update when the copy may update unattended and nobody uses Syncplay.
asio::awaitable<void> install_when_idle(std::shared_ptr<App> app);
// The task started when automatic updates are switched on.
asio::awaitable<void> check_then_install(std::shared_ptr<App> app);
// Starts check_then_install on the App's runtime without waiting for it (the hook that
// update_settings calls when automatic updates are switched on).
void start_check_then_install(std::shared_ptr<App> app);

struct UpdateLoopTiming {
  std::chrono::milliseconds first_wait{60'000};
  std::chrono::milliseconds period{600'000};
  std::chrono::milliseconds min_between_checks{21'600'000};
  // Tests drive the loop's clock and its sleeps; an empty sleep means the real one.
  util::SteadyClock now = util::steady_now;
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> sleep;
};
// Runs for the whole program: checks at most every six hours while automatic updates are
// on, and installs a ready update when idle.
asio::awaitable<void> background_loop(std::shared_ptr<App> app, UpdateLoopTiming timing = {});

// The tray's update item: install when it showed a ready update, else check.
asio::awaitable<void> tray_update_action(std::shared_ptr<App> app, bool was_ready);

}  // namespace orchestrator
