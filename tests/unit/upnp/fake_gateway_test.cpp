// The port mapper against a small fake gateway on loopback (SSDP answered by unicast on
// 127.0.0.1), for the router answers a real gateway will not give on demand.
#include <sys/resource.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/http_server.h"
#include "net/upnp/detail.h"
#include "net/upnp/upnp.h"
#include "support/eventually.h"
#include "support/memory.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fakes::HttpServer;
using net::upnp::DesiredForwards;
using net::upnp::MappingStatus;
using net::upnp::PortMapper;
using net::upnp::UpnpStatus;
using testsupport::eventually;

// The router's side of a mapper run. The search thread answers SSDP with the address of the HTTP
// server, whose handler then serves the device description and the SOAP actions against `table`.
// Tests steer it through the public fields, which the handler reads under `mutex`; while a run may
// be in progress, a test has to hold the mutex to touch the ones that are not atomic.
class FakeGateway {
 public:
  // `client` and `port` are the internal side of a forward, kept as the text the SOAP call
  // carried; the external port is the key of `table`.
  struct Entry {
    std::string client, port, description;
  };

  // Port 0 lets the system choose a free port, so tests do not collide on the real SSDP port. The
  // search thread is the last member and so starts once the socket and `stop_` are ready.
  FakeGateway()
      : http_([this](HttpServer::Exchange& ex) { handle(ex); }),
        ssdp_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        ssdp_thread_([this] { answer_searches(); }) {}
  ~FakeGateway() {
    // Set before the socket is shut down: the woken receive may return without an error, and then
    // only this flag ends the loop.
    stop_ = true;
    ::shutdown(ssdp_.native_handle(), SHUT_RDWR);
    ssdp_thread_.join();
  }

  asio::ip::udp::endpoint ssdp_endpoint() const { return ssdp_.local_endpoint(); }
  std::string location() const { return http_.url("/rootDesc.xml"); }

  std::mutex mutex;
  std::map<std::uint16_t, Entry> table;
  std::deque<int> add_faults;  // codes answered to the next AddPortMapping calls
  // From a range reserved for documentation, which the mapper does not take for a private address,
  // so the default run reports no double NAT.
  std::string external = "203.0.113.5";
  bool wan_service = true;
  bool huge_description = false;  // answer with 400 MiB, as any host on the LAN could
  bool huge_soap = false;
  static constexpr int kHugeChunks = 6400;
  std::atomic<int> huge_chunks_sent = 0;
  std::vector<std::string> calls;
  int search_count() const { return searches.load(); }

