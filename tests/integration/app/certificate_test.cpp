// The App's certificate steps: the PKCS#12 bundle Jellyfin serves HTTPS from, its router
// forward, and the status task's re-apply once the certificate in use changed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "fakes/fake_jellyfin/plant.h"
#include "lib/runtime.h"
#include "log/log.h"
#include "orchestrator/app.h"
#include "orchestrator/status_loop.h"
#include "secrets/secrets.h"
#include "support/app_home.h"
#include "support/eventually.h"
#include "support/line_client.h"
#include "unit/tls/certs.h"
#include "util/async/notify.h"
#include "util/async/task.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::eventually;

namespace {

// The host the App derives from the domain "myhome". It names the certificate folder and the
// certificate alike, so the three must agree.
const std::string kHost = "myhome.duckdns.org";

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, which `opens_with` then rejects.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Whether the bundle opens with the password and holds a key and a certificate.
bool opens_with(const std::string& der, const std::string& password) {
  // `d2i_PKCS12` moves the pointer it is given past what it has read, so it gets this local one.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS12* bundle = d2i_PKCS12(nullptr, &p, static_cast<long>(der.size()));
  if (!bundle) return false;
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // Parsing returns 1 on success and hands over ownership of key and certificate. Both start as
  // null, and the free functions accept null, so one cleanup path serves success and failure.
  const bool ok = PKCS12_parse(bundle, password.c_str(), &key, &cert, nullptr) == 1 && key && cert;
  EVP_PKEY_free(key);
  X509_free(cert);
  PKCS12_free(bundle);
  return ok;
}

// Fixture for an App whose certificate is already on disk. The usual order is plant, `load`,
// `apply`: the files must be there before the App looks for them.
class AppCertificate : public testsupport::AppHome {
 protected:
  static void SetUpTestSuite() {
    // The DuckDNS token comes from the environment, so the TLS settings are complete without a
    // secrets file. The variable belongs to the whole process and is removed after the suite, so
    // that later suites do not see it.
    quiet_environment("debug");
    ::setenv(secrets::kDuckdnsTokenVariable, "app-test-token", 1);
  }
  static void TearDownTestSuite() { ::unsetenv(secrets::kDuckdnsTokenVariable); }

  // These initialisers read `home`, a member of the base class, which is built first. `pfx` in
  // turn needs `jellyfin_base`, so the order of the two lines matters.
  fs::path jellyfin_base = home / "data" / "jellyfin";
  fs::path pfx = jellyfin_base / "https.pfx";

  void SetUp() override {
    AppHome::SetUp();
    logging::clear_logs();
  }

  // Puts the chain and the leaf's key where the App keeps the certificate for `kHost`.
  void plant_certificate(const testcerts::Chain& chain) {
    const auto folder = home / "data" / "acme" / kHost;
    fs::create_directories(folder);
    std::ofstream(folder / "fullchain.pem") << chain.chain_pem();
    std::ofstream(folder / "privkey.pem") << chain.leaf.key_pem;
  }

  static config::Settings with_certificate() {
    config::Settings s;
    s.tls.enabled = true;
    s.tls.duckdns_domain = "myhome";
    return s;
  }

  void load(const config::Settings& s) {
    write_settings(s);
    app = orchestrator::App::load(
        runtime.executor(), folders(), [] {}, {2000ms, 1000ms}, testsupport::offline_certificates(),
        testsupport::offline_router());
  }

  void apply() {
    run([&]() -> asio::awaitable<void> { co_await app->apply(); });
  }

  // The bundle Jellyfin is configured with: its password, checked against the file.
  std::string configured_password() {
    // No Jellyfin config, or one without HTTPS, gives an empty password, which the callers'
    // pattern check then reports. A config that points at another file fails here.
    auto config = app->jellyfin()->config();
    if (!config || !config->https) return "";
    EXPECT_EQ(fs::path(config->https->pfx_path), pfx);
    return config->https->pfx_password;
  }

