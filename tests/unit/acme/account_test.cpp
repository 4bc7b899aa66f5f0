/*
 * Pins the stored form of an ACME account in both directions: the exact text serialize_credentials
 * writes, and what parse_credentials takes or refuses. The first test goes from a fresh key
 * through the text and back, so a change of layout or key encoding shows there. The other two give
 * hand-written JSON to the parser alone: one record it must tolerate, then a list it must reject.
 */
#include <gtest/gtest.h>

#include "certificates/acme.h"
#include "certificates/jws.h"

namespace {

namespace acme = certificates::acme;

TEST(AccountFile, WrittenExactlyAndReadBack) {
  auto key = acme::generate_p256();
  const std::string pkcs8 = acme::base64url(*acme::to_pkcs8_der(key.get()));
  acme::AcmeCredentials c{"https://ca/acct/1", pkcs8, std::string("https://ca/dir"), std::nullopt};
  const std::string text = acme::serialize_credentials(c);
  EXPECT_EQ(text, "{\n  \"id\": \"https://ca/acct/1\",\n  \"key_pkcs8\": \"" + pkcs8 +
                      "\",\n  \"directory\": \"https://ca/dir\"\n}");
  auto back = acme::parse_credentials(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->id, c.id);
  EXPECT_EQ(back->key_pkcs8, pkcs8);
  EXPECT_EQ(back->directory, c.directory);
  // An absent endpoint map is left out of the text and comes back absent, not empty.
  EXPECT_FALSE(back->urls);
  EXPECT_EQ(*acme::base64url_decode(back->key_pkcs8), *acme::to_pkcs8_der(key.get()));
}

TEST(AccountFile, ReadsStoredEndpointsAndIgnoresUnknownKeys) {
  auto c = acme::parse_credentials(R"({"id":"i","key_pkcs8":"AAAA","directory":null,"extra":1,
      "urls":{"newNonce":"n","newAccount":"a","newOrder":"o","keyChange":"k","meta":{"x":1}}})");
  ASSERT_TRUE(c) << c.error();
  EXPECT_FALSE(c->directory);
  ASSERT_TRUE(c->urls);
  // The nested meta object is dropped and the four plain URLs keep their order, so index 2 is
  // newOrder.
  EXPECT_EQ(c->urls->size(), 4u);
  EXPECT_EQ(c->urls->at(2).second, "o");
}

TEST(AccountFile, RefusesWhatIsNotACredentialsRecord) {
  const char* cases[] = {
      R"({"id":"i","key_pkcs8":"AA=="})",          // padding
      R"({"id":"i","key_pkcs8":"A+/A"})",          // standard alphabet
      R"({"key_pkcs8":"AAAA"})",                   // no id
      R"({"id":"i"})",                             // no key
      R"({"id":"i","id":"j","key_pkcs8":"AAAA"})", // duplicate
      R"({"id":1,"key_pkcs8":"AAAA"})",            // wrong type
      R"({"id":"i","key_pkcs8":"AAAA","urls":{"newNonce":"n"}})",
      "not json",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(acme::parse_credentials(text));
  }
  // Column 14 is the closing quote of the second "id": the repeat is reported at the name, before
  // its value is read.
  EXPECT_EQ(acme::parse_credentials(R"({"id":"i","id":"j","key_pkcs8":"AAAA"})").error(),
            "duplicate field `id` at line 1 column 14");
}

}  // namespace
