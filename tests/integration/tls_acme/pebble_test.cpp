// Certificates from a real ACME CA: pebble with pebble-challtestsrv as its DNS, both on
// loopback, and the DuckDNS + DNS-over-HTTPS fake that writes the TXT records into
// challtestsrv. pebble rejects a share of nonces, so every run goes through badNonce retries.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "certificates/acme.h"
#include "certificates/manager.h"
#include "fakes/duckdns_doh.h"
#include "log/log.h"
#include "net/http/http.h"
#include "support/child.h"
#include "support/ports.h"
#include "util/clock.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testsupport::reserve_port;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// pebble, challtestsrv and a runtime, shared by the suite.
class Peers {
 public:
  Peers() {
    dir = fs::temp_directory_path() / ("tq-pebble-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // pebble's own HTTPS certificate, trusted by the client through its CA-file option.
    const bool made =
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=pebble"
            " -addext subjectAltName=IP:127.0.0.1 -keyout " +
            (dir / "pebble.key").string() + " -out " + (dir / "pebble.pem").string() + " 2>/dev/null");
    if (!made) std::abort();
    dns_port = reserve_port();
    challtest_port = reserve_port();
    acme_port = reserve_port();
    management_port = reserve_port();
    nlohmann::json config = {{"pebble",
                              {{"listenAddress", "127.0.0.1:" + std::to_string(acme_port)},
                               {"managementListenAddress", "127.0.0.1:" + std::to_string(management_port)},
                               {"certificate", (dir / "pebble.pem").string()},
                               {"privateKey", (dir / "pebble.key").string()},
                               {"httpPort", reserve_port()},
                               {"tlsPort", reserve_port()},
                               {"ocspResponderURL", ""},
                               {"externalAccountBindingRequired", false}}}};
    std::ofstream(dir / "pebble.json") << config.dump();

    challtestsrv = std::make_unique<testsupport::Child>(
        std::vector<std::string>{"/usr/bin/pebble-challtestsrv", "-dns01", "127.0.0.1:" + std::to_string(dns_port),
                                 "-management", "127.0.0.1:" + std::to_string(challtest_port), "-http01", "",
                                 "-https01", "", "-tlsalpn01", "", "-defaultIPv6", ""},
        std::map<std::string, std::optional<std::string>>{});
    pebble = std::make_unique<testsupport::Child>(
        std::vector<std::string>{"/usr/bin/pebble", "-config", (dir / "pebble.json").string(), "-dnsserver",
                                 "127.0.0.1:" + std::to_string(dns_port)},
        std::map<std::string, std::optional<std::string>>{
            {"PEBBLE_VA_NOSLEEP", "1"}, {"PEBBLE_WFE_NONCEREJECT", "30"}, {"PEBBLE_AUTHZREUSE", "0"}});
    ready = challtestsrv->wait_for_output("management", 20s) && pebble->wait_for_output("istening on", 20s);
    work.emplace(io.get_executor());
    thread = std::thread([this] { io.run(); });
  }
  ~Peers() {
    work.reset();
    io.stop();
    thread.join();
    fs::remove_all(dir);
  }

  std::string directory() const { return "https://127.0.0.1:" + std::to_string(acme_port) + "/dir"; }

  // pebble's root, which signs the chains it issues.
  std::string root_pem() {
    net::http::Options options;
    options.ca_file = dir / "pebble.pem";
    auto client = net::http::Client::create(io.get_executor(), options);
    std::promise<std::string> got;
    auto url = "https://127.0.0.1:" + std::to_string(management_port) + "/roots/0";
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto r = co_await client->get(url);
          got.set_value(r ? r->body : std::string());
        },
        asio::detached);
    return got.get_future().get();
  }

  fs::path dir;
  unsigned short dns_port, challtest_port, acme_port, management_port;
  std::unique_ptr<testsupport::Child> challtestsrv, pebble;
  bool ready = false;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
};

Peers* peers = nullptr;

class PebbleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    logging::init(*logging::Filter::parse("info"));
    peers = new Peers();
  }
  static void TearDownTestSuite() {
    delete peers;
    peers = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(peers->ready) << peers->pebble->output() << peers->challtestsrv->output();
    base = peers->dir / ::testing::UnitTest::GetInstance()->current_test_info()->name() / "acme";
    duckdns = std::make_unique<fakes::DuckDnsFake>("secret-token", peers->challtest_port);
  }

  certificates::ManagerOptions options(std::function<std::int64_t()> clock = {}) {
    certificates::ManagerOptions o;
    o.endpoints.production_directory = peers->directory();
    o.endpoints.staging_directory = peers->directory();
    o.endpoints.duckdns = duckdns->base() + "//";
    o.endpoints.resolvers = {duckdns->resolver("/resolve"), duckdns->resolver("/dns-query")};
    o.endpoints.ca_file = peers->dir / "pebble.pem";
    o.acme.duckdns_first_retry = 10ms;
    o.acme.txt_seen_pause = 0ms;
    o.acme.txt_pass_pause = 50ms;
    o.acme.txt_deadline = 1s;
    o.acme.poll_first = 50ms;
    o.clock = std::move(clock);
    return o;
  }

  std::shared_ptr<certificates::TlsManager> manager(std::function<std::int64_t()> clock = {}) {
    return std::make_shared<certificates::TlsManager>(peers->io.get_executor(), base, options(std::move(clock)));
  }

  std::function<void()> on_change() {
    return [this] {
      std::lock_guard lock(mutex);
      ++changes;
      cv.notify_all();
    };
  }

  // Waits (bounded, so a fault fails instead of hanging) until the status satisfies `pred`.
  template <class Pred>
  certificates::TlsStatus wait_status(certificates::TlsManager& m, Pred pred) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, 120s, [&] { return pred(m.status()); });
    return m.status();
  }

  static certificates::TlsTaskConfig config(std::string token = "secret-token") {
    return certificates::TlsTaskConfig{"myhome", std::move(token), std::string(" me@example.org "), false};
  }

  fs::path base;
  std::unique_ptr<fakes::DuckDnsFake> duckdns;
  std::mutex mutex;
  std::condition_variable cv;
  int changes = 0;
};

// A Syncplay client that asked for TLS: handshake against the server configuration,
// verifying the chain against pebble's root and the host name.
std::string handshake(const certificates::ActiveCertificate& cert, const std::string& root_pem) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string server_error;
  std::thread server([&] {
    asio::ssl::stream<asio::ip::tcp::socket> s(io, *cert.server_config);
    acceptor.accept(s.next_layer());
    boost::system::error_code ec;
    s.handshake(asio::ssl::stream_base::server, ec);
    if (ec) server_error = ec.message();
  });
  asio::ssl::context client_ctx(asio::ssl::context::tls_client);
  client_ctx.add_certificate_authority(asio::buffer(root_pem));
  client_ctx.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<asio::ip::tcp::socket> c(io, client_ctx);
  SSL_set_tlsext_host_name(c.native_handle(), cert.host.c_str());
  c.set_verify_callback(asio::ssl::host_name_verification(cert.host));
  c.next_layer().connect(acceptor.local_endpoint());
  boost::system::error_code ec;
  c.handshake(asio::ssl::stream_base::client, ec);
  server.join();
  if (ec) return "client: " + ec.message();
  if (!server_error.empty()) return "server: " + server_error;
  return SSL_get_version(c.native_handle());
}

