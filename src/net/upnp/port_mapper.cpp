// The synchronisation run and the port mapper's tasks.
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "log/log.h"
#include "net/upnp/detail.h"

namespace net::upnp {

using namespace detail;

PortMapper::PortMapper(asio::any_io_executor ex, std::function<void()> on_change, PortMapperOptions options)
    : ex_(std::move(ex)), on_change_(std::move(on_change)), options_(std::move(options)) {}

// Gives nothing while no external address has been published, and also when the router's text is
// not a valid address.
std::optional<asio::ip::address> PortMapper::external_address() const {
  const auto external_ip = status_.get().external_ip;
  if (!external_ip) return std::nullopt;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(*external_ip, ec);
  if (ec) return std::nullopt;
  return address;
}

void PortMapper::publish(UpnpStatus status) { status_.set(std::move(status)); }

void PortMapper::set_unavailable(const DesiredForwards& wanted, const std::string& reason) {
  logging::warn(kTarget, "UPnP unavailable", {{"error", reason}});
  UpnpStatus status;
  // `active` tells whether forwards are wanted, not whether they work: it stays true here while
  // every wanted port is listed with the same error.
  status.active = !wanted.empty();
  status.error = reason;
  for (const auto& [port, label] : wanted) status.mappings.push_back({port, label, MappingState::error, reason});
  publish(std::move(status));
}

namespace {

// Outcomes of ensure_mapping: Added means the router accepted our entry, Manual that an entry with
// another description already forwards the port to this machine. The third alternative carries the
// failure.
struct Added {};
struct Manual {};
using Outcome = std::variant<Added, Manual, UpnpError>;

// The "?" stands in for a missing field in messages and also matches no address or port number, so
// an incomplete entry is never taken for one that points here.
std::string field_or_unknown(const Fields& fields, const char* name) {
  auto it = fields.find(name);
  return it == fields.end() ? "?" : it->second;
}

asio::awaitable<Outcome> add_with_conflict_retry(http::Client& client, const Gateway& gw, std::uint16_t port) {
  auto added = co_await add_port_mapping(client, gw, port, port);
  if (added) co_return Added{};
  // Only the conflict fault leads to the delete and retry; any other error is returned unchanged.
  // A second conflict is returned too, so this cannot loop.
  if (!added.error().is_fault(718)) co_return added.error();
  // The router holds a conflicting entry for the port: clear it and try once more.
  auto deleted = co_await delete_port_mapping(client, gw, port);
  if (!deleted) co_return deleted.error();
  auto again = co_await add_port_mapping(client, gw, port, port);
  if (!again) co_return again.error();
  co_return Added{};
}

// Looks at the router's existing entry before adding. No entry: add. An entry with our
// description: delete it, then add. Another entry that already leads to this address and port:
// leave it. Anything else: report who holds the port and change nothing.
asio::awaitable<Outcome> ensure_mapping(http::Client& client, const Gateway& gw, std::uint16_t port) {
  auto entry = co_await get_specific_port_mapping_entry(client, gw, port);
  // A failed lookup is not final, since the add request itself will show whether the port can be
  // had.
  if (!entry) {
    logging::warn(kTarget, "GetSpecificPortMappingEntry failed",
                  {{"external_port", port}, {"error", entry.error().text()}});
  } else if (*entry) {
    const auto client_ip = field_or_unknown(**entry, "NewInternalClient");
    const auto internal_port = field_or_unknown(**entry, "NewInternalPort");
    const auto description = field_or_unknown(**entry, "NewPortMappingDescription");
    // The description is the only mark of ownership, so such an entry is replaced whatever address
    // it points to, for instance one left from before this machine's address changed.
    if (description == kProduct) {
      auto deleted = co_await delete_port_mapping(client, gw, port);
      if (!deleted) co_return deleted.error();
    } else if (client_ip == gw.local_ip.to_string() && internal_port == std::to_string(port)) {
      co_return Manual{};
    } else {
      co_return UpnpError::other(fmt::format(
          "external TCP {} is already forwarded to {}:{} ({}); remove that router mapping or pick another port", port,
          client_ip, internal_port, description));
    }
  }
  co_return co_await add_with_conflict_retry(client, gw, port);
}

}  // namespace

// The cached gateway, else the one discovery finds; unavailable is published when none.
asio::awaitable<std::optional<Gateway>> PortMapper::find_gateway(http::Client& client, const DesiredForwards& wanted) {
  if (gateway_) co_return *gateway_;
  auto found = co_await discover(client, options_);
  if (!found) {
    set_unavailable(wanted, found.error());
    co_return std::nullopt;
  }
  // Only a success is cached; after a failed discovery the next run searches again.
  gateway_ = *found;
  co_return *found;
}

// The router's WAN address; a private one means double NAT.
asio::awaitable<void> PortMapper::read_external_address(http::Client& client, const Gateway& gw, UpnpStatus& status) {
  // A failure here is only logged and leaves external_ip unset, because adding and removing
  // forwards does not depend on it.
  if (auto wan = co_await external_ip(client, gw)) {
    status.external_ip = wan->to_string();
    if (is_double_nat(*wan)) {
      status.double_nat = true;
      logging::warn(kTarget,
                    "router WAN address is private/CGNAT (double NAT); internet peers may not reach these forwards",
                    {{"external_ip", *status.external_ip}});
    }
  } else {
    logging::warn(kTarget, "GetExternalIPAddress failed", {{"error", wan.error().text()}});
  }
}

// Forwards this program added that are no longer wanted.
asio::awaitable<void> PortMapper::remove_stale(http::Client& client, const Gateway& gw, const DesiredForwards& wanted) {
  // Collected first because erasing from applied_ while iterating over it would invalidate the
  // loop's iterator. With 80 and 81 applied and only 81 wanted, the list is just 80.
  std::vector<std::uint16_t> stale;
  for (const auto& [port, label] : applied_)
    if (!wanted.contains(port)) stale.push_back(port);
  for (auto port : stale) {
    if (auto removed = co_await delete_port_mapping(client, gw, port))
      logging::info(kTarget, "UPnP mapping removed", {{"port", port}});
    else
      logging::warn(kTarget, "UPnP mapping removal failed", {{"port", port}, {"error", removed.error().text()}});
    // The port is forgotten even when the router refused the removal, so later runs do not ask for
    // it again.
    applied_.erase(port);
  }
}

// One wanted forward: kept when applied (and, on verify, still pointing here), else added;
// its line goes into `status`.
asio::awaitable<void> PortMapper::map_one(http::Client& client, const Gateway& gw, std::uint16_t port,
                                          const std::string& label, bool verify, UpnpStatus& status) {
  const auto local_ip = gw.local_ip.to_string();
  if (applied_.contains(port)) {
    // Without verify the router is not asked at all: applied_ is taken as the truth, which keeps
    // an ordinary change cheap.
    if (!verify) {
      status.mappings.push_back({port, label, MappingState::ok, std::nullopt});
      co_return;
    }
    auto entry = co_await get_specific_port_mapping_entry(client, gw, port);
    // Two levels: the lookup must have succeeded and must have found an entry. A failed lookup, no
    // entry, or an entry for another address all fall through to ensure_mapping.
    if (entry && *entry) {
      auto it = (*entry)->find("NewInternalClient");
      if (it != (*entry)->end() && it->second == local_ip) {
        status.mappings.push_back({port, label, MappingState::ok, std::nullopt});
        co_return;
      }
    }
    logging::info(kTarget, "UPnP mapping missing after re-check, adding it again", {{"port", port}});
  }
  auto outcome = co_await ensure_mapping(client, gw, port);
  if (std::holds_alternative<Added>(outcome)) {
    logging::info(kTarget, "UPnP mapping added", {{"port", port}, {"label", label}, {"local_ip", local_ip}});
    applied_[port] = label;
    status.mappings.push_back({port, label, MappingState::ok, std::nullopt});
  } else if (std::holds_alternative<Manual>(outcome)) {
    logging::info(kTarget, "port already forwarded to this PC by another router entry; leaving it as is",
                  {{"port", port}});
    status.mappings.push_back({port, label, MappingState::manual, std::nullopt});
  } else {
    const auto text = std::get<UpnpError>(outcome).text();
    logging::warn(kTarget, "UPnP mapping failed", {{"port", port}, {"error", text}});
    status.mappings.push_back({port, label, MappingState::error, text});
  }
}

// Brings the router in line with `wanted` and publishes one status. The callers hold mutex_ for
// the whole run, which is needed because gateway_ and applied_ are read and changed across several
// awaits.
asio::awaitable<void> PortMapper::sync(const DesiredForwards& wanted, bool verify) {
  // With nothing wanted and nothing applied there is no reason to search the network, so an empty
  // status is enough.
  if (wanted.empty() && applied_.empty()) {
    publish(UpnpStatus{});
    co_return;
  }
  http::Options http_options;
  http_options.timeout = options_.timing.request_timeout;
  http_options.no_proxy = true;  // the gateway is on the LAN; a proxy must never see these
  // Any host on the LAN can answer the search: a router's description and SOAP answers
  // are a few KiB, so this bounds what a hostile one can make us hold.
  http_options.reply_limit = 256 << 10;
  auto made = http::Client::create(ex_, http_options);
  if (!made) {
    set_unavailable(wanted, fmt::format("UPnP HTTP client: {}", made.error()));
    co_return;
  }
  auto& client = *made;
  const auto found = co_await find_gateway(client, wanted);
  if (!found) co_return;
  const Gateway& gw = *found;

  UpnpStatus status;
  co_await read_external_address(client, gw, status);
  co_await remove_stale(client, gw, wanted);
  for (const auto& [port, label] : wanted) co_await map_one(client, gw, port, label, verify, status);

  status.active = !wanted.empty();
  status.gateway = gw.location;
  status.local_ip = gw.local_ip.to_string();
  // Published once, after every port has its line, so readers of the status do not see a
  // half-filled list.
  publish(std::move(status));
  // With no forwards left the cached gateway is dropped, and the next non-empty run discovers
  // afresh.
  if (wanted.empty()) gateway_.reset();
}

asio::awaitable<void> PortMapper::apply(DesiredForwards wanted) {
  {
    // wanted_mutex_ is a blocking mutex and is held only for the copy or move, never across a
    // co_await; mutex_ is the awaitable one that serialises whole runs. Storing the map before
    // queueing lets a waiting run pick it up.
    std::lock_guard lock(wanted_mutex_);
    newest_ = std::move(wanted);
  }
  {
    auto guard = co_await mutex_.lock();
    if (stopped_) co_return;
    // An older change that queued behind a newer one applies the newer map: the router
    // never goes back to a state the user has already left.
    DesiredForwards current;
    {
      std::lock_guard lock(wanted_mutex_);
      current = newest_;
    }
    // If A is running while B and C wait, B's turn already applies C's map, and C's turn then
    // finds its ports in applied_.
    co_await sync(current, false);
  }
  // Called after the guard's scope has ended, so the callback does not run while this call still
  // holds the lock.
  if (on_change_) on_change_();
}

asio::awaitable<void> PortMapper::recheck() {
  {
    auto guard = co_await mutex_.lock();
    if (stopped_) co_return;
    DesiredForwards current;
    {
      std::lock_guard lock(wanted_mutex_);
      current = newest_;
    }
    // Ports that are only in applied_ count as well, so leftovers are still cleaned up. With
    // neither, the network is not touched.
    if (!current.empty() || !applied_.empty()) {
      gateway_.reset();  // the adapters may have changed since the last discovery
      co_await sync(current, true);
    }
  }
  if (on_change_) on_change_();
}

asio::awaitable<void> PortMapper::refresh_task(std::function<asio::awaitable<void>()> first) {
  // The first recheck comes one full interval after `first` has finished, not after the task
  // started.
  if (first) co_await first();
  asio::steady_timer timer(ex_);
  const auto& now = options_.timing.now;
  auto next = now() + options_.timing.recheck_interval;
  for (;;) {
    timer.expires_after(next - now());
    co_await timer.async_wait(asio::use_awaitable);
    co_await recheck();
    // Ticks missed while a run took long are skipped, not bunched up.
    next += options_.timing.recheck_interval;
    // With an interval of 10 minutes and a tick due at 10, a run ending at 12 keeps the next tick
    // at 20. One ending at 25 finds 20 already past and moves it to 35.
    if (const auto t = now(); next < t) next = t + options_.timing.recheck_interval;
  }
}

asio::awaitable<void> PortMapper::remove_all() {
  auto guard = co_await mutex_.lock();
  // Set under the lock, so an apply or recheck still waiting for it returns without adding
  // forwards again.
  stopped_ = true;
  const DesiredForwards nothing;
  // An empty wanted map makes every applied port stale, so the normal run removes them all. The
  // map is a named local because sync takes it by reference and needs it across its awaits.
  co_await sync(nothing, false);
}

}  // namespace net::upnp
