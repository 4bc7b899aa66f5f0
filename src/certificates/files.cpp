/*
 * Checks certificate and key texts and turns them into a TLS server configuration that is
 * published in the manager's slot. check_bundle is the light test: it reads the first certificate,
 * compares its names with the host and takes its dates, but only looks for a key label.
 * activate_certificate does the full work: it parses the whole chain and the key, proves that they
 * belong together, and replaces the slot's content as its last step. A failure on the way
 * therefore leaves the certificate in use untouched.
 */
#include "certificates/files.h"

#include <chrono>
#include <ctime>
#include <vector>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "certificates/jws.h"
#include "certificates/manager.h"
#include "util/openssl.h"
#include "util/random.h"
#include "util/text.h"

namespace certificates {
namespace {

// Takes the oldest entry of OpenSSL's per-thread error queue, usually the root cause, and empties
// the rest so that a later failure does not report it. Call it right after the failing OpenSSL
// call.
std::string openssl_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

struct PemBlock {
  std::string label;
  std::string der;
};

// Every PEM block of the text, in order; an error text for the first malformed one.
std::expected<std::vector<PemBlock>, std::string> read_blocks(std::string_view text, bool first_only) {
  // The BIO reads the caller's memory without copying it, so the text must stay alive until the
  // loop ends.
  util::openssl::Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  std::vector<PemBlock> blocks;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      const unsigned long code = ERR_peek_last_error();
      // OpenSSL reports the end of the input as a missing start line, so this is the normal way
      // out after the last block. When all blocks are wanted, finding none is no error here: the
      // caller gets an empty list and words its own message.
      if (ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        if (blocks.empty() && first_only) return std::unexpected(std::string("no PEM block found"));
        return blocks;
      }
      return std::unexpected(openssl_text());
    }
    // The DER bytes are copied into the block because OpenSSL allocated the three buffers and they
    // are freed right below.
    blocks.push_back({name, std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    // With first_only the rest of the text is never looked at, so a malformed second block goes
    // unnoticed in check_bundle and is found by activate_certificate.
    if (first_only) return blocks;
  }
}

using util::openssl::X509Ptr;

X509Ptr parse_x509(const std::string& der) {
  // d2i_X509 moves the pointer it is given, hence the local one. On failure the result is null and
  // the reason stays queued for openssl_text.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::int64_t unix_seconds(const ASN1_TIME* t) {
  struct tm tm {};
  // An unreadable time becomes 0, the epoch. Certificate times are in UTC, so timegm is needed;
  // mktime would shift them by the local time zone.
  if (ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return static_cast<std::int64_t>(timegm(&tm));
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds only A to Z, independent of the locale; other bytes must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// True when a DNS entry of the certificate's subjectAltName equals the host. The subject's common
// name is not consulted.
bool covers(X509* cert, std::string_view host) {
  int count = 0;
  int at = -1;
  for (int i = X509_get_ext_by_NID(cert, NID_subject_alt_name, -1); i >= 0;
       i = X509_get_ext_by_NID(cert, NID_subject_alt_name, i)) {
    ++count;
    at = i;
  }
  // Walks all extensions first because the name extension must occur exactly once: none or two of
  // them count as not covering the host.
  if (count != 1) return false;
  auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(X509_get_ext(cert, at)));
  if (!names) {
    ERR_clear_error();
    return false;
  }
  bool found = false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && !found; ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    // Entries of other kinds, such as IP addresses or mail names, keep their value in another
    // union member, so the type must be tested before dNSName is read.
    if (n->type != GEN_DNS) continue;
    const auto* s = n->d.dNSName;
    found = ascii_equal_ignoring_case(
        std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s)), host);
  }
  GENERAL_NAMES_free(names);
  return found;
}

constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kTls13Suites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kGroups = "X25519:P-256:P-384";

}  // namespace

std::filesystem::path certificate_dir(const AcmeContext& context) { return acme::acme_dir(context) / context.host(); }

std::expected<CertFiles, std::string> check_bundle(std::string_view chain_pem, std::string_view key_pem,
                                                   std::string_view host) {
  auto blocks = read_blocks(chain_pem, true);
  if (!blocks) return std::unexpected(fmt::format("certificate PEM: {}", blocks.error()));
  auto cert = parse_x509(blocks->front().der);
  if (!cert) return std::unexpected(fmt::format("certificate DER: {}", openssl_text()));
  if (!covers(cert.get(), host)) return std::unexpected(fmt::format("certificate does not cover {}", host));
  // Only the label is looked for; whether the key parses and fits the certificate is settled in
  // activate_certificate.
  if (key_pem.find("PRIVATE KEY") == std::string_view::npos) return std::unexpected("private key PEM missing");
  return CertFiles{std::string(host), std::string(chain_pem), std::string(key_pem),
                   unix_seconds(X509_get0_notBefore(cert.get())), unix_seconds(X509_get0_notAfter(cert.get()))};
}

