/*
 * Checks for an update, downloads it and installs it, on request or from a background loop. A
 * check leaves a verified download in the shared UpdateState as pending; an install takes a copy
 * of it to a worker thread, where the hook stops the services first. Both hold a Permit on that
 * state for the rest of their run, across every co_await, and refuse when they cannot get one.
 * Progress and errors are recorded in the status there.
 */
#include "orchestrator/updates.h"

#include <chrono>

#include "log/log.h"
#include "orchestrator/app.h"
#include "orchestrator/snapshot.h"
#include "updates/download.h"
#include "updates/install.h"
#include "util/async/blocking.h"
#include "util/async/task.h"
#include "util/clock.h"

namespace orchestrator {
namespace {

using updates::PendingUpdate;
using updates::Permit;
using updates::Release;
using updates::UpdatePhase;
using updates::UpdateStatus;
using Outcome = UpdateOutcome;

constexpr const char* kTarget = "tavrelunequenvale_lib::updates";
constexpr const char* kStore = "This copy is updated by the Microsoft Store";
constexpr const char* kBusy = "An update is already being checked or installed";

using Fail = std::unexpected<std::string>;

// The before-exit hook: the services stop before the installer runs. Called on the
// installing worker thread, never on a runtime thread, so it may block on the shutdown.
std::function<void()> shutdown_before_install(std::weak_ptr<App> weak) {
  // Weak, because the App owns the UpdateState that stores this hook: a shared pointer here would
  // close a cycle and keep both alive.
  return [weak] {
    auto app = weak.lock();
    if (!app) return;
    auto done = asio::co_spawn(asio::make_strand(app->executor()), app->shutdown(), asio::use_future);
    // get() rethrows what the shutdown throws, so the flag is set only after a shutdown that
    // returned normally.
    done.get();
    app->updates()->hook_ran().store(true);
  };
}

}  // namespace

asio::awaitable<Outcome> check_for_update(std::shared_ptr<App> app) {
  auto state = app->updates();
  if (state->status().store) co_return Fail(kStore);
  Permit permit(*state);
  if (!permit) co_return Fail(kBusy);
  if (state->pending()) co_return Outcome();

  state->update([](UpdateStatus& s) {
    s.phase = UpdatePhase::checking;
    s.error.reset();
  });
  const updates::UpdaterConfig config = state->updater();
  auto answer = co_await updates::ask_feed(config);
  const std::int64_t now = util::unix_now();
  if (!answer) {
    const std::string e = answer.error();
    logging::warn(kTarget, "update check failed", {{"error", e}});
    state->update([&e, now](UpdateStatus& s) {
      s.phase = UpdatePhase::error;
      s.error = "Could not check for updates: " + e;
      s.last_check = now;
    });
    co_return Fail(e);
  }
  // The answer has two layers: the outer one tells whether the feed could be asked, the inner one
  // is empty when it offers no update.
  if (!*answer) {
    state->update([now](UpdateStatus& s) {
      s.phase = UpdatePhase::up_to_date;
      s.version.reset();
      s.notes.reset();
      s.last_check = now;
    });
    co_return Outcome();
  }

  const Release release = **answer;
  logging::info(kTarget, "update available, downloading", {{"version", release.version}});
  state->update([&release, now](UpdateStatus& s) {
    s.phase = UpdatePhase::downloading;
    s.version = release.version;
    s.notes = release.notes;
    s.downloaded = 0;
    s.total.reset();
    s.last_check = now;
  });

  auto bytes = co_await updates::download_verified(config, release, state);
  if (!bytes) {
    const std::string e = bytes.error();
    logging::warn(kTarget, "update download failed", {{"error", e}});
    state->update([&e](UpdateStatus& s) {
      s.phase = UpdatePhase::error;
      s.error = "Could not download the update: " + e;
    });
    co_return Fail(e);
  }
  logging::info(kTarget, "update downloaded and verified", {{"version", release.version}});
  PendingUpdate ready;
  ready.release = release;
  ready.before_exit = shutdown_before_install(app);
  ready.bytes = *bytes;
  // Stored before the phase turns to ready, so whoever sees ready also finds the pending update.
  state->set_pending(std::move(ready));
  state->update([](UpdateStatus& s) { s.phase = UpdatePhase::ready; });
  co_return Outcome();
}

asio::awaitable<Outcome> install_update(std::shared_ptr<App> app) {
  auto state = app->updates();
  if (state->status().store) co_return Fail(kStore);
  Permit permit(*state);
  if (!permit) co_return Fail(kBusy);
  auto pending = state->pending();
  if (!pending) co_return Fail("No update is ready to install");

  logging::info(kTarget, "installing update", {{"version", pending->release.version}});
  state->update([](UpdateStatus& s) {
    s.phase = UpdatePhase::installing;
    s.error.reset();
  });
  // Runs off the runtime threads, because the hook blocks until the shutdown, which needs them,
  // has ended.
  auto job = [update = std::move(*pending), where = state->installation()]() {
    return updates::install(update, where);
  };
  auto worker = co_await util::async::run_blocking(std::move(job));
  const Outcome installed = worker ? *worker : Outcome(Fail(worker.error()));
  if (installed) {
    state->restart();
    co_return Outcome();
  }
  const std::string e = installed.error();
  logging::warn(kTarget, "update install failed", {{"error", e}});
  // Once the services are stopped this run has nothing left to serve: start again.
  if (state->hook_ran().load()) state->restart();
  // Back to ready rather than error: the pending update is not cleared here, so the install can be
  // tried again.
  state->update([&e](UpdateStatus& s) {
    s.phase = UpdatePhase::ready;
    s.error = "Could not install the update: " + e;
  });
  co_return Fail(e);
}

asio::awaitable<void> install_when_idle(std::shared_ptr<App> app) {
  const auto snap = snapshot(*app);
  if (!app->updates()->pending()) co_return;
  if (!snap.update.unattended) co_return;
  // Nothing waits here: the background loop asks again in its next round.
  if (snap.syncplay.users > 0) {
    logging::info(kTarget, "update ready; waiting until nobody is using Syncplay");
    co_return;
  }
  co_await install_update(app);
}

asio::awaitable<void> check_then_install(std::shared_ptr<App> app) {
  auto checked = co_await check_for_update(app);
  if (!checked) co_return;
  co_await install_when_idle(app);
}

void start_check_then_install(std::shared_ptr<App> app) {
  // Read before the move: argument evaluation order is unspecified, so `app` could already be
  // empty inside the call.
  auto ex = app->executor();
  util::async::spawn(ex, "update check", [app = std::move(app)] { return check_then_install(app); });
}

asio::awaitable<void> background_loop(std::shared_ptr<App> app, UpdateLoopTiming timing) {
  const auto& now = timing.now;
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> sleep = timing.sleep;
  if (!sleep) sleep = util::async::sleep_for<std::chrono::milliseconds>;
  std::optional<std::chrono::steady_clock::time_point> last_check;
  co_await sleep(timing.first_wait);
  for (;;) {
    const bool automatic = app->settings().updates.auto_check;
    if (automatic && (!last_check || now() - *last_check >= timing.min_between_checks)) {
      // Set before the check, so a failed one also counts. With a period of 1 h and a minimum of 6
      // h, rounds 1 to 5 after a check skip it and round 6, at least 6 h later, checks again.
      last_check = now();
      co_await check_for_update(app);
    }
    // Runs in rounds without a check too, so an update held back by Syncplay users can go in
    // later.
    if (automatic) co_await install_when_idle(app);
    co_await sleep(timing.period);
  }
}

// was_ready is the caller's earlier view: if nothing is pending by now, install_update fails and
// that is logged. When it is false this only checks and downloads, without installing.
asio::awaitable<void> tray_update_action(std::shared_ptr<App> app, bool was_ready) {
  Outcome outcome;
  if (was_ready) outcome = co_await install_update(app);
  else outcome = co_await check_for_update(app);
  if (!outcome)
    logging::warn("tavrelunequenvale_lib::tray", "update from the tray failed", {{"error", outcome.error()}});
}

}  // namespace orchestrator
