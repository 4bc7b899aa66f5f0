// The port mapper against a real miniupnpd in the namespaces of tests/support/netns.h:
// the program's side runs in "lan", another PC in "lan2", the internet in "isp".
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/http_server.h"
#include "net/upnp/upnp.h"
#include "support/netns.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::InNamespace;

class UpnpMiniupnpd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = lab_.start();
    // The lab says itself when its failure is a reason to skip. Any other failure to start fails
    // the test below.
    if (!started && started.error().skip) GTEST_SKIP() << started.error().text;
    ASSERT_TRUE(started) << started.error().text;
    isp_ = lab_.isp, lan_ = lab_.lan, lan2_ = lab_.lan2;
  }

  std::string upnpc(const std::string& ns, const std::string& args) { return lab_.upnpc(ns, args); }

  testsupport::GatewayLab lab_;
  std::string isp_, lan_, lan2_;
};

TEST_F(UpnpMiniupnpd, MapsReportsReachesAndRemovesOnARealGateway) {
  // Another PC on the LAN holds the port we will also want.
  auto taken = upnpc(lan2_, "-e other-pc -a 192.168.77.20 28998 28998 TCP");
  // The conflict checked later depends on this mapping, so the test stops here if it was not made.
  ASSERT_NE(taken.find("is redirected to internal 192.168.77.20:28998"), std::string::npos) << taken;

  // The stand-in for the Syncplay port, listening in the program's namespace.
  std::promise<std::string> received;
  // A thread enters a network namespace on its own, so the listener runs in a separate thread and
  // joins "lan" there.
  std::thread listener([&] {
    InNamespace in(lan_);
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::tcp::v4(), 28999});
    asio::ip::tcp::socket peer(io);
    acceptor.accept(peer);
    std::string line(16, '\0');
    boost::system::error_code ec;
    // Shrinks the buffer to what arrived: "hello" gives 5 characters, and a failed read gives an
    // empty line.
    line.resize(peer.read_some(asio::buffer(line), ec));
    received.set_value(line);
  });

  net::upnp::UpnpStatus after_apply, after_remove;
  std::string listing_mapped, listing_removed;
  int changes = 0;
  {
    // Covers the mapper and everything it sends, and ends with this block, before the results are
    // judged.
    InNamespace in(lan_);
    ASSERT_TRUE(in.ok());
    fakes::run_on_context<int>([&](asio::any_io_executor ex) -> asio::awaitable<int> {
      net::upnp::PortMapper mapper(ex, [&] { ++changes; });
      net::upnp::DesiredForwards wanted{{28998, "Jellyfin HTTP"}, {28999, "Syncplay"}};
      co_await mapper.apply(std::move(wanted));
      // Copied out because the mapper ends with the coroutine, while the checks come after it.
      after_apply = mapper.status();
      listing_mapped = upnpc(lan_, "-l");
      {
        // A peer on the internet side reaches the port through the router's WAN address.
        std::thread isp([&] {
          InNamespace in_isp(isp_);
          asio::io_context io;
          asio::ip::tcp::socket s(io);
          boost::system::error_code ec;
          s.connect({asio::ip::make_address("81.2.3.1"), 28999}, ec);
          if (!ec) asio::write(s, asio::buffer(std::string("hello")), ec);
        });
        // Waits for the peer before the mappings are removed, or the connection could come too
        // late to be forwarded.
        isp.join();
      }
      co_await mapper.remove_all();
      after_remove = mapper.status();
      listing_removed = upnpc(lan_, "-l");
      co_return 0;
    }, 1);
  }
  auto got = received.get_future();
  // The wait has a limit, because accept() in the listener would block forever if the forward did
  // not work.
  const bool reached = got.wait_for(5s) == std::future_status::ready;
  if (!reached) {  // unblock the listener
    InNamespace in(lan_);
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    // Connecting and closing without data is enough: accept() returns, the read ends with nothing,
    // and the thread can be joined.
    s.connect({asio::ip::make_address("127.0.0.1"), 28999}, ec);
  }
  listener.join();

  // One working mapping is enough to be active, although the other port failed.
  EXPECT_TRUE(after_apply.active);
  EXPECT_EQ(after_apply.gateway, "http://192.168.77.1:5000/rootDesc.xml");
  EXPECT_EQ(after_apply.local_ip, "192.168.77.10");
  EXPECT_EQ(after_apply.external_ip, "81.2.3.1");
  EXPECT_FALSE(after_apply.double_nat);
  EXPECT_EQ(after_apply.error, std::nullopt);
  ASSERT_EQ(after_apply.mappings.size(), 2u);
  // The results keep the order of the wanted ports. The conflict on the first does not stop the
  // second from being mapped.
  EXPECT_EQ(after_apply.mappings[0].state, net::upnp::MappingState::error);
  EXPECT_EQ(after_apply.mappings[0].error,
            "external TCP 28998 is already forwarded to 192.168.77.20:28998 (other-pc); remove that router mapping or "
            "pick another port");
  EXPECT_EQ(after_apply.mappings[1],
            (net::upnp::MappingStatus{28999, "Syncplay", net::upnp::MappingState::ok, std::nullopt}));
  // Counted over both calls: two ports and the later removal lead to a single change call.
  EXPECT_EQ(changes, 1);

  EXPECT_NE(listing_mapped.find("TavreluneQuenvale"), std::string::npos) << listing_mapped;
  EXPECT_NE(listing_mapped.find("28999->192.168.77.10:28999"), std::string::npos) << listing_mapped;
  ASSERT_TRUE(reached) << "no connection from the isp namespace arrived through the forward";
  EXPECT_EQ(got.get(), "hello");

  EXPECT_FALSE(after_remove.active);
  EXPECT_TRUE(after_remove.mappings.empty());
  EXPECT_EQ(listing_removed.find("TavreluneQuenvale"), std::string::npos) << listing_removed;
  // Removal must take away the program's own entry alone, so the listing is searched for both
  // names.
  EXPECT_NE(listing_removed.find("other-pc"), std::string::npos) << "the other PC's mapping must stay";
}

}  // namespace
