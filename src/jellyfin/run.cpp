// The manager task: install when needed, start, wait for readiness, watch, restart with
// a growing delay, stop through the REST interface.
#include <algorithm>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "jellyfin/manager.h"
#include "jellyfin/netconfig/netconfig.h"
#include "jellyfin/process/process.h"
#include "jellyfin/server_info.h"
#include "log/log.h"
#include "paths/paths.h"
#include "util/async/notify.h"
#include "util/file_modes.h"
#include "util/os_error.h"

namespace jellyfin {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using ConfigRx = util::async::WatchReceiver<std::optional<JellyfinConfig>>;
constexpr const char* kTarget = "tavrelunequenvale_lib::jellyfin";

// Returns once the configuration differs from the running one. The watch never closes
// while the manager record lives, so the "closed" answer (false) does not arise here.
asio::awaitable<bool> config_changed(ConfigRx& rx, const JellyfinConfig& running) {
  // A wake alone proves nothing: retry() wakes the receiver with the same value. Comparing with
  // the running configuration keeps such a wake from restarting a healthy server.
  for (;;) {
    co_await rx.changed();
    const auto now = rx.get();
    if (!now || !(*now == running)) co_return true;
  }
}

std::expected<void, std::string> create_dirs(const paths::JellyfinDirs& dirs) {
  for (const auto* d : {&dirs.data, &dirs.config, &dirs.cache, &dirs.log}) {
    if (auto ec = util::create_folders(*d)) return std::unexpected(util::os_error_text(ec));
  }
  return {};
}

// Publishes the error, then sleeps 2^failures seconds, capped at 60: the first failure waits 2s,
// the fifth 32s, the sixth 60s instead of 64s. The inner limit of 6 also keeps the shift in range
// however long the failures go on. A changed configuration cuts the sleep short.
asio::awaitable<bool> wait_retry(std::string text, JellyfinManager& m, ConfigRx& rx, const JellyfinConfig& running,
                                 std::uint32_t failures) {
  const std::uint32_t seconds = std::min<std::uint32_t>(1u << std::min<std::uint32_t>(failures, 6), 60);
  set_error(m, fmt::format("{}; retrying in {}s", text, seconds));
  const auto delay = m.options().timing.backoff_unit * seconds;
  auto outcome = co_await (util::async::sleep_for(delay) || config_changed(rx, running));
  if (outcome.index() == 0) co_return true;
  co_return std::get<1>(outcome);
}

// Polls the public-info address until a 2xx answer, the deadline or the death of the process.
// Connection errors and other statuses just mean "not yet".
asio::awaitable<std::expected<void, std::string>> wait_ready(std::uint16_t port, process::JellyfinProcess& proc,
                                                             const ManagerTiming& timing) {
  net::http::Options options;
  options.timeout = timing.ready_request_timeout;
  options.no_proxy = true;
  // Only the status counts; a small public-info document is all Jellyfin sends.
  options.reply_limit = 256 << 10;
  auto client = net::http::Client::create(co_await asio::this_coro::executor, options);
  if (!client) co_return std::unexpected(client.error());
  const std::string url = fmt::format("http://127.0.0.1:{}/System/Info/Public", port);
  const auto deadline = timing.now() + timing.ready_limit;
  for (;;) {
    auto reply = co_await client->get(url);
    if (reply && reply->status >= 200 && reply->status <= 299) co_return std::expected<void, std::string>();
    // Checked only after a failed request, so an answer that arrives past the deadline still
    // counts as ready. The total wait can therefore exceed ready_limit by about one pause and one
    // request.
    if (timing.now() > deadline) co_return std::unexpected(std::string("Jellyfin did not become ready in time"));
    // The pause between polls doubles as the watch for an early exit, so a crash does not have to
    // wait for the deadline. When the sleep wins, wait_exit is cancelled and called again in the
    // next round.
    auto paused = co_await (util::async::sleep_for(timing.ready_poll) || process::wait_exit(proc));
    if (paused.index() == 1)
      co_return std::unexpected(fmt::format("Jellyfin exited during startup ({})", std::get<1>(paused)));
  }
}

// `port` is the HTTP port the server was started with: a client made for a new port
// belongs to the next start, and asking there would find nobody and kill this server
// without its shutdown.
asio::awaitable<void> stop_server(JellyfinManager& m, process::JellyfinProcess proc, std::uint16_t port) {
  m.update_status([](JellyfinStatus& s) { s.phase = JellyfinPhase::stopping; });
  auto client = m.client();
  if (client && client->port() != port) client = client->on_port(port);
  // Zero grace stands unless the server accepts the shutdown request. With no client, or after a
  // refusal, process::stop kills the process tree without waiting for an exit nobody asked for.
  std::chrono::milliseconds grace{0};
  if (client) {
    auto request = client->request(net::http::Method::post, "/System/Shutdown");
    auto reply = co_await api::send(*client, std::move(request), "shutdown");
    // A 2xx head is the server's yes, whatever became of the body.
    const int status = reply ? reply->status : reply.error().status;
    if (status >= 200 && status <= 299) grace = m.options().timing.stop_grace;
  }
  co_await process::stop(std::move(proc), grace);
}

// The install branch. Some record: go on with it; none: start the next cycle.
asio::awaitable<std::optional<installer::Installed>> install_branch(std::shared_ptr<JellyfinManager> m, ConfigRx& rx) {
  m->update_status([](JellyfinStatus& s) {
    s.phase = JellyfinPhase::downloading;
    s.error.reset();
  });
  // Shared between this coroutine and the job, so the job never writes into a frame that has
  // already returned after an abort.
  struct Run {
    std::optional<std::expected<installer::Installed, std::string>> result;
    util::async::Notify done;
  };
  auto run = std::make_shared<Run>();
  installer::ProgressFn progress = [m](const JellyfinProgress& p) { installer::report_progress(*m, p); };
  auto job = [m, run, progress]() -> asio::awaitable<void> {
    auto r = co_await installer::install(m->base_dir(), progress, m->options().install);
    // The result must be stored before the notification, because the waiter dereferences it
    // without checking.
    run->result = std::move(r);
    run->done.notify_one();
  };
  // Runs as a task of its own because the || below cancels its losing side. A configuration change
  // then cancels only the wait for the notification, not the download.
  auto task = util::async::spawn(co_await asio::this_coro::executor, "jellyfin install", std::move(job));
  for (;;) {
    auto outcome = co_await (run->done.notified() || rx.changed());
    if (outcome.index() == 0) break;
    // Another configuration waits for the installation; only "off" abandons it.
    if (!rx.get()) {
      // The empty answer sends run_manager back to the top of its loop, where the missing
      // configuration is read and the phase becomes "off".
      task.abort();
      co_return std::nullopt;
    }
  }
  auto result = std::move(*run->result);
  if (!result) {
    set_error(*m, fmt::format("Jellyfin download failed: {}", result.error()));
    // A failed download does not use the growing delay: it waits a fixed install_retry, 300'000 ms
    // or five minutes by default. The wait on rx is unfiltered here, so retry() ends it early even
    // with an unchanged configuration.
    co_await (util::async::sleep_for(m->options().timing.install_retry) || rx.changed());
    co_return std::nullopt;
  }
  const std::string version = result->version;
  m->update_status([&](JellyfinStatus& s) {
    s.installed_version = version;
    s.progress.reset();
  });
  co_return std::move(*result);
}

}  // namespace

