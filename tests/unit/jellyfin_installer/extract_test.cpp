/*
 * Unpacks archives made on the spot into a temporary folder and checks what lands on disk, above
 * all for entries that try to leave the destination. Each test creates a Scratch, writes an
 * archive beside the destination, calls extract() and then compares files, modes or error text.
 * Some tests patch the archive's bytes after writing it, to reach states the writer does not
 * produce. A sentinel file in a sibling folder, and in some tests a listing of all that lies
 * outside the destination, reveal a write that escaped.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "jellyfin/installer/installer.h"
#include "unit/jellyfin_installer/archives.h"

namespace fs = std::filesystem;
using namespace test_archives;
using jellyfin::installer::extract;

namespace {

// A file that cannot be opened reads as empty, so a comparison with non-empty text also proves
// that the file exists.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Owns a temporary tree with outside/sentinel in it and removes it at the end. The process id
// keeps parallel test runs apart; within one process, two live objects need different tags,
// because the constructor deletes what it finds under its name. dest is deliberately not created,
// as extract() has to do that.
class Scratch {
 public:
  explicit Scratch(const std::string& tag) {
    root_ = fs::temp_directory_path() / ("extract-" + std::to_string(::getpid()) + "-" + tag);
    fs::remove_all(root_);
    fs::create_directories(root_ / "outside");
    std::ofstream(root_ / "outside" / "sentinel") << "untouched";
  }
  ~Scratch() { fs::remove_all(root_); }
  const fs::path& root() const { return root_; }
  fs::path dest() const { return root_ / "dest"; }

  // Everything below the scratch folder but outside the destination, links not followed.
  std::set<std::string> outside_dest() const {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it) {
      const auto rel = it->path().lexically_relative(root_).string();
      // The slash keeps a sibling such as "dest2" on the list. dest itself is listed but not
      // entered, so a caller comparing listings from before and after the extraction has to erase
      // it.
      if (rel == "dest" || rel.starts_with("dest/")) {
        if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
        if (rel != "dest") continue;
      }
      out.insert(rel);
    }
    return out;
  }

 private:
  fs::path root_;
};

// Looks at a link itself and not at its target. The result includes the file type bits, so callers
// mask it, and a missing path gives 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}

}  // namespace

// A bad name is skipped or re-rooted and the rest still unpacks, whereas a link that leads
// outside, or a file through a link, ends the extraction with an error. What was unpacked before
// the error stays, such as "here" in the row that climbs through another link.
TEST(Extract, HostileTarEntriesNeverLandOutsideTheDestination) {
  struct Case {
    const char* why;
    std::vector<Entry> entries;
    std::string error_start;          // empty: extraction succeeds
    std::vector<std::string> inside;  // must exist below dest
    std::vector<std::string> absent;  // must not exist below dest
  };
  // Seen from a link directly in dest, this leads to the folder with the sentinel.
  const std::string up = "../outside";
  // For tar a parent component is enough to skip the entry, even in "a/../y", which would stay
  // inside. Leading slashes, drive prefixes and single dots are only removed, so "C:/win/x" lands
  // as win/x.
  const Case cases[] = {
      {"parent component: skipped", {reg("../x", "evil"), reg("ok", "ok")}, "", {"ok"}, {}},
      {"parent component in the middle: skipped",
       {reg("a/../../x", "evil"), reg("a/../y", "evil")},
       "",
       {},
       {"a", "y"}},
      {"absolute name: re-rooted", {reg("/opt/x", "x")}, "", {"opt/x"}, {}},
      {"dot components: dropped", {reg("./a/./b", "b")}, "", {"a/b"}, {}},
      {"drive prefix: dropped", {reg("C:/win/x", "x")}, "", {"win/x"}, {}},
      {"empty name after cleaning: skipped", {dir("./"), reg("/", "")}, "", {}, {}},
      {"symlink pointing outside, then a file through it",
       {sym("link", up), reg("link/evil", "evil")},
       "tar: link `",
       {},
       {"link"}},
      {"absolute symlink", {sym("abs", "/etc")}, "tar: link `", {}, {"abs"}},
      {"symlink climbing out through another link",
       {sym("here", "."), sym("out", "here/../outside")},
       "tar: link `",
       {"here"},
       {"out"}},
      {"symlink that a later link turns into an escape",
       {sym("l", "m/../outside"), sym("m", ".")},
       "tar: link `",
       {},
       {}},
      {"file through a symlink that stays inside",
       {dir("v1"), sym("current", "v1"), reg("current/file", "x")},
       "tar: trying to unpack outside of destination path: ",
       {"current"},
       {"v1/file"}},
      {"hard link climbing out", {hard("h", "../outside/sentinel")}, "tar: link `", {}, {"h"}},
      {"hard link to an absolute path: re-rooted, so nothing to link to",
       {hard("h", "/outside/sentinel")},
       "tar: failed to unpack `",
       {},
       {"h"}},
      {"hard link to a symlink", {sym("s", "x"), hard("h", "s")}, "tar: link `", {"s"}, {"h"}},
      {"good links",
       {reg("data/a", "a"), hard("data/b", "data/a"), sym("data/c", "a"), sym("top", "data/c")},
       "",
       {"data/a", "data/b", "data/c", "top"},
       {}},
      {"rewriting a hard-linked name leaves the other name alone",
       {reg("a", "first"), hard("b", "a"), reg("b", "second")},
       "",
       {"a", "b"},
       {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Scratch s("tar" + std::to_string(n++));
    const auto archive = s.root() / "a.tar.xz";
    make_archive(archive, c.entries, Format::tar_xz);
    // Taken after the archive is written, so that file is in both listings and does not count as a
    // difference.
    const auto before = s.outside_dest();
    auto r = extract(archive, "tar.xz", s.dest());
    if (c.error_start.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
    }
    auto after = s.outside_dest();
    after.erase("dest");
    EXPECT_EQ(after, before);
    EXPECT_EQ(read(s.root() / "outside" / "sentinel"), "untouched");
    // The status of the link itself is asked for, because some expected links dangle: "s" points
    // to an "x" that was never unpacked, and following it would report it as missing.
    for (const auto& p : c.inside) EXPECT_TRUE(fs::exists(fs::symlink_status(s.dest() / p))) << p;
    for (const auto& p : c.absent) EXPECT_FALSE(fs::exists(fs::symlink_status(s.dest() / p))) << p;
  }
}

TEST(Extract, TarKeepsPermissionsButNoSpecialBits) {
  Scratch s("modes");
  const auto archive = s.root() / "a.tar.xz";
  // The folder "ro" comes before the file inside it. If its mode 0555 were applied as it stands,
  // an ordinary user could not create ro/inside; with the owner's bits added it becomes 0755.
  make_archive(archive,
               {dir("bin", 02775), reg("bin/tool", "#!/bin/sh\n", 04755), reg("bin/data", "d", 06640), dir("ro", 0555),
                reg("ro/inside", "x", 0444)},
               Format::tar_xz);
  ASSERT_TRUE(extract(archive, "tar.xz", s.dest()));
  // The mask 07777 keeps the setuid, setgid and sticky bits in the comparison, so a leftover one
  // would show. Under the common umask 022 the group write bit in 0775 survives only if the mode
  // is set explicitly.
  EXPECT_EQ(mode_of(s.dest() / "bin") & 07777, 0775u);
  EXPECT_EQ(mode_of(s.dest() / "bin/tool") & 07777, 0755u);
  EXPECT_EQ(mode_of(s.dest() / "bin/data") & 07777, 0640u);
  EXPECT_EQ(mode_of(s.dest() / "ro") & 07777, 0755u) << "the owner can always write into unpacked folders";
  EXPECT_EQ(mode_of(s.dest() / "ro/inside") & 07777, 0444u);
}

TEST(Extract, NeverWritesThroughALinkAlreadyInTheDestination) {
  Scratch s("prelink");
  // The destination is made by hand here so that both links are in place before extraction starts.
  fs::create_directories(s.dest());
  fs::create_symlink("../outside/sentinel", s.dest() / "config");
  fs::create_directory_symlink("../outside", s.dest() / "dir");
  const auto archive = s.root() / "a.tar.xz";
  // A link at the very name of the entry is replaced by the new file, not followed to the
  // sentinel.
  make_archive(archive, {reg("config", "replaced")}, Format::tar_xz);
  ASSERT_TRUE(extract(archive, "tar.xz", s.dest()));
  EXPECT_FALSE(fs::is_symlink(s.dest() / "config"));
  EXPECT_EQ(read(s.dest() / "config"), "replaced");
  EXPECT_EQ(read(s.root() / "outside" / "sentinel"), "untouched");

  // A link in the middle of the path is different: it is neither followed nor replaced, and
  // extraction fails.
  make_archive(archive, {reg("dir/sentinel", "evil")}, Format::tar_xz);
  auto r = extract(archive, "tar.xz", s.dest());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "tar: trying to unpack outside of destination path: " + s.dest().string());
  EXPECT_EQ(read(s.root() / "outside" / "sentinel"), "untouched");
}

// Zip names follow other rules than tar names. Parent components are resolved, so "a/../kept"
// lands as kept and only names that climb above the top are skipped. Absolute names and drive
// prefixes are skipped too, not re-rooted.
TEST(Extract, ZipNamesThatLeaveTheTopAreSkipped) {
  Scratch s("zip");
  const auto archive = s.root() / "a.zip";
  // Backslashes count as separators: "w\in\dows" gives two folders and a file, and the trailing
  // one in "b\" makes b a folder.
  make_archive(archive,
               {reg("../x", "evil"), reg("a/../../x", "evil"), reg("C:\\x", "evil"), reg("c:/x", "evil"),
                reg("\\x", "evil"), reg("/x", "evil"), dir("a/"), reg("b\\", ""), reg("a/../kept", "k"),
                reg("w\\in\\dows", "w"), sym("link", "../outside/sentinel"), reg("suid", "s", 04755)},
               Format::zip);
  const auto before = s.outside_dest();
  ASSERT_TRUE(extract(archive, "zip", s.dest())) << "skipped names are no error";
  auto after = s.outside_dest();
  after.erase("dest");
  EXPECT_EQ(after, before);
  EXPECT_EQ(read(s.root() / "outside" / "sentinel"), "untouched");
  // Comparing the full set catches surplus files as well as missing ones, such as an "x" left by
  // one of the skipped names.
  std::set<std::string> got;
  for (auto& e : fs::recursive_directory_iterator(s.dest())) got.insert(e.path().lexically_relative(s.dest()).string());
  EXPECT_EQ(got, (std::set<std::string>{"a", "b", "kept", "w", "w/in", "w/in/dows", "link", "suid"}));
  EXPECT_TRUE(fs::is_directory(s.dest() / "b"));
  EXPECT_EQ(read(s.dest() / "kept"), "k");
  EXPECT_FALSE(fs::is_symlink(s.dest() / "link")) << "a zip link is a plain file holding its text";
  EXPECT_EQ(read(s.dest() / "link"), "../outside/sentinel");
  EXPECT_EQ(mode_of(s.dest() / "suid") & 07000, 0u);
}

// The zip writer cannot make a name holding NUL, so the bytes are patched afterwards, in
// the local header and in the central directory alike.
TEST(Extract, ZipNamesHoldingNulAreSkipped) {
  Scratch s("zipnul");
  const auto archive = s.root() / "a.zip";
  make_archive(archive, {reg("evil_ok", "evil"), reg("kept", "k")}, Format::zip);
  std::string bytes = read(archive);
  // Index 4 is the underscore, so "evil_ok" turns into "evil", NUL, "ok". The length is unchanged
  // and the offsets in the zip stay valid. A patched name no longer matches, which ends the loop.
  // Code that stopped at the NUL would create a file "evil", and the set below would show it.
  for (std::size_t at; (at = bytes.find("evil_ok")) != std::string::npos;) bytes[at + 4] = '\0';
  std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;
  ASSERT_TRUE(extract(archive, "zip", s.dest())) << "a skipped name is no error";
  std::set<std::string> got;
  for (auto& e : fs::recursive_directory_iterator(s.dest())) got.insert(e.path().lexically_relative(s.dest()).string());
  EXPECT_EQ(got, (std::set<std::string>{"kept"}));
}

TEST(Extract, FailuresNameTheirCause) {
  Scratch s("fail");
  const auto good = s.root() / "good.tar.xz";
  make_archive(good, {reg("a", std::string(100000, 'a'))}, Format::tar_xz);
  const std::string bytes = read(good);
  // Writes the bytes and returns the path. The stream is a temporary that closes at the end of its
  // statement, so the file is complete before it is used.
  auto put = [&](const char* name, const std::string& data) {
    std::ofstream(s.root() / name, std::ios::binary) << data;
    return s.root() / name;
  };
  const auto truncated = put("truncated.tar.xz", bytes.substr(0, bytes.size() / 2));
  std::string flipped = bytes;
  // XOR with a nonzero value is sure to change the byte, and the middle of the file lies in the
  // compressed data, away from the stream's header and footer.
  flipped[flipped.size() / 2] ^= 0x55;
  const auto corrupt = put("corrupt.tar.xz", flipped);
  const auto not_xz = put("plain.tar.xz", "this is not an xz stream at all");
  const auto not_zip = put("bad.zip", "PK but not really a zip archive, no central directory here");
  const auto encrypted = s.root() / "encrypted.zip";
  make_archive(encrypted, {reg("secret", "data")}, Format::zip_encrypted);

  struct Case {
    const char* why;
    fs::path archive;
    std::string format;
    std::string error;  // exact, or a prefix when it ends with '*'
  };
  // The format comes from the argument and not from the file name: the good archive fails in the
  // first row just because it is called "tar.gz" there.
  const Case cases[] = {
      {"unknown format", good, "tar.gz", "unsupported archive format tar.gz"},
      {"missing archive", s.root() / "none.zip", "zip", "No such file or directory (os error 2)"},
      {"broken-off xz stream", truncated, "tar.xz", "tar: *"},
      {"damaged xz stream", corrupt, "tar.xz", "tar: *"},
      {"not xz", not_xz, "tar.xz", "tar: xz: file format not recognized"},
      {"not a zip", not_zip, "zip", "zip: *"},
      {"encrypted zip entry", encrypted, "zip", "zip: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Cleared for each case, so the folder check at the end proves that this very call created it,
    // even when the archive is missing.
    fs::remove_all(s.dest());
    auto r = extract(c.archive, c.format, s.dest());
    ASSERT_FALSE(r);
    // The star is cut off before comparing: "tar: *" accepts whatever begins with "tar: ".
    if (c.error.ends_with('*'))
      EXPECT_TRUE(r.error().starts_with(c.error.substr(0, c.error.size() - 1))) << r.error();
    else
      EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(fs::is_directory(s.dest())) << "the destination is created first";
  }
}

TEST(Extract, AZipEntryWithABadChecksumFails) {
  Scratch s("crc");
  const auto archive = s.root() / "a.zip";
  const std::string payload(5000, 'z');
  make_archive(archive, {reg("big", payload)}, Format::zip);
  std::string bytes = read(archive);
  // Change the recorded CRC-32 in the data descriptor and the central directory.
  auto damage = [&](std::string_view signature, std::size_t offset) {
    const auto at = bytes.find(signature);
    if (at != std::string::npos) bytes[at + offset] ^= 0x01;
    return at != std::string::npos;
  };
  // A zip may do without a data descriptor, so not finding one is accepted. The central directory
  // must exist. The CRC sits 4 bytes into the descriptor and 16 bytes into the directory header,
  // counted from the signature.
  damage(std::string_view("PK\x07\x08", 4), 4);
  ASSERT_TRUE(damage(std::string_view("PK\x01\x02", 4), 16));
  std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;
  auto r = extract(archive, "zip", s.dest());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("zip: ")) << r.error();
}

// Twelve files of 200000 bytes make 2.4 MB of input for the threaded encoder. A reader that
// stopped after the first block would lose the later files.
TEST(Extract, AMultiBlockStreamUnpacksWhole) {
  Scratch s("multi");
  std::vector<Entry> entries;
  std::string expected;
  for (int i = 0; i < 12; ++i) {
    std::string data;
    // Since 13 is half of 26, each file alternates between two letters: "anan" for i = 0, "huhu"
    // for i = 1. The first letter differs in all twelve, so mixed-up contents would be noticed.
    for (int j = 0; j < 200000; ++j) data += static_cast<char>('a' + (i * 7 + j * 13) % 26);
    entries.push_back(reg("part/" + std::to_string(i), data));
  }
  const auto archive = s.root() / "big.tar.xz";
  make_archive(archive, entries, Format::tar_xz_multi_block);
  ASSERT_TRUE(extract(archive, "tar.xz", s.dest()));
  for (const auto& e : entries) EXPECT_EQ(read(s.dest() / e.name), e.content) << e.name;
}
