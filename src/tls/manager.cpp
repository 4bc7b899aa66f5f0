/*
 * Keeps the certificate slot, the published status and the stored task config in step with the
 * settings. apply() changes all three under task_mutex_, which renew() also takes. The status has
 * its own lock, taken second and held briefly, so status() need not wait for a whole apply().
 */
#include "tls/manager.h"

#include "config/settings.h"
#include "util/text.h"

namespace tls {

nlohmann::ordered_json to_json(const TlsStatus& s) {
  auto opt = [](const auto& v) -> nlohmann::ordered_json {
    // An absent value becomes null, so its key stays in the object.
    if (v) return *v;
    return nullptr;
  };
  nlohmann::ordered_json j;
  j["phase"] = s.phase;
  j["host"] = opt(s.host);
  j["notAfter"] = opt(s.not_after);
  j["renewAt"] = opt(s.renew_at);
  j["staging"] = s.staging;
  j["error"] = opt(s.error);
  j["duckdnsIp"] = opt(s.duckdns_ip);
  return j;
}

std::expected<DuckDnsConfig, std::string> duckdns_config(std::string_view domain, std::string_view token) {
  auto name = config::normalize_duckdns_domain(domain);
  if (!name) return std::unexpected(name.error());
  const auto trimmed = util::trim(token);
  if (trimmed.empty()) return std::unexpected("DuckDNS token is empty");
  return DuckDnsConfig{*name, std::string(trimmed)};
}

TlsManager::TlsManager(std::filesystem::path base) : base_(std::move(base)) {}

std::expected<void, std::string> TlsManager::renew() {
  std::lock_guard task(task_mutex_);
  if (!task_config_) return std::unexpected("TLS is not enabled");
  // No certificate task runs yet behind a config.
  return std::unexpected("certificate task stopped");
}

TlsStatus TlsManager::status() const {
  std::shared_lock lock(status_mutex_);
  return status_;
}

void TlsManager::apply(std::optional<TlsTaskConfig> config, std::optional<std::string> reason, PublicAddressSource,
                       std::function<void()> on_change) {
  std::lock_guard task(task_mutex_);
  // The first test lets a missing config through even when none is stored, so a new reason still
  // reaches the status.
  if (config && task_config_ == config) return;
  task_config_.reset();
  if (config) {
    const std::string host = config->domain + std::string(config::kDuckDnsSuffix);
    // A certificate for another host or staging mode is dropped; a change of token or email alone
    // keeps it in use.
    if (auto cert = slot_->get(); cert && (cert->host != host || cert->staging != config->staging)) slot_->clear();
    {
      std::unique_lock lock(status_mutex_);
      status_ = TlsStatus{};
      status_.phase = "issuing";
      status_.host = host;
      status_.staging = config->staging;
    }
    task_config_ = std::move(config);
    // The callback runs with task_mutex_ held: it can read status(), but calling apply() or
    // renew() from it would deadlock.
    if (on_change) on_change();
    return;
  }
  slot_->clear();
  TlsStatus next;
  if (reason) {
    next.phase = "incomplete";
    next.error = std::move(reason);
  }
  bool changed;
  {
    std::unique_lock lock(status_mutex_);
    // Compared before the move empties next; repeating the same reason therefore does not notify
    // again.
    changed = !(status_ == next);
    status_ = std::move(next);
  }
  if (changed && on_change) on_change();
}

}  // namespace tls
