// The one task that turns change notifications into a published snapshot: to the window,
// to the browsers and to the tray.
#pragma once
#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "commands/snapshot.h"
#include "orchestrator/app.h"
#include "platform/shell/shell.h"
#include "util/async/notify.h"

namespace orchestrator {

struct StatusSinks {
  platform::shell::Shell* shell = nullptr;                                 // window "status" event and tray
  std::function<void(const commands::StateSnapshot&)> browsers;          // the browser event streams
};

boost::asio::awaitable<void> status_loop(StatusSinks sinks, std::shared_ptr<App> app,
                                         std::shared_ptr<util::async::Notify> changes,
                                         std::chrono::milliseconds merge = std::chrono::milliseconds(150));

}  // namespace orchestrator