  // Hands over the log and empties it, so the next look shows only what was sent since.
  std::vector<std::string> take_calls() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }

 private:
  std::atomic<int> searches = 0;  // read by the test without the mutex
  void answer_searches() {
    char buffer[2048];
    for (;;) {
      asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      auto n = ssdp_.receive_from(asio::buffer(buffer), from, 0, ec);
      if (ec || stop_) return;
      std::string search(buffer, n);
      {
        std::lock_guard lock(mutex);
        ++searches;
      }
      // Searches for other targets are counted but get no answer.
      if (search.find("ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1") == std::string::npos) continue;
      std::string answer =
          "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
          "USN: uuid:fake::urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nLOCATION: " +
          location() + "\r\n\r\n";
      ssdp_.send_to(asio::buffer(answer), from, 0, ec);
    }
  }

  // The description is "E" plus the code, so the error texts the tests expect, such as "E718 (code
  // 718)", show that both fields were read from the reply.
  static std::string fault(int code) {
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
           "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail><UPnPError "
           "xmlns=\"urn:schemas-upnp-org:control-1-0\">"
           "<errorCode>" +
           std::to_string(code) + "</errorCode><errorDescription>E" + std::to_string(code) +
           "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
  }
  // The response element is named after the action, with the fields as its children.
  static std::string ok(const std::string& action, const std::string& fields) {
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:" +
           action + "Response xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">" + fields + "</u:" + action +
           "Response></s:Body></s:Envelope>";
  }

  // Sent until the client hangs up, so the count shows how far it read.
  void stream_huge(HttpServer::Exchange& ex) {
    constexpr std::size_t kChunk = 64 << 10;
    ex.write_raw("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                 std::to_string(kChunk * kHugeChunks) + "\r\n\r\n");
    const std::string chunk(kChunk, ' ');
    // The count goes up after each write. It may run ahead of what the client has read, because
    // the sockets buffer some of it.
    for (int i = 0; i < kHugeChunks && !ex.client_gone(); ++i, ++huge_chunks_sent) ex.write_raw(chunk);
  }

  void handle(HttpServer::Exchange& ex) {
    // Held for the whole reply, a huge one included, so requests are handled one at a time and
    // `calls` keeps their order.
    std::lock_guard lock(mutex);
    if (ex.request.target() == "/rootDesc.xml" && huge_description) return stream_huge(ex);
    if (ex.request.target() != "/rootDesc.xml" && huge_soap) return stream_huge(ex);
    if (ex.request.target() == "/rootDesc.xml") {
      // Without the WAN service the description is still well formed but offers nothing to map
      // ports with.
      const char* type = wan_service ? "urn:schemas-upnp-org:service:WANIPConnection:1"
                                     : "urn:schemas-upnp-org:service:Layer3Forwarding:1";
      ex.reply(200, std::string("<?xml version=\"1.0\"?><root><device><serviceList><service><serviceType>") + type +
                        "</serviceType><controlURL>/ctl/IPConn</controlURL></service></serviceList></device></root>");
      return;
    }
    auto doc = util::xml::parse(ex.request.body());
    const auto* body = doc ? util::xml::find_first(*doc, "Body") : nullptr;
    const util::xml::Node* call = nullptr;
    // The action is the element child of the SOAP Body; text nodes around it are skipped. A
    // request without one gets a plain 400.
    if (body)
      for (const auto& c : body->children)
        if (c.is_element()) call = &c;
    if (!call) return ex.reply(400, "");
    const std::string action(call->local_name());
    auto args = net::upnp::detail::response_fields(*call);
    // 0 stands for an action without an external port, and the log then has only the name:
    // "GetExternalIPAddress", but "AddPortMapping 2001".
    const std::uint16_t port = args.contains("NewExternalPort") ? std::stoi(args["NewExternalPort"]) : 0;
    // Logged before the answer is chosen, so calls that end in a fault are in the list too.
    calls.push_back(action + (port ? " " + std::to_string(port) : ""));
    if (action == "GetExternalIPAddress")
      return ex.reply(200, ok(action, "<NewExternalIPAddress>" + external + "</NewExternalIPAddress>"));
    if (action == "GetSpecificPortMappingEntry") {
      auto it = table.find(port);
      // 714 is the answer for a port with no entry, here and for a delete.
      if (it == table.end()) return ex.reply(500, fault(714));
      return ex.reply(200, ok(action, "<NewInternalPort>" + it->second.port + "</NewInternalPort><NewInternalClient>" +
                                          it->second.client + "</NewInternalClient><NewPortMappingDescription>" +
                                          it->second.description + "</NewPortMappingDescription>"));
    }
    if (action == "DeletePortMapping") {
      if (!table.erase(port)) return ex.reply(500, fault(714));
      return ex.reply(200, ok(action, ""));
    }
    if (action == "AddPortMapping") {
      // A queued fault is used up by one call and leaves the table as it was, so {718} fails the
      // first add and lets the second through.
      if (!add_faults.empty()) {
        int code = add_faults.front();
        add_faults.pop_front();
        return ex.reply(500, fault(code));
      }
      table[port] = {args["NewInternalClient"], args["NewInternalPort"], args["NewPortMappingDescription"]};
      return ex.reply(200, ok(action, ""));
    }
    ex.reply(500, fault(401));
  }

  HttpServer http_;
  asio::io_context io_;
  asio::ip::udp::socket ssdp_;
  std::atomic<bool> stop_ = false;
  std::thread ssdp_thread_;
};