void set_error(JellyfinManager& m, std::string text) {
  // Logged first, since the text is moved into the status below.
  logging::warn(kTarget, "Jellyfin", {{"error", text}});
  m.update_status([&](JellyfinStatus& s) {
    s.phase = JellyfinPhase::error;
    s.error = std::move(text);
    s.progress.reset();
    s.pid.reset();
  });
}

void installer::report_progress(JellyfinManager& m, const JellyfinProgress& progress) {
  m.update_status([&](JellyfinStatus& s) {
    s.progress = progress;
    if (progress.stage == "extract") s.phase = JellyfinPhase::installing;
  });
}

// Each pass takes one configuration from reading it to the end of its server, and a `continue`
// starts over with whatever is wanted by then. The failure count lives outside the loop, so a
// changed configuration does not reset the back-off.
asio::awaitable<void> run_manager(std::shared_ptr<JellyfinManager> m, ConfigRx rx) {
  std::uint32_t failures = 0;
  const ManagerTiming timing = m->options().timing;
  for (;;) {
    const auto wanted = rx.borrow_and_update();
    if (!wanted) {
      m->update_status([](JellyfinStatus& s) {
        s.phase = JellyfinPhase::off;
        s.error.reset();
        s.pid.reset();
        s.progress.reset();
      });
      co_await rx.changed();
      continue;
    }
    // The snapshot that network.xml, the readiness poll and config_changed all work from. It must
    // stay what the server was started with, or a change would go unnoticed.
    JellyfinConfig running = *wanted;

    auto installed = installer::read_installed(m->base_dir(), m->pinned_version());
    if (!installed) {
      installed = co_await install_branch(m, rx);
      if (!installed) continue;
      // Ports or the certificate may have changed while the archives came in; start with
      // what is wanted now rather than with what was wanted before the download.
      if (auto latest = rx.get(); latest && !(*latest == running)) running = *latest;
    }

    const auto dirs = paths::JellyfinDirs::make(m->base_dir());
    // The folders come first because network.xml is written into one of them. A failure here is
    // not retried on a timer; it waits for a new configuration or retry().
    if (auto made = create_dirs(dirs); !made) {
      set_error(*m, fmt::format("Jellyfin folders: {}", made.error()));
      co_await rx.changed();
      continue;
    }
    // Has to be written before the start: it sets the HTTP port that wait_ready polls afterwards.
    if (auto written = netconfig::write_network_xml(dirs.config, running); !written) {
      set_error(*m, fmt::format("Jellyfin network settings: {}", written.error()));
      co_await rx.changed();
      continue;
    }
    const bool https = running.https.has_value();
    m->update_status([&](JellyfinStatus& s) {
      s.phase = JellyfinPhase::starting;
      s.error.reset();
      s.https = https;
    });

    auto started = process::start(co_await asio::this_coro::executor, *installed, dirs);
    if (!started) {
      set_error(*m, fmt::format("could not start Jellyfin: {}", started.error()));
      co_await rx.changed();
      continue;
    }
    // From here on this pass owns the server, and dropping `proc` kills it with everything it
    // started. Both stop paths therefore take it by move.
    process::JellyfinProcess proc = std::move(*started);
    const std::uint32_t pid = proc.pid();
    m->update_status([&](JellyfinStatus& s) { s.pid = pid; });

    // The operand order fixes the index: 0 is a changed configuration, 1 is the readiness result.
    // A change during startup stops the server without counting as a failure.
    auto readiness = co_await (config_changed(rx, running) || wait_ready(running.http_port, proc, timing));
    if (readiness.index() == 0) {
      co_await stop_server(*m, std::move(proc), running.http_port);
      continue;
    }
    if (auto& ready = std::get<1>(readiness); !ready) {
      const std::string text = ready.error();
      // A server that never became ready is given no shutdown request and no grace. It is gone
      // before the back-off begins, so its port is not held by this process during the delay.
      co_await process::stop(std::move(proc), std::chrono::milliseconds(0));
      failures += 1;
      co_await wait_retry(text, *m, rx, running, failures);
      continue;
    }

    logging::info(kTarget, "Jellyfin is ready", {{"port", running.http_port}, {"https", https}});
    m->update_status([](JellyfinStatus& s) { s.phase = JellyfinPhase::running; });
    co_await refresh_status(m, running.http_port);
    // Uptime counts from readiness, not from the process start, so a slow startup does not pass
    // for a stable run.
    const auto since = timing.now();

    auto watched = co_await (config_changed(rx, running) || process::wait_exit(proc));
    if (watched.index() == 0) {
      co_await stop_server(*m, std::move(proc), running.http_port);
      continue;
    }
    const std::string exit = std::get<1>(watched);
    // The clock is replaceable through the timing options; a reading that went backwards counts as
    // zero uptime.
    const auto uptime = std::max(timing.now() - since, std::chrono::steady_clock::duration::zero());
    // A run longer than stable_uptime, five minutes by default, starts the count afresh. After
    // three failures, a crash at six minutes gives 1 and a 2s delay, while a crash at ten seconds
    // gives 4 and 16s.
    failures = uptime > timing.stable_uptime ? 1 : failures + 1;
    co_await wait_retry(fmt::format("Jellyfin stopped unexpectedly ({})", exit), *m, rx, running, failures);
  }
}

util::async::TaskHandle start_manager(asio::any_io_executor ex, std::shared_ptr<JellyfinManager> manager) {
  auto rx = manager->subscribe_config();
  // run_manager takes the record and the receiver by value, so the running task keeps the manager
  // alive even when its other owners let go.
  auto task = [manager, rx]() mutable -> asio::awaitable<void> { co_await run_manager(manager, rx); };
  manager->task_ = util::async::spawn(ex, "jellyfin manager", std::move(task));
  return manager->task_;
}

}  // namespace jellyfin
