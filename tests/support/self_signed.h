// Test support: a self-signed certificate for "localhost", made fresh for the run.
#pragma once
#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "certificates/slot.h"

namespace testsupport {

// Null when OpenSSL or the certificate check refuses it.
inline std::shared_ptr<const certificates::ActiveCertificate> self_signed_certificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from this moment for 3600 seconds, so a run that holds on to one certificate has an hour
  // before it expires.
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer and subject are the same name and the key signs its own certificate, which makes it
  // self-signed. Signing comes last because the signature covers every field set above.
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // The BIO still owns the bytes that data points at, so they are copied out before it is freed.
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
  };
  const std::string chain = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  const std::string pkcs8 =
      pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(key);
  auto cert = certificates::make_active_certificate("localhost", chain, pkcs8, false);
  return cert ? *cert : nullptr;
}

}  // namespace testsupport
