/*
 * Checks how Jellyfin's network.xml is rendered from the port and HTTPS settings and whatever text
 * exists already, and how the result reaches the disk. The render cases compare whole documents,
 * so order, spacing and escaping all count. The write tests tell a replaced file from an untouched
 * one by its inode number. The last two tests put an obstacle in the way and check that the step
 * reports an error or carries on, without throwing and without damaging the old file.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "jellyfin/netconfig/netconfig.h"
#include "support/files.h"

namespace fs = std::filesystem;
using jellyfin::JellyfinConfig;
using jellyfin::JellyfinHttps;
using jellyfin::netconfig::render;
using jellyfin::netconfig::write_network_xml;
using jellyfin::netconfig::xml_escape;

namespace {

// Ends with a line feed, as the elements that follow start with their own indentation.
const std::string kHead =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<NetworkConfiguration xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">\n";
// Starts with the line feed that the last element leaves out, so head, elements and tail can be
// joined directly. A list of elements put in between must not end with one.
const std::string kTail = "\n</NetworkConfiguration>\n";

// Without a certificate bundle HTTPS is off, yet both ports are still written.
JellyfinConfig plain() { return JellyfinConfig{std::nullopt, 8096, 8920}; }
// The path holds an ampersand and an apostrophe, the password a quote and angle brackets, so the
// expected text shows which of them are escaped.
JellyfinConfig secure() {
  return JellyfinConfig{JellyfinHttps{"/data/jelly & fin's/https.pfx", "0123abcd\"<>"}, 8096, 8920};
}

// The order matters: elements that an existing file lacks are appended in this sequence, and a new
// file consists of exactly these lines.
const std::string kPlainLines =
    "  <InternalHttpPort>8096</InternalHttpPort>\n"
    "  <InternalHttpsPort>8920</InternalHttpsPort>\n"
    "  <PublicHttpPort>8096</PublicHttpPort>\n"
    "  <PublicHttpsPort>8920</PublicHttpsPort>\n"
    "  <EnableHttps>false</EnableHttps>\n"
    "  <RequireHttps>false</RequireHttps>\n"
    "  <CertificatePath></CertificatePath>\n"
    "  <CertificatePassword></CertificatePassword>\n"
    "  <EnableRemoteAccess>true</EnableRemoteAccess>\n"
    "  <AutoDiscovery>true</AutoDiscovery>";

// The stream closes on return, so a stat or read that follows sees the complete text. The folder
// must exist already.
void put(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

using testsupport::TempDir;

}  // namespace

TEST(NetworkXml, EscapesAmpersandFirstAndKeepsTheApostrophe) {
  // If the ampersand came last, the one in a fresh &lt; would be escaped again to &amp;lt;. Input
  // that looks escaped already is still plain text, so &amp; becomes &amp;amp;.
  EXPECT_EQ(xml_escape(R"(a&b<c>d"e'f&amp;)"), "a&amp;b&lt;c&gt;d&quot;e'f&amp;amp;");
}

TEST(NetworkXml, RendersFromExistingText) {
  // A file Jellyfin wrote: unmanaged settings in their own form (attributes, nested
  // elements, inner comments, empty-element tags, a prefixed name) and managed ones
  // mixed in, with stale values and attributes.
  const std::string jellyfin_file =
      "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n"
      "<!-- outside the root -->\n"
      "<NetworkConfiguration a=\"1\" xmlns:q=\"urn:q\">\n"
      "  <BaseUrl />\n"
      "  <!-- between children -->\n"
      "  <InternalHttpPort kind=\"x\">1</InternalHttpPort>\n"
      "\n"
      "  <KnownProxies>\n"
      "    <string>10.0.0.1</string>   <!-- kept -->\n"
      "    <string a='&amp;'>x&lt;y</string>\n"
      "  </KnownProxies>\n"
      "  <q:AutoDiscovery>false</q:AutoDiscovery>\n"
      "  <EnableIPv6>false</EnableIPv6><EnableIPv4>true</EnableIPv4>\n"
      "  <PublicHttpPort/>\n"
      "  <InternalHttpPort>2</InternalHttpPort>\n"
      "</NetworkConfiguration>\n"
      "<?trailing pi?>\n";

  struct Case {
    const char* why;
    // No value means that there is no file, which differs from a file whose text cannot be used,
    // though both lead to a fresh document.
    std::optional<std::string> existing;
    JellyfinConfig config;
    std::string expected;
  };
  // In the long case both InternalHttpPort elements become 8096 and lose their attribute, and
  // q:AutoDiscovery is matched by its local name and written without the prefix. The root's
  // attributes, the comments between its children and everything outside the root are dropped,
  // while the inside of KnownProxies stays as it was. The two elements that shared a line get one
  // each. The seven managed elements not found in the file follow at the end.
  const Case cases[] = {
      {"no file: the managed elements alone, in table order", std::nullopt, plain(), kHead + kPlainLines + kTail},
      {"HTTPS on: escaped path and password, both HTTPS ports", std::nullopt, secure(),
       kHead +
           "  <InternalHttpPort>8096</InternalHttpPort>\n"
           "  <InternalHttpsPort>8920</InternalHttpsPort>\n"
           "  <PublicHttpPort>8096</PublicHttpPort>\n"
           "  <PublicHttpsPort>8920</PublicHttpsPort>\n"
           "  <EnableHttps>true</EnableHttps>\n"
           "  <RequireHttps>false</RequireHttps>\n"
           "  <CertificatePath>/data/jelly &amp; fin's/https.pfx</CertificatePath>\n"
           "  <CertificatePassword>0123abcd&quot;&lt;&gt;</CertificatePassword>\n"
           "  <EnableRemoteAccess>true</EnableRemoteAccess>\n"
           "  <AutoDiscovery>true</AutoDiscovery>" +
           kTail},
      {"foreign elements byte for byte, managed ones in place, missing ones appended", jellyfin_file, plain(),
       kHead +
           "  <BaseUrl />\n"
           "  <InternalHttpPort>8096</InternalHttpPort>\n"
           "  <KnownProxies>\n"
           "    <string>10.0.0.1</string>   <!-- kept -->\n"
           "    <string a='&amp;'>x&lt;y</string>\n"
           "  </KnownProxies>\n"
           "  <AutoDiscovery>true</AutoDiscovery>\n"
           "  <EnableIPv6>false</EnableIPv6>\n"
           "  <EnableIPv4>true</EnableIPv4>\n"
           "  <PublicHttpPort>8096</PublicHttpPort>\n"
           "  <InternalHttpPort>8096</InternalHttpPort>\n"
           "  <InternalHttpsPort>8920</InternalHttpsPort>\n"
           "  <PublicHttpsPort>8920</PublicHttpsPort>\n"
           "  <EnableHttps>false</EnableHttps>\n"
           "  <RequireHttps>false</RequireHttps>\n"
           "  <CertificatePath></CertificatePath>\n"
           "  <CertificatePassword></CertificatePassword>\n"
           "  <EnableRemoteAccess>true</EnableRemoteAccess>" +
           kTail},
      {"another root element: rebuilt from the managed elements",
       "<?xml version=\"1.0\"?><ServerConfiguration><Foo>1</Foo></ServerConfiguration>", plain(),
       kHead + kPlainLines + kTail},
      {"not well-formed: rebuilt", "<NetworkConfiguration><Foo>1</Bar></NetworkConfiguration>", plain(),
       kHead + kPlainLines + kTail},
      {"unbound prefix is not well-formed either", "<NetworkConfiguration><x:Foo>1</x:Foo></NetworkConfiguration>",
       plain(), kHead + kPlainLines + kTail},
      {"root with a namespace prefix is still recognised by its local name",
       "<n:NetworkConfiguration xmlns:n=\"urn:n\"><Foo>1</Foo></n:NetworkConfiguration>", plain(),
       kHead + "  <Foo>1</Foo>\n" + kPlainLines + kTail},
      {"the rendered file under repeated byte-order marks renders to itself",
       "\xEF\xBB\xBF\xEF\xBB\xBF" + kHead + kPlainLines + kTail, plain(), kHead + kPlainLines + kTail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::optional<std::string_view> existing;
    // Only a view of the case's own string, which outlives the call to render.
    if (c.existing) existing = *c.existing;
    EXPECT_EQ(render(existing, c.config), c.expected);
  }
}

TEST(NetworkXml, WritesOnlyWhenTheTextChanges) {
  TempDir dir("netconfig");
  const auto file = dir.path / "network.xml";

  ASSERT_TRUE(write_network_xml(dir.path, secure()));
  const std::string first = testsupport::read_file(file);
  // With no file in the folder, the written text is that of a render without existing text.
  EXPECT_EQ(first, render(std::nullopt, secure()));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask removes the file type bits, leaving read and write for the owner and nothing for
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds the bundle's password";

  // An unchanged configuration leaves the file alone: same inode, no temporary file.
  const auto inode = st.st_ino;
  ASSERT_TRUE(write_network_xml(dir.path, secure()));
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // A rewrite would have put a new file in place, so an equal inode shows that nothing was
  // written.
  EXPECT_EQ(st.st_ino, inode);

  // HTTPS switched off: rewritten with empty certificate elements.
  ASSERT_TRUE(write_network_xml(dir.path, plain()));
  EXPECT_EQ(testsupport::read_file(file), kHead + kPlainLines + kTail);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The new file is made while the old one still exists, so the two cannot have the same inode
  // number.
  EXPECT_NE(st.st_ino, inode);
}

TEST(NetworkXml, RewritesUnreadableOrMarkedFilesOnceThenStaysStable) {
  struct Case {
    const char* why;
    std::string content;
  };
  // In the first case only the mark differs from the wanted text, so the comparison has to look at
  // the raw bytes. In the second the one bad byte makes the whole text unusable, and Foo is lost
  // with it.
  const Case cases[] = {
      {"byte-order mark before the rendered content", "\xEF\xBB\xBF" + kHead + kPlainLines + kTail},
      {"not valid UTF-8", kHead + "  <Foo>\xFF</Foo>\n" + kPlainLines + kTail},
      {"empty file", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A fresh folder for each case, so the inode comparison concerns only the file put there.
    TempDir dir("netconfig");
    const auto file = dir.path / "network.xml";
    put(file, c.content);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    ASSERT_TRUE(write_network_xml(dir.path, plain()));
    EXPECT_EQ(testsupport::read_file(file), kHead + kPlainLines + kTail);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    // The content was not byte for byte what render gives, so the first call has to replace the
    // file.
    EXPECT_NE(after.st_ino, before.st_ino);
    ASSERT_TRUE(write_network_xml(dir.path, plain()));
    struct stat again {};
    ASSERT_EQ(::stat(file.c_str(), &again), 0);
    // The second call finds its own output and leaves it alone. Otherwise the file would be
    // replaced on each call.
    EXPECT_EQ(again.st_ino, after.st_ino);
  }
}

// Whatever stands in the file's place is no existing text: never an exception out of the
// step. A folder cannot be renamed over, so that one ends as a write error to publish.
TEST(NetworkXml, AnUnreadableFileIsNoExistingText) {
  for (const auto& c : testsupport::kUnreadableCases) {
    SCOPED_TRACE(c.why);
    TempDir dir("netconfig");
    const auto file = dir.path / "network.xml";
    testsupport::make_unreadable(file, c.kind, 2 << 20);
    const auto written = write_network_xml(dir.path, plain());
    if (c.kind == testsupport::Unreadable::folder) {
      ASSERT_FALSE(written);
      // The folder could not be read, which counts as no text, so the step got as far as the final
      // rename and failed there.
      EXPECT_TRUE(written.error().starts_with("rename to ")) << written.error();
      // No file was published, so there is nothing to read back.
      continue;
    }
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(testsupport::read_file(file), kHead + kPlainLines + kTail);
  }
}

TEST(NetworkXml, AFailedWriteReportsTheErrorAndKeepsTheOldFile) {
  TempDir dir("netconfig");
  const auto file = dir.path / "network.xml";
  // Known content, so that the end of the test can show it survived.
  put(file, "old");
  std::expected<void, std::string> r;
  if (::geteuid() == 0) {
    // Root ignores folder permissions: a file-size limit makes the write itself fail.
    testsupport::ScopedFileSizeLimit limit(4);
    // The document is much longer than the limit allows, and the limit object goes out of scope
    // right after this call.
    r = write_network_xml(dir.path, plain());
  } else {
    // Without write permission on the folder no temporary file can be created in it, though the
    // existing file can still be read.
    fs::permissions(dir.path, fs::perms::owner_read | fs::perms::owner_exec);
    r = write_network_xml(dir.path, plain());
    // Restored before the assertions, as a failed one leaves the test at once and the folder's
    // content could then not be deleted.
    fs::permissions(dir.path, fs::perms::owner_all);
  }
  ASSERT_FALSE(r);
  // The text goes to a temporary file beside the target, named with 16 hexadecimal digits. A
  // failure while writing it therefore never touches network.xml itself.
  EXPECT_TRUE(std::regex_search(r.error(), std::regex(R"(^write .*/network\.xml\.[0-9a-f]{16}\.tmp: )"))) << r.error();
  EXPECT_EQ(testsupport::read_file(file), "old");
}
