/*
 * Waits for a change, brings the services into line with a new certificate if needed, then hands
 * one snapshot to each sink that is set. Nothing is published before the first notification.
 */
#include "orchestrator/status_loop.h"

#include "certificates/manager.h"
#include "log/log.h"
#include "orchestrator/app.h"
#include "orchestrator/snapshot.h"
#include "util/async/task.h"

namespace orchestrator {

boost::asio::awaitable<void> status_loop(StatusSinks sinks, std::shared_ptr<App> app,
                                         std::shared_ptr<util::async::Notify> changes,
                                         std::chrono::milliseconds merge) {
  for (;;) {
    co_await changes->notified();
    // Changes that arrive meanwhile leave one wake-up behind: a burst is published once more.
    co_await util::async::sleep_for(merge);

    std::optional<std::string> current;
    if (app->settings().tls.enabled)
      if (auto cert = app->tls()->current_certificate()) current = cert->fingerprint;
    // `current` is empty with TLS off or no certificate, so switching TLS off also differs from
    // the last applied fingerprint and runs apply.
    if (current != app->applied_fingerprint()) {
      logging::info("tavrelunequenvale_lib::orchestrator", "certificate changed, updating services");
      co_await app->apply();
    }

    const auto snap = snapshot(*app);
    if (sinks.window) sinks.window(snap);
    if (sinks.browsers) sinks.browsers(snap);
    if (sinks.tray) sinks.tray(snap);
  }
}

}  // namespace orchestrator