  bool logged(const std::string& message) {
    for (const auto& e : logging::get_logs())
      if (e.message.starts_with(message)) return true;  // the fields follow the message
    return false;
  }
};

// The bundle's password and bytes change together, and only when there is a reason to write. The
// steps build on each other: each compares with the password and bytes left by the one before, so
// they cannot be reordered.
TEST_F(AppCertificate, TheJellyfinBundleIsWrittenOnceAndRenewedWithItsCertificate) {
  plant_certificate(testcerts::chain_for(kHost));
  auto s = with_certificate();
  s.jellyfin.enabled = true;
  auto planted = fake_jellyfin::plant_installed(jellyfin_base);
  s.jellyfin.http_port = planted.port;
  s.jellyfin.https_port = testsupport::reserve_port();
  load(s);

  enum class Step { first_apply, apply_again, file_deleted, certificate_renewed };
  struct Case {
    const char* why;
    Step step;
    bool new_password;
  };
  const Case cases[] = {
      {"the first apply writes the bundle", Step::first_apply, true},
      {"same certificate, file still there: reused", Step::apply_again, false},
      {"file deleted: written again", Step::file_deleted, true},
      {"renewed certificate: written again", Step::certificate_renewed, true},
  };
  // Both start empty, so the first step counts as a new password and new bytes.
  std::string previous_password, previous_bytes;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.step == Step::file_deleted) fs::remove(pfx);
    if (c.step == Step::certificate_renewed) {
      const auto renewed = testcerts::chain_for(kHost);
      // The renewed certificate goes straight into the slot the App reads from, without touching
      // the PEM files. The host is the same, so the change has to be noticed from the certificate
      // itself.
      auto cert = certificates::make_active_certificate(kHost, renewed.chain_pem(), renewed.leaf.key_pem, false);
      ASSERT_TRUE(cert) << cert.error();
      app->tls()->slot()->set(*cert);
    }
    apply();
    const auto password = configured_password();
    EXPECT_TRUE(std::regex_match(password, std::regex("[0-9a-f]{48}"))) << password;
    struct stat st {};
    ASSERT_EQ(::stat(pfx.c_str(), &st), 0);
    // Owner read and write and nothing more, as the file holds a private key.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto bytes = read_file(pfx);
    EXPECT_TRUE(opens_with(bytes, password));
    EXPECT_EQ(password != previous_password, c.new_password);
    // Equal bytes mean that the file was left alone; a bundle written again gets a new password
    // and so differs.
    EXPECT_EQ(bytes != previous_bytes, c.new_password);
    previous_password = password;
    previous_bytes = bytes;
  }
}

// Writing the bundle depends on the certificate, not on Jellyfin being on, while the HTTPS forward
// depends on a bundle that was really written. With a failed write the HTTP forward remains.
TEST_F(AppCertificate, TheBundleAndItsForward) {
  enum class Forwards { none, http_only, both };
  struct Case {
    const char* why;
    bool jellyfin_on;
    bool unwritable;
    bool bundle_written;
    Forwards forwards;
  };
  const Case cases[] = {
      {"written with Jellyfin off", false, false, true, Forwards::none},
      {"Jellyfin on: both forwards", true, false, true, Forwards::both},
      {"a failed write leaves the HTTPS forward out", true, true, false, Forwards::http_only},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The App of the previous case is shut down and released before its home is deleted, so that
    // it does not work on folders that the next case fills again.
    if (app) run([&]() -> asio::awaitable<void> { co_await app->shutdown(); });
    app.reset();
    fs::remove_all(home);
    logging::clear_logs();
    plant_certificate(testcerts::chain_for(kHost));
    auto s = with_certificate();
    s.jellyfin.enabled = c.jellyfin_on;
    s.jellyfin.upnp = true;
    if (c.jellyfin_on) s.jellyfin.http_port = fake_jellyfin::plant_installed(jellyfin_base).port;
    s.jellyfin.https_port = testsupport::reserve_port();
    if (c.unwritable) fs::create_directories(pfx / "in-the-way");  // a folder where the file belongs
    load(s);
    apply();
    EXPECT_EQ(fs::is_regular_file(pfx), c.bundle_written);
    EXPECT_EQ(logged("could not prepare the Jellyfin HTTPS certificate"), c.unwritable);
    // Maps port to label. With Jellyfin off it stays empty although UPnP is on.
    net::upnp::DesiredForwards expected;
    if (c.forwards != Forwards::none) expected[s.jellyfin.http_port] = "Jellyfin HTTP";
    if (c.forwards == Forwards::both) expected[s.jellyfin.https_port] = "Jellyfin HTTPS";
    EXPECT_EQ(app->desired_forwards(), expected);
  }
}

