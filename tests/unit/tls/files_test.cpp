#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "certificates/files.h"
#include "certificates/manager.h"
#include "certs.h"
#include "log/log.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using testcerts::now;

const std::string kHost = "myhome.duckdns.org";

TEST(CheckBundle, AcceptsOnlyTheOneSubjectAltNameThatNamesTheHost) {
  auto ca = testcerts::issue("CA", {}, now() - 100, now() + 100000, nullptr, true);
  struct Case {
    const char* why;
    std::vector<std::string> sans;
    std::string key;
    std::string error;  // empty: accepted
  };
  const std::string key = "-----BEGIN PRIVATE KEY-----\n...\n-----END PRIVATE KEY-----\n";
  const Case cases[] = {
      {"exact name", {"DNS:other.example,DNS:" + kHost}, key, ""},
      {"upper-case name", {"DNS:MYHOME.DuckDNS.org"}, key, ""},
      {"SEC1 label is enough", {"DNS:" + kHost}, "-----BEGIN EC PRIVATE KEY-----\n", ""},
      {"wildcard that would cover it", {"DNS:*.duckdns.org"}, key, "certificate does not cover myhome.duckdns.org"},
      {"another host", {"DNS:myhome2.duckdns.org"}, key, "certificate does not cover myhome.duckdns.org"},
      {"no subjectAltName (CN only)", {}, key, "certificate does not cover myhome.duckdns.org"},
      {"two subjectAltName extensions", {"DNS:" + kHost, "DNS:" + kHost}, key,
       "certificate does not cover myhome.duckdns.org"},
      {"empty key", {"DNS:" + kHost}, "", "private key PEM missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto issued_at = now();
    auto leaf = testcerts::issue(kHost, c.sans, issued_at - 10, issued_at + 1000, &ca);
    auto r = certificates::check_bundle(leaf.cert_pem + ca.cert_pem, c.key, kHost);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->host, kHost);
      EXPECT_EQ(r->not_before, issued_at - 10);
      EXPECT_EQ(r->not_after, issued_at + 1000);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  auto garbage = certificates::check_bundle("no pem here", key, kHost);
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().starts_with("certificate PEM: ")) << garbage.error();
  auto bad_der =
      certificates::check_bundle("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", key, kHost);
  ASSERT_FALSE(bad_der);
  EXPECT_TRUE(bad_der.error().starts_with("certificate DER: ")) << bad_der.error();
}

class CertDir : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::init(*logging::Filter::parse("trace"));
    base = fs::temp_directory_path() / ("tq-tls-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base);
  }
  void TearDown() override { fs::remove_all(base); }

  certificates::acme::AcmeContext context(bool staging = false) {
    certificates::acme::AcmeContext c;
    c.base = base;
    c.domain = "myhome";
    c.staging = staging;
    return c;
  }
  void plant(const fs::path& folder, const std::string& chain, const std::optional<std::string>& key) {
    fs::create_directories(folder);
    std::ofstream(folder / "fullchain.pem") << chain;
    if (key) std::ofstream(folder / "privkey.pem") << *key;
  }
  static bool logged(const std::string& message, const std::string& needle) {
    for (const auto& e : logging::get_logs())
      if (e.message.find(message) != std::string::npos && e.message.find(needle) != std::string::npos) return true;
    return false;
  }

  fs::path base;
};

TEST_F(CertDir, DiskCopyIsReadFromTheFolderOfItsDirectoryAndChecked) {
  auto chain = testcerts::chain_for(kHost);
  EXPECT_EQ(certificates::certificate_dir(context()), base / kHost);
  EXPECT_EQ(certificates::certificate_dir(context(true)), base / "staging" / kHost);

  plant(base / kHost, chain.chain_pem(), std::nullopt);
  logging::clear_logs();
  EXPECT_FALSE(certificates::acme::load_cached_certificate(context()));
  EXPECT_TRUE(logging::get_logs().empty()) << "only fullchain.pem: silently absent";

  plant(base / kHost, chain.chain_pem(), std::string());
  EXPECT_FALSE(certificates::acme::load_cached_certificate(context()));
  EXPECT_TRUE(logged("cached certificate invalid", "private key PEM missing"));

  plant(base / kHost, chain.chain_pem(), chain.leaf.key_pem);
  auto found = certificates::acme::load_cached_certificate(context());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->chain_pem, chain.chain_pem());
  EXPECT_FALSE(certificates::acme::load_cached_certificate(context(true))) << "staging looks in its own folder";
}

