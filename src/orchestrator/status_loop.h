// The one task that turns change notifications into a published snapshot: to the window,
// to the browsers and to the tray.
#pragma once
#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "util/async/notify.h"

namespace orchestrator {

class App;
struct StateSnapshot;

// Each sink may be empty; they are called in this order.
struct StatusSinks {
  std::function<void(const StateSnapshot&)> window;    // the window's "status" event
  std::function<void(const StateSnapshot&)> browsers;  // the browser event streams
  std::function<void(const StateSnapshot&)> tray;      // the tray's live state
};

boost::asio::awaitable<void> status_loop(StatusSinks sinks, std::shared_ptr<App> app,
                                         std::shared_ptr<util::async::Notify> changes,
                                         std::chrono::milliseconds merge = std::chrono::milliseconds(150));

}  // namespace orchestrator