std::expected<bool, std::string> activate_certificate(TlsManager& manager, const CertFiles& files, bool staging) {
  // The fingerprint is taken over the PEM text, not the DER, so the same chain with different line
  // breaks counts as a new one.
  const std::string fingerprint = util::to_hex(acme::sha256(files.chain_pem));

  auto blocks = read_blocks(files.chain_pem, false);
  if (!blocks) return std::unexpected(fmt::format("certificate PEM: {}", blocks.error()));
  std::vector<X509Ptr> certs;
  for (const auto& b : *blocks) {
    // Blocks with another label are skipped, so a key stored in the same text does not disturb the
    // chain.
    if (b.label != "CERTIFICATE") continue;
    auto c = parse_x509(b.der);
    if (!c) return std::unexpected(fmt::format("certificate PEM: {}", openssl_text()));
    certs.push_back(std::move(c));
  }
  if (certs.empty()) return std::unexpected("no certificate in PEM");

  auto key_blocks = read_blocks(files.key_pem, false);
  if (!key_blocks) return std::unexpected(fmt::format("private key PEM: {}", key_blocks.error()));
  EVP_PKEY* key = nullptr;
  for (const auto& b : *key_blocks) {
    const auto* p = reinterpret_cast<const unsigned char*>(b.der.data());
    const long len = static_cast<long>(b.der.size());
    // The first block with a known key label decides. Others are passed over, such as the EC
    // PARAMETERS block that often precedes an EC key.
    if (b.label == "PRIVATE KEY") key = d2i_AutoPrivateKey(nullptr, &p, len);
    else if (b.label == "RSA PRIVATE KEY") key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);
    else if (b.label == "EC PRIVATE KEY") key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len);
    else continue;
    if (!key) return std::unexpected(fmt::format("private key PEM: {}", openssl_text()));
    break;
  }
  if (!key) return std::unexpected("no private key in PEM");
  // Owns the key from here on, so each later return frees it; the context takes its own reference
  // in SSL_CTX_use_PrivateKey.
  util::openssl::Pkey key_owner(key);

  SSL_CTX* native = SSL_CTX_new(TLS_server_method());
  if (!native) return std::unexpected(fmt::format("TLS protocols: {}", openssl_text()));
  util::openssl::SslCtx ctx(native);
  // TLS 1.3 suites have a setter of their own, so both lists are needed to cover the allowed range
  // of 1.2 to 1.3.
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1 || SSL_CTX_set_ciphersuites(native, kTls13Suites) != 1 ||
      SSL_CTX_set1_groups_list(native, kGroups) != 1)
    return std::unexpected(fmt::format("TLS protocols: {}", openssl_text()));
  // As a server, this means clients are not asked for a certificate.
  SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
  // 0-RTT data could be replayed; a Syncplay line must come after the handshake.
  SSL_CTX_set_max_early_data(native, 0);
  if (SSL_CTX_use_certificate(native, certs.front().get()) != 1)
    return std::unexpected(fmt::format("TLS certificate: {}", openssl_text()));
  // The first certificate is the server's own and the others are sent after it in file order. The
  // add1 call takes its own reference, so certs may still free its copies.
  for (std::size_t i = 1; i < certs.size(); ++i)
    if (SSL_CTX_add1_chain_cert(native, certs[i].get()) != 1)
      return std::unexpected(fmt::format("TLS certificate: {}", openssl_text()));
  // The certificate must already be set, because the key is checked against it.
  if (SSL_CTX_use_PrivateKey(native, key) != 1 || SSL_CTX_check_private_key(native) != 1)
    return std::unexpected(fmt::format("TLS certificate: {}", openssl_text()));

  // Compared only after the whole build, so a key that does not fit is reported even when the slot
  // already holds this chain.
  if (auto current = manager.slot()->get(); current && current->fingerprint == fingerprint) return false;

  auto active = std::make_shared<ActiveCertificate>();
  active->host = files.host;
  active->chain_pem = files.chain_pem;
  active->key_pem = files.key_pem;
  active->fingerprint = fingerprint;
  // release hands the native context to the asio wrapper, which frees it from then on.
  active->server_config = std::make_shared<boost::asio::ssl::context>(ctx.release());
  active->not_before = unix_seconds(X509_get0_notBefore(certs.front().get()));
  active->not_after = unix_seconds(X509_get0_notAfter(certs.front().get()));
  active->staging = staging;
  // The slot is set once every field is filled, so a reader never sees a half-built certificate.
  manager.slot()->set(std::move(active));
  return true;
}

}  // namespace certificates