TEST_F(CertDir, ActivationReplacesOnlyADifferentChainAndServesTls12And13Only) {
  auto chain = testcerts::chain_for(kHost);
  certificates::TlsManager manager(base);
  auto files = certificates::check_bundle(chain.chain_pem(), chain.leaf.key_pem, kHost);
  ASSERT_TRUE(files);
  auto first = certificates::activate_certificate(manager, *files, false);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(*first);
  auto held = manager.current_certificate();
  auto again = certificates::activate_certificate(manager, *files, true);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(manager.current_certificate(), held) << "the same chain keeps the first object";

  auto sec1 = *files;
  sec1.chain_pem += "\n";
  sec1.key_pem = testcerts::key_sec1_pem(chain.leaf.key.get());
  auto replaced = certificates::activate_certificate(manager, sec1, false);
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_TRUE(*replaced) << "a trailing newline is another fingerprint";
  EXPECT_NE(manager.current_certificate()->fingerprint, held->fingerprint);
  EXPECT_EQ(held->fingerprint.size(), 64u) << "an old holder keeps its certificate";

  // Handshakes: verified against the test CA with TLS 1.2 and 1.3; TLS 1.1 is refused.
  auto shake = [&](int max_version) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::thread server([&] {
      asio::ssl::stream<asio::ip::tcp::socket> s(io, *manager.current_certificate()->server_config);
      acceptor.accept(s.next_layer());
      boost::system::error_code ec;
      s.handshake(asio::ssl::stream_base::server, ec);
    });
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.add_certificate_authority(asio::buffer(chain.ca.cert_pem));
    ctx.set_verify_mode(asio::ssl::verify_peer);
    SSL_CTX_set_security_level(ctx.native_handle(), 0);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_1_VERSION);
    SSL_CTX_set_max_proto_version(ctx.native_handle(), max_version);
    asio::ssl::stream<asio::ip::tcp::socket> c(io, ctx);
    c.set_verify_callback(asio::ssl::host_name_verification(kHost));
    c.next_layer().connect(acceptor.local_endpoint());
    boost::system::error_code ec;
    c.handshake(asio::ssl::stream_base::client, ec);
    c.next_layer().close();
    server.join();
    return ec ? std::string("failed") : std::string(SSL_get_version(c.native_handle()));
  };
  EXPECT_EQ(shake(TLS1_3_VERSION), "TLSv1.3");
  EXPECT_EQ(shake(TLS1_2_VERSION), "TLSv1.2");
  EXPECT_EQ(shake(TLS1_1_VERSION), "failed");
}

TEST_F(CertDir, ActivationTexts) {
  certificates::TlsManager manager(base);
  auto chain = testcerts::chain_for(kHost);
  struct Case {
    const char* why;
    std::string chain, key, error;
  };
  const Case cases[] = {
      {"no certificate block", "-----BEGIN X-----\nAAAA\n-----END X-----\n", chain.leaf.key_pem,
       "no certificate in PEM"},
      {"no key block", chain.chain_pem(), chain.leaf.cert_pem, "no private key in PEM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r =
        certificates::activate_certificate(manager, certificates::acme::CertFiles{kHost, c.chain, c.key, 0, 1}, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  auto other = testcerts::chain_for(kHost);
  auto mismatch =
      certificates::activate_certificate(manager, {kHost, chain.chain_pem(), other.leaf.key_pem, 0, 1}, false);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().starts_with("TLS certificate: ")) << mismatch.error();
  EXPECT_FALSE(manager.current_certificate());
}

}  // namespace
