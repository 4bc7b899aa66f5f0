#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "certificates/manager.h"
#include "certs.h"
#include "fakes/http_server.h"
#include "lib/runtime.h"
#include "log/log.h"
#include "support/eventually.h"
#include "util/async/queue.h"

namespace {

namespace fs = std::filesystem;
using testcerts::now;
using testsupport::eventually;

const std::string kHost = "myhome.duckdns.org";

class Manager : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::init(*logging::Filter::parse("trace"));
    base = fs::temp_directory_path() / ("tq-tlsm-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base);
  }
  void TearDown() override { fs::remove_all(base); }

  void plant(const fs::path& folder, const testcerts::Chain& chain) {
    fs::create_directories(folder);
    std::ofstream(folder / "fullchain.pem") << chain.chain_pem();
    std::ofstream(folder / "privkey.pem") << chain.leaf.key_pem;
  }
  std::function<void()> counter() {
    return [this] { ++calls; };
  }
  static certificates::TlsTaskConfig config(bool staging = false, std::string token = "t") {
    return {"myhome", std::move(token), std::nullopt, staging};
  }

  fs::path base;
  int calls = 0;
};

TEST_F(Manager, ValidDiskCopyIsActiveAtOnceWithItsDates) {
  const auto nb = now() - 100, na = now() + 10000;
  auto chain = testcerts::chain_for(kHost, nb, na);
  plant(base / kHost, chain);
  certificates::TlsManager m(base);
  m.apply(config(), std::nullopt, {}, counter());
  const auto st = m.status();
  EXPECT_EQ(st.phase, certificates::TlsPhase::ready);
  EXPECT_EQ(st.host, kHost);
  EXPECT_EQ(st.not_after, na);
  EXPECT_EQ(st.renew_at, nb + (na - nb) / 2);
  EXPECT_EQ(calls, 0) << "the task reports; apply with a config does not";
  ASSERT_TRUE(m.current_certificate());
  EXPECT_EQ(m.current_certificate()->chain_pem, chain.chain_pem());
}

