// The embedded files' lookup rules and the event broadcast's loss rule.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>

#include "web/assets.h"
#include "web/detail/state.h"

namespace fs = std::filesystem;
using namespace web::assets;

namespace {

// The key form that lookups settle on: one leading slash, forward slashes only and no trailing
// slash. It serves both as the expected key and as a request path. The script's name is written
// out in this file, so a dist with another name for it needs these tests changed too.
const char* kScript = "/assets/index-DUG_isIC.js";

// Reads a file under dist at run time, so the embedded bytes are compared with the files on disk.
// TQ_SOURCE_DIR must name the source tree; if it is unset the check fails but the test goes on
// from the current directory. A file that can't be opened gives an empty string with no failure
// here.
std::string dist_file(const std::string& rel) {
  const char* source = std::getenv("TQ_SOURCE_DIR");
  EXPECT_NE(source, nullptr);
  std::ifstream in(fs::path(source ? source : ".") / "dist" / rel, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(AssetKey, NormalisesSeparatorsAndKeepsParentSteps) {
  struct Case { const char* path; const char* key; };
  // Empty and "." segments vanish, backslashes count as slashes, and an empty path becomes "/". A
  // ".." is kept as it is rather than resolved, so "/../index.html" does not turn into
  // "/index.html".
  const Case cases[] = {
      {"assets/index-DUG_isIC.js", kScript}, {"/assets//index-DUG_isIC.js", kScript},
      {"\\assets\\index-DUG_isIC.js", kScript}, {"/./assets/./index-DUG_isIC.js/", kScript},
      {"", "/"}, {"/", "/"}, {"/../index.html", "/../index.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_key(c.path), c.key) << c.path;
}

TEST(LookupAsset, ServesEachFileAndFallsBackToTheStartPage) {
  const std::string page = dist_file("index.html");
  const std::string script = dist_file("assets/index-DUG_isIC.js");
  struct Case { const char* path; std::string bytes; const char* type; };
  // "%61" is "a", so percent escapes must be decoded before the key is matched. Paths that match
  // no file, "/../index.html" among them, still succeed and return the start page.
  const Case cases[] = {
      {"/index.html", page, "text/html"},
      {"", page, "text/html"},
      {"/assets/index-DUG_isIC.js/", script, "text/javascript"},
      {"/%61ssets/index-DUG_isIC.js", script, "text/javascript"},
      {"/assets/index-oaOBiihv.css", dist_file("assets/index-oaOBiihv.css"), "text/css"},
      {"/dashboard", page, "text/html"},
      {"/dashboard/", page, "text/html"},
      {"/missing.js", page, "text/html"},  // recognised by content, not by name
      {"/../index.html", page, "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = lookup_asset(c.path);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->bytes, c.bytes);
    EXPECT_EQ(r->mime_type, c.type);
    // No policy was passed in, so not even the start page gets a header.
    EXPECT_FALSE(r->csp_header);
  }
}

TEST(LookupAsset, StartPagePolicyCarriesTheScriptHashAndNoNonce) {
  const std::string script = dist_file("assets/index-DUG_isIC.js");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  // The digest's 32 bytes become 44 base64 characters; with 8 for the opening quote and "sha256-"
  // and 1 for the closing quote, that makes 53.
  const std::string source = "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
  ASSERT_EQ(source.size(), 53u);

  const std::string policy = "default-src 'self'; img-src 'self' data:; script-src 'self'";
  // The start page is reached by empty path, by name and by fallback; each way must add the hash
  // straight after 'self' in script-src and leave img-src as it was.
  for (const char* path : {"", "/index.html", "/dashboard/"}) {
    auto r = lookup_asset(path, policy);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->csp_header) << path;
    EXPECT_NE(r->csp_header->find("script-src 'self' " + source), std::string::npos) << *r->csp_header;
    EXPECT_EQ(r->csp_header->find("nonce"), std::string::npos);
    EXPECT_NE(r->csp_header->find("img-src 'self' data:"), std::string::npos);
  }
  // The policy belongs to the page alone: the script gets no header even when one is passed.
  EXPECT_FALSE(lookup_asset(kScript, policy)->csp_header);
}

TEST(MediaType, ContentFirstThenTheExtension) {
  struct Case { const char* name; const char* bytes; const char* type; };
  // Leading white space is skipped before the tag check, and a tag must match whole, so "<p>"
  // counts and "<pre>" does not. The .svg ending wins over HTML content. An upper-case ending or
  // none at all gives text/html.
  const Case cases[] = {
      {"x.js", "  \n<!doctype html>", "text/html"},
      {"x.js", "<p>", "text/html"},
      {"x.js", "<pre>", "text/javascript"},  // not one of the tags
      {"x.svg", "<html>", "image/svg+xml"},
      {"x.mjs", "", "text/javascript"}, {"a.less", "", "text/css"}, {"a.ico", "", "image/vnd.microsoft.icon"},
      {"a.JSON", "", "text/html"},      {"noext", "", "text/html"}, {"a.txt", "", "text/plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(media_type(c.name, c.bytes), c.type) << c.name << " " << c.bytes;
}

TEST(Brotli, ABrokenStreamGivesNothing) {
  const auto files = EmbeddedFileTable::instance().list();
  // Adding or removing an embedded file means changing this count.
  ASSERT_EQ(files.size(), 3u);
  for (const auto& [path, stored] : files) {
    EXPECT_TRUE(brotli_decode(stored, stored.size())) << path;
    // Half a stream must give an empty result, not the part that could be decoded.
    EXPECT_FALSE(brotli_decode(stored.substr(0, stored.size() / 2), stored.size())) << path;
  }
}

// The number lands in data, which the broadcast test reads back to see which events were kept.
web::detail::PanelEvent log_event(int n) { return {std::to_string(n), "log"}; }

TEST(Broadcast, ALaggingReceiverIsToldOnceAndGoesOnWithTheOldestKept) {
  web::detail::Broadcast events(4);
  EXPECT_EQ(events.subscribers(), 0u);
  auto rx = events.subscribe();
  EXPECT_EQ(events.subscribers(), 1u);
  // Six events into room for four push out 1 and 2. The receiver first gets a single Lagged,
  // however many were lost, then 3 to 6.
  for (int i = 1; i <= 6; ++i) events.send(log_event(i));
  std::vector<std::string> got;
  while (auto r = rx.try_recv()) {
    if (std::holds_alternative<web::detail::Lagged>(*r)) got.push_back("resync");
    else got.push_back(std::get<web::detail::PanelEvent>(*r).data);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"resync", "3", "4", "5", "6"}));
  {
    // The inner scope ends this receiver's life, which must bring the subscriber count back to 1.
    auto late = events.subscribe();  // sees nothing sent before it subscribed
    EXPECT_FALSE(late.try_recv());
    EXPECT_EQ(events.subscribers(), 2u);
  }
  EXPECT_EQ(events.subscribers(), 1u);
}

TEST(SignIn, TokensLiveUnder120WholeSeconds) {
  using namespace std::chrono;
  // A fixed start time keeps the test off the real clock: 119.999 s is still alive, exactly 120 s
  // is not.
  const steady_clock::time_point t0{seconds(1000)};
  EXPECT_TRUE(web::detail::token_alive(t0, t0 + milliseconds(119'999)));
  EXPECT_FALSE(web::detail::token_alive(t0, t0 + seconds(120)));
  const auto token = web::detail::random_token();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(token, web::detail::random_token());
}

}  // namespace
