/*
 * Checks the ACME building blocks from the bottom up: key thumbprints and base64url text first,
 * then signed requests, stored keys, certificate requests and the wording of server errors.
 * Signing keys are generated in the tests, so expected values are recomputed from the fresh key or
 * checked through OpenSSL. The helper verifies() rebuilds the signing input from a finished JWS,
 * which keeps the check apart from the signing code.
 */
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "certificates/acme.h"
#include "certificates/client.h"
#include "certificates/jws.h"

namespace {

using nlohmann::json;
namespace acme = certificates::acme;

TEST(Thumbprint, MatchesTheRfc7638Example) {
  // RFC 7638 hashes only e, kty and n of an RSA key, so alg and kid in this input must leave the
  // digest unchanged.
  const auto jwk = json::parse(R"({"kty":"RSA",
    "n":"0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_BJECPebWKRXjBZCiFV4n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw",
    "e":"AQAB","alg":"RS256","kid":"2011-04-29"})");
  EXPECT_EQ(acme::jwk_thumbprint(jwk), "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
}

TEST(Thumbprint, EcKeyUsesItsFourRequiredMembersOnly) {
  auto key = acme::generate_p256();
  auto jwk = acme::public_jwk(key.get());
  ASSERT_TRUE(jwk);
  EXPECT_EQ((*jwk)["kty"], "EC");
  EXPECT_EQ((*jwk)["crv"], "P-256");
  // A P-256 coordinate has 32 bytes, 256 bits, which fill 43 characters of 6 bits without padding.
  // A coordinate with leading zero bytes must keep them to reach this length.
  EXPECT_EQ((*jwk)["x"].get<std::string>().size(), 43u);
  // The digest runs over exact bytes, so the members stand in alphabetical order with no spaces.
  const std::string canonical = R"({"crv":"P-256","kty":"EC","x":")" + (*jwk)["x"].get<std::string>() + R"(","y":")" +
                                (*jwk)["y"].get<std::string>() + R"("})";
  auto extra = *jwk;
  extra["use"] = "sig";
  EXPECT_EQ(acme::jwk_thumbprint(extra), acme::base64url(acme::sha256(canonical)));
}

TEST(Dns01, ValueIsTheUnpaddedDigestOfTheKeyAuthorisation) {
  const auto v =
      acme::dns01_value("evaGxfADs6pSRb2LAv9IZf17Dt3juxGJ-PCt92wr-oA", "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
  EXPECT_EQ(v, acme::base64url(acme::sha256(
                   "evaGxfADs6pSRb2LAv9IZf17Dt3juxGJ-PCt92wr-oA.NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs")));
  EXPECT_EQ(v.size(), 43u);
  EXPECT_EQ(v.find_first_of("=+/"), std::string::npos);
  EXPECT_EQ(v, acme::dns01_value("evaGxfADs6pSRb2LAv9IZf17Dt3juxGJ-PCt92wr-oA",
                                 "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs"));
}

TEST(Base64url, StrictDecoding) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  };
  // The two bytes fb ff split into the 6-bit groups 62, 63 and 60, written "-", "_" and "8", so
  // this case covers both characters that differ from standard base64. In "Zh" the last four bits
  // are 0001 where "Zg" has 0000, and a lone "Z" carries 6 bits, too few for a byte.
  const Case cases[] = {
      {"", std::string()},
      {"Zg", std::string("f")},
      {"Zm8", std::string("fo")},
      {"Zm9v", std::string("foo")},
      {"-_8", std::string("\xfb\xff", 2)},
      {"Zg==", std::nullopt},  // padding
      {"+/8", std::nullopt},   // standard alphabet
      {"Zh", std::nullopt},    // stray bits
      {"Z", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(acme::base64url_decode(c.text), c.bytes);
    if (c.bytes) {
      EXPECT_EQ(acme::base64url(*c.bytes), c.text);
    }
  }
}

// Verifies a flattened JWS with the public key the way a CA does.
bool verifies(EVP_PKEY* key, const json& jws) {
  // The signature covers the two encoded texts as they were sent, not the decoded JSON.
  const std::string input = jws["protected"].get<std::string>() + "." + jws["payload"].get<std::string>();
  auto raw = acme::base64url_decode(jws["signature"].get<std::string>());
  // JWS carries an ES256 signature as r and s, 32 bytes each, while OpenSSL verifies the DER form;
  // hence the conversion below.
  if (!raw || raw->size() != 64) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // ECDSA_SIG_set0 takes over both numbers, so ECDSA_SIG_free releases them too.
  ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw->data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(raw->data()) + 32, 32, nullptr));
  // A null pointer makes i2d_ECDSA_SIG allocate the buffer, which OPENSSL_free has to release.
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(ctx, der, len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  return ok;
}

