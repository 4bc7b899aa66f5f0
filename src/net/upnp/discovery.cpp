// Finding the router: LAN adapters, SSDP searches, description fetch and service choice.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cctype>
#include <set>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/url.hpp>

#include "log/log.h"
#include "net/upnp/detail.h"
#include "util/async/queue.h"
#include "util/async/task.h"
#include "util/sockets.h"
#include "util/text.h"

namespace net::upnp {

// Walks the kernel's interface list and keeps each usable IPv4 address once, under the name of the
// first interface that carries it. A failing getifaddrs gives an empty list, which a caller cannot
// tell from a host without adapters.
std::vector<Adapter> lan_ipv4_adapters() {
  std::vector<Adapter> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (auto* it = list; it; it = it->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test must come before the
    // family is read.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !(it->ifa_flags & IFF_UP)) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    // The socket address is in network byte order and address_v4 takes a host-order integer.
    // Without ntohl a little-endian machine would read the four bytes reversed.
    const asio::ip::address_v4 address(ntohl(sin->sin_addr.s_addr));
    const auto bytes = address.to_bytes();
    if (bytes[0] == 127 || address.is_unspecified() || (bytes[0] == 169 && bytes[1] == 254)) continue;
    bool seen = false;
    for (const auto& a : out) seen |= a.address == address;
    if (!seen) out.push_back({it->ifa_name, address});
  }
  ::freeifaddrs(list);
  return out;
}

namespace detail {

// The trailing blank line ends the header block and is required. MX: 2 lets devices delay their
// answers by up to two seconds, so a discovery window shorter than that can miss some.
std::string msearch(const asio::ip::udp::endpoint& target, std::string_view search_target) {
  return fmt::format("M-SEARCH * HTTP/1.1\r\nHOST: {}:{}\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: {}\r\n\r\n",
                     target.address().to_string(), target.port(), search_target);
}

namespace {

// The host of a URL as an address, when it is an address literal.
std::optional<asio::ip::address> url_host_address(std::string_view url) {
  // parse_uri needs a scheme, so a relative reference gives nothing. A host name gives nothing
  // either, because it fails make_address below; callers treat both as a refusal.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  boost::system::error_code ec;
  // For an IPv6 literal host() keeps the square brackets, which make_address does not accept;
  // host_address() returns the bare address.
  std::string host =
      parsed->host_type() == boost::urls::host_type::ipv6 ? parsed->host_address() : std::string(parsed->host());
  auto address = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return address;
}

// Matches on the bare type name, so every version of a device or service counts, for example both
// InternetGatewayDevice:1 and InternetGatewayDevice:2.
bool names_gateway(std::string_view value) {
  return value.find("InternetGatewayDevice") != std::string_view::npos ||
         value.find("WANIPConnection") != std::string_view::npos ||
         value.find("WANPPPConnection") != std::string_view::npos;
}

}  // namespace

// Splits the datagram into lowercased header names, then accepts it if ST or USN names a gateway
// type. The status line "HTTP/1.1 200 OK" has no colon and drops out in the loop, so the status
// code is not looked at.
std::optional<std::string> read_ssdp_answer(std::string_view datagram, const asio::ip::address& sender) {
  const std::string text = util::decode_utf8_lossy(datagram);
  std::map<std::string, std::string> headers;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    // On a last line without a newline `nl` is npos; substr then takes the whole remainder and
    // `rest` becomes empty, which ends the loop.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Only the first colon splits the line, so the colons inside a LOCATION URL stay in the value.
    // A repeated header overwrites the earlier one.
    headers[util::ascii_lower(util::trim(line.substr(0, colon)))] = std::string(util::trim(line.substr(colon + 1)));
  }
  for (const char* name : {"st", "usn"}) {
    auto it = headers.find(name);
    if (it == headers.end() || !names_gateway(it->second)) continue;
    auto location = headers.find("location");
    if (location == headers.end()) return std::nullopt;
    // Anyone on the LAN can answer a multicast search; only a router describing itself
    // (LOCATION on the address that answered) may become our gateway.
    auto host = url_host_address(location->second);
    // Only the address is compared, not the port, since the description is usually served from
    // another port than the one that answered. A LOCATION with a host name is refused.
    if (!host || *host != sender) return std::nullopt;
    return location->second;
  }
  return std::nullopt;
}

namespace {

// What a WHATWG URL parser repairs before it reads a URL of a special scheme, and an RFC
// 3986 parser refuses: routers write controlURLs with spaces, backslashes or UTF-8 in them.
// Tabs and line breaks go, backslashes become slashes, and a space, a byte that is not
// ASCII or another character RFC 3986 does not allow is percent-encoded.
std::string whatwg_repaired(std::string_view url) {
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  // Worked example: "/ctl\IP Conn%zz" becomes "/ctl/IP%20Conn%25zz", while an escape that is
  // already valid, such as "%20", passes through unchanged.
  std::string out;
  out.reserve(url.size());
  for (std::size_t i = 0; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    // A percent sign counts as stray unless two hex digits follow it. In "100%" the sign is at
    // index 3 and 3 + 2 is not below the size 4, so it is written as "%25".
    const bool stray_percent =
        c == '%' && !(i + 2 < url.size() && std::isxdigit(static_cast<unsigned char>(url[i + 1])) &&
                      std::isxdigit(static_cast<unsigned char>(url[i + 2])));
    // Must come before the branch for bytes up to 0x20, which would otherwise encode these as
    // "%09", "%0A" or "%0D" instead of dropping them.
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '\\') {
      out += '/';
    } else if (c <= 0x20 || c >= 0x7F ||
               std::string_view("\"<>`{}^|").find(static_cast<char>(c)) != std::string_view::npos || stray_percent) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

// Repairs both URLs, then resolves the second against the first. With a base path of
// /desc/root.xml, "ctl/IPConn" gives /desc/ctl/IPConn and "/ctl/IPConn" gives /ctl/IPConn. Errors
// quote the texts as received, not the repaired ones.
std::expected<std::string, std::string> resolve_control_url(std::string_view base, std::string_view,
                                                            std::string_view control_url) {
  auto fail = [&](const boost::system::error_code& ec) {
    return std::unexpected(fmt::format("bad controlURL {} (base {}): {}", control_url, base, ec.message()));
  };
  const std::string repaired_base = whatwg_repaired(base);
  const std::string repaired = whatwg_repaired(control_url);
  // The base must have a scheme and may not carry a fragment; either fault ends in an error rather
  // than a guess.
  auto parsed_base = boost::urls::parse_absolute_uri(repaired_base);
  if (!parsed_base) return fail(parsed_base.error());
  auto reference = boost::urls::parse_uri_reference(repaired);
  if (!reference) return fail(reference.error());
  boost::urls::url out;
  auto r = boost::urls::resolve(*parsed_base, *reference, out);
  if (!r) return fail(r.error());
  out.normalize_scheme();
  // WHATWG serialisation: an empty path of a special URL reads "/".
  if (out.path().empty()) out.set_path("/");
  return std::string(out.buffer());
}

std::expected<Gateway, std::string> read_description(const SsdpHit& hit, int status, std::string_view body) {
  if (status < 200 || status > 299)
    return std::unexpected(fmt::format("description HTTP {}", http::status_text(status)));
  auto doc = parse_xml(body);
  if (!doc) return std::unexpected(doc.error());
  std::string base = hit.location;
  // A non-empty URLBase replaces the description's own URL as the base for controlURL. It cannot
  // move the endpoint to another device, because the host check below still compares with
  // hit.location.
  if (auto url_base = element_text(*doc, "URLBase"); url_base && !url_base->empty()) base = *url_base;

  struct Service {
    std::string type, control;
  };
  // The first WANIPConnection service wins wherever it stands in the document; the first
  // WANPPPConnection is used only when no such service exists.
  std::optional<Service> chosen, fallback;
  // A depth-first walk that passes itself as `self`, since a lambda cannot name itself. Returning
  // true unwinds the whole recursion at once; a fallback match does not return true, so the search
  // for a better service goes on.
  auto walk = [&](auto& self, const util::xml::Node& node) -> bool {
    if (!node.is_element()) return false;
    if (node.local_name() == "service") {
      auto type = element_text(node, "serviceType");
      auto control = element_text(node, "controlURL");
      // A service element that lacks either field is skipped and its children are still searched.
      if (type && control) {
        if (type->find(":service:WANIPConnection:") != std::string::npos) {
          chosen = Service{*type, *control};
          return true;
        }
        if (!fallback && type->find(":service:WANPPPConnection:") != std::string::npos)
          fallback = Service{*type, *control};
      }
    }
    for (const auto& child : node.children)
      if (self(self, child)) return true;
    return false;
  };
  walk(walk, *doc);
  if (!chosen) chosen = fallback;
  if (!chosen) return std::unexpected(std::string("no WANIPConnection/WANPPPConnection service in description"));

  auto control_url = resolve_control_url(base, chosen->type, chosen->control);
  if (!control_url) return std::unexpected(control_url.error());
  // The control endpoint must be the device that answered, not a host the description names.
  auto control_host = url_host_address(*control_url);
  auto location_host = url_host_address(hit.location);
  // Both hosts must be address literals and equal; the ports may differ. A control URL with a host
  // name fails here even if the name would resolve to the router.
  if (!control_host || !location_host || *control_host != *location_host)
    return std::unexpected(fmt::format("controlURL {} is not on the gateway's host", *control_url));
  // local_ip is the address of the adapter whose socket got the answer, so it is this machine's
  // address on the router's side. The port mapper compares it with the router's entries.
  return Gateway{hit.location, *control_url, chosen->type, hit.local_ip};
}

asio::awaitable<std::expected<Gateway, std::string>> probe_gateway(http::Client& client, const SsdpHit& hit) {
  auto url = hit.location;
  auto reply = co_await client.get(std::move(url));
  if (!reply) {
    // The error says whether the connection yielded a response head: "read failed" means the body
    // broke off, "fetch failed" that no head came. The format string is picked at run time, hence
    // fmt::runtime.
    const auto& e = reply.error();
    co_return std::unexpected(fmt::format(
        fmt::runtime(e.head_received ? "description read failed: {}" : "description fetch failed: {}"), e.message));
  }
  co_return read_description(hit, reply->status, reply->body);
}

namespace {

using udp = asio::ip::udp;

// Runs until the socket reports an error or the task is aborted. The arguments are taken by value
// so that they live in the coroutine frame; the frame also holds this listener's queue sender,
// which goes away with it.
asio::awaitable<void> ssdp_listen(std::shared_ptr<udp::socket> socket, util::async::QueueSender<SsdpHit> hits,
                                  Adapter adapter) {
  // One buffer is reused for every datagram, and an answer longer than 2048 bytes loses its tail.
  // read_ssdp_answer returns an owned string, so a hit does not point into this buffer.
  std::array<char, 2048> buffer;
  for (;;) {
    udp::endpoint sender;
    auto [ec, n] =
        co_await socket->async_receive_from(asio::buffer(buffer), sender, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto location = read_ssdp_answer(std::string_view(buffer.data(), n), sender.address());
    if (location) hits.send(SsdpHit{*location, adapter.name, adapter.address});
  }
}

// A plain function, so the task's function object is not built inside a coroutine frame
// (g++ 12 miscopies lambda captures made there).
util::async::TaskHandle start_listener(asio::any_io_executor ex, std::shared_ptr<udp::socket> socket,
                                       util::async::QueueSender<SsdpHit> hits, Adapter adapter) {
  return util::async::spawn(ex, "ssdp listen",
                            [socket = std::move(socket), hits = std::move(hits), adapter = std::move(adapter)]() {
                              return ssdp_listen(socket, hits, adapter);
                            });
}

}  // namespace

// Sends the searches on every adapter, lets one listener per adapter feed a shared queue, and
// probes the hits one after another until one yields a usable gateway. An adapter that fails is
// logged and skipped; the call fails only when no hit works out before the window closes.
asio::awaitable<std::expected<Gateway, std::string>> discover(http::Client& client, const PortMapperOptions& options) {
  using namespace asio::experimental::awaitable_operators;
  const auto adapters = options.adapters();
  if (adapters.empty()) co_return std::unexpected(std::string("no LAN IPv4 adapter found for UPnP discovery"));
  auto ex = co_await asio::this_coro::executor;
  auto [sender, receiver] = util::async::make_queue<SsdpHit>();
  std::vector<util::async::TaskHandle> listeners;

  for (const auto& adapter : adapters) {
    boost::system::error_code ec;
    auto opened = util::sockets::open_udp(ex, udp::v4());
    if (!opened) ec = opened.error();
    // A failed open still makes an unopened socket so that the steps below share one error path:
    // each runs only while `ec` is clear, and the loop moves on to the next adapter otherwise.
    auto socket = std::make_shared<udp::socket>(opened ? std::move(*opened) : udp::socket(ex));
    // Binding to the adapter's own address with port 0 takes a free port and ties the answers to
    // this adapter, which is what makes SsdpHit::local_ip correct.
    if (!ec) socket->bind({adapter.address, 0}, ec);
    // Without this the system would choose the interface for multicast by its routing table, and
    // every socket might search the same network.
    if (!ec) socket->set_option(asio::ip::multicast::outbound_interface(adapter.address), ec);
    if (!ec) socket->non_blocking(true, ec);
    if (ec) {
      logging::warn(kTarget, "SSDP socket failed on adapter",
                    {{"adapter", adapter.name}, {"ip", adapter.address.to_string()}, {"error", ec.message()}});
      continue;
    }
    for (const char* st : {"ssdp:all", "urn:schemas-upnp-org:device:InternetGatewayDevice:1"}) {
      const auto datagram = msearch(options.ssdp, st);
      auto [send_ec, sent] =
          co_await socket->async_send_to(asio::buffer(datagram), options.ssdp, asio::as_tuple(asio::use_awaitable));
      if (send_ec)
        logging::warn(kTarget, "SSDP send failed",
                      {{"adapter", adapter.name}, {"ip", adapter.address.to_string()}, {"error", send_ec.message()}});
    }
    // Started after the sends without losing early answers: the socket is already bound, so they
    // wait in its receive buffer. A failed send does not prevent the listener from starting.
    listeners.push_back(start_listener(ex, socket, sender, adapter));
  }
  { auto drop = std::move(sender); }

  auto stop_listeners = [&] {
    for (auto& l : listeners) l.abort();
  };
  const auto& now = options.timing.now;
  // One deadline covers waiting and probing together. Hits already queued are still taken after it
  // has passed: with a 3 s window and a probe that took 5 s, the next queued hit is probed, and
  // only an empty queue then ends the loop.
  const auto deadline = now() + options.timing.discovery_window;
  std::set<std::string> seen;
  std::string last_rejection;
  for (;;) {
    std::optional<SsdpHit> hit = receiver.try_recv();
    if (!hit) {
      const auto left = deadline - now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      asio::steady_timer timer(ex, left);
      // Whichever wait finishes first cancels the other; index 1 means the timer won and the
      // window is over.
      auto next = co_await (receiver.recv() || timer.async_wait(asio::use_awaitable));
      if (next.index() == 1) break;
      hit = std::move(std::get<0>(next));
      if (!hit) break;  // every listener has ended
    }
    // A router may answer both searches and several times each, so every location is probed once,
    // and a rejected one is not tried again in this call.
    if (!seen.insert(hit->location).second) continue;
    auto gateway = co_await probe_gateway(client, *hit);
    if (gateway) {
      logging::info(kTarget, "UPnP gateway found",
                    {{"adapter", hit->adapter}, {"local_ip", hit->local_ip.to_string()}, {"location", hit->location}});
      stop_listeners();
      co_return gateway;
    }
    logging::warn(kTarget, "UPnP gateway rejected", {{"location", hit->location}, {"error", gateway.error()}});
    last_rejection = fmt::format("{}: {}", hit->location, gateway.error());
  }
  stop_listeners();
  std::string tried;
  for (const auto& a : adapters)
    tried += fmt::format("{}{} ({})", tried.empty() ? "" : ", ", a.name, a.address.to_string());
  // An empty last_rejection means nothing was probed at all, which calls for different advice than
  // a router that answered but was unusable. The window is cut to whole seconds in the text, so
  // 2500 ms reads "2s".
  if (last_rejection.empty())
    co_return std::unexpected(
        fmt::format("no UPnP router answered within {}s (is UPnP enabled on the router?); adapters tried: {}",
                    std::chrono::duration_cast<std::chrono::seconds>(options.timing.discovery_window).count(), tried));
  co_return std::unexpected(
      fmt::format("no usable UPnP gateway (last: {}); adapters tried: {}", last_rejection, tried));
}

}  // namespace detail
}  // namespace net::upnp
