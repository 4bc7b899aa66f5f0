/*
 * Collects the state of the services into one record, works out the addresses at which Syncplay
 * and Jellyfin can be reached, and writes the record as JSON. The record holds copies, so it can
 * be passed on without the App. Both JSON forms come from one ordered tree: the text is dumped
 * from it, and the value tree is parsed back from that text.
 */
#include "orchestrator/snapshot.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "orchestrator/app.h"
#include "util/json.h"

namespace orchestrator {
namespace {

bool private_v4(std::uint32_t a) {
  return (a >> 24) == 10 || (a >> 20) == (172u << 4 | 1) || (a >> 16) == (192u << 8 | 168);
}

// The local address the system would use towards a public resolver: connecting a UDP socket
// sends nothing, it only picks the route.
std::optional<boost::asio::ip::address_v4> routed_address() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(80);
  ::inet_pton(AF_INET, "1.1.1.1", &target.sin_addr);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  std::optional<boost::asio::ip::address_v4> out;
  // A failed step leaves `out` empty but still reaches the close, so the descriptor is not leaked.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET)
    out = boost::asio::ip::address_v4(ntohl(local.sin_addr.s_addr));
  ::close(fd);
  return out;
}

}  // namespace

std::optional<std::string> choose_lan_ip(std::optional<boost::asio::ip::address_v4> routed,
                                         const std::function<std::vector<net::upnp::Adapter>()>& adapters) {
  // A routed address is taken even when it is not a private one; only the fallback list is held to
  // the private ranges.
  if (routed && !routed->is_unspecified() && !routed->is_loopback()) return routed->to_string();
  for (const auto& adapter : adapters())
    if (private_v4(adapter.address.to_uint())) return adapter.address.to_string();
  return std::nullopt;
}

std::optional<std::string> lan_ip() { return choose_lan_ip(routed_address(), net::upnp::lan_ipv4_adapters); }

Addresses make_addresses(const config::Settings& s, const std::optional<std::string>& lan,
                         const std::optional<std::string>& certificate_host,
                         const std::optional<std::string>& external_ip, bool jellyfin_https) {
  Addresses a;
  a.lan_ip = lan;
  a.public_host = certificate_host ? certificate_host : external_ip;
  if (s.syncplay.enabled) {
    if (a.lan_ip) a.syncplay_lan = fmt::format("{}:{}", *a.lan_ip, s.syncplay.port);
    if (a.public_host) a.syncplay_public = fmt::format("{}:{}", *a.public_host, s.syncplay.port);
  }
  if (s.jellyfin.enabled) {
    a.jellyfin_local = fmt::format("http://localhost:{}", s.jellyfin.http_port);
    if (a.lan_ip) a.jellyfin_lan = fmt::format("http://{}:{}", *a.lan_ip, s.jellyfin.http_port);
    // https needs both a certificate host and Jellyfin serving it. With a certificate host but no
    // https, the link is http on that same host with http_port, not on the external IP.
    if (certificate_host && jellyfin_https)
      a.jellyfin_public = fmt::format("https://{}:{}", *certificate_host, s.jellyfin.https_port);
    else if (a.public_host)
      a.jellyfin_public = fmt::format("http://{}:{}", *a.public_host, s.jellyfin.http_port);
  }
  return a;
}

StateSnapshot snapshot(const orchestrator::App& app) {
  StateSnapshot snap;
  // The copies are taken one after another, not under one lock, so a change in between may show in
  // some parts only. The addresses are built from the settings copied here, so their ports agree
  // with the record.
  snap.settings = app.settings();
  snap.syncplay = app.syncplay_status();
  snap.tls = app.tls()->status();
  snap.upnp = app.upnp()->status();
  snap.jellyfin = app.jellyfin()->status();
  const auto lan = lan_ip();
  std::optional<std::string> certificate_host;
  if (auto cert = app.tls()->current_certificate()) certificate_host = cert->host;
  snap.addresses = make_addresses(snap.settings, lan, certificate_host, snap.upnp.external_ip, snap.jellyfin.https);
  snap.duckdns_token_set = app.duckdns_token().has_value();
  snap.jellyfin_signed_in = app.jellyfin_token().has_value();
  snap.update = app.updates()->status();
  return snap;
}

namespace {
nlohmann::ordered_json to_ordered(const StateSnapshot& s) {
  // ordered_json keeps insertion order, so the order of these assignments is the key order of the
  // text.
  nlohmann::ordered_json j;
  j["version"] = s.version;
  j["settings"] = config::to_json(s.settings);
  j["duckdnsTokenSet"] = s.duckdns_token_set;
  j["jellyfinSignedIn"] = s.jellyfin_signed_in;
  j["syncplay"] = syncplay::server::to_json(s.syncplay);
  j["jellyfin"] = jellyfin::to_json(s.jellyfin);
  j["tls"] = certificates::to_json(s.tls);
  j["upnp"] = net::upnp::to_json(s.upnp);
  const auto& a = s.addresses;
  j["addresses"] = {{"lanIp", util::json::or_null(a.lan_ip)},
                    {"publicHost", util::json::or_null(a.public_host)},
                    {"syncplayLan", util::json::or_null(a.syncplay_lan)},
                    {"syncplayPublic", util::json::or_null(a.syncplay_public)},
                    {"jellyfinLocal", util::json::or_null(a.jellyfin_local)},
                    {"jellyfinLan", util::json::or_null(a.jellyfin_lan)},
                    {"jellyfinPublic", util::json::or_null(a.jellyfin_public)}};
  j["update"] = updates::to_json(s.update);
  return j;
}
}  // namespace

void snapshot_to_json(const StateSnapshot& snapshot, std::string& out) {
  // Appends to `out` without clearing it. The replace handler puts U+FFFD in place of invalid
  // UTF-8, where the default handler would throw.
  out += to_ordered(snapshot).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string snapshot_to_json(const StateSnapshot& snapshot) {
  std::string out;
  out.reserve(128);
  snapshot_to_json(snapshot, out);
  return out;
}

nlohmann::json snapshot_to_value(const StateSnapshot& snapshot) {
  // nlohmann::json keeps object keys in byte order.
  return nlohmann::json::parse(snapshot_to_json(snapshot));
}

}  // namespace orchestrator
