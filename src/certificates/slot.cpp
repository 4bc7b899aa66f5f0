/*
 * Builds a TLS server context from a PEM chain and key, then bundles it with the host, dates and
 * fingerprint as one shared read-only certificate. The context comes first, so PEM that cannot be
 * loaded or a key that does not match ends the work early. OpenSSL failures and Boost.Asio's
 * exceptions both come back as error text.
 */
#include "certificates/slot.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "util/openssl.h"
#include "util/random.h"

namespace certificates {
namespace {

std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Reads the time as UTC, whatever the local zone: midnight on 2 January 1970 gives 86400. An
// unreadable time gives 0.
std::int64_t unix_seconds(const ASN1_TIME* t) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return static_cast<std::int64_t>(timegm(&tm));
}

}  // namespace

std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> make_server_config(
    const std::string& chain_pem, const std::string& key_pem) {
  namespace ssl = boost::asio::ssl;
  try {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* native = ctx->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
    // 0-RTT data could be replayed; a Syncplay line must come after the handshake.
    SSL_CTX_set_max_early_data(native, 0);
    SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
    ctx->use_certificate_chain(boost::asio::buffer(chain_pem));
    ctx->use_private_key(boost::asio::buffer(key_pem), ssl::context::pem);
    // Needs both the chain and the key loaded, so it comes after them.
    if (SSL_CTX_check_private_key(native) != 1) return std::unexpected("private key does not match the certificate");
    return ctx;
  } catch (const boost::system::system_error& e) {
    ERR_clear_error();
    return std::unexpected(e.code().message());
  }
}

std::expected<std::shared_ptr<const ActiveCertificate>, std::string> make_active_certificate(
    std::string host, std::string chain_pem, std::string key_pem, bool staging) {
  auto config = make_server_config(chain_pem, key_pem);
  if (!config) return std::unexpected(config.error());

  util::openssl::Bio bio(BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size())));
  // Reads only the first certificate in the text, so the stored dates are the leaf's and not those
  // of an intermediate.
  util::openssl::X509Ptr first(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!first) return std::unexpected("certificate: " + openssl_error_text());

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Hashes the whole PEM text and not one certificate's DER, so a changed intermediate or line
  // break also changes the fingerprint. The 32 bytes become 64 hex digits.
  if (EVP_Digest(chain_pem.data(), chain_pem.size(), digest, &len, EVP_sha256(), nullptr) != 1)
    return std::unexpected("SHA-256: " + openssl_error_text());

  auto cert = std::make_shared<ActiveCertificate>();
  cert->host = std::move(host);
  cert->fingerprint = util::to_hex(std::string_view(reinterpret_cast<const char*>(digest), len));
  cert->not_before = unix_seconds(X509_get0_notBefore(first.get()));
  cert->not_after = unix_seconds(X509_get0_notAfter(first.get()));
  // The texts are moved only now, after the BIO and the digest have read them.
  cert->chain_pem = std::move(chain_pem);
  cert->key_pem = std::move(key_pem);
  cert->server_config = std::move(*config);
  cert->staging = staging;
  return cert;
}

}  // namespace certificates