TEST(Jws, JwkAndKeyIdFormsSignWithEs256) {
  auto key = acme::generate_p256();
  // An empty fourth argument puts the public key itself in the header; the second call below
  // passes an account URL and gets kid instead.
  auto with_jwk = acme::sign_jws(key.get(), "https://ca/new-acct", "nonce-1", "", R"({"termsOfServiceAgreed":true})");
  ASSERT_TRUE(with_jwk);
  auto j = json::parse(*with_jwk);
  auto header = json::parse(*acme::base64url_decode(j["protected"].get<std::string>()));
  EXPECT_EQ(header["alg"], "ES256");
  EXPECT_EQ(header["nonce"], "nonce-1");
  EXPECT_EQ(header["url"], "https://ca/new-acct");
  EXPECT_EQ(header["jwk"], *acme::public_jwk(key.get()));
  EXPECT_FALSE(header.contains("kid"));
  EXPECT_EQ(*acme::base64url_decode(j["payload"].get<std::string>()), R"({"termsOfServiceAgreed":true})");
  EXPECT_TRUE(verifies(key.get(), j));

  auto as_get = acme::sign_jws(key.get(), "https://ca/order/1", "nonce-2", "https://ca/acct/7", "");
  ASSERT_TRUE(as_get);
  j = json::parse(*as_get);
  header = json::parse(*acme::base64url_decode(j["protected"].get<std::string>()));
  EXPECT_EQ(header["kid"], "https://ca/acct/7");
  EXPECT_FALSE(header.contains("jwk"));
  EXPECT_EQ(j["payload"], "") << "POST-as-GET has an empty payload";
  EXPECT_TRUE(verifies(key.get(), j));

  // The last signature must fail with a different key, or verifies() would prove nothing above.
  auto other = acme::generate_p256();
  EXPECT_FALSE(verifies(other.get(), j));
}

TEST(Keys, Pkcs8RoundTripAcceptsOnlyP256) {
  auto key = acme::generate_p256();
  auto der = acme::to_pkcs8_der(key.get());
  ASSERT_TRUE(der);
  auto back = acme::from_pkcs8_der(*der);
  ASSERT_TRUE(back);
  EXPECT_EQ(EVP_PKEY_eq(key.get(), back.get()), 1);
  EVP_PKEY* p384 = EVP_EC_gen("P-384");
  // The key is well-formed PKCS#8 and only its curve is wrong, so the refusal is the reader's.
  EXPECT_FALSE(acme::from_pkcs8_der(*acme::to_pkcs8_der(p384)));
  EVP_PKEY_free(p384);
  EXPECT_FALSE(acme::from_pkcs8_der("not der"));
}

TEST(Csr, EmptySubjectAndTheNamesAsDnsAlternatives) {
  auto key = acme::generate_p256();
  auto der = acme::make_csr(key.get(), {"myhome.duckdns.org"});
  ASSERT_TRUE(der);
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size()));
  ASSERT_TRUE(req);
  EXPECT_EQ(X509_NAME_entry_count(X509_REQ_get_subject_name(req)), 0);
  EXPECT_EQ(X509_REQ_verify(req, key.get()), 1);
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  ASSERT_EQ(sk_X509_EXTENSION_num(exts), 1);
  auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(sk_X509_EXTENSION_value(exts, 0)));
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, 0);
  // The type tells which union member of GENERAL_NAME is valid; dNSName may be read only for
  // GEN_DNS.
  ASSERT_EQ(n->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName))), "myhome.duckdns.org");
  GENERAL_NAMES_free(names);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_REQ_free(req);
}

TEST(Problem, RenderedWithDetailTypeAndSubproblems) {
  EXPECT_EQ(acme::problem_text(json::parse(R"({"type":"urn:ietf:params:acme:error:malformed","detail":"bad"})")),
            "API error: bad (urn:ietf:params:acme:error:malformed)");
  EXPECT_EQ(acme::problem_text(json::object()), "API error");
  // The second subproblem has neither identifier nor type, which leaves the bare ": two".
  EXPECT_EQ(acme::problem_text(json::parse(R"({"type":"t","detail":"d","subproblems":[
      {"type":"u","detail":"one","identifier":{"type":"dns","value":"a.example"}},{"detail":"two"}]})")),
            "API error: d (t): 2 subproblems: for \"a.example\": one (u), : two");
  EXPECT_EQ(acme::status_name("deactivated"), "Deactivated");
}

}  // namespace