TEST_F(Manager, CopiesThatDoNotFitStayInactive) {
  struct Case {
    const char* why;
    testcerts::Chain chain;
    std::string warning;  // expected in the log, or empty
  };
  Case cases[] = {
      {"expired", testcerts::chain_for(kHost, now() - 1000, now() - 10), ""},
      {"another name", testcerts::chain_for("other.duckdns.org"), "certificate does not cover myhome.duckdns.org"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove_all(base);
    plant(base / kHost, c.chain);
    logging::clear_logs();
    certificates::TlsManager m(base);
    m.apply(config(), std::nullopt, {}, counter());
    EXPECT_EQ(m.status().phase, certificates::TlsPhase::issuing);
    EXPECT_EQ(m.status().host, kHost);
    EXPECT_EQ(m.status().not_after, std::nullopt);
    EXPECT_FALSE(m.current_certificate());
    if (!c.warning.empty()) {
      bool seen = false;
      for (const auto& e : logging::get_logs())
        seen = seen || (e.message.find("cached certificate invalid") != std::string::npos &&
                        e.message.find(c.warning) != std::string::npos);
      EXPECT_TRUE(seen);
    }
  }
}

TEST_F(Manager, ApplyStepsAndTheirCallbacks) {
  auto chain = testcerts::chain_for(kHost);
  plant(base / kHost, chain);
  certificates::TlsManager m(base);

  m.apply(config(), std::nullopt, {}, counter());
  auto held = m.current_certificate();
  ASSERT_TRUE(held);
  m.apply(config(), std::nullopt, {}, counter());
  EXPECT_EQ(m.status().phase, certificates::TlsPhase::ready) << "an equal config leaves everything alone";

  // A new token restarts the task but keeps the certificate serving, without dates.
  m.apply(config(false, "t2"), std::nullopt, {}, counter());
  EXPECT_EQ(m.current_certificate(), held);
  EXPECT_EQ(m.status().phase, certificates::TlsPhase::issuing);
  EXPECT_EQ(m.status().not_after, std::nullopt);

  // Staging switched: the slot empties and the staging folder (empty) is tried.
  m.apply(config(true), std::nullopt, {}, counter());
  EXPECT_FALSE(m.current_certificate());
  EXPECT_TRUE(m.status().staging);
  EXPECT_EQ(calls, 0);

  m.apply(std::nullopt, std::string("Enter your DuckDNS token"), {}, counter());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(m.status().phase, certificates::TlsPhase::incomplete);
  EXPECT_EQ(m.status().error, "Enter your DuckDNS token");
  m.apply(std::nullopt, std::string("Enter your DuckDNS token"), {}, counter());
  EXPECT_EQ(calls, 1) << "the same reason again changes nothing";
  EXPECT_EQ(m.renew().error(), "TLS is not enabled");

  // TLS off with a certificate active: emptied, "off", and a callback.
  m.apply(config(), std::nullopt, {}, counter());
  ASSERT_TRUE(m.current_certificate());
  m.apply(std::nullopt, std::nullopt, {}, counter());
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(m.current_certificate());
  EXPECT_EQ(m.status(), certificates::TlsStatus{});
  EXPECT_EQ(held->host, kHost) << "a holder keeps its certificate after the slot was emptied";
}

TEST(DuckDnsConfig, ChecksNameAndToken) {
  EXPECT_EQ(certificates::duckdns_config("myhome", " \t ").error(), "DuckDNS token is empty");
  auto ok = certificates::duckdns_config(" MyHome.duckdns.org. ", "  tok \n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->domain, "myhome");
  EXPECT_EQ(ok->token, "tok");
  EXPECT_TRUE(certificates::duckdns_config("x", "tok"));
  EXPECT_TRUE(certificates::duckdns_config("-bad", "tok").error().starts_with("invalid DuckDNS domain "));
}

TEST(RenewalRule, DueAtHalfTheValidityUnlessWaitingOutAFailure) {
  auto cert = [](std::int64_t nb, std::int64_t na) {
    certificates::ActiveCertificate c;
    c.not_before = nb;
    c.not_after = na;
    return c;
  };
  const auto c = cert(1000, 3000);  // renewal point 2000
  struct Case {
    const char* why;
    std::int64_t now, retry;
    bool force;
    const certificates::ActiveCertificate* cert;
    bool due;
  };
  const auto broken = cert(5000, 5000);
  const Case cases[] = {
      {"no certificate", 0, 0, false, nullptr, true},
      {"before the point", 1999, 0, false, &c, false},
      {"at the point", 2000, 0, false, &c, true},
      {"retry time ahead", 2500, 2600, false, &c, false},
      {"retry time ahead, no certificate", 10, 20, false, nullptr, false},
      {"retry time passed", 2600, 2600, false, &c, true},
      {"forced before the point and the retry time", 1500, 9999, true, &c, true},
      {"not_after <= not_before", 0, 0, false, &broken, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.why);
    EXPECT_EQ(certificates::renewal_due(k.now, k.retry, k.force, k.cert), k.due);
  }
}

TEST(RenewalRule, WaitsBetweenAMinuteAndSixHoursOr1800sAfterAFailure) {
  auto cert = [](std::int64_t nb, std::int64_t na) {
    certificates::ActiveCertificate c;
    c.not_before = nb;
    c.not_after = na;
    return c;
  };
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const auto c = cert(0, 20000);  // renewal point 10000
  const auto extreme_past = cert(kMin, kMin + 2);
  const auto extreme_future = cert(kMax - 2, kMax);
  const auto broken = cert(100, 100);
  struct Case {
    const char* why;
    std::int64_t now;
    bool failed;
    const certificates::ActiveCertificate* cert;
    std::int64_t wait;
  };
  const Case cases[] = {
      {"no certificate", 0, false, nullptr, 1800},
      {"failed with a certificate", 0, true, &c, 1800},
      {"point in 5000 s", 5000, false, &c, 5000},
      {"point in 30 s", 9970, false, &c, 60},
      {"point passed", 12000, false, &c, 60},
      {"point far ahead", -100000, false, &c, 21600},
      {"point at the far past", kMax, false, &extreme_past, 60},
      {"point at the far future", kMin, false, &extreme_future, 21600},
      {"not_after <= not_before", 0, false, &broken, 100 < 60 ? 60 : 100},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.why);
    EXPECT_EQ(certificates::renewal_wait(k.now, k.failed, k.cert), k.wait);
  }
}

}  // namespace

