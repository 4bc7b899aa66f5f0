// The certificate task: DuckDNS address refresh, the renewal rule, issuance passes.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "certificates/files.h"
#include "certificates/manager.h"
#include "log/log.h"

namespace certificates {
namespace {

namespace asio = boost::asio;
constexpr const char* kTarget = "tavrelunequenvale_lib::tls";

// One issuance pass, with the phase and error it leaves; true when it failed, so the retry
// delay applies.
asio::awaitable<bool> issue(const std::shared_ptr<TlsManager>& manager, const acme::AcmeContext& context,
                            const TlsTaskConfig& config, bool force, const std::function<void()>& changed) {
  const std::string host = context.host();
  bool failed = false;
  manager->modify_status([](TlsStatus& s) {
    s.phase = TlsPhase::issuing;
    s.error.reset();
  });
  changed();
  auto result = co_await acme::obtain_certificate(context, force);
  if (result) {
    auto activated = activate_certificate(*manager, result->files, config.staging);
    if (activated) {
      if (*activated)
        logging::info(kTarget, "certificate active", {{"host", host}, {"not_after", result->files.not_after}});
      // A failed renewal that fell back on the disk copy is still a failure: it shows and
      // waits the retry delay instead of ordering again every minute.
      failed = result->fallback_error.has_value();
      auto error = result->fallback_error;
      manager->modify_status([&](TlsStatus& s) {
        s.phase = TlsPhase::ready;
        s.error = error;
      });
    } else {
      logging::warn(kTarget, "certificate could not be loaded", {{"error", activated.error()}});
      failed = true;
      manager->modify_status([&](TlsStatus& s) {
        s.phase = TlsPhase::error;
        s.error = activated.error();
      });
    }
  } else {
    logging::warn(kTarget, "certificate issuance failed", {{"error", result.error()}});
    failed = true;
    const bool active = manager->current_certificate() != nullptr;
    manager->modify_status([&](TlsStatus& s) {
      s.phase = active ? TlsPhase::ready : TlsPhase::error;
      s.error = result.error();
    });
  }
  co_return failed;
}

// What ended the wait between passes.
enum class Woken { due, address_tick, renew, closed };

// Sleeps until the next pass is due, the address ticker fires, or a renewal is asked for.
asio::awaitable<Woken> wait_for_work(const TlsManager& manager, bool failed,
                                     std::chrono::steady_clock::time_point tick_at,
                                     util::async::QueueReceiver<RenewRequest>& renew, const TaskTiming& timing) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  const auto now_cert = manager.current_certificate();
  const std::int64_t sleep_s = renewal_wait(manager.now(), failed, now_cert.get(), timing);
  asio::steady_timer sleep(ex, std::chrono::seconds(sleep_s));
  asio::steady_timer tick(ex, tick_at - timing.now());
  auto outcome =
      co_await (sleep.async_wait(asio::use_awaitable) || tick.async_wait(asio::use_awaitable) || renew.recv());
  if (outcome.index() == 1) co_return Woken::address_tick;
  if (outcome.index() == 2) co_return std::get<2>(outcome) ? Woken::renew : Woken::closed;
  co_return Woken::due;
}

}  // namespace

asio::awaitable<void> certificate_task(std::shared_ptr<TlsManager> manager, TlsTaskConfig config,
                                       util::async::QueueReceiver<RenewRequest> renew, PublicAddressSource source,
                                       std::function<void()> on_change, TaskTurn turn) {
  struct Ended {
    std::shared_ptr<util::async::Notify> notify;
    ~Ended() {
      if (notify) notify->notify_one();
    }
  } ended{std::move(turn.ended)};
  if (turn.previous) co_await turn.previous->notified();
  const std::function<void()> changed = [&] {
    if (on_change) on_change();
  };
  const auto context = acme_context(*manager, config);
  const std::string host = context.host();
  const TaskTiming timing = manager->options().task;

  if (auto cert = manager->current_certificate())
    logging::info(kTarget, "using cached certificate", {{"host", host}, {"not_after", cert->not_after}});
  changed();
  co_await acme::update_duckdns_address(*manager, context, source);
  changed();

  bool failed = false;
  bool force = false;
  std::int64_t retry_time = 0;
  // The ticker keeps its own schedule; ticks missed during a long pass come one after another.
  auto next_tick = timing.now() + timing.address_period;

  for (;;) {
    const auto cert = manager->current_certificate();
    if (renewal_due(manager->now(), retry_time, force, cert.get())) {
      failed = co_await issue(manager, context, config, force, changed);
      force = false;
      retry_time = failed ? manager->now() + timing.retry_delay : 0;
      changed();
    }

    switch (co_await wait_for_work(*manager, failed, next_tick, renew, timing)) {
      case Woken::due:
        break;
      case Woken::address_tick:
        next_tick += timing.address_period;
        co_await acme::update_duckdns_address(*manager, context, source);
        changed();
        break;
      case Woken::renew:
        force = true;
        break;
      case Woken::closed:
        co_return;  // every sender is gone: apply replaced or stopped us
    }
  }
}

}  // namespace certificates
