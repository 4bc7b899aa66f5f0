// The protocol layer on fixtures: descriptions, SOAP replies, envelope bytes, SSDP answers.
#include <gtest/gtest.h>

#include "net/upnp/detail.h"

namespace {

namespace asio = boost::asio;
using namespace net::upnp;
using namespace net::upnp::detail;

SsdpHit hit(std::string location) { return {std::move(location), "eth0", asio::ip::make_address_v4("192.168.1.10")}; }

// url_base goes in raw between the root tag and the device, so a caller passes either a whole
// URLBase element or an empty string. The services land two device levels below the root device,
// after a Layer3Forwarding service that has a controlURL of its own. A reader that took the first
// controlURL it met would therefore answer /l3f and fail the tests.
std::string description(std::string url_base, std::string services) {
  return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">" + url_base +
         "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><serviceList>"
         "<service><serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType><controlURL>/l3f</"
         "controlURL></service>"
         "</serviceList><deviceList><device><deviceList><device><serviceList>" +
         services + "</serviceList></device></deviceList></device></deviceList></device></root>";
}

// Both texts are inserted without escaping, so tabs, backslashes and non-ASCII bytes reach the XML
// parser as written. Text containing & or < would break the document.
std::string service(const char* type, const char* control) {
  return std::string("<service><serviceType>") + type + "</serviceType><controlURL>" + control +
         "</controlURL></service>";
}

// These constants serve both as fixture input and as the expected service_type, so a case passes
// only when the type comes back unchanged, version suffix included.
constexpr const char* kIp1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
constexpr const char* kIp2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
constexpr const char* kPpp = "urn:schemas-upnp-org:service:WANPPPConnection:1";

TEST(UpnpDescription, ChoosesTheServiceAndResolvesItsControlUrl) {
  struct Case {
    const char* why;
    std::string body;
    std::string url;
    std::string type;
  };
  // The location's last segment is dropped before a relative path is joined: ctl/IPConn against
  // /rootDesc.xml gives /ctl/IPConn. A base of /base/ ends in a slash and keeps its segment, so c
  // gives /base/c. In the UTF-8 case the two characters take two and three bytes, hence five
  // escapes. The last case is built by hand because its extra bytes must precede the XML
  // declaration; its service also sits directly under the device, so the search cannot depend on a
  // serviceList parent.
  const Case cases[] = {
      {"relative control URL against the location", description("", service(kIp1, "ctl/IPConn")),
       "http://192.168.1.1:5000/ctl/IPConn", kIp1},
      {"absolute path keeps host and port", description("", service(kIp2, "/ctl/IPConn")),
       "http://192.168.1.1:5000/ctl/IPConn", kIp2},
      {"URLBase wins over the location",
       description("<URLBase>http://192.168.1.1:49000/base/</URLBase>", service(kIp1, "c")),
       "http://192.168.1.1:49000/base/c", kIp1},
      {"blank URLBase falls back to the location", description("<URLBase>  </URLBase>", service(kIp1, "/c")),
       "http://192.168.1.1:5000/c", kIp1},
      {"absolute control URL on the same host", description("", service(kIp1, "http://192.168.1.1:6000/x")),
       "http://192.168.1.1:6000/x", kIp1},
      {"WANPPPConnection only", description("", service(kPpp, "/ppp")), "http://192.168.1.1:5000/ppp", kPpp},
      {"WANIPConnection after WANPPPConnection still wins",
       description("", service(kPpp, "/ppp") + service(kIp1, "/ip")), "http://192.168.1.1:5000/ip", kIp1},
      {"the first of two WANPPPConnection services",
       description("", service(kPpp, "/ppp1") + service("urn:schemas-upnp-org:service:WANPPPConnection:2", "/ppp2")),
       "http://192.168.1.1:5000/ppp1", kPpp},
      {"a space is percent-encoded", description("", service(kIp1, "/ctl/IP Conn")),
       "http://192.168.1.1:5000/ctl/IP%20Conn", kIp1},
      {"backslashes read as slashes", description("", service(kIp1, "\\ctl\\IPConn")),
       "http://192.168.1.1:5000/ctl/IPConn", kIp1},
      {"tabs and line breaks inside are dropped", description("", service(kIp1, "/ctl/IP\tCo\r\nnn")),
       "http://192.168.1.1:5000/ctl/IPConn", kIp1},
      {"UTF-8 is percent-encoded byte by byte", description("", service(kIp1, "/ctl/\u00e9\u20ac")),
       "http://192.168.1.1:5000/ctl/%C3%A9%E2%82%AC", kIp1},
      {"byte-order mark, blank line and DOCTYPE before the root",
       "\xEF\xBB\xBF\r\n\n<?xml version=\"1.0\"?><!DOCTYPE root><root><device><service><serviceType>" +
           std::string(kIp1) + "</serviceType><controlURL>/d</controlURL></service></device></root>",
       "http://192.168.1.1:5000/d", kIp1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto gw = read_description(hit("http://192.168.1.1:5000/rootDesc.xml"), 200, c.body);
    // An ASSERT is needed here because the lines below dereference gw. On failure it leaves the
    // whole test, so later cases do not run.
    ASSERT_TRUE(gw.has_value()) << gw.error();
    EXPECT_EQ(gw->control_url, c.url);
    EXPECT_EQ(gw->service_type, c.type);
    // The location is the one that was discovered, even in the case where URLBase supplied the
    // base for the control URL.
    EXPECT_EQ(gw->location, "http://192.168.1.1:5000/rootDesc.xml");
    EXPECT_EQ(gw->local_ip.to_string(), "192.168.1.10");
  }
}

TEST(UpnpDescription, RefusesWhatCannotBeAGateway) {
  struct Case {
    const char* why;
    int status;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"no WAN connection service", 200,
       description("", service("urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1", "/c")),
       "no WANIPConnection/WANPPPConnection service in description"},
      {"service without controlURL", 200,
       description("", "<service><serviceType>" + std::string(kIp1) + "</serviceType></service>"),
       "no WANIPConnection/WANPPPConnection service in description"},
      {"404 with an XML body", 404, description("", service(kIp1, "/c")), "description HTTP 404 Not Found"},
      {"unregistered status", 599, "", "description HTTP 599 <unknown status code>"},
      {"URLBase pointing at another host", 200,
       description("<URLBase>http://192.168.1.66/</URLBase>", service(kIp1, "/c")),
       "controlURL http://192.168.1.66/c is not on the gateway's host"},
      {"absolute control URL on another host", 200, description("", service(kIp1, "http://10.9.9.9/c")),
       "controlURL http://10.9.9.9/c is not on the gateway's host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto gw = read_description(hit("http://192.168.1.1:5000/rootDesc.xml"), c.status, c.body);
    ASSERT_FALSE(gw.has_value());
    EXPECT_EQ(gw.error(), c.error);
  }
  // The mismatched closing tag makes the parse fail. Only the prefix is compared, because the rest
  // of the message is the parser's own wording.
  auto bad = read_description(hit("http://192.168.1.1:5000/"), 200, "<root><unclosed></root>");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("bad XML: ")) << bad.error();
  // Calling the resolver directly allows a base that is no URL at all. The error must name both
  // the control URL and the base, so a log line shows which of the two was unusable.
  auto url = resolve_control_url("not a url", kIp1, "/c");
  ASSERT_FALSE(url.has_value());
  EXPECT_TRUE(url.error().starts_with("bad controlURL /c (base not a url): ")) << url.error();
}

TEST(UpnpXml, ElementTextTakesTheFirstMatchOnly) {
  // The prefix x is not declared, yet x:b must be found as b, so names are matched without their
  // prefix. The spaces around "first" are trimmed. The first c holds only an empty element, which
  // makes it a match without text.
  auto doc = parse_xml("<a><x:b> first </x:b><b>second</b><c><d/></c><c>late</c></a>");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(element_text(*doc, "b"), "first");
  EXPECT_EQ(element_text(*doc, "c"), std::nullopt) << "the first <c> has no text; later matches do not count";
  EXPECT_EQ(element_text(*doc, "missing"), std::nullopt);
  // Collecting fields follows the opposite rule to element_text: the four children b, b, c, c
  // collapse into two entries and the last value of each name is kept.
  auto fields = response_fields(*util::xml::find_first(*doc, "a"));
  EXPECT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields["b"], "second") << "a later child of the same name replaces an earlier one";
  EXPECT_EQ(fields["c"], "late");
}