// The SHA-256 of the leaf certificate a Syncplay client gets after asking for TLS.
std::string served_leaf(std::uint16_t port) {
  testsupport::LineClient plain(port);
  if (!plain.connected()) return "no connection";
  // The upgrade is asked for in plain text, and the TLS handshake may start only after the
  // server's "true" has been read; until then both sides speak lines of JSON.
  plain.send(R"({"TLS":{"startTLS":"send"}})");
  if (plain.line() != R"({"TLS":{"startTLS":"true"}})") return "no upgrade";
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  // The TLS object borrows the socket: `plain` still owns and closes it, so it has to outlive the
  // handshake.
  SSL_set_fd(ssl, plain.fd());
  // The failure texts are shorter than the 32 bytes of a digest, so they can never equal a real
  // one and show up in the failed comparison.
  std::string out = "no handshake";
  if (SSL_connect(ssl) == 1) {
    // This call returns a reference of its own, hence the `X509_free` below.
    X509* leaf = SSL_get1_peer_certificate(ssl);
    unsigned char digest[32];
    unsigned int n = 0;
    X509_digest(leaf, EVP_sha256(), digest, &n);
    out.assign(reinterpret_cast<char*>(digest), n);
    X509_free(leaf);
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return out;
}

// The raw 32 bytes in the same form as `served_leaf` returns, so that the two compare directly.
std::string leaf_digest(const testcerts::Chain& chain) {
  unsigned char digest[32];
  unsigned int n = 0;
  X509_digest(chain.leaf.cert, EVP_sha256(), digest, &n);
  return {reinterpret_cast<char*>(digest), n};
}

// Nobody calls `apply` after the renewal; the status loop has to notice that the certificate in
// use is not the one last applied and do it. A client's handshake before and after shows that the
// server really switched.
TEST_F(AppCertificate, ACertificateChangeMakesTheStatusTaskApplyAgain) {
  const auto first = testcerts::chain_for(kHost);
  plant_certificate(first);
  auto s = with_certificate();
  s.syncplay.enabled = true;
  s.syncplay.port = testsupport::reserve_port();
  load(s);
  apply();
  ASSERT_EQ(served_leaf(s.syncplay.port), leaf_digest(first));
  const auto applied_before = app->applied_fingerprint();

  auto notify = std::make_shared<util::async::Notify>();
  auto task = util::async::spawn(runtime.executor(), "test",
                                 [&]() { return orchestrator::status_loop({}, app, notify, 20ms); });
  const auto renewed = testcerts::chain_for(kHost);
  auto cert = certificates::make_active_certificate(kHost, renewed.chain_pem(), renewed.leaf.key_pem, false);
  ASSERT_TRUE(cert) << cert.error();
  // The certificate is in place before the signal, so the pass that the signal triggers already
  // sees it.
  app->tls()->slot()->set(*cert);
  notify->notify_one();

  // The pass runs on another thread, hence the wait. Once the fingerprints match, the log line and
  // the new handshake can be checked without waiting again.
  ASSERT_TRUE(eventually([&] { return app->applied_fingerprint() == (*cert)->fingerprint; }));
  EXPECT_NE(applied_before, app->applied_fingerprint());
  EXPECT_TRUE(logged("certificate changed, updating services"));
  EXPECT_EQ(served_leaf(s.syncplay.port), leaf_digest(renewed));
  task.abort();
}

}  // namespace
