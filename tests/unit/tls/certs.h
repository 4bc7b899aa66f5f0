// Test certificates made at run time: a small CA and leaves with chosen names and validity.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace testcerts {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

inline std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

inline std::string key_pkcs8_pem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(b);
}

inline std::string key_sec1_pem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(b);
}

struct Issued {
  Key key;
  std::string cert_pem;
  std::string key_pem;
  struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
  };
  std::unique_ptr<X509, CertFree> owner;
  X509* cert = nullptr;  // owner.get()
};

// `san_extensions`: each entry is one subjectAltName extension ("DNS:a,DNS:b").
inline Issued issue(const std::string& cn, const std::vector<std::string>& san_extensions, std::int64_t not_before,
                    std::int64_t not_after, const Issued* ca = nullptr, bool is_ca = false) {
  Issued out;
  out.key = Key(EVP_EC_gen("P-256"));
  out.owner.reset(X509_new());
  out.cert = out.owner.get();
  X509_set_version(out.cert, 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(out.cert), ++serial);
  ASN1_TIME_set(X509_getm_notBefore(out.cert), static_cast<time_t>(not_before));
  ASN1_TIME_set(X509_getm_notAfter(out.cert), static_cast<time_t>(not_after));
  X509_NAME* name = X509_get_subject_name(out.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(out.cert, ca ? X509_get_subject_name(ca->cert) : name);
  X509_set_pubkey(out.cert, out.key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, ca ? ca->cert : out.cert, out.cert, nullptr, nullptr, 0);
  if (is_ca) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(out.cert, e, -1);
    X509_EXTENSION_free(e);
  }
  for (const auto& san : san_extensions) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
    X509_add_ext(out.cert, e, -1);
    X509_EXTENSION_free(e);
  }
  X509_sign(out.cert, ca ? ca->key.get() : out.key.get(), EVP_sha256());
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, out.cert);
  out.cert_pem = bio_text(b);
  out.key_pem = key_pkcs8_pem(out.key.get());
  return out;
}

inline std::int64_t now() { return static_cast<std::int64_t>(::time(nullptr)); }

// A CA and a leaf for `host` signed by it, valid around now.
struct Chain {
  Issued ca;
  Issued leaf;
  std::string chain_pem() const { return leaf.cert_pem + ca.cert_pem; }
};
inline Chain chain_for(const std::string& host, std::int64_t not_before = now() - 3600,
                       std::int64_t not_after = now() + 90 * 86400) {
  Chain c;
  c.ca = issue("Test CA", {}, now() - 86400, now() + 365 * 86400, nullptr, true);
  c.leaf = issue(host, {"DNS:" + host}, not_before, not_after, &c.ca);
  return c;
}

}  // namespace testcerts