TEST(UpnpSoap, EnvelopeBytesAndEscaping) {
  // The ampersands that escaping adds must not be escaped again: < becomes &lt; and not &amp;lt;.
  EXPECT_EQ(xml_escape("A&B<C>\"'"), "A&amp;B&lt;C&gt;&quot;&apos;");
  // The comparison is byte for byte. Arguments appear in the order given, which here is not
  // alphabetical, and an empty value is written as an opening and closing tag, not as a
  // self-closing one. Values are escaped on the way in.
  EXPECT_EQ(
      soap_envelope(kIp1, "GetSpecificPortMappingEntry",
                    {{"NewRemoteHost", ""}, {"NewExternalPort", "8999"}, {"NewProtocol", "A&B<C"}}),
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
      "<u:GetSpecificPortMappingEntry xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
      "<NewRemoteHost></NewRemoteHost><NewExternalPort>8999</NewExternalPort><NewProtocol>A&amp;B&lt;C</NewProtocol>"
      "</u:GetSpecificPortMappingEntry></s:Body></s:Envelope>");
}

// The detail is raw XML placed after the faultcode. The prefix here is SOAP-ENV while other
// replies below use s, so reading a reply must not depend on a particular prefix.
std::string fault(std::string detail) {
  return "<?xml version=\"1.0\"?><SOAP-ENV:Envelope "
         "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>"
         "<SOAP-ENV:Fault><faultcode>SOAP-ENV:Client</faultcode>" +
         detail + "</SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

TEST(UpnpSoap, RepliesFaultsAndStatuses) {
  // This fragment leaves detail and UPnPError open, so each case that uses it has to append both
  // closing tags after its error fields.
  const std::string upnp_error =
      "<faultstring>UPnPError</faultstring><detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">";
  struct Case {
    const char* why;
    int status;
    std::string body;
    std::string error;
  };
  // The fault text comes from errorDescription, then faultstring, then a fixed fallback. The code
  // must be a number as a whole: 7x8 gives ? and not 7, while +606 is read as 606. A Fault
  // outranks the HTTP status, so it is reported on a 500 and on a 200 alike. Without one, 401 and
  // 403 are reported by status even when the body is empty or is not SOAP.
  const Case cases[] = {
      {"718 with description", 500,
       fault(upnp_error + "<errorCode>718</errorCode><errorDescription>ConflictInMappingEntry</errorDescription></"
                          "UPnPError></detail>"),
       "UPnP SOAP fault AddPortMapping: ConflictInMappingEntry (code 718)"},
      {"plus sign before the code", 500, fault(upnp_error + "<errorCode>+606</errorCode></UPnPError></detail>"),
       "UPnP SOAP fault AddPortMapping: UPnPError (code 606)"},
      {"no errorCode, only faultstring", 500, fault("<faultstring>UPnPError</faultstring>"),
       "UPnP SOAP fault AddPortMapping: UPnPError (code ?)"},
      {"code that is not a number", 500, fault(upnp_error + "<errorCode>7x8</errorCode></UPnPError></detail>"),
       "UPnP SOAP fault AddPortMapping: UPnPError (code ?)"},
      {"nothing but the Fault", 500, fault(""), "UPnP SOAP fault AddPortMapping: unknown SOAP fault (code ?)"},
      {"a 200 carrying a Fault is an error", 200, fault(upnp_error + "<errorCode>501</errorCode></UPnPError></detail>"),
       "UPnP SOAP fault AddPortMapping: UPnPError (code 501)"},
      {"403", 403, "<html/>", "AddPortMapping: HTTP 403 Forbidden"},
      {"401", 401, "", "AddPortMapping: HTTP 401 Unauthorized"},
      {"not XML", 200, "oops", "bad XML: "},
      {"no Body", 200, "<Envelope/>", "AddPortMapping: SOAP Body not found"},
      {"no response element", 200, "<s:Envelope xmlns:s=\"x\"><s:Body><u:Other/></s:Body></s:Envelope>",
       "AddPortMappingResponse not found in SOAP body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = read_soap_reply("AddPortMapping", c.status, c.body);
    ASSERT_FALSE(r.has_value());
    // Only the start is compared, since the "bad XML: " case is followed by parser wording that
    // the table does not fix.
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
  }
  // The numeric code must be available through is_fault as well, so callers can react to 718
  // without searching the message text.
  auto coded =
      read_soap_reply("AddPortMapping", 500, fault(upnp_error + "<errorCode>718</errorCode></UPnPError></detail>"));
  EXPECT_TRUE(coded.error().is_fault(718));

  // This reply also begins with a byte-order mark and a line break and has no XML declaration. The
  // spaces around the address must be gone by the time read_external_ip parses it.
  auto ok =
      read_soap_reply("GetExternalIPAddress", 500,
                      "\xEF\xBB\xBF\n<s:Envelope xmlns:s=\"x\"><s:Body><u:GetExternalIPAddressResponse xmlns:u=\"y\">"
                      "<NewExternalIPAddress> 203.0.113.7 "
                      "</NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body></s:Envelope>");
  ASSERT_TRUE(ok.has_value()) << "a 500 with the response element and no Fault counts as success";
  auto address = read_external_ip(*ok);
  ASSERT_TRUE(address.has_value());
  EXPECT_EQ(address->to_string(), "203.0.113.7");
}

TEST(UpnpSoap, UnusableExternalAddresses) {
  struct Case {
    std::optional<std::string> value;
    const char* error;
  };
  const Case cases[] = {
      {"0.0.0.0", "router reported no usable external IP (0.0.0.0); WAN may be down"},
      {"", "router reported no usable external IP (); WAN may be down"},
      {std::nullopt, "router reported no usable external IP (); WAN may be down"},
      {"::", "router reported no usable external IP (::); WAN may be down"},
      {"wan-down", "router reported no usable external IP (wan-down); WAN may be down"},
  };
  for (const auto& c : cases) {
    Fields fields;
    // A nullopt leaves the key out entirely, which separates a missing field from an empty one.
    // Both must yield the same message with empty parentheses.
    if (c.value) fields["NewExternalIPAddress"] = *c.value;
    auto r = read_external_ip(fields);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
  }
  // An IPv6 address is accepted too, so callers cannot assume that the result is IPv4.
  EXPECT_EQ(read_external_ip({{"NewExternalIPAddress", "2001:db8::1"}})->to_string(), "2001:db8::1");
}

TEST(UpnpSoap, DoubleNatAddressTable) {
  struct Case {
    const char* address;
    bool double_nat;
  };
  const Case cases[] = {
      {"100.64.12.7", true},  {"10.1.2.3", true},    {"172.16.0.1", true},      {"172.31.255.255", true},
      {"192.168.0.1", true},  {"169.254.3.4", true}, {"127.0.0.2", true},       {"100.127.255.255", true},
      {"100.128.0.1", false}, {"172.32.0.1", false}, {"100.63.255.255", false}, {"203.0.113.9", false},
      {"192.169.0.1", false}, {"fd00::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_double_nat(asio::ip::make_address(c.address)), c.double_nat) << c.address;
}

TEST(UpnpSsdp, SearchDatagramBytes) {
  const asio::ip::udp::endpoint target(asio::ip::make_address("239.255.255.250"), 1900);
  // HOST is built from the endpoint's address and port, and ST carries the search target
  // unchanged. The quotes around ssdp:discover and the empty line at the end are part of the
  // expected bytes.
  EXPECT_EQ(
      msearch(target, "ssdp:all"),
      "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: ssdp:all\r\n\r\n");
}

TEST(UpnpSsdp, WhichAnswersAreTaken) {
  // This stands for the sender of each datagram. The host in LOCATION has to be this same address,
  // which stops an answer from pointing the client at a different machine.
  const auto router = asio::ip::make_address("192.168.1.1");
  // The line ends in CRLF but no empty line follows it, so the reader has to accept a header block
  // that simply stops at the end of the datagram.
  const std::string loc = "LOCATION: http://192.168.1.1:5000/rootDesc.xml\r\n";
  struct Case {
    const char* why;
    std::string datagram;
    bool taken;
  };
  // A match in either ST or USN is enough, but it must name the gateway device or a WAN connection
  // service: WANCommonInterfaceConfig shares the WAN prefix and is still refused. Header names
  // ignore case, while their values do not. A LOCATION given by host name is refused because it is
  // not the sender's literal address.
  const Case cases[] = {
      {"ST names the IGD device",
       "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n" + loc, true},
      {"ST names WANIPConnection", "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:service:WANIPConnection:1\r\n" + loc,
       true},
      {"USN names the IGD, ST the root device",
       "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nUSN: "
       "uuid:1::urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n" +
           loc,
       true},
      {"header names in any case",
       "HTTP/1.1 200 OK\r\nst: urn:schemas-upnp-org:service:WANPPPConnection:1\r\nLocation: "
       "http://192.168.1.1:5000/d\r\n",
       true},
      {"LF line ends only",
       "HTTP/1.1 200 OK\nST: urn:schemas-upnp-org:service:WANIPConnection:1\nLOCATION: http://192.168.1.1/d\n", true},
      {"root device only", "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nUSN: uuid:1::upnp:rootdevice\r\n" + loc, false},
      {"WANCommonInterfaceConfig only",
       "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1\r\n" + loc, false},
      {"values compare case-sensitively",
       "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:internetgatewaydevice:1\r\n" + loc, false},
      {"no location", "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n", false},
      {"location on another host than the sender",
       "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nLOCATION: "
       "http://192.168.1.66:5000/d\r\n",
       false},
      {"location by name, not address",
       "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nLOCATION: "
       "http://router.lan/d\r\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(read_ssdp_answer(c.datagram, router).has_value(), c.taken);
  }
}

}  // namespace
