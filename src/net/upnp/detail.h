// Internal to the upnp module (and its tests): the protocol layer under PortMapper.
#pragma once
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http/http.h"
#include "net/upnp/upnp.h"
#include "util/xml.h"
#include "util/product.h"

namespace net::upnp::detail {

inline constexpr std::string_view kTarget = "tavrelunequenvale_lib::net::upnp";
inline constexpr std::string_view kProduct = util::kProductName;

// ---- errors ------------------------------------------------------------------------

struct UpnpError {
  bool soap = false;            // a SOAP fault from the router
  std::string action;           // soap only
  std::string description;      // soap: the fault's description; other: the whole text
  std::optional<std::uint32_t> code;

  static UpnpError other(std::string text) { return {false, {}, std::move(text), std::nullopt}; }
  bool is_fault(std::uint32_t c) const { return soap && code == c; }
  std::string text() const;
};

template <class T>
using UpnpResult = std::expected<T, UpnpError>;
using Fields = std::map<std::string, std::string>;
using Arguments = std::vector<std::pair<std::string, std::string>>;

// ---- XML reading -------------------------------------------------------------------

[[nodiscard]] std::expected<util::xml::Node, std::string> parse_xml(std::string_view text);  // "bad XML: {}"
std::optional<std::string> element_text(const util::xml::Node& from, std::string_view name);
Fields response_fields(const util::xml::Node& element);
std::string xml_escape(std::string_view text);

// ---- SOAP --------------------------------------------------------------------------

std::string soap_envelope(std::string_view service_type, std::string_view action, const Arguments& args);
// Reads a reply that arrived with `status` and `body`.
UpnpResult<Fields> read_soap_reply(std::string_view action, int status, std::string_view body);

asio::awaitable<UpnpResult<Fields>> soap_call(http::Client& client, const Gateway& gw, std::string action,
                                              Arguments args);
asio::awaitable<UpnpResult<asio::ip::address>> external_ip(http::Client& client, const Gateway& gw);
asio::awaitable<UpnpResult<std::optional<Fields>>> get_specific_port_mapping_entry(http::Client& client,
                                                                                   const Gateway& gw,
                                                                                   std::uint16_t port);
asio::awaitable<UpnpResult<void>> delete_port_mapping(http::Client& client, const Gateway& gw, std::uint16_t port);
asio::awaitable<UpnpResult<void>> add_port_mapping(http::Client& client, const Gateway& gw, std::uint16_t external,
                                                   std::uint16_t internal);

UpnpResult<asio::ip::address> read_external_ip(const Fields& fields);
bool is_double_nat(const asio::ip::address& wan);

// ---- discovery ---------------------------------------------------------------------

struct SsdpHit {
  std::string location;
  std::string adapter;
  asio::ip::address_v4 local_ip;
};

std::string msearch(const asio::ip::udp::endpoint& target, std::string_view search_target);
// The LOCATION of an answer worth probing, from `sender`; nothing otherwise. An answer
// counts only when its LOCATION names the very address it came from.
std::optional<std::string> read_ssdp_answer(std::string_view datagram, const asio::ip::address& sender);

[[nodiscard]] std::expected<std::string, std::string> resolve_control_url(std::string_view base,
                                                                          std::string_view service_type,
                                                                          std::string_view control_url);
// The gateway that a fetched description offers (the description's status and body given).
[[nodiscard]] std::expected<Gateway, std::string> read_description(const SsdpHit& hit, int status,
                                                                   std::string_view body);

asio::awaitable<std::expected<Gateway, std::string>> probe_gateway(http::Client& client, const SsdpHit& hit);
asio::awaitable<std::expected<Gateway, std::string>> discover(http::Client& client, const PortMapperOptions& options);

}  // namespace net::upnp::detail
