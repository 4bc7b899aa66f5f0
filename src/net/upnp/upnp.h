// Router port mapping by UPnP: what the rest of the program may use.
//
// One PortMapper per program. Its runs keep the router's TCP forwards in line with the
// wanted forwards; they never overlap (one async lock held for a whole run), and the last
// outcome is published as UpnpStatus (behind its own lock).
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "util/async/mutex.h"
#include "util/async/published.h"
#include "util/clock.h"

namespace net::http {
class Client;
}  // namespace net::http

namespace net::upnp {

namespace asio = boost::asio;

// The router forwards the program wants: port (external = internal, TCP) -> label.
using DesiredForwards = std::map<std::uint16_t, std::string>;

// ok: this program's forward is in place; manual: another router entry already forwards
// the port to this computer; error: neither.
enum class MappingState { ok, manual, error };
// "ok", "manual", "error"
std::string_view to_text(MappingState state);

struct MappingStatus {
  std::uint16_t port = 0;
  std::string label;
  MappingState state = MappingState::ok;
  std::optional<std::string> error;  // only with MappingState::error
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

// {"active","gateway","localIp","externalIp","doubleNat","mappings":[{"port","label","state","error"}],"error"}
nlohmann::ordered_json to_json(const UpnpStatus& status);

// The router as one discovery found it.
struct Gateway {
  std::string location;
  std::string control_url;
  std::string service_type;
  asio::ip::address_v4 local_ip;
};

struct Adapter {
  std::string name;
  asio::ip::address_v4 address;
};

// This computer's LAN IPv4 adapters: no loopback, no 0.0.0.0, no link-local, each address once.
std::vector<Adapter> lan_ipv4_adapters();

struct Timing {
  std::chrono::milliseconds discovery_window{5000};
  std::chrono::milliseconds request_timeout{5000};
  std::chrono::milliseconds recheck_interval{600000};
  util::SteadyClock now = util::steady_now;
};

struct PortMapperOptions {
  Timing timing;
  asio::ip::udp::endpoint ssdp{asio::ip::make_address_v4("239.255.255.250"), 1900};
  std::function<std::vector<Adapter>()> adapters = lan_ipv4_adapters;
};

class PortMapper {
 public:
  PortMapper(asio::any_io_executor ex, std::function<void()> on_change, PortMapperOptions options = {});

  // The run after the wanted forwards changed: records `wanted` as the newest map, then runs
  // (verify off) with whatever map is newest once the lock is ours, and calls on_change.
  asio::awaitable<void> apply(DesiredForwards wanted);
  // The periodic re-check: forgets the cached gateway, verifies every applied forward
  // against the router and restores missing ones; calls on_change.
  asio::awaitable<void> recheck();
  // Runs `first` (the core's first apply), then recheck() every recheck_interval, for ever.
  asio::awaitable<void> refresh_task(std::function<asio::awaitable<void>()> first);
  // Shutdown: removes every forward this program added. Later runs change nothing.
  asio::awaitable<void> remove_all();

  UpnpStatus status() const { return status_.get(); }  // a copy, taken under the status lock
  // The router's external address from the last status, when it reads as one.
  std::optional<asio::ip::address> external_address() const;

  // One run with the lock already held (the building block of the three above).
  asio::awaitable<void> sync(const DesiredForwards& wanted, bool verify);
  asio::awaitable<util::async::AsyncMutex::Guard> lock() { return mutex_.lock(); }

 private:
  void set_unavailable(const DesiredForwards& wanted, const std::string& reason);
  void publish(UpnpStatus status);
  // The steps of one sync run, under mutex_.
  asio::awaitable<std::optional<Gateway>> find_gateway(http::Client& client, const DesiredForwards& wanted);
  asio::awaitable<void> read_external_address(http::Client& client, const Gateway& gw, UpnpStatus& status);
  asio::awaitable<void> remove_stale(http::Client& client, const Gateway& gw, const DesiredForwards& wanted);
  asio::awaitable<void> map_one(http::Client& client, const Gateway& gw, std::uint16_t port, const std::string& label,
                                bool verify, UpnpStatus& status);

  asio::any_io_executor ex_;
  std::function<void()> on_change_;
  PortMapperOptions options_;

  util::async::AsyncMutex mutex_;
  // Under mutex_:
  std::optional<Gateway> gateway_;
  std::map<std::uint16_t, std::string> applied_;
  bool stopped_ = false;

  mutable std::mutex wanted_mutex_;
  DesiredForwards newest_;

  // Nobody is called when it changes: apply and recheck call on_change after every run.
  util::async::Published<UpnpStatus> status_;
};

}  // namespace net::upnp
