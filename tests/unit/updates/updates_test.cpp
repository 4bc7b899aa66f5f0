/*
 * Checks the updater from feed text to configured state: versions are ordered, a release feed is
 * turned into an offer, an error or nothing, the installer's signature is checked against a public
 * key, and the build options decide how the update may run. Each part is called directly with
 * literal input, so no test downloads anything. The signatures come from throwaway keys made by
 * the fake, apart from the one test that takes the key built into the program. Failures are
 * compared by their full text, so rewording an error breaks these tests.
 */
#include <gtest/gtest.h>

#include "fakes/update_feed.h"
#include "update_build.h"
#include "updates/state.h"
#include "updates/feed.h"
#include "updates/minisign.h"

namespace {

TEST(Versions, FollowSemanticVersionOrder) {
  // `order` is the exact value expected for a against b: -1, 0 or 1.
  struct Case { const char* a; const char* b; int order; };
  const Case cases[] = {
      {"1.1.1", "1.1.1", 0},
      {"1.1.2", "1.1.1", 1},
      {"1.10.0", "1.9.9", 1},          // numeric, not text, order
      {"2.0.0", "10.0.0", -1},
      {"1.2.0-beta.1", "1.2.0", -1},   // a pre-release ranks below its release
      {"1.2.0-alpha", "1.2.0-alpha.1", -1},
      {"1.2.0-alpha.2", "1.2.0-alpha.10", -1},
      {"1.2.0-1", "1.2.0-alpha", -1},  // numeric identifiers rank below alphanumeric ones
      {"1.2.0+build.5", "1.2.0", 0},   // build metadata does not count
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(updates::feed::compare_versions(c.a, c.b), c.order);
    // Swapping the sides must negate the result. This catches a comparison that handles a
    // pre-release on one side only.
    EXPECT_EQ(updates::feed::compare_versions(c.b, c.a), -c.order);
  }
  // A malformed version gives an empty result, which differs from a result holding 0. The list
  // covers too few and too many numbers, leading zeros (also in a numeric pre-release identifier,
  // as in 1.2.3-01) and an empty pre-release after the dash.
  for (const char* bad : {"1.2", "1.2.3.4", "01.2.3", "1.2.x", "", "1.2.3-", "1.2.3-01"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(updates::feed::compare_versions(bad, "1.0.0"));
  }
}

TEST(Feed, OffersOnlyANewerReleaseForThisPlatform) {
  const std::string platforms =
      R"({"version":"1.2.0","notes":"Fixes","pub_date":"2026-12-01T10:00:00Z","platforms":{)"
      R"("windows-x86_64":{"url":"https://h/w.exe","signature":"W"},)"
      R"("linux-x86_64":{"url":"https://h/l.run","signature":"L"}}})";
  // The result has two layers: the outer one fails when the feed is unusable, the inner one is
  // empty when there is nothing to offer. Both must be checked before the release is read.
  auto r = updates::feed::read(platforms, "linux-x86_64", "1.1.1");
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->version, "1.2.0");
  EXPECT_EQ((*r)->notes, "Fixes");
  EXPECT_EQ((*r)->url, "https://h/l.run");
  EXPECT_EQ((*r)->signature, "L");

  // A feed without a `platforms` map carries url and signature at the top level, and these serve
  // the platform asked for. Notes are optional and stay empty here.
  auto flat =
      updates::feed::read(R"({"version":"1.1.2","url":"https://h/x","signature":"S"})", "linux-x86_64", "1.1.1");
  ASSERT_TRUE(flat && *flat);
  EXPECT_EQ((*flat)->url, "https://h/x");
  EXPECT_FALSE((*flat)->notes);

  // The second body has neither url nor signature and still is no error: for a version that is not
  // newer, the missing fields do not matter. The same gap in a 2.0.0 feed is refused in the next
  // test.
  for (const char* same : {R"({"version":"1.1.1","url":"u","signature":"s"})", R"({"version":"1.0.9"})"}) {
    auto none = updates::feed::read(same, "linux-x86_64", "1.1.1");
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none) << same;
  }
}

TEST(Feed, RefusesWhatItCannotUse) {
  struct Case { const char* why; const char* body; const char* error; };
  const Case cases[] = {
      {"not JSON", "<html>", "Could not fetch a valid release JSON from the remote"},
      {"no version", R"({"url":"u","signature":"s"})", "Could not fetch a valid release JSON from the remote"},
      {"no signature", R"({"version":"2.0.0","url":"u"})", "Could not fetch a valid release JSON from the remote"},
      {"bad version", R"({"version":"two","url":"u","signature":"s"})", "invalid version two in the release feed"},
      {"platform missing", R"({"version":"2.0.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
       "the platform linux-x86_64 was not found in the release feed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = updates::feed::read(c.body, "linux-x86_64", "1.1.1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(Minisign, AcceptsBothSignatureKindsFromTheConfiguredKey) {
  fakes::MinisignKey key;
  // The explicit length 15 (9 + 1 + 5) keeps the zero byte and what follows it; without it the
  // string would end at "installer". The data is then 100015 bytes long.
  const std::string data = std::string("installer\0bytes", 15) + std::string(100000, 'x');
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "ED" : "Ed");
    auto ok = updates::minisign::verify(key.public_key_b64(), key.sign(data, prehashed).feed_text(), data);
    EXPECT_TRUE(ok) << ok.error();
  }
}

TEST(Minisign, NamesWhatDoesNotMatch) {
  fakes::MinisignKey key, other;
  const std::string data = "the installer";
  auto good = key.sign(data);
  // Each variant changes one field of a valid signature after signing, so a failure can only come
  // from the check for that field.
  auto wrong_comment = good;
  wrong_comment.trusted_comment = "timestamp:1800000000";  // edited after signing
  auto wrong_kind = good;
  wrong_kind.algorithm = "Ex";
  // The key id still matches here, so the refusal has to come from checking the signature over the
  // data itself.
  auto ed_claimed = key.sign(data, true);
  ed_claimed.algorithm = "Ed";  // a hash signature presented as a plain one

  struct Case { const char* why; std::string signature; std::string data; const char* error; };
  const Case cases[] = {
      {"another key", other.sign(data).feed_text(), data,
       "The signature was created with a different key than the one provided"},
      {"tampered data", good.feed_text(), "the installer!", "The signature verification failed"},
      {"kind swapped", ed_claimed.feed_text(), data, "The signature verification failed"},
      {"trusted comment edited", wrong_comment.feed_text(), data, "Comment signature verification failed"},
      {"unknown kind", wrong_kind.feed_text(), data, "Unsupported signature algorithm"},
      {"not Base64", "%%%", data, "Invalid encoding in minisign data"},
      {"truncated file", fakes::b64("untrusted comment: x\n"), data, "Invalid encoding in minisign data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The public key stays the same for every case; only the signature or the data varies.
    auto r = updates::minisign::verify(key.public_key_b64(), c.signature, c.data);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(Minisign, TheBuiltInKeyIsAWellFormedPublicKey) {
  // A signature from another key must fail on the key id, not on the key's encoding.
  fakes::MinisignKey other;
  auto r = updates::minisign::verify(tq_build::kUpdatePublicKey, other.sign("x").feed_text(), "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The signature was created with a different key than the one provided");
  EXPECT_EQ(std::string_view(tq_build::kUpdatePublicKey).size(), 152u);
  // The kind set at build time must be one the updater knows, since an unknown name gives an empty
  // result.
  EXPECT_TRUE(updates::installer_kind(tq_build::kInstallerKind)) << tq_build::kInstallerKind;
}

TEST(UpdateState, TheInstallerKindDecidesUnattended) {
  struct Case { const char* name; bool unattended; };
  const Case cases[] = {{"program-file", true}, {"deb", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    updates::UpdateState state(nullptr);
    updates::BuildOptions build;
    build.feed_url = "http://127.0.0.1:9/latest.json";
    build.public_key = "key";
    // Dereferenced unchecked, which holds only for names `installer_kind` knows. A name added to
    // the table that it does not know must not get here; "msi" below is such a name.
    build.kind = *updates::installer_kind(c.name);
    state.configure(build, "/opt/tq/tavrelunequenvale");
    EXPECT_EQ(state.status().unattended, c.unattended);
    EXPECT_EQ(state.installation().kind, build.kind);
    EXPECT_EQ(state.installation().program_file, "/opt/tq/tavrelunequenvale");
    EXPECT_EQ(state.updater().endpoint, build.feed_url);
    EXPECT_EQ(state.updater().pubkey, "key");
  }
  EXPECT_FALSE(updates::installer_kind("msi"));
}

}  // namespace
