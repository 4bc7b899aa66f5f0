/*
 * Builds a status from the wanted forwards, stores it for readers and renders it as JSON. Runs are
 * serialised by an async lock, while a separate shared mutex guards only the stored status, so
 * readers never wait for a whole run.
 */
#include "net/upnp/upnp.h"

namespace net::upnp {

nlohmann::ordered_json to_json(const UpnpStatus& s) {
  auto opt = [](const std::optional<std::string>& v) -> nlohmann::ordered_json {
    if (v) return *v;
    return nullptr;
  };
  nlohmann::ordered_json mappings = nlohmann::ordered_json::array();
  for (const auto& m : s.mappings)
    mappings.push_back({{"port", m.port}, {"label", m.label}, {"state", m.state}, {"error", opt(m.error)}});
  nlohmann::ordered_json j;
  j["active"] = s.active;
  j["gateway"] = opt(s.gateway);
  j["localIp"] = opt(s.local_ip);
  j["externalIp"] = opt(s.external_ip);
  j["doubleNat"] = s.double_nat;
  j["mappings"] = std::move(mappings);
  j["error"] = opt(s.error);
  return j;
}

// Until gateway discovery lands, a run records what is wanted as not reachable.
boost::asio::awaitable<void> PortMapper::sync(orchestrator::DesiredForwards wanted, bool) {
  auto guard = co_await lock_.lock();
  // The new status is completed in a local and moved in under the lock, so status() returns either
  // the old or the new one, never a mixture.
  UpnpStatus next;
  next.active = !wanted.empty();
  for (const auto& [port, label] : wanted) next.mappings.push_back({port, label, "error", "no UPnP gateway found"});
  if (next.active) next.error = "no UPnP gateway found";
  std::unique_lock lock(status_mutex_);
  status_ = std::move(next);
}

boost::asio::awaitable<void> PortMapper::recheck(orchestrator::DesiredForwards wanted) {
  if (wanted.empty() && applied_.empty()) co_return;
  co_await sync(std::move(wanted), true);
}

// An empty map yields an inactive status with no mappings and no error.
boost::asio::awaitable<void> PortMapper::remove_all() { co_await sync({}, false); }

UpnpStatus PortMapper::status() const {
  std::shared_lock lock(status_mutex_);
  return status_;
}

}  // namespace net::upnp