TEST_F(PebbleTest, IssuesThroughDuckDnsThenRestoresAccountAndCopyAndRenewsOnRequest) {
  auto m = manager();
  m->apply(
      config(), std::nullopt, [] { return std::optional(asio::ip::make_address("198.51.100.4")); }, on_change());
  EXPECT_EQ(m->status().phase, certificates::TlsPhase::issuing);
  EXPECT_EQ(m->status().host, "myhome.duckdns.org");

  auto st = wait_status(*m, [](const certificates::TlsStatus& s) {
    return s.phase == certificates::TlsPhase::ready || s.phase == certificates::TlsPhase::error;
  });
  ASSERT_EQ(st.phase, certificates::TlsPhase::ready) << st.error.value_or("");
  EXPECT_EQ(st.error, std::nullopt);
  EXPECT_EQ(st.duckdns_ip, "203.0.113.7");
  auto cert = m->current_certificate();
  ASSERT_TRUE(cert);
  EXPECT_EQ(st.not_after, cert->not_after);
  EXPECT_EQ(st.renew_at, cert->not_before + (cert->not_after - cert->not_before) / 2);

  // Files: key 0600 and chain exactly as the slot holds them; the account stored 0600.
  const auto folder = base / "myhome.duckdns.org";
  EXPECT_EQ(read_file(folder / "fullchain.pem"), cert->chain_pem);
  EXPECT_EQ(read_file(folder / "privkey.pem"), cert->key_pem);
  EXPECT_EQ(mode_of(folder / "privkey.pem"), 0600u);
  EXPECT_EQ(mode_of(base / "account.json"), 0600u);
  auto account = certificates::acme::parse_credentials(read_file(base / "account.json"));
  ASSERT_TRUE(account) << account.error();
  EXPECT_EQ(account->directory, peers->directory());
  EXPECT_FALSE(account->urls);

  const std::string root = peers->root_pem();
  EXPECT_EQ(handshake(*cert, root).substr(0, 4), "TLSv");

  // DuckDNS saw: the address with ip, the TXT set, the TXT clear (in that order), all with
  // a single "/" before "update".
  auto requests = duckdns->requests();
  std::vector<std::string> updates;
  for (const auto& r : requests)
    if (r.starts_with("/update")) updates.push_back(r);
  ASSERT_GE(updates.size(), 3u);
  EXPECT_EQ(updates[0], "/update?domains=myhome&token=secret-token&ip=198.51.100.4&verbose=true");
  EXPECT_TRUE(updates[1].starts_with("/update?domains=myhome&token=secret-token&txt=")) << updates[1];
  EXPECT_EQ(updates[2], "/update?domains=myhome&token=secret-token&txt=cleared&clear=true&verbose=true");

  // Next run: the disk copy is active as soon as apply returns; the stored account is used.
  const std::string account_text = read_file(base / "account.json");
  auto next = manager();
  next->apply(config(), std::nullopt, {}, on_change());
  EXPECT_EQ(next->status().phase, certificates::TlsPhase::ready);
  ASSERT_TRUE(next->current_certificate());
  EXPECT_EQ(next->current_certificate()->fingerprint, cert->fingerprint);
  EXPECT_EQ(handshake(*next->current_certificate(), root).substr(0, 4), "TLSv");

  // A renewal on request orders a new certificate, under the same account.
  const auto before = duckdns->requests().size();
  ASSERT_TRUE(next->renew());
  st = wait_status(*next, [&](const certificates::TlsStatus&) {
    auto c = next->current_certificate();
    return c && c->fingerprint != cert->fingerprint;
  });
  ASSERT_NE(next->current_certificate()->fingerprint, cert->fingerprint) << st.error.value_or("");
  st = wait_status(*next, [](const certificates::TlsStatus& s) { return s.phase == certificates::TlsPhase::ready; });
  EXPECT_EQ(st.error, std::nullopt);
  EXPECT_GT(duckdns->requests().size(), before);
  EXPECT_EQ(read_file(base / "account.json"), account_text);
  EXPECT_EQ(read_file(folder / "fullchain.pem"), next->current_certificate()->chain_pem);

  // TLS switched off: slot emptied, "off", the renew command refused.
  next->apply(std::nullopt, std::nullopt, {}, on_change());
  EXPECT_FALSE(next->current_certificate());
  EXPECT_EQ(next->status(), certificates::TlsStatus{});
  EXPECT_EQ(next->renew().error(), "TLS is not enabled");
  m->apply(std::nullopt, std::nullopt, {}, {});
}

