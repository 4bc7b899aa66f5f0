// The certificate manager: the certificate in use, what the interface shows about it, and
// the task that obtains and renews it.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "certificates/acme.h"
#include "certificates/slot.h"
#include "certificates/status.h"
#include "util/async/notify.h"
#include "util/async/published.h"
#include "util/async/queue.h"
#include "util/async/task.h"
#include "util/clock.h"

namespace certificates {

struct TlsTaskConfig {
  std::string domain;  // normalised sub-domain
  std::string token;   // trimmed
  std::optional<std::string> email;
  bool staging = false;
  bool operator==(const TlsTaskConfig&) const = default;
};

struct DuckDnsConfig {
  std::string domain;
  std::string token;
};

// Checks the DuckDNS name and token: "DuckDNS token is empty", or the name's error text.
[[nodiscard]] std::expected<DuckDnsConfig, std::string> duckdns_config(std::string_view domain, std::string_view token);

// The router's external address, when it reported a whole IPv4 or IPv6 address.
using PublicAddressSource = acme::PublicAddressSource;

// The certificate task's schedule.
struct TaskTiming {
  std::chrono::milliseconds address_period{300'000};
  std::int64_t retry_delay = 1'800;  // seconds, also the wait while failed or without a certificate
  std::int64_t min_wait = 60;
  std::int64_t max_wait = 21'600;
  util::SteadyClock now = util::steady_now;  // the address ticker's schedule
};

// not_before + (not_after - not_before) / 2
std::int64_t renewal_point(std::int64_t not_before, std::int64_t not_after);
// Whether an issuance pass is due now.
bool renewal_due(std::int64_t now, std::int64_t retry_time, bool force, const ActiveCertificate* cert);
// Seconds to sleep before the next renewal test.
std::int64_t renewal_wait(std::int64_t now, bool failed, const ActiveCertificate* cert, const TaskTiming& timing = {});

struct RenewRequest {};

// A certificate task's place in line: the task it replaced works on the same account and
// files, so it waits for that one's `ended` before its first step, and notifies its own
// however it ends.
struct TaskTurn {
  std::shared_ptr<util::async::Notify> previous;  // empty for the first task
  std::shared_ptr<util::async::Notify> ended;
};

struct ManagerOptions {
  acme::Endpoints endpoints;
  acme::Timing acme;
  TaskTiming task;
  std::function<std::int64_t()> clock;  // Unix seconds; unix_now when empty
};

class TlsManager : public std::enable_shared_from_this<TlsManager> {
 public:
  // Without an executor no certificate task can run; the App passes its runtime's.
  explicit TlsManager(std::filesystem::path base);
  TlsManager(boost::asio::any_io_executor executor, std::filesystem::path base, ManagerOptions options = {});

  // Makes the certificate task match the settings: an equal config changes nothing;
  // no config empties the slot and shows "incomplete" with the reason, or "off".
  void apply(std::optional<TlsTaskConfig> config, std::optional<std::string> reason, PublicAddressSource source,
             std::function<void()> on_change);

  // Asks the running certificate task to renew now: "TLS is not enabled" without one,
  // "certificate task stopped" once it has ended.
  [[nodiscard]] std::expected<void, std::string> renew();

  std::shared_ptr<const ActiveCertificate> current_certificate() const { return slot_->get(); }
  const std::shared_ptr<CertificateSlot>& slot() const { return slot_; }
  TlsStatus status() const { return status_.get(); }
  const std::filesystem::path& base() const { return base_; }
  const ManagerOptions& options() const { return options_; }
  std::int64_t now() const { return options_.clock ? options_.clock() : util::unix_now(); }

  // Changes the status under its write lock, then copies host, validity and staging from
  // the slot's certificate when there is one.
  void modify_status(const std::function<void(TlsStatus&)>& change);

 private:
  struct CertTask {
    TlsTaskConfig config;
    util::async::TaskHandle handle;  // empty until its starter has spawned it
    util::async::QueueSender<RenewRequest> renew;
    std::uint64_t generation = 0;
  };

  std::optional<boost::asio::any_io_executor> executor_;
  std::filesystem::path base_;
  ManagerOptions options_;
  std::shared_ptr<CertificateSlot> slot_ = std::make_shared<CertificateSlot>();
  // Nobody is called when it changes: apply and the certificate task report their own steps.
  util::async::Published<TlsStatus> status_;
  // Guards the three below; never held while a task is started or stopped.
  std::mutex task_mutex_;
  std::optional<CertTask> task_;
  std::uint64_t task_generation_ = 0;  // raised by every apply that replaces the task
  std::shared_ptr<util::async::Notify> last_task_ended_;  // of the newest task, running or not
};

inline std::shared_ptr<const ActiveCertificate> current_certificate(const TlsManager& m) {
  return m.current_certificate();
}

// The one long-lived task that owns the configured name's certificate; spawned by apply,
// ends when its renew channel closes.
boost::asio::awaitable<void> certificate_task(std::shared_ptr<TlsManager> manager, TlsTaskConfig config,
                                              util::async::QueueReceiver<RenewRequest> renew,
                                              PublicAddressSource source, std::function<void()> on_change,
                                              TaskTurn turn = {});

// The context every ACME, DuckDNS and file step receives, for this manager and config.
acme::AcmeContext acme_context(const TlsManager& manager, const TlsTaskConfig& config);

}  // namespace certificates