// The gateway is declared before the mapper, so it is still there when the mapper is destroyed.
class UpnpFakeGateway : public ::testing::Test {
 protected:
  // Short times keep the tests quick, since a search nobody answers lasts the whole discovery
  // window. The fixed adapter list keeps the machine's real interfaces out of the run and out of
  // the error texts.
  net::upnp::PortMapperOptions options() {
    net::upnp::PortMapperOptions o;
    o.timing.discovery_window = 300ms;
    o.timing.request_timeout = 2s;
    o.ssdp = gateway.ssdp_endpoint();
    o.adapters = [] { return std::vector<net::upnp::Adapter>{{"lo", asio::ip::make_address_v4("127.0.0.1")}}; };
    return o;
  }

  // The callback runs on the executor's thread. `changes` needs no lock because the tests read it
  // only after `Loop::run` has returned.
  void make_mapper(asio::any_io_executor ex) {
    mapper = std::make_unique<PortMapper>(
        ex, [this] { ++changes; }, options());
  }

  FakeGateway gateway;
  std::unique_ptr<PortMapper> mapper;
  int changes = 0;
};

// The mapper lives across steps: its context must too.
class Loop {
 public:
  // The work guard exists before the thread starts; without it `run` would return at once for lack
  // of work.
  Loop() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~Loop() {
    work_.reset();
    // Ends `run` even while tasks such as a refresh loop are still waiting; otherwise the join
    // would not return.
    io_.stop();
    thread_.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }
  template <class F>
  void run(F f) {
    // Blocks the calling test until the coroutine has ended and rethrows what it threw. It must
    // not be called from the loop's own thread, which would then wait for itself.
    std::promise<void> done;
    asio::co_spawn(io_, f(), [&](std::exception_ptr e) { e ? done.set_exception(e) : done.set_value(); });
    done.get_future().get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// The status expected for a port that is forwarded without an error.
MappingStatus ok(std::uint16_t port, const char* label) {
  return {port, label, net::upnp::MappingState::ok, std::nullopt};
}

TEST_F(UpnpFakeGateway, AddsReportsRemovesAndForgetsTheGateway) {
  Loop loop;
  make_mapper(loop.executor());
  loop.run([&]() { return mapper->apply({{8999, "Syncplay"}, {8096, "Jellyfin HTTP"}}); });
  auto s = mapper->status();
  EXPECT_TRUE(s.active);
  EXPECT_EQ(s.gateway, gateway.location());
  EXPECT_EQ(s.local_ip, "127.0.0.1");
  EXPECT_EQ(s.external_ip, "203.0.113.5");
  EXPECT_FALSE(s.double_nat);
  EXPECT_EQ(s.error, std::nullopt);
  // The ports were asked for as 8999, 8096 and are reported in ascending order.
  EXPECT_EQ(s.mappings, (std::vector<MappingStatus>{ok(8096, "Jellyfin HTTP"), ok(8999, "Syncplay")}));
  EXPECT_EQ(gateway.table.at(8999).client, "127.0.0.1");
  EXPECT_EQ(gateway.table.at(8999).description, "TavreluneQuenvale");
  EXPECT_EQ(changes, 1);
  gateway.take_calls();

  // Unchanged map, verify off: applied ports cost no request beyond the external address.
  loop.run([&]() { return mapper->apply({{8999, "Syncplay"}, {8096, "Jellyfin HTTP"}}); });
  EXPECT_EQ(gateway.take_calls(), (std::vector<std::string>{"GetExternalIPAddress"}));

  // The router dropped one entry: the re-check finds out and adds it again.
  gateway.table.erase(8999);
  // Taken before the re-check so that a search made by it shows as an increase, whatever number
  // the first run needed.
  const int searches_before = gateway.search_count();
  loop.run([&]() { return mapper->recheck(); });
  EXPECT_GT(gateway.search_count(), searches_before) << "the re-check must discover the router again";
  EXPECT_EQ(mapper->status().mappings, (std::vector<MappingStatus>{ok(8096, "Jellyfin HTTP"), ok(8999, "Syncplay")}));
  EXPECT_TRUE(gateway.table.contains(8999));

  loop.run([&]() { return mapper->remove_all(); });
  s = mapper->status();
  EXPECT_FALSE(s.active);
  EXPECT_TRUE(s.mappings.empty());
  // The gateway's address stays in the status although nothing is active any more.
  EXPECT_EQ(s.gateway, gateway.location());
  EXPECT_TRUE(gateway.table.empty());
  // The three are the two applies and the re-check.
  EXPECT_EQ(changes, 3) << "remove_all does not call on_change";

  // After shutdown no run touches the router again.
  gateway.take_calls();
  loop.run([&]() { return mapper->apply({{8999, "Syncplay"}}); });
  EXPECT_TRUE(gateway.take_calls().empty());
}

TEST_F(UpnpFakeGateway, ExistingEntriesOwnForeignAndManual) {
  Loop loop;
  make_mapper(loop.executor());
  gateway.table[1001] = {"192.168.7.7", "1001", "TavreluneQuenvale"};  // ours from an earlier start
  gateway.table[1002] = {"127.0.0.1", "1002", "set by hand"};          // already forwarded to us
  gateway.table[1003] = {"127.0.0.9", "1003", "other PC"};             // someone else's
  gateway.table[1004] = {"127.0.0.1", "4444", "other port"};           // us, but another internal port
  loop.run([&]() { return mapper->apply({{1001, "a"}, {1002, "b"}, {1003, "c"}, {1004, "d"}}); });
  auto s = mapper->status();
  ASSERT_EQ(s.mappings.size(), 4u);
  EXPECT_EQ(s.mappings[0], ok(1001, "a"));
  EXPECT_EQ(gateway.table.at(1001).client, "127.0.0.1");
  EXPECT_EQ(s.mappings[1], (MappingStatus{1002, "b", net::upnp::MappingState::manual, std::nullopt}));
  EXPECT_EQ(s.mappings[2].state, net::upnp::MappingState::error);
  // The text names the client, internal port and description found in the router, so the user can
  // find the entry there.
  EXPECT_EQ(s.mappings[2].error,
            "external TCP 1003 is already forwarded to 127.0.0.9:1003 (other PC); remove that router mapping or pick "
            "another port");
  EXPECT_EQ(s.mappings[3].error,
            "external TCP 1004 is already forwarded to 127.0.0.1:4444 (other port); remove that router mapping or pick "
            "another port");

  loop.run([&]() { return mapper->remove_all(); });
  EXPECT_FALSE(gateway.table.contains(1001));
  EXPECT_TRUE(gateway.table.contains(1002)) << "a manual entry is never ours to delete";
  EXPECT_TRUE(gateway.table.contains(1003));
}

TEST_F(UpnpFakeGateway, ConflictFault718IsRetriedOnce) {
  struct Case {
    std::deque<int> faults;
    net::upnp::MappingState state;
    std::optional<std::string> error;
    std::vector<std::string> calls;
  };
  // Fault 718 leads to a delete and exactly one more add. The table is empty at that point, so the
  // delete itself is answered with 714, and the second add has to follow all the same. With {718,
  // 718} the second fault is final; 606 is reported at once, without a delete.
  const Case cases[] = {
      {{718},
       net::upnp::MappingState::ok,
       std::nullopt,
       {"GetExternalIPAddress", "GetSpecificPortMappingEntry 2001", "AddPortMapping 2001", "DeletePortMapping 2001",
        "AddPortMapping 2001"}},
      {{718, 718},
       net::upnp::MappingState::error,
       "UPnP SOAP fault AddPortMapping: E718 (code 718)",
       {"GetExternalIPAddress", "GetSpecificPortMappingEntry 2001", "AddPortMapping 2001", "DeletePortMapping 2001",
        "AddPortMapping 2001"}},
      {{606},
       net::upnp::MappingState::error,
       "UPnP SOAP fault AddPortMapping: E606 (code 606)",
       {"GetExternalIPAddress", "GetSpecificPortMappingEntry 2001", "AddPortMapping 2001"}},
  };
  for (const auto& c : cases) {
    Loop loop;
    make_mapper(loop.executor());
    gateway.add_faults = c.faults;
    gateway.take_calls();
    loop.run([&]() { return mapper->apply({{2001, "x"}}); });
    auto s = mapper->status();
    ASSERT_EQ(s.mappings.size(), 1u);
    EXPECT_EQ(s.mappings[0].state, c.state);
    EXPECT_EQ(s.mappings[0].error, c.error);
    EXPECT_EQ(gateway.take_calls(), c.calls);
    // The next case expects the lookup to find no entry, and the same gateway serves all cases.
    gateway.table.clear();
  }
}

TEST_F(UpnpFakeGateway, ExternalAddressShapesTheStatusButNotTheForwards) {
  struct Case {
    const char* wan;
    std::optional<std::string> external;
    bool double_nat;
  };
  const Case cases[] = {{"100.64.12.7", "100.64.12.7", true},
                        {"10.1.2.3", "10.1.2.3", true},
                        {"0.0.0.0", std::nullopt, false},
                        {"", std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wan);
    Loop loop;
    make_mapper(loop.executor());
    gateway.external = c.wan;
    loop.run([&]() { return mapper->apply({{3001, "x"}}); });
    auto s = mapper->status();
    EXPECT_EQ(s.external_ip, c.external);
    EXPECT_EQ(s.double_nat, c.double_nat);
    // The forward is made in every case: an odd external address is reported but does not stop the
    // mapping.
    EXPECT_EQ(s.mappings, (std::vector<MappingStatus>{ok(3001, "x")}));
    gateway.table.clear();
  }
}

TEST_F(UpnpFakeGateway, NoUsableGatewayMarksEveryWantedPort) {
  Loop loop;
  make_mapper(loop.executor());
  gateway.wan_service = false;
  loop.run([&]() { return mapper->apply({{4001, "a"}, {4002, "b"}, {4003, "c"}}); });
  auto s = mapper->status();
  // One reason serves both the overall status and each port, and ends with the adapters that were
  // tried.
  const std::string reason =
      "no usable UPnP gateway (last: " + gateway.location() +
      ": no WANIPConnection/WANPPPConnection service in description); adapters tried: lo (127.0.0.1)";
  EXPECT_EQ(s.error, reason);
  // Active means that forwards are wanted, not that they work.
  EXPECT_TRUE(s.active);
  EXPECT_EQ(s.gateway, std::nullopt);
  EXPECT_EQ(s.local_ip, std::nullopt);
  ASSERT_EQ(s.mappings.size(), 3u);
  for (const auto& m : s.mappings) {
    EXPECT_EQ(m.state, net::upnp::MappingState::error);
    EXPECT_EQ(m.error, reason);
  }
  // Discovery failed, so nothing is cached: the next run searches again and succeeds.
  gateway.wan_service = true;
  loop.run([&]() { return mapper->apply({{4001, "a"}}); });
  EXPECT_EQ(mapper->status().error, std::nullopt);
  EXPECT_EQ(mapper->status().mappings, (std::vector<MappingStatus>{ok(4001, "a")}));
}

// On Linux this is the peak in KiB over the life of the process. It never falls, so the difference
// between two readings is the growth of the peak, not of current use.
long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// A description or a SOAP answer of 400 MiB is cut off after the limit: the run fails
// with the size text and the process never holds more than a little of it.
TEST_F(UpnpFakeGateway, OversizedAnswersFailWithTheSizeAndStayFlat) {
  struct Case {
    const char* why;
    bool description, soap;
  };
  const Case cases[] = {
      {"a huge device description", true, false},
      {"a huge SOAP reply", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    gateway.huge_description = c.description;
    gateway.huge_soap = c.soap;
    // Counted afresh for each case, since the gateway is shared.
    gateway.huge_chunks_sent = 0;
    Loop loop;
    make_mapper(loop.executor());
    const long before = peak_rss_kib();
    loop.run([&]() { return mapper->apply({{4001, "a"}}); });
    const auto s = mapper->status();
    ASSERT_EQ(s.mappings.size(), 1u);
    EXPECT_EQ(s.mappings[0].state, net::upnp::MappingState::error);
    // The size error may concern the whole run or the single port, depending on which answer was
    // too large, so it is taken from wherever it was put.
    const std::string reason = s.error ? *s.error : s.mappings[0].error.value_or("");
    EXPECT_NE(reason.find("the reply is larger than 262144 bytes"), std::string::npos) << reason;
    // The limit of 262144 bytes is four chunks of 64 KiB, but more may already sit in socket
    // buffers. The test therefore only asks that fewer than all 6400 were sent.
    EXPECT_LT(gateway.huge_chunks_sent.load(), FakeGateway::kHugeChunks) << "the whole answer was read";
    // Both sides are in KiB: 64 * 1024 is 64 MiB, well below the 400 MiB on offer, times the scale
    // for the build.
    EXPECT_LT(static_cast<std::size_t>(peak_rss_kib() - before), 64 * 1024 * testsupport::kMemoryScale)
        << "memory grew with the answer";
  }
}

TEST_F(UpnpFakeGateway, NothingWantedNothingAppliedSendsNothing) {
  Loop loop;
  make_mapper(loop.executor());
  loop.run([&]() { return mapper->apply({}); });
  // The status equals a default one, so an empty run leaves no trace in it.
  EXPECT_EQ(mapper->status(), UpnpStatus{});
  EXPECT_EQ(gateway.search_count(), 0);
  EXPECT_TRUE(gateway.take_calls().empty());
}

TEST_F(UpnpFakeGateway, SilenceNamesEveryAdapterTried) {
  Loop loop;
  auto o = options();
  o.ssdp = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 9);  // nobody answers there
  o.adapters = [] {
    return std::vector<net::upnp::Adapter>{{"lo", asio::ip::make_address_v4("127.0.0.1")},
                                           {"lo2", asio::ip::make_address_v4("127.0.0.2")}};
  };
  // The change callback may be null.
  mapper = std::make_unique<PortMapper>(loop.executor(), nullptr, o);
  loop.run([&]() { return mapper->apply({{5001, "a"}}); });
  // The window of 300 ms is shown in whole seconds, hence "0s". The adapters are listed in the
  // order given.
  EXPECT_EQ(mapper->status().error,
            "no UPnP router answered within 0s (is UPnP enabled on the router?); adapters tried: lo (127.0.0.1), lo2 "
            "(127.0.0.2)");
}

}  // namespace

namespace {

TEST_F(UpnpFakeGateway, RefreshTaskRechecksOneIntervalAfterTheFirstApplyEnds) {
  std::atomic<int> changes_seen = 0;
  std::atomic<bool> first_done = false;
  std::chrono::steady_clock::time_point first_end;
  Loop loop;  // after what its tasks touch, so that it stops first
  auto o = options();
  o.timing.recheck_interval = 600ms;
  mapper = std::make_unique<PortMapper>(
      loop.executor(), [&] { ++changes_seen; }, o);
  const DesiredForwards wanted = {{6001, "Syncplay"}};  // g++ 12 cannot take this literal inside the coroutine
  asio::co_spawn(loop.executor(), mapper->refresh_task([&]() -> asio::awaitable<void> {
    co_await mapper->apply(wanted);
    // Written before the atomic flag is set, so the test thread may read it once it has seen the
    // flag.
    first_end = std::chrono::steady_clock::now();
    first_done = true;
  }),
                 asio::detached);
  ASSERT_TRUE(eventually([&] { return first_done.load(); }));
  // The first apply reports its change before it ends, so the count is already 1 here.
  ASSERT_EQ(changes_seen, 1);
  {
    std::lock_guard lock(gateway.mutex);
    gateway.table.erase(6001);  // the router forgets the forward before the re-check
  }
  const int searches_after_first = gateway.search_count();

  // The interval's first tick is only awaited: nothing runs until a whole interval has passed.
  std::this_thread::sleep_for(200ms);
  // 200 ms is well within the 600 ms interval, so a second change by now could only come from a
  // re-check that did not wait.
  EXPECT_EQ(changes_seen, 1) << "a re-check ran at once after the first apply";

  ASSERT_TRUE(eventually([&] { return changes_seen.load() >= 2; }));
  // Measured from the end of the first apply, so the time that apply itself took cannot make the
  // wait look long enough.
  const auto waited = std::chrono::steady_clock::now() - first_end;
  EXPECT_GE(waited, 600ms);
  {
    std::lock_guard lock(gateway.mutex);
    EXPECT_GT(gateway.search_count(), searches_after_first) << "each re-check discovers the router again";
    EXPECT_TRUE(gateway.table.contains(6001)) << "the dropped forward is added again";
  }
  ASSERT_TRUE(eventually([&] { return changes_seen.load() >= 3; })) << "re-checks go on every interval";
}

TEST_F(UpnpFakeGateway, RefreshTaskSchedulesOnTheMappersClock) {
  // The interval stays the shipped ten minutes; each read of this clock is one interval
  // later than the one before, so a schedule kept on it is due at every turn, while one
  // kept on the real clock would sit for ten minutes.
  std::atomic<int> changes_seen = 0;
  std::atomic<int> reads = 0;
  Loop loop;
  auto o = options();
  const auto interval = o.timing.recheck_interval;
  // With a short default the test would pass on the real clock as well and prove nothing.
  ASSERT_GE(interval, std::chrono::minutes(10));
  const auto start = std::chrono::steady_clock::now();
  // The first read gives start plus one interval, the second plus two, and so on. `start` is
  // copied; `reads` is shared with the test and, like `changes_seen`, is declared before the loop
  // so that it outlives the loop's thread.
  o.timing.now = [&, start] { return start + interval * ++reads; };
  mapper = std::make_unique<PortMapper>(
      loop.executor(), [&] { ++changes_seen; }, o);
  // Without a first action the task goes straight to its re-checks.
  asio::co_spawn(loop.executor(), mapper->refresh_task(nullptr), asio::detached);
  ASSERT_TRUE(eventually([&] { return changes_seen.load() >= 2; }));
}

TEST_F(UpnpFakeGateway, RefreshTaskWithNothingWantedOnlyReportsAChange) {
  std::atomic<int> changes_seen = 0;
  Loop loop;
  auto o = options();
  o.timing.recheck_interval = 100ms;
  mapper = std::make_unique<PortMapper>(
      loop.executor(), [&] { ++changes_seen; }, o);
  asio::co_spawn(loop.executor(), mapper->refresh_task(nullptr), asio::detached);
  // Three changes show that the task kept ticking, so the zero searches below mean that each tick
  // skipped the router, not that no tick came.
  ASSERT_TRUE(eventually([&] { return changes_seen.load() >= 3; }));
  // The refresh task is still running at this point, so the call log is read under the lock.
  std::lock_guard lock(gateway.mutex);
  EXPECT_EQ(gateway.search_count(), 0);
  EXPECT_TRUE(gateway.calls.empty());
}

}  // namespace
