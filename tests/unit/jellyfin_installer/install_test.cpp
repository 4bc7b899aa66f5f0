/*
 * Checks the install step against real archives and folders on disk: searching an unpacked tree
 * for a program or the web folder, turning archives into a finished version folder, and writing
 * and reading the installed.json record. The three suites are aliases of one fixture, which gives
 * each test a folder of its own under the system's temporary directory and removes it afterwards.
 * Tests lay out files with touch, put or make_archive, call the installer, and compare both its
 * result and what is left on disk. The record tests need real paths below install/12.1, because a
 * record is judged by what its paths lead to.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "jellyfin/installer/installer.h"
#include "support/files.h"
#include "unit/jellyfin_installer/archives.h"

namespace fs = std::filesystem;
using namespace test_archives;
using namespace jellyfin::installer;

namespace {

// Server version first, ffmpeg version second. The tests also name the version folder after the
// first, so the two must be changed together.
const Versions kVersions{"12.1", "8.1.3-1"};

class Base : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time apart, and the test name keeps
    // the tests of one program apart.
    base_ = fs::temp_directory_path() / ("install-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that died before TearDown may have left a folder under the same process id. Removing a
    // path that does not exist is no error.
    fs::remove_all(base_);
    fs::create_directories(base_ / "install");
  }
  void TearDown() override { fs::remove_all(base_); }

  // The path must be relative: joined with an absolute one, base_ would be dropped from the
  // result. The stream is a temporary, so the content is on disk before the full path is returned.
  fs::path touch(const fs::path& rel, const std::string& content = "x") {
    const auto p = base_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
    return p;
  }
  // Creates no parent folders, unlike touch. Truncation matters where a loop reuses one file: a
  // shorter text would otherwise keep the tail of the one before.
  void put(const fs::path& rel, const std::string& content) {
    std::ofstream(base_ / rel, std::ios::binary | std::ios::trunc) << content;
  }

  fs::path base_;
};

// Binary mode keeps each byte as it is. A file that cannot be opened reads as an empty string, so
// compare with non-empty content to prove that it exists.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

using FindFile = Base;

TEST_F(FindFile, NearestMatchWinsThenLowestSortingFolder) {
  struct Case {
    const char* why;
    std::vector<std::string> files;
    std::optional<std::string> found;
  };
  // Depth decides first, then the byte order of the folder names: 'B' is 66 and 'a' is 97, so
  // B/jellyfin is found before a/jellyfin.
  const Case cases[] = {
      {"top beats a subfolder", {"s/jellyfin", "jellyfin"}, "jellyfin"},
      {"upper case sorts first", {"a/jellyfin", "B/jellyfin"}, "B/jellyfin"},
      {"shallower beats lower-sorting", {"a/b/jellyfin", "z/jellyfin"}, "z/jellyfin"},
      {"case-sensitive name", {"Jellyfin"}, std::nullopt},
      {"a folder of that name is no file", {"jellyfin/other"}, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case has a root of its own, so that a file laid out for one cannot be the match of
    // another.
    const auto root = base_ / ("case" + std::to_string(n++));
    // touch puts base_ in front again, so the root is first cut back to its relative form, such as
    // case0.
    for (const auto& f : c.files) touch(root.lexically_relative(base_) / f);
    auto found = find_file(root, "jellyfin");
    if (c.found)
      EXPECT_EQ(found, root / *c.found);
    else
      EXPECT_EQ(found, std::nullopt);
  }
}

TEST_F(FindFile, FollowsLinksButNotRoundInCircles) {
  touch("root/real/deep/ffmpeg");
  // A link's target is resolved from the folder that holds it, here root/real, so the link leads
  // back to root and closes the circle.
  fs::create_directory_symlink("..", base_ / "root" / "real" / "loop");
  fs::create_directory_symlink("real/deep", base_ / "root" / "a-link");
  // The same file is reachable as a-link/ffmpeg and as real/deep/ffmpeg. The first is one folder
  // nearer, and the result keeps the link's name instead of the resolved path.
  EXPECT_EQ(find_file(base_ / "root", "ffmpeg"), base_ / "root" / "a-link" / "ffmpeg");
  // A name that is nowhere forces the search through the whole tree, so this call returns only if
  // the circle is broken.
  EXPECT_EQ(find_file(base_ / "root", "nothing"), std::nullopt);
  EXPECT_EQ(find_web_dir(base_ / "root"), std::nullopt);
  EXPECT_EQ(find_file(base_ / "missing", "ffmpeg"), std::nullopt);
}

TEST_F(FindFile, WebFolderNeedsItsIndex) {
  // The nearest jellyfin-web has no index.html, so the search has to go on to the deeper one. The
  // jellyfin-web-old folder shows that the name must match as a whole.
  touch("root/jellyfin-web/main.js");
  touch("root/x/jellyfin-web/index.html");
  touch("root/x/jellyfin-web-old/index.html");
  EXPECT_EQ(find_web_dir(base_ / "root"), base_ / "root" / "x" / "jellyfin-web");
  fs::create_directories(base_ / "other" / "jellyfin-web" / "index.html");  // a folder, not a file
  EXPECT_EQ(find_web_dir(base_ / "other"), std::nullopt);
}

using InstallJob = Base;

TEST_F(InstallJob, InstallsAGoodArchiveAndTheRecordRoundTrips) {
  const auto server = base_ / "downloads" / "server.tar.xz";
  const auto ffmpeg = base_ / "downloads" / "ffmpeg.tar.xz";
  fs::create_directories(server.parent_path());
  std::string filler;
  // Builds 3,000,000 characters from '0' (48) to 'z' (122). The product i * 31 stays below
  // 93,000,000, well inside an int.
  for (int i = 0; i < 3'000'000; ++i) filler += static_cast<char>('0' + (i * 31 % 75));
  // The top folder has the same name as the program in it and lies nearer to the root, so the
  // search must pass over the folder to reach jellyfin/jellyfin.
  make_archive(server,
               {dir("jellyfin/"), reg("jellyfin/jellyfin", "#!/bin/sh\necho server\n", 0755),
                reg("jellyfin/lib/big.dll", filler), reg("jellyfin/jellyfin-web/index.html", "<html>"),
                sym("jellyfin/web", "jellyfin-web")},
               Format::tar_xz_multi_block);
  make_archive(ffmpeg, {reg("ffmpeg", "#!/bin/sh\n", 0755), reg("ffprobe", "#!/bin/sh\n", 0755)}, Format::tar_xz);
  // Left from an earlier failed attempt: replaced whole.
  touch("install/12.1/stale-file");

  const auto staging = base_ / "install" / ".staging-0123456789abcdef0123456789abcdef";
  const auto version_dir = base_ / "install" / "12.1";
  // ffmpeg comes from an archive of its own here, so no bundled name is given and it lands in the
  // ffmpeg folder beside server.
  auto record =
      install_job(staging, {server, "tar.xz"}, Archive{ffmpeg, "tar.xz"}, std::nullopt, version_dir, kVersions);
  ASSERT_TRUE(record) << record.error();
  // The paths must name the version folder and not the staging folder, which is gone once the job
  // has succeeded.
  EXPECT_EQ(*record, (Installed{"12.1", "8.1.3-1", version_dir / "server/jellyfin/jellyfin",
                                version_dir / "server/jellyfin/jellyfin-web", version_dir / "ffmpeg/ffmpeg"}));
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(version_dir / "stale-file"));
  EXPECT_EQ(read(version_dir / "server/jellyfin/lib/big.dll"), filler);
  struct stat st {};
  ASSERT_EQ(::stat(record->exe.c_str(), &st), 0);
  // The archive entry has mode 0755; without the owner's execute bit the unpacked server could not
  // be started.
  EXPECT_TRUE(st.st_mode & S_IXUSR);

  ASSERT_TRUE(write_installed(base_, *record));
  // Compares the exact text: fixed key order, two spaces of indentation and no line feed at the
  // end.
  EXPECT_EQ(read(base_ / "installed.json"),
            "{\n"
            "  \"version\": \"12.1\",\n"
            "  \"ffmpegVersion\": \"8.1.3-1\",\n"
            "  \"exe\": \"" +
                record->exe.string() +
                "\",\n"
                "  \"web\": \"" +
                record->web.string() +
                "\",\n"
                "  \"ffmpeg\": \"" +
                record->ffmpeg->string() +
                "\"\n"
                "}");
  // Reads back only because the install above really left the program and the web folder at the
  // recorded paths.
  EXPECT_EQ(read_installed(base_, "12.1"), record);
  EXPECT_EQ(read_installed(base_, "12.2"), std::nullopt) << "a newer pinned version installs again";
}

TEST_F(InstallJob, FailsWhenAPieceIsMissing) {
  const auto dl = base_ / "downloads";
  fs::create_directories(dl);
  const auto full = dl / "full.zip";
  make_archive(full, {reg("jellyfin", "x", 0755), reg("jellyfin-web/index.html", "<html>"), reg("bin/ffmpeg", "f")},
               Format::zip);
  const auto no_exe = dl / "no-exe.zip";
  make_archive(no_exe, {reg("jellyfin-web/index.html", "<html>")}, Format::zip);
  const auto no_web = dl / "no-web.zip";
  make_archive(no_web, {reg("jellyfin", "x"), reg("jellyfin-web/main.js", "")}, Format::zip);
  const auto no_ffmpeg = dl / "no-ffmpeg.tar.xz";
  make_archive(no_ffmpeg, {reg("ffprobe", "x")}, Format::tar_xz);

  struct Case {
    const char* why;
    fs::path server;
    std::optional<Archive> ffmpeg;
    // Name of an ffmpeg to look for inside the server's own archive. If it is absent the install
    // still succeeds, whereas an ffmpeg archive without ffmpeg is an error.
    std::optional<std::string> bundled;
    std::string error;  // empty: success
    bool has_ffmpeg = false;
  };
  const Case cases[] = {
      {"no server executable", no_exe, std::nullopt, std::nullopt, "jellyfin executable not found in the archive"},
      {"no web client", no_web, std::nullopt, std::nullopt, "jellyfin-web not found in the archive"},
      {"ffmpeg archive without ffmpeg", full, Archive{no_ffmpeg, "tar.xz"}, std::nullopt,
       "ffmpeg not found in the jellyfin-ffmpeg archive"},
      {"unknown ffmpeg archive format", full, Archive{no_ffmpeg, "7z"}, std::nullopt, "unsupported archive format 7z"},
      {"bundled ffmpeg absent: no ffmpeg, no error", full, std::nullopt, std::string("ffmpeg.exe"), "", false},
      {"bundled ffmpeg found", full, std::nullopt, std::string("ffmpeg"), "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // All cases share the staging and version folders, so each job also has to cope with whatever
    // the case before it left there.
    const auto staging = base_ / "install" / ".staging-test";
    const auto version_dir = base_ / "install" / "12.1";
    auto r = install_job(staging, {c.server, "zip"}, c.ffmpeg, c.bundled, version_dir, kVersions);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->ffmpeg.has_value(), c.has_ffmpeg);
      if (c.has_ffmpeg) {
        // A bundled ffmpeg stays where the server's archive had it and is not moved to a folder of
        // its own.
        EXPECT_EQ(*r->ffmpeg, version_dir / "server/bin/ffmpeg");
      }
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

using InstalledRecord = Base;

TEST_F(InstalledRecord, OnlyAUsableRecordIsRead) {
  const auto exe = touch("install/12.1/server/jellyfin");
  const auto web = base_ / "install/12.1/server/jellyfin-web";
  fs::create_directories(web);
  // This program exists, so the cases that name it are turned down for the folder it is in and not
  // for a missing file.
  touch("install/12.0/server/jellyfin");
  // By its text this path is inside the version folder, but it resolves to /tmp. Only a check on
  // the resolved path can tell.
  fs::create_directory_symlink("/tmp", base_ / "install/12.1/escape");
  // Joins the text without escaping, so the paths may hold no quotes or backslashes. The tail goes
  // in before the closing brace and adds optional, wrong or repeated keys.
  auto record = [&](const std::string& version, const std::string& exe_path, const std::string& web_path,
                    const std::string& tail = "") {
    return "{\"version\":\"" + version + "\",\"ffmpegVersion\":\"8.1.3-1\",\"exe\":\"" + exe_path + "\",\"web\":\"" +
           web_path + "\"" + tail + "}";
  };
  const std::string e = exe.string(), w = web.string();
  struct Case {
    const char* why;
    std::string json;
    bool valid;
  };
  const Case cases[] = {
      {"complete, ffmpeg absent", record("12.1", e, w), true},
      {"ffmpeg null", record("12.1", e, w, ",\"ffmpeg\":null"), true},
      {"extra key", record("12.1", e, w, ",\"extra\":[1,2]"), true},
      {"ffmpeg inside, even if missing",
       record("12.1", e, w, ",\"ffmpeg\":\"" + (base_ / "install/12.1/ffmpeg/ffmpeg").string() + "\""), true},
      {"older version", record("12.0", (base_ / "install/12.0/server/jellyfin").string(), w), false},
      {"executable gone", record("12.1", (base_ / "install/12.1/server/gone").string(), w), false},
      {"web folder is a file", record("12.1", e, e), false},
      {"executable outside the version folder", record("12.1", "/bin/sh", w), false},
      {"executable of another version", record("12.1", (base_ / "install/12.0/server/jellyfin").string(), w), false},
      {"web folder reached through a link out", record("12.1", e, (base_ / "install/12.1/escape").string()), false},
      {"web folder is the version folder itself", record("12.1", e, (base_ / "install/12.1").string()), false},
      {"ffmpeg outside", record("12.1", e, w, ",\"ffmpeg\":\"/usr/bin/ffmpeg\""), false},
      {"ffmpeg of the wrong type", record("12.1", e, w, ",\"ffmpeg\":3"), false},
      {"duplicate key", record("12.1", e, w, ",\"exe\":\"" + e + "\""), false},
      {"missing key", "{\"version\":\"12.1\",\"exe\":\"" + e + "\",\"web\":\"" + w + "\"}", false},
      {"not JSON", "{\"version\":", false},
      {"an array", "[]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    put("installed.json", c.json);
    auto r = read_installed(base_, "12.1");
    EXPECT_EQ(r.has_value(), c.valid);
  }
  fs::remove(base_ / "installed.json");
  EXPECT_EQ(read_installed(base_, "12.1"), std::nullopt) << "no record at all";
}

TEST_F(InstalledRecord, AnUnreadableRecordIsNoRecord) {
  for (const auto& c : testsupport::kUnreadableCases) {
    SCOPED_TRACE(c.why);
    // Whatever kind of obstacle stands there, the answer is the same nullopt as for a missing
    // record, and no exception.
    testsupport::make_unreadable(base_ / "installed.json", c.kind, 1 << 20);
    EXPECT_EQ(read_installed(base_, "12.1"), std::nullopt);
  }
}

TEST_F(InstalledRecord, PathsMustBeUtf8) {
  // The byte FF never occurs in UTF-8. The escape ends at the n, which is not a hexadecimal digit.
  Installed bad{"12.1", "8.1.3-1", base_ / "install/12.1/bad\xFFname", base_ / "web", std::nullopt};
  auto r = write_installed(base_, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "path contains invalid UTF-8 characters");
  // The text is checked before the file is created, so a refused record leaves nothing behind.
  EXPECT_FALSE(fs::exists(base_ / "installed.json"));
  // The path holds one backslash, which JSON doubles. An absent ffmpeg is written as null, a form
  // the reader accepts.
  Installed none{"12.1", "8.1.3-1", "/a\\b", "/w", std::nullopt};
  EXPECT_EQ(*installed_json(none),
            "{\n  \"version\": \"12.1\",\n  \"ffmpegVersion\": \"8.1.3-1\",\n  \"exe\": \"/a\\\\b\",\n"
            "  \"web\": \"/w\",\n  \"ffmpeg\": null\n}");
}