TEST_F(PebbleTest, PastTheRenewalPointTheTaskRenewsAtOnce) {
  auto first = manager();
  first->apply(config(), std::nullopt, {}, on_change());
  auto st = wait_status(*first, [](const certificates::TlsStatus& s) {
    return s.phase == certificates::TlsPhase::ready || s.phase == certificates::TlsPhase::error;
  });
  ASSERT_EQ(st.phase, certificates::TlsPhase::ready) << st.error.value_or("");
  auto old = first->current_certificate();
  first->apply(std::nullopt, std::nullopt, {}, {});

  // A clock just past the renewal point but before notAfter: apply activates the copy,
  // the task's first test finds it due and orders a new one. Once that is in, the clock is
  // the real one again: the new copy's renewal point lies only as far past the old one's as
  // the seconds between the two, so a clock held still would keep ordering, on the same
  // account and folder the next manager below uses.
  const std::int64_t late = certificates::renewal_point(old->not_before, old->not_after) + 10;
  auto renewing = std::make_shared<std::weak_ptr<certificates::TlsManager>>();
  auto m = manager([renewing, late, was = old->fingerprint] {
    auto self = renewing->lock();
    auto c = self ? self->current_certificate() : nullptr;
    return c && c->fingerprint != was ? util::unix_now() : late;
  });
  *renewing = m;
  m->apply(config(), std::nullopt, {}, on_change());
  ASSERT_TRUE(m->current_certificate());
  EXPECT_EQ(m->current_certificate()->fingerprint, old->fingerprint);
  wait_status(*m, [&](const certificates::TlsStatus&) {
    auto c = m->current_certificate();
    return c && c->fingerprint != old->fingerprint;
  });
  EXPECT_NE(m->current_certificate()->fingerprint, old->fingerprint);
  auto renewed = m->current_certificate();
  m->apply(std::nullopt, std::nullopt, {}, {});

  // The same, but the renewal fails (DuckDNS refuses the token): the copy keeps serving,
  // the phase stays "ready" and the failure shows as the status error.
  const std::int64_t later = certificates::renewal_point(renewed->not_before, renewed->not_after) + 10;
  auto failing = manager([later] { return later; });
  logging::clear_logs();
  failing->apply(config("wrong-token"), std::nullopt, {}, on_change());
  auto seen_fallback = [] {
    for (const auto& e : logging::get_logs())
      if (e.message.find("renewal failed, keeping the cached certificate") != std::string::npos) return true;
    return false;
  };
  st = wait_status(*failing, [&](const certificates::TlsStatus& s) {
    return seen_fallback() && s.phase != certificates::TlsPhase::issuing;
  });
  ASSERT_TRUE(seen_fallback());
  EXPECT_EQ(st.phase, certificates::TlsPhase::ready);
  EXPECT_EQ(st.error,
            "DuckDNS rejected the update for myhome.duckdns.org (KO); check that the token belongs to the "
            "account that owns this domain");
  ASSERT_TRUE(failing->current_certificate());
  EXPECT_EQ(failing->current_certificate()->fingerprint, renewed->fingerprint);
  EXPECT_EQ(st.not_after, renewed->not_after);
  failing->apply(std::nullopt, std::nullopt, {}, {});
}

TEST_F(PebbleTest, AppliedTwiceInARowOnARuntimeThreadOnlyTheLaterTaskWorks) {
  // The App applies on a runtime thread, where starting the task runs its first steps at
  // once; those call on_change, and this one calls back into the manager.
  auto m = manager();
  std::atomic<bool> asked = false;
  auto count_change = on_change();
  auto reentering = [&m, &asked, count_change] {
    if (!asked.exchange(true)) (void)m->renew();
    count_change();
  };
  auto later = config();
  later.email = "other@example.org";
  logging::clear_logs();
  std::promise<void> applied;
  asio::post(peers->io, [&] {
    m->apply(config(), std::nullopt, {}, reentering);
    m->apply(later, std::nullopt, {}, reentering);
    applied.set_value();
  });
  if (applied.get_future().wait_for(20s) != std::future_status::ready) {
    std::fprintf(stderr, "deadlock: apply on a runtime thread did not return\n");
    std::abort();
  }
  auto st = wait_status(*m, [](const certificates::TlsStatus& s) {
    return s.phase == certificates::TlsPhase::ready || s.phase == certificates::TlsPhase::error;
  });
  ASSERT_EQ(st.phase, certificates::TlsPhase::ready) << st.error.value_or("");
  // The first task, asked to renew at once, was stopped before it ordered anything: one
  // order in all, and the later task is the one renew reaches.
  std::this_thread::sleep_for(300ms);  // time for an order of the first task, which must not come
  auto orders = [] {
    int n = 0;
    for (const auto& e : logging::get_logs()) n += e.message.starts_with("ACME order started");
    return n;
  };
  EXPECT_EQ(orders(), 1);
  const auto first = m->current_certificate();
  ASSERT_TRUE(m->renew());
  wait_status(*m, [&](const certificates::TlsStatus& s) {
    auto c = m->current_certificate();
    return c && c->fingerprint != first->fingerprint && s.phase == certificates::TlsPhase::ready;
  });
  EXPECT_NE(m->current_certificate()->fingerprint, first->fingerprint);
  EXPECT_EQ(orders(), 2);
  m->apply(std::nullopt, std::nullopt, {}, {});
}

