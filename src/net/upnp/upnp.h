// Router port mapping by UPnP: what the rest of the program may use.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "orchestrator/forwards.h"
#include "util/async/mutex.h"

namespace net::upnp {

struct MappingStatus {
  std::uint16_t port = 0;
  std::string label;
  std::string state;  // "ok", "manual", "error"
  std::optional<std::string> error;
  bool operator==(const MappingStatus&) const = default;
};

struct UpnpStatus {
  bool active = false;
  std::optional<std::string> gateway;
  std::optional<std::string> local_ip;
  std::optional<std::string> external_ip;
  bool double_nat = false;
  std::vector<MappingStatus> mappings;
  std::optional<std::string> error;
  bool operator==(const UpnpStatus&) const = default;
};

nlohmann::ordered_json to_json(const UpnpStatus& status);

class PortMapper {
 public:
  // One router run with the wanted forwards; `reverify` checks recorded forwards on the
  // router. Runs one at a time.
  boost::asio::awaitable<void> sync(orchestrator::DesiredForwards wanted, bool reverify);
  // The periodic re-check: forgets the cached gateway and re-verifies, when anything is
  // wanted or recorded.
  boost::asio::awaitable<void> recheck(orchestrator::DesiredForwards wanted);
  // Deletes every forward this program added and still records.
  boost::asio::awaitable<void> remove_all();

  UpnpStatus status() const;

 private:
  util::async::AsyncMutex lock_;
  orchestrator::DesiredForwards applied_;
  mutable std::shared_mutex status_mutex_;
  UpnpStatus status_;
};

}  // namespace net::upnp
