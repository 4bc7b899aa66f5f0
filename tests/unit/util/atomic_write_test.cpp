/*
 * Writes real files through `util::write_atomic` and its `detail` form, then checks what the disk
 * shows: content, mode, the names left in the folder and the error text. Each test works in a
 * temporary folder of its own. Where the way of making the temporary file could matter, the test
 * runs once per entry of `kTempFiles` and goes through `util::detail::write_atomic`, which takes
 * that choice as an argument. Umask and file size limit are in force only inside a block around
 * the write, so setup and checks run outside them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "support/files.h"
#include "support/umask.h"
#include "util/atomic_write.h"
#include "util/os_error.h"

namespace fs = std::filesystem;
using util::detail::TempFile;
using testsupport::ScopedUmask;
using testsupport::mode_of;
using testsupport::read_file;

namespace {

// Fixes the base's argument, so that a test can simply say `TempDir dir;`.
struct TempDir : testsupport::TempDir {
  TempDir() : testsupport::TempDir("tq-aw") {}
};

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  // Looks at one level only and keeps just the last part of each path, so a result compares
  // directly with plain names.
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  // Directory iteration has no fixed order; unsorted, a comparison with two names could fail by
  // chance.
  std::sort(out.begin(), out.end());
  return out;
}

// Both ways of making the temporary file; `write_atomic` itself takes the first.
const std::pair<const char*, TempFile> kTempFiles[] = {{"unnamed first", TempFile::unnamed_first},
                                                       {"named", TempFile::named}};

TEST(AtomicWrite, CreatesMissingFoldersAndLeavesOnlyTheTarget) {
  TempDir dir;
  const auto target = dir.path / "a" / "b" / "settings.json";
  ASSERT_TRUE(util::write_atomic(target, "{}"));
  EXPECT_EQ(read_file(target), "{}");
  EXPECT_FALSE(fs::exists(dir.path / "a" / "b" / "settings.json.tmp"));
  // Counts all entries, so a temporary file left under some other name than the one above would
  // show as 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path / "a" / "b"), fs::directory_iterator{}), 1);
}

TEST(AtomicWrite, EmptyContentStillReplacesTheFile) {
  TempDir dir;
  const auto target = dir.path / "f";
  ASSERT_TRUE(util::write_atomic(target, "old"));
  // The first write puts "old" there, so treating empty content as nothing to do would leave "old"
  // and fail the check.
  ASSERT_TRUE(util::write_atomic(target, ""));
  EXPECT_EQ(read_file(target), "");
}

TEST(AtomicWrite, SecretFilesAreOwnerOnlyEvenWhenATemporaryFileWasLeftBehind) {
  TempDir dir;
  const auto target = dir.path / "secrets.json";
  {
    // The stream is a temporary object: it is flushed and closed at the end of this statement,
    // before the chmod.
    std::ofstream(dir.path / "secrets.json.tmp") << "stale";
    ::chmod((dir.path / "secrets.json.tmp").c_str(), 0666);
  }
  // The leftover is 0666 and holds "stale". Had the write taken it over, the leftover's name or
  // text would have changed.
  ASSERT_TRUE(util::write_atomic(target, "{\"k\":\"v\"}", util::kSecretFileMode));
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(read_file(target), "{\"k\":\"v\"}");
  EXPECT_EQ(read_file(dir.path / "secrets.json.tmp"), "stale") << "a leftover is not reused";
}

TEST(AtomicWrite, TheTargetHasExactlyItsModeWhateverTheUmask) {
  struct Case { const char* why; mode_t umask; mode_t mode; };
  // The system takes the umask's bits off the mode a file or folder is created with. Under 0277 a
  // file asked for as 0600 comes out as 0400, and a folder asked for as 0700 as 0500, where an
  // ordinary user cannot create anything. The expected modes therefore hold only if they are set
  // regardless of the umask.
  const Case cases[] = {
      {"umask 000, plain file", 0000, 0644},
      {"umask 000, secret file", 0000, 0600},
      {"umask 022, secret file", 0022, 0600},
      {"a umask that takes the owner's bits", 0277, 0600},
  };
  for (const auto& [kind_name, kind] : kTempFiles) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind_name) + ": " + c.why);
      TempDir dir;
      // The folder "new" does not exist yet, so the write has to make it under the same umask.
      const auto target = dir.path / "new" / "settings.json";
      {
        // The umask belongs to the whole process, so it is changed for this one call only, after
        // the temporary folder has been made.
        ScopedUmask mask(c.umask);
        ASSERT_TRUE(util::detail::write_atomic(target, "{}", c.mode, kind));
      }
      EXPECT_EQ(mode_of(target), c.mode);
      EXPECT_EQ(mode_of(target.parent_path()), 0700u) << "the folder made on the way";
      EXPECT_EQ(read_file(target), "{}");
      EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"settings.json"});
    }
  }
}

// The planted entry stands at the target's name plus ".tmp", which anyone can predict. Opening it
// would send the password through the link into `victim`, or into a file that another user owns.
// Each row therefore checks the target, the victim and the planted entry after the write.
TEST(AtomicWrite, NeverWritesThroughOrReusesWhatWasPlantedAtTheTemporaryName) {
  struct Plant { const char* why; bool link; bool foreign_owner; };
  const Plant plants[] = {
      {"a link to a file of the user's", true, false},
      {"a regular file someone else made, writable by all", false, true},
      {"a regular file of the user's", false, false},
  };
  for (const auto& [kind_name, kind] : kTempFiles) {
    for (const auto& p : plants) {
      SCOPED_TRACE(std::string(kind_name) + ": " + p.why);
      // Passes over this row alone; GTEST_SKIP would leave the function and lose the rows after
      // it.
      if (p.foreign_owner && ::geteuid() != 0) continue;  // only root can give a file to another user
      TempDir dir;
      const auto target = dir.path / "config" / "settings.json";
      const auto planted = dir.path / "config" / "settings.json.tmp";
      // Lies outside "config", so the listing at the end is not affected by it. Its mode 0640
      // differs from both 0600 and 0666, so a chmod that went through the link would show.
      const auto victim = dir.path / "victim";
      fs::create_directories(target.parent_path());
      std::ofstream(victim) << "precious";
      ::chmod(victim.c_str(), 0640);
      if (p.link) {
        fs::create_symlink(victim, planted);
      } else {
        std::ofstream(planted) << "planted";
        ::chmod(planted.c_str(), 0666);
        if (p.foreign_owner) ASSERT_EQ(::chown(planted.c_str(), 54321, 54321), 0);
      }
      ASSERT_TRUE(util::detail::write_atomic(target, "{\"password\":\"pw\"}", util::kSecretFileMode, kind));

      EXPECT_EQ(read_file(target), "{\"password\":\"pw\"}");
      EXPECT_EQ(mode_of(target), 0600u);
      EXPECT_EQ(read_file(victim), "precious");
      EXPECT_EQ(mode_of(victim), 0640u);
      EXPECT_EQ(fs::is_symlink(planted), p.link) << "the planted entry stays as it was";
      // Reading through a planted link would give the victim's text and mode, which are checked
      // above; only a regular file has its own to compare.
      if (!p.link) {
        EXPECT_EQ(read_file(planted), "planted");
        EXPECT_EQ(mode_of(planted), 0666u);
      }
      // The outer parentheses keep the comma inside the braces from splitting the macro's
      // arguments.
      EXPECT_EQ(names_in(target.parent_path()), (std::vector<std::string>{"settings.json", "settings.json.tmp"}));
    }
  }
}

TEST(AtomicWrite, AFailedWriteLeavesTheTargetAndNoTemporaryFile) {
  for (const auto& [kind_name, kind] : kTempFiles) {
    SCOPED_TRACE(kind_name);
    TempDir dir;
    const auto target = dir.path / "account.json";
    ASSERT_TRUE(util::write_atomic(target, "old"));
    // Declared outside the block so that it outlives the limit. By default it holds success, so
    // the check below fails unless the write really reports an error.
    std::expected<void, std::string> r;
    {
      // "old" was written before this limit applies. The 4096 bytes cannot fit into 16, so the
      // write fails when the temporary file already exists and may hold the first bytes, which is
      // what makes its removal worth checking.
      testsupport::ScopedFileSizeLimit limit(16);
      r = util::detail::write_atomic(target, std::string(4096, 'x'), util::kSecretFileMode, kind);
    }
    ASSERT_FALSE(r);
    const std::string prefix = "write " + dir.path.string() + "/account.json.";
    const std::string suffix = ".tmp: " + util::os_error_text(EFBIG);
    // An assertion that stops the test, because the lengths subtracted below mean something only
    // when both ends match.
    ASSERT_TRUE(r.error().starts_with(prefix) && r.error().ends_with(suffix)) << r.error();
    const auto random = r.error().substr(prefix.size(), r.error().size() - prefix.size() - suffix.size());
    // `regex_match` must cover the whole string, so this asks for exactly sixteen lower-case hex
    // digits between "account.json." and ".tmp".
    EXPECT_TRUE(std::regex_match(random, std::regex("[0-9a-f]{16}"))) << r.error();
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"account.json"});
  }
}

TEST(AtomicWrite, ErrorTextsNameTheStepAndThePath) {
  TempDir dir;
  // A folder in the target's place: the rename fails and the temporary file goes again.
  const auto folder_target = dir.path / "target";
  fs::create_directories(folder_target / "inside");
  auto r = util::write_atomic(folder_target, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "rename to " + folder_target.string() + ": " + util::os_error_text(EISDIR));
  // Lists the parent folder, where a temporary file next to the target would appear.
  EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"target"});

  // A file where a parent folder should be.
  std::ofstream(dir.path / "plain") << "x";
  r = util::write_atomic(dir.path / "plain" / "sub" / "f", "x");
  ASSERT_FALSE(r);
  // The path in the text is the parent folder that was to be made, not the target "f" and not the
  // file "plain" that stands in the way.
  EXPECT_TRUE(r.error().starts_with("create " + (dir.path / "plain" / "sub").string() + ": ")) << r.error();
  EXPECT_TRUE(r.error().ends_with("(os error 20)")) << r.error();

  // A folder at the old temporary name no longer blocks the write.
  fs::create_directories(dir.path / "blocked.tmp");
  EXPECT_TRUE(util::write_atomic(dir.path / "blocked", "x"));
  EXPECT_EQ(read_file(dir.path / "blocked"), "x");
}

}  // namespace
