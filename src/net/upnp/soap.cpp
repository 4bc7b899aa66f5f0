// The router-facing protocol: XML reading, the SOAP call and the four IGD actions.
#include <charconv>

#include <fmt/format.h>

#include "net/upnp/detail.h"
#include "util/text.h"

namespace net::upnp::detail {

// An error that is not a SOAP fault shows only its description. A fault also names the action and
// the router's code, as in "UPnP SOAP fault DeletePortMapping: no entry (code 714)", with "?" when
// no code could be read.
std::string UpnpError::text() const {
  if (!soap) return description;
  return fmt::format("UPnP SOAP fault {}: {} (code {})", action, description,
                     code ? fmt::format("{}", *code) : std::string("?"));
}

// ---- XML reading -------------------------------------------------------------------

std::expected<util::xml::Node, std::string> parse_xml(std::string_view text) {
  // Byte order marks go first, however often they repeat, and leading blanks after them. An XML
  // declaration is legal only at the very start of a document, so anything left before it would
  // fail the parse.
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  while (text.starts_with(bom)) text.remove_prefix(bom.size());
  text = util::trim_start(text);
  auto doc = util::xml::parse(text);
  if (!doc) return std::unexpected(fmt::format("bad XML: {}", doc.error()));
  return doc;
}

namespace {

// Only the first child counts: an empty element, or one that opens with a child element, gives
// nullopt, and text after a nested element is ignored. A text node keeps its content in `name`.
std::optional<std::string> own_text(const util::xml::Node& element) {
  if (element.children.empty() || element.children.front().kind != util::xml::Node::Kind::text) return std::nullopt;
  return std::string(util::trim(element.children.front().name));
}

}  // namespace

// A missing element and one without leading text both give nullopt, so callers cannot tell the two
// apart.
std::optional<std::string> element_text(const util::xml::Node& from, std::string_view name) {
  const auto* hit = util::xml::find_first(from, name);
  if (!hit) return std::nullopt;
  return own_text(*hit);
}

// Keys are local names, so the router's choice of namespace prefix does not matter. An element
// without text is kept as an empty string, and when a name repeats the last one wins.
Fields response_fields(const util::xml::Node& element) {
  Fields fields;
  for (const auto& child : element.children) {
    if (child.is_element()) fields[std::string(child.local_name())] = own_text(child).value_or("");
  }
  return fields;
}

std::string xml_escape(std::string_view text) { return util::xml::escape(text, util::xml::Apostrophe::escaped); }

// ---- SOAP --------------------------------------------------------------------------

std::string soap_envelope(std::string_view service_type, std::string_view action, const Arguments& args) {
  std::string inner;
  // Arguments are written in the order `args` yields them. Only values are escaped; names go in as
  // they are and must be valid XML element names.
  for (const auto& [name, value] : args) inner += fmt::format("<{0}>{1}</{0}>", name, xml_escape(value));
  return fmt::format(
      "<?xml version=\"1.0\"?>"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
      "<s:Body><u:{0} xmlns:u=\"{1}\">{2}</u:{0}></s:Body></s:Envelope>",
      action, service_type, inner);
}

namespace {

// Accepts a whole decimal number that fits 32 bits: "714" and "+714" give 714, while "714x", "-1",
// "+" and 4294967296 give nullopt.
std::optional<std::uint32_t> read_code(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  // from_chars takes no leading plus sign, so one is removed by hand.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops quietly at the first character that is no digit, so the end pointer must be
  // compared as well as the error code.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

UpnpResult<Fields> read_soap_reply(std::string_view action, int status, std::string_view body) {
  // SOAP over HTTP delivers faults with status 500, so that body has to be read too; other
  // statuses outside 2xx end here without parsing.
  if (!((status >= 200 && status <= 299) || status == 500))
    return std::unexpected(UpnpError::other(fmt::format("{}: HTTP {}", action, http::status_text(status))));
  auto doc = parse_xml(body);
  if (!doc) return std::unexpected(UpnpError::other(doc.error()));
  const auto* soap_body = util::xml::find_first(*doc, "Body");
  if (!soap_body) return std::unexpected(UpnpError::other(fmt::format("{}: SOAP Body not found", action)));
  // The fault is looked for before the response element, so a router's refusal is reported with
  // its own code instead of as a missing response.
  if (const auto* fault = util::xml::find_first(*soap_body, "Fault")) {
    // errorDescription is the router's specific reason; faultstring is the generic SOAP text and
    // serves only when the first is absent or has no text.
    auto description = element_text(*fault, "errorDescription");
    if (!description) description = element_text(*fault, "faultstring");
    return std::unexpected(UpnpError{true, std::string(action), description.value_or("unknown SOAP fault"),
                                     read_code(element_text(*fault, "errorCode"))});
  }
  const auto response_name = fmt::format("{}Response", action);
  const auto* response = util::xml::find_first(*soap_body, response_name);
  if (!response) return std::unexpected(UpnpError::other(fmt::format("{} not found in SOAP body", response_name)));
  return response_fields(*response);
}

// `action` and `args` are taken by value so that they live in the coroutine frame across the
// network wait; `action` is still needed for messages afterwards. `client` and `gw` are references
// and must outlive the call.
asio::awaitable<UpnpResult<Fields>> soap_call(http::Client& client, const Gateway& gw, std::string action,
                                              Arguments args) {
  http::Request request{http::Method::post, gw.control_url,
                        {{"Content-Type", "text/xml; charset=\"utf-8\""},
                         {"SOAPAction", fmt::format("\"{}#{}\"", gw.service_type, action)}},
                        soap_envelope(gw.service_type, action, args)};
  auto reply = co_await client.send(std::move(request));
  if (!reply) {
    const auto& e = reply.error();
    // The format is chosen at run time, hence fmt::runtime. Both candidates must take the same two
    // arguments: action, then message. head_received separates a reply that broke off from a
    // request that got none.
    co_return std::unexpected(UpnpError::other(fmt::format(
        fmt::runtime(e.head_received ? "{} read failed: {}" : "{} request failed: {}"), action, e.message)));
  }
  co_return read_soap_reply(action, reply->status, reply->body);
}

namespace {

// Remote host, external port and protocol together identify one mapping in the IGD service. Query
// and delete share this list, so both address the entry that add_port_mapping creates for the same
// external port.
Arguments port_arguments(std::uint16_t port) {
  return {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(port)}, {"NewProtocol", "TCP"}};
}

}  // namespace

UpnpResult<asio::ip::address> read_external_ip(const Fields& fields) {
  std::string raw;
  // A reply without the field leaves `raw` empty, which fails to parse and ends in the same error
  // as an address of 0.0.0.0.
  if (auto it = fields.find("NewExternalIPAddress"); it != fields.end()) raw = it->second;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(std::string(util::trim(raw)), ec);
  if (ec || address.is_unspecified())
    return std::unexpected(
        UpnpError::other(fmt::format("router reported no usable external IP ({}); WAN may be down", raw)));
  return address;
}

// True when the router's WAN address is itself private, loopback, link-local or carrier-shared
// IPv4, which means another NAT sits in front of it. IPv6 addresses are never counted.
bool is_double_nat(const asio::ip::address& wan) {
  if (!wan.is_v4()) return false;
  const auto v = wan.to_v4().to_uint();
  auto in = [v](std::uint32_t net, int bits) { return (v >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x0A000000, 8) || in(0x7F000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) ||
         in(0xA9FE0000, 16) || in(0x64400000, 10);
}

asio::awaitable<UpnpResult<asio::ip::address>> external_ip(http::Client& client, const Gateway& gw) {
  auto fields = co_await soap_call(client, gw, "GetExternalIPAddress", {});
  if (!fields) co_return std::unexpected(fields.error());
  co_return read_external_ip(*fields);
}

asio::awaitable<UpnpResult<std::optional<Fields>>> get_specific_port_mapping_entry(http::Client& client,
                                                                                   const Gateway& gw,
                                                                                   std::uint16_t port) {
  auto fields = co_await soap_call(client, gw, "GetSpecificPortMappingEntry", port_arguments(port));
  if (!fields) {
    // Both codes are taken to mean that the router holds no such entry. That is a successful
    // answer with an empty optional, so callers can tell a free port from a failed query.
    if (fields.error().is_fault(713) || fields.error().is_fault(714)) co_return std::optional<Fields>{};
    co_return std::unexpected(fields.error());
  }
  co_return std::optional<Fields>(std::move(*fields));
}

asio::awaitable<UpnpResult<void>> delete_port_mapping(http::Client& client, const Gateway& gw, std::uint16_t port) {
  auto fields = co_await soap_call(client, gw, "DeletePortMapping", port_arguments(port));
  // Fault 714 means the entry is already gone, which is the state wanted, so deleting twice
  // succeeds.
  if (!fields && !fields.error().is_fault(714)) co_return std::unexpected(fields.error());
  co_return UpnpResult<void>{};
}

asio::awaitable<UpnpResult<void>> add_port_mapping(http::Client& client, const Gateway& gw, std::uint16_t external,
                                                   std::uint16_t internal) {
  // UPnP expects the arguments in the order the service declares them, so keep this sequence. The
  // forward points at the local address stored in the gateway record, and a lease of 0 asks for a
  // mapping without expiry, which stays until it is deleted.
  Arguments args{{"NewRemoteHost", ""},
                 {"NewExternalPort", std::to_string(external)},
                 {"NewProtocol", "TCP"},
                 {"NewInternalPort", std::to_string(internal)},
                 {"NewInternalClient", gw.local_ip.to_string()},
                 {"NewEnabled", "1"},
                 {"NewPortMappingDescription", std::string(kProduct)},
                 {"NewLeaseDuration", "0"}};
  auto fields = co_await soap_call(client, gw, "AddPortMapping", std::move(args));
  if (!fields) co_return std::unexpected(fields.error());
  co_return UpnpResult<void>{};
}

}  // namespace net::upnp::detail
