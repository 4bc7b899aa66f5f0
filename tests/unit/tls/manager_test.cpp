#include <gtest/gtest.h>

#include <fstream>

#include "certs.h"
#include "log/log.h"
#include "tls/manager.h"

namespace {

namespace fs = std::filesystem;
using testcerts::now;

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
  static tls::TlsTaskConfig config(bool staging = false, std::string token = "t") {
    return {"myhome", std::move(token), std::nullopt, staging};
  }

  fs::path base;
  int calls = 0;
};

TEST_F(Manager, ValidDiskCopyIsActiveAtOnceWithItsDates) {
  const auto nb = now() - 100, na = now() + 10000;
  auto chain = testcerts::chain_for(kHost, nb, na);
  plant(base / kHost, chain);
  tls::TlsManager m(base);
  m.apply(config(), std::nullopt, {}, counter());
  const auto st = m.status();
  EXPECT_EQ(st.phase, "ready");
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
    tls::TlsManager m(base);
    m.apply(config(), std::nullopt, {}, counter());
    EXPECT_EQ(m.status().phase, "issuing");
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
  tls::TlsManager m(base);

  m.apply(config(), std::nullopt, {}, counter());
  auto held = m.current_certificate();
  ASSERT_TRUE(held);
  m.apply(config(), std::nullopt, {}, counter());
  EXPECT_EQ(m.status().phase, "ready") << "an equal config leaves everything alone";

  // A new token restarts the task but keeps the certificate serving, without dates.
  m.apply(config(false, "t2"), std::nullopt, {}, counter());
  EXPECT_EQ(m.current_certificate(), held);
  EXPECT_EQ(m.status().phase, "issuing");
  EXPECT_EQ(m.status().not_after, std::nullopt);

  // Staging switched: the slot empties and the staging folder (empty) is tried.
  m.apply(config(true), std::nullopt, {}, counter());
  EXPECT_FALSE(m.current_certificate());
  EXPECT_TRUE(m.status().staging);
  EXPECT_EQ(calls, 0);

  m.apply(std::nullopt, std::string("Enter your DuckDNS token"), {}, counter());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(m.status().phase, "incomplete");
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
  EXPECT_EQ(m.status(), tls::TlsStatus{});
  EXPECT_EQ(held->host, kHost) << "a holder keeps its certificate after the slot was emptied";
}

TEST(DuckDnsConfig, ChecksNameAndToken) {
  EXPECT_EQ(tls::duckdns_config("myhome", " \t ").error(), "DuckDNS token is empty");
  auto ok = tls::duckdns_config(" MyHome.duckdns.org. ", "  tok \n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->domain, "myhome");
  EXPECT_EQ(ok->token, "tok");
  EXPECT_TRUE(tls::duckdns_config("x", "tok"));
  EXPECT_TRUE(tls::duckdns_config("-bad", "tok").error().starts_with("invalid DuckDNS domain "));
}

TEST(RenewalRule, DueAtHalfTheValidityUnlessWaitingOutAFailure) {
  auto cert = [](std::int64_t nb, std::int64_t na) {
    tls::ActiveCertificate c;
    c.not_before = nb;
    c.not_after = na;
    return c;
  };
  const auto c = cert(1000, 3000);  // renewal point 2000
  struct Case {
    const char* why;
    std::int64_t now, retry;
    bool force;
    const tls::ActiveCertificate* cert;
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
    EXPECT_EQ(tls::renewal_due(k.now, k.retry, k.force, k.cert), k.due);
  }
}

TEST(RenewalRule, WaitsBetweenAMinuteAndSixHoursOr1800sAfterAFailure) {
  auto cert = [](std::int64_t nb, std::int64_t na) {
    tls::ActiveCertificate c;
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
    const tls::ActiveCertificate* cert;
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
    EXPECT_EQ(tls::renewal_wait(k.now, k.failed, k.cert), k.wait);
  }
}

}  // namespace