namespace {

using namespace std::chrono_literals;

// A DuckDNS endpoint that says OK and a CA that is down, noting when each was asked.
class DownCa {
 public:
  DownCa()
      : server_([this](fakes::HttpServer::Exchange& ex) {
          std::lock_guard lock(mutex_);
          if (ex.request.target().starts_with("/update")) {
            duckdns_.push_back(std::chrono::steady_clock::now());
            ex.reply(200, "OK");
          } else {
            ++ca_requests_;
            ex.reply(503, "down for maintenance");
          }
        }) {}
  std::string url(std::string_view path) const { return server_.url(path); }
  std::vector<std::chrono::steady_clock::time_point> duckdns() {
    std::lock_guard lock(mutex_);
    return duckdns_;
  }
  int ca_requests() {
    std::lock_guard lock(mutex_);
    return ca_requests_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::chrono::steady_clock::time_point> duckdns_;
  int ca_requests_ = 0;
  fakes::HttpServer server_;
};

TEST_F(Manager, TaskTicksForTheAddressWaitsOutAFailureAndEndsWithItsChannel) {
  DownCa peer;
  std::atomic<std::int64_t> clock = now();
  std::atomic<int> issuing_passes = 0;
  std::shared_ptr<certificates::TlsManager> manager;
  std::promise<void> ended;
  auto [sender, receiver] = util::async::make_queue<certificates::RenewRequest>();
  lib::Runtime io{2};  // after what its tasks touch, so that it stops first
  certificates::ManagerOptions o;
  o.endpoints.production_directory = peer.url("/directory");
  o.endpoints.duckdns = peer.url("");
  o.endpoints.resolvers = {peer.url("/resolve")};
  o.acme.duckdns_attempts = 1;
  o.task.address_period = 300ms;  // the 1,800 s retry delay stays: the clock below is ours
  o.clock = [&] { return clock.load(); };
  manager = std::make_shared<certificates::TlsManager>(io.executor(), base, o);
  auto on_change = [&] {
    if (manager->status().phase == certificates::TlsPhase::issuing) ++issuing_passes;
  };
  boost::asio::co_spawn(boost::asio::make_strand(io.executor()),
                        certificates::certificate_task(manager, config(), std::move(receiver), {}, on_change),
                        [&](std::exception_ptr) { ended.set_value(); });

  // At start: the address, then the first pass, which fails against the CA.
  ASSERT_TRUE(eventually([&] { return manager->status().phase == certificates::TlsPhase::error; }));
  EXPECT_EQ(issuing_passes, 1);
  EXPECT_TRUE(manager->status().error.has_value());

  // The ticker refreshes the address every period on its own schedule.
  ASSERT_TRUE(eventually([&] { return peer.duckdns().size() >= 5; }));
  const auto updates = peer.duckdns();
  EXPECT_GE(updates[4] - updates[1], 3 * 300ms - 30ms);

  // One second short of the retry delay nothing is ordered, however many ticks pass.
  clock += 1'799;
  const auto seen = peer.duckdns().size();
  ASSERT_TRUE(eventually([&] { return peer.duckdns().size() >= seen + 2; }));
  EXPECT_EQ(issuing_passes, 1);
  const int ca_before = peer.ca_requests();

  clock += 1;
  ASSERT_TRUE(eventually([&] { return issuing_passes.load() >= 2; })) << "the pass after the retry delay";
  ASSERT_TRUE(eventually([&] { return manager->status().phase == certificates::TlsPhase::error; }));
  EXPECT_GT(peer.ca_requests(), ca_before);

  // Every sender gone: the task ends by itself.
  { auto gone = std::move(sender); }
  EXPECT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
  io.stop();
}

}  // namespace
