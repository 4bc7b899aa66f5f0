/*
 * Checks on real files that `util::create_folders` and `util::open_for_writing` give exactly the
 * mode asked for, whatever the umask, and what they do with entries that already exist. The two
 * report failure differently: the first returns an error code that is false on success, the second
 * a descriptor the caller must close, or -1 with `errno` set.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "support/files.h"
#include "support/umask.h"
#include "util/file_modes.h"

namespace fs = std::filesystem;
using testsupport::ScopedUmask;
using testsupport::mode_of;
using testsupport::read_file;

namespace {

struct TempDir : testsupport::TempDir {
  TempDir() : testsupport::TempDir("tq-fm") {}
};

TEST(CreateFolders, EveryFolderItMakesHasExactlyTheModeWhateverTheUmask) {
  struct Case { const char* why; mode_t umask; mode_t mode; };
  // Under umask 0277 a plain mkdir with 0700 gives 0500, and an ordinary user could not make "b"
  // inside such an "a". So each folder needs its mode before the next one is made. The 0750 row
  // shows that the argument counts, not a fixed 0700.
  const Case cases[] = {
      {"umask 000 would leave 0777", 0000, 0700},
      {"umask 022, the usual one", 0022, 0700},
      {"a umask that takes the owner's own bits", 0277, 0700},
      {"another mode asked for", 0000, 0750},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir dir;
    const auto deep = dir.path / "a" / "b" / "c";
    {
      ScopedUmask mask(c.umask);
      ASSERT_FALSE(util::create_folders(deep, c.mode));
    }
    for (const auto& made : {dir.path / "a", dir.path / "a" / "b", deep}) EXPECT_EQ(mode_of(made), c.mode) << made;
  }
}

TEST(CreateFolders, LeavesWhatExistsAsItIsAndRefusesAFileInTheWay) {
  TempDir dir;
  fs::create_directories(dir.path / "kept");
  ::chmod((dir.path / "kept").c_str(), 0755);
  {
    ScopedUmask mask(0);
    EXPECT_FALSE(util::create_folders(dir.path / "kept" / "new"));
    EXPECT_FALSE(util::create_folders(dir.path / "kept")) << "an existing folder is no error";
    // Appending "" makes the path end in a separator with an empty last part; "new" already exists
    // by now.
    EXPECT_FALSE(util::create_folders(dir.path / "kept" / "new" / "")) << "a trailing separator";
  }
  EXPECT_EQ(mode_of(dir.path / "kept"), 0755u) << "an existing folder keeps its mode";
  EXPECT_EQ(mode_of(dir.path / "kept" / "new"), 0700u);

  std::ofstream(dir.path / "plain") << "x";
  // The file is the last part of the path here and a parent in the next line; both give the same
  // error.
  EXPECT_EQ(util::create_folders(dir.path / "plain"), std::errc::not_a_directory);
  EXPECT_EQ(util::create_folders(dir.path / "plain" / "sub"), std::errc::not_a_directory);
}

TEST(OpenForWriting, GivesExactlyTheModeEmptiesAnOldFileAndNeverFollowsALink) {
  TempDir dir;
  // Opens, writes and closes, and gives false when the open fails or fewer bytes than asked for
  // are written.
  const auto write = [](const fs::path& p, mode_t mode, const std::string& text) {
    const int fd = util::open_for_writing(p, mode);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
  };
  {
    ScopedUmask mask(0);
    ASSERT_TRUE(write(dir.path / "fresh", util::kFileMode, "new"));
  }
  EXPECT_EQ(mode_of(dir.path / "fresh"), 0644u) << "not 0666 under umask 000";

  std::ofstream(dir.path / "old") << "a much longer old content";
  ::chmod((dir.path / "old").c_str(), 0666);
  // The new text is shorter on purpose: if the file were not emptied first, it would read "shorth
  // longer old content".
  ASSERT_TRUE(write(dir.path / "old", util::kSecretFileMode, "short"));
  EXPECT_EQ(read_file(dir.path / "old"), "short");
  EXPECT_EQ(mode_of(dir.path / "old"), 0600u) << "an existing file gets the mode too";

  std::ofstream(dir.path / "victim") << "untouched";
  ::chmod((dir.path / "victim").c_str(), 0640);
  fs::create_symlink(dir.path / "victim", dir.path / "link");
  // ELOOP is what open gives for a link in the last place when told not to follow it. The victim's
  // mode is checked as well as its text, since a chmod through the link would leave the text
  // alone.
  EXPECT_EQ(util::open_for_writing(dir.path / "link"), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(read_file(dir.path / "victim"), "untouched");
  EXPECT_EQ(mode_of(dir.path / "victim"), 0640u);
}

}  // namespace
