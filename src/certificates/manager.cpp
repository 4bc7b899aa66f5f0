/*
 * Works out when a certificate is due for renewal and keeps one background task matched to the
 * settings. Applying a new config retires the old task, puts a usable certificate from disk in the
 * slot and spawns a new task with its own renew queue. The slot, the status and the task record
 * are changed under the task mutex in apply, while tasks are started and aborted with it released.
 */
#include "certificates/manager.h"

#include <limits>
#include <utility>

#include "certificates/files.h"
#include "config/settings.h"
#include "util/text.h"

namespace certificates {

std::expected<DuckDnsConfig, std::string> duckdns_config(std::string_view domain, std::string_view token) {
  auto name = config::normalize_duckdns_domain(domain);
  if (!name) return std::unexpected(name.error());
  const auto trimmed = util::trim(token);
  if (trimmed.empty()) return std::unexpected("DuckDNS token is empty");
  return DuckDnsConfig{*name, std::string(trimmed)};
}

std::int64_t renewal_point(std::int64_t not_before, std::int64_t not_after) {
  // Halved before adding so that extreme values cannot overflow; equal to
  // not_before + (not_after - not_before) / 2 wherever that does not overflow.
  const __int128 span = static_cast<__int128>(not_after) - not_before;
  // 128 bits hold the span even between the two ends of the 64-bit range. From 100 to 205 the span
  // is 105, its half 52 and the point 152.
  const __int128 point = static_cast<__int128>(not_before) + span / 2;
  if (point > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (point < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(point);
}

// The order of the tests matters: force overrides the retry time, and the retry time holds back
// even a missing certificate, so a failed first issuance is not repeated at once.
bool renewal_due(std::int64_t now, std::int64_t retry_time, bool force, const ActiveCertificate* cert) {
  if (force) return true;
  if (now < retry_time) return false;
  // slot.cpp stores 0 for a date it cannot read, so two unreadable dates arrive as an empty
  // validity and count as due.
  if (!cert || cert->not_after <= cert->not_before) return true;
  return now >= renewal_point(cert->not_before, cert->not_after);
}

// With the default timing, a renewal point 10 seconds away or already past gives 60, one 5000
// seconds away gives 5000, and one 40 days away gives 21600.
std::int64_t renewal_wait(std::int64_t now, bool failed, const ActiveCertificate* cert, const TaskTiming& timing) {
  if (!cert || failed) return timing.retry_delay;
  const __int128 d = static_cast<__int128>(renewal_point(cert->not_before, cert->not_after)) - now;
  if (d < timing.min_wait) return timing.min_wait;
  if (d > timing.max_wait) return timing.max_wait;
  return static_cast<std::int64_t>(d);
}

TlsManager::TlsManager(std::filesystem::path base) : base_(std::move(base)) {}

TlsManager::TlsManager(boost::asio::any_io_executor executor, std::filesystem::path base, ManagerOptions options)
    : executor_(std::move(executor)), base_(std::move(base)), options_(std::move(options)) {}

acme::AcmeContext acme_context(const TlsManager& manager, const TlsTaskConfig& config) {
  acme::AcmeContext c;
  c.base = manager.base();
  c.domain = config.domain;
  c.token = config.token;
  c.email = config.email;
  c.staging = config.staging;
  c.endpoints = manager.options().endpoints;
  c.timing = manager.options().acme;
  c.clock = manager.options().clock;
  return c;
}

void TlsManager::modify_status(const std::function<void(TlsStatus&)>& change) {
  status_.update([&](TlsStatus& s) {
    // The change runs first, so the certificate's values win over whatever it wrote to these four
    // fields.
    change(s);
    if (auto cert = slot_->get()) {
      s.host = cert->host;
      s.not_after = cert->not_after;
      s.renew_at = renewal_point(cert->not_before, cert->not_after);
      s.staging = cert->staging;
    }
  });
}

std::expected<void, std::string> TlsManager::renew() {
  // The sender is copied out so that the send happens without the task mutex.
  std::optional<util::async::QueueSender<RenewRequest>> renew;
  {
    std::lock_guard task(task_mutex_);
    if (!task_) return std::unexpected("TLS is not enabled");
    renew = task_->renew;
  }
  if (!renew->send(RenewRequest{})) return std::unexpected("certificate task stopped");
  return {};
}

void TlsManager::apply(std::optional<TlsTaskConfig> config, std::optional<std::string> reason,
                       PublicAddressSource source, std::function<void()> on_change) {
  std::unique_lock task(task_mutex_);
  if (config && task_ && task_->config == *config) return;
  // Stopped and started only with the lock released: starting a task may run its first
  // steps on this thread. The renew channel of the one replaced closes when it goes.
  std::optional<CertTask> replaced = std::exchange(task_, std::nullopt);
  const std::uint64_t generation = ++task_generation_;

  if (config) {
    const std::string host = config->domain + std::string(config::kDuckDnsSuffix);
    // A certificate for another host or from the other environment must not stay in use. A
    // matching one does, for instance when only the token changed.
    if (auto cert = slot_->get(); cert && (cert->host != host || cert->staging != config->staging)) slot_->clear();
    TlsStatus issuing;
    issuing.phase = TlsPhase::issuing;
    issuing.host = host;
    issuing.staging = config->staging;
    status_.set(std::move(issuing));
    const auto context = acme_context(*this, *config);
    if (!slot_->get()) {
      // Only expiry is tested here: a certificate past its renewal point is still put in use, and
      // renewing it is left to the task.
      if (auto cached = acme::load_cached_certificate(context); cached && now() < cached->not_after) {
        if (auto activated = activate_certificate(*this, *cached, config->staging)) {
          modify_status([](TlsStatus& s) { s.phase = TlsPhase::ready; });
        }
      }
    }
    auto channel = util::async::make_queue<RenewRequest>();
    auto ended = std::make_shared<util::async::Notify>();
    // Swapped under the lock, so each task waits for the one directly before it even when apply
    // calls overlap.
    auto previous = std::exchange(last_task_ended_, ended);
    task_ = CertTask{*config, {}, std::move(channel.first), generation};
    task.unlock();
    if (replaced) replaced->handle.abort();
    replaced.reset();
    if (!executor_) return;
    auto handle = util::async::spawn(*executor_, "certificate", [self = shared_from_this(), cfg = std::move(*config),
                                                  rx = std::move(channel.second), source, on_change,
                                                  turn = TaskTurn{std::move(previous), std::move(ended)}]() mutable {
      return certificate_task(self, cfg, std::move(rx), source, on_change, std::move(turn));
    });
    task.lock();
    // If this call was generation 4 and another raised it to 5 meanwhile, task_ is empty or
    // belongs to a later call and must not receive this handle.
    const bool current = task_ && task_->generation == generation;
    if (current) task_->handle = handle;
    task.unlock();
    // Replaced while it was being started: whoever replaced it found no handle to stop.
    if (!current) handle.abort();
    return;
  }

  const bool had_certificate = slot_->get() != nullptr;
  slot_->clear();
  TlsStatus next;
  if (reason) {
    next.phase = TlsPhase::incomplete;
    next.error = std::move(reason);
  }
  const bool changed = status_.set(std::move(next)) || had_certificate;
  task.unlock();
  if (replaced) replaced->handle.abort();
  replaced.reset();
  // Called with the lock released, so the callback may call back into the manager.
  if (changed && on_change) on_change();
}

}  // namespace certificates