TEST_F(PebbleTest, RejectedTokenShowsTheDuckDnsTextWithoutTheToken) {
  auto m = manager();
  m->apply(config("wrong-token"), std::nullopt, {}, on_change());
  auto st = wait_status(*m, [](const certificates::TlsStatus& s) { return s.phase == certificates::TlsPhase::error; });
  ASSERT_EQ(st.phase, certificates::TlsPhase::error);
  EXPECT_EQ(st.error,
            "DuckDNS rejected the update for myhome.duckdns.org (KO); check that the token belongs to the "
            "account that owns this domain");
  EXPECT_FALSE(m->current_certificate());
  for (const auto& e : logging::get_logs()) EXPECT_EQ(e.message.find("wrong-token"), std::string::npos) << e.message;
  m->apply(std::nullopt, std::nullopt, {}, {});
}

TEST_F(PebbleTest, TxtRecordThatNeverAppearsTimesOutBeforeTheCaIsAsked) {
  duckdns->hide_txt(true);
  auto m = manager();
  m->apply(config(), std::nullopt, {}, on_change());
  auto st = wait_status(*m, [](const certificates::TlsStatus& s) { return s.phase == certificates::TlsPhase::error; });
  ASSERT_EQ(st.phase, certificates::TlsPhase::error);
  EXPECT_EQ(st.error,
            "TXT record for _acme-challenge.myhome.duckdns.org did not appear in public DNS within 1s; "
            "DuckDNS may be slow or down, try again later");
  // The record was still cleared afterwards.
  auto requests = duckdns->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(std::find(requests.begin(), requests.end(),
                      "/update?domains=myhome&token=secret-token&txt=cleared&clear=true&verbose=true"),
            requests.end());
  m->apply(std::nullopt, std::nullopt, {}, {});
}

TEST_F(PebbleTest, RecordTheCaCannotSeeFailsValidationWithTheCaProblemAndTheHint) {
  // The public resolvers show the record, but it never reaches the CA's own DNS.
  fakes::HttpServer elsewhere([](fakes::HttpServer::Exchange& e) { e.reply(200, ""); });
  duckdns = std::make_unique<fakes::DuckDnsFake>("secret-token", elsewhere.port());
  auto m = manager();
  m->apply(config(), std::nullopt, {}, on_change());
  auto st = wait_status(*m, [](const certificates::TlsStatus& s) { return s.phase == certificates::TlsPhase::error; });
  ASSERT_EQ(st.phase, certificates::TlsPhase::error);
  const std::string error = st.error.value_or("");
  EXPECT_TRUE(error.starts_with("validation failed (Invalid): API error: ")) << error;
  // One challenge, one problem: the CA's detail with its type, then the hint.
  EXPECT_TRUE(
      error.ends_with(" (urn:ietf:params:acme:error:unauthorized). Let's Encrypt must see the TXT record "
                      "_acme-challenge.myhome.duckdns.org set through DuckDNS. Check the DuckDNS token and "
                      "that DuckDNS is up."))
      << error;
  EXPECT_FALSE(m->current_certificate());
  m->apply(std::nullopt, std::nullopt, {}, {});
  duckdns.reset();
}

}  // namespace
