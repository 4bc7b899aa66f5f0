#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <openssl/pkcs12.h>

#include "certificates/pkcs12.h"
#include "certs.h"

namespace {

namespace fs = std::filesystem;

// What `openssl pkcs12 -info` reads from the bundle: an independent reader of the file.
std::string openssl_info(const std::string& der, const std::string& password, int* status) {
  const auto file = fs::temp_directory_path() / ("tq-p12-" + std::to_string(::getpid()) + ".pfx");
  std::ofstream(file, std::ios::binary) << der;
  const std::string command =
      "openssl pkcs12 -info -nodes -in " + file.string() + " -passin pass:" + password + " 2>&1";
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  *status = ::pclose(p);
  fs::remove(file);
  return out;
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(Pkcs12, BundleOpensWithThePasswordAndCarriesTheChosenParameters) {
  auto chain = testcerts::chain_for("myhome.duckdns.org");
  // Another PEM block between the certificates is skipped.
  const std::string pem =
      chain.leaf.cert_pem + "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n" + chain.ca.cert_pem;
  auto der = certificates::pem_to_pkcs12(pem, chain.leaf.key_pem, "0123abcd");
  ASSERT_TRUE(der) << der.error();

  int status = 0;
  const auto info = openssl_info(*der, "0123abcd", &status);
  ASSERT_EQ(status, 0) << info;
  EXPECT_NE(info.find("MAC: sha256, Iteration 10000"), std::string::npos) << info;
  EXPECT_NE(info.find("salt length: 8"), std::string::npos) << info;
  EXPECT_NE(info.find("PKCS7 Encrypted data: PBES2, PBKDF2, AES-256-CBC, Iteration 10000, PRF hmacWithSHA256"),
            std::string::npos)
      << info;
  EXPECT_NE(info.find("Shrouded Keybag: PBES2, PBKDF2, AES-256-CBC, Iteration 10000, PRF hmacWithSHA256"),
            std::string::npos)
      << info;
  EXPECT_NE(info.find("friendlyName: jellyfin"), std::string::npos) << info;
  EXPECT_NE(info.find("friendlyName: /CN=myhome.duckdns.org"), std::string::npos) << info;
  EXPECT_NE(info.find("friendlyName: /CN=Test CA"), std::string::npos) << info;
  // The key bag and the leaf's bag share key id 01; the CA's bag has none.
  EXPECT_EQ(count(info, "localKeyID: 01"), 2u) << info;
  EXPECT_LT(info.find("PKCS7 Encrypted data"), info.find("PKCS7 Data")) << "certificates first, then the key";

  int wrong = 0;
  openssl_info(*der, "not-it", &wrong);
  EXPECT_NE(wrong, 0);

  // In-process: the key and both certificates come back, leaf first.
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(der->size()));
  ASSERT_TRUE(p12);
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* ca = nullptr;
  ASSERT_EQ(PKCS12_parse(p12, "0123abcd", &key, &cert, &ca), 1);
  EXPECT_EQ(EVP_PKEY_eq(key, chain.leaf.key.get()), 1);
  EXPECT_EQ(X509_cmp(cert, chain.leaf.cert), 0);
  ASSERT_EQ(sk_X509_num(ca), 1);
  EVP_PKEY_free(key);
  X509_free(cert);
  sk_X509_pop_free(ca, X509_free);
  PKCS12_free(p12);
}

TEST(Pkcs12, SaltsAreFreshAndBothBundlesOpen) {
  auto chain = testcerts::chain_for("myhome.duckdns.org");
  auto a = certificates::pem_to_pkcs12(chain.chain_pem(), chain.leaf.key_pem, "pw");
  auto b = certificates::pem_to_pkcs12(chain.chain_pem(), chain.leaf.key_pem, "pw");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  int sa = 0, sb = 0;
  openssl_info(*a, "pw", &sa);
  openssl_info(*b, "pw", &sb);
  EXPECT_EQ(sa, 0);
  EXPECT_EQ(sb, 0);
}

TEST(Pkcs12, RefusesWhatIsNotAChainWithAPkcs8Key) {
  auto chain = testcerts::chain_for("myhome.duckdns.org");
  struct Case {
    const char* why;
    std::string chain, key, error;
  };
  const Case cases[] = {
      {"SEC1 key", chain.chain_pem(), testcerts::key_sec1_pem(chain.leaf.key.get()), "expected a PKCS#8 private key"},
      {"no certificate", "", chain.leaf.key_pem, "no certificate in PEM"},
      {"no key", chain.chain_pem(), chain.leaf.cert_pem, "no private key in PEM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = certificates::pem_to_pkcs12(c.chain, c.key, "pw");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

// A block whose base64 is broken is a PEM fault; good base64 of the wrong bytes is a
// certificate or key fault. The reader's own description follows the prefix.
TEST(Pkcs12, MalformedBlocksAndWrongBytesAreToldApart) {
  auto chain = testcerts::chain_for("myhome.duckdns.org");
  const std::string broken_cert = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
  const std::string wrong_cert = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const std::string broken_key = "-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n";
  const std::string wrong_key = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  struct Case {
    const char* why;
    std::string chain, key, prefix;
  };
  const Case cases[] = {
      {"broken certificate base64", chain.chain_pem() + broken_cert, chain.leaf.key_pem, "certificate PEM: "},
      {"certificate bytes not X.509", wrong_cert, chain.leaf.key_pem, "certificate: "},
      {"broken key base64", chain.chain_pem(), broken_key, "private key PEM: "},
      {"key bytes not PKCS#8", chain.chain_pem(), wrong_key, "private key: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = certificates::pem_to_pkcs12(c.chain, c.key, "pw");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.prefix)) << r.error();
    EXPECT_GT(r.error().size(), c.prefix.size()) << "the reader's description follows";
  }
}

}  // namespace
