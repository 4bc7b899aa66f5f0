#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "util/atomic_write.h"
#include "util/os_error.h"

namespace fs = std::filesystem;

namespace {

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("tq-aw-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  TempDir() { fs::remove_all(path); fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(AtomicWrite, CreatesMissingFoldersAndLeavesOnlyTheTarget) {
  TempDir dir;
  const auto target = dir.path / "a" / "b" / "settings.json";
  ASSERT_TRUE(util::write_atomic(target, "{}"));
  EXPECT_EQ(read(target), "{}");
  EXPECT_FALSE(fs::exists(dir.path / "a" / "b" / "settings.json.tmp"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path / "a" / "b"), fs::directory_iterator{}), 1);
}

TEST(AtomicWrite, EmptyContentStillReplacesTheFile) {
  TempDir dir;
  const auto target = dir.path / "f";
  ASSERT_TRUE(util::write_atomic(target, "old"));
  ASSERT_TRUE(util::write_atomic(target, ""));
  EXPECT_EQ(read(target), "");
}

TEST(AtomicWrite, SecretFilesAreOwnerOnlyEvenWhenATemporaryFileWasLeftBehind) {
  TempDir dir;
  const auto target = dir.path / "secrets.json";
  {
    std::ofstream(dir.path / "secrets.json.tmp") << "stale";
    ::chmod((dir.path / "secrets.json.tmp").c_str(), 0666);
  }
  ASSERT_TRUE(util::write_atomic(target, "{\"k\":\"v\"}", util::kSecretFileMode));
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(read(target), "{\"k\":\"v\"}");
}

TEST(AtomicWrite, ErrorTextsNameTheStepAndThePath) {
  TempDir dir;
  // A folder in the target's place: the rename fails and the temporary file stays.
  const auto folder_target = dir.path / "target";
  fs::create_directories(folder_target / "inside");
  auto r = util::write_atomic(folder_target, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "rename to " + folder_target.string() + ": " + util::os_error_text(EISDIR));
  EXPECT_TRUE(fs::exists(dir.path / "target.tmp"));

  // A file where a parent folder should be.
  std::ofstream(dir.path / "plain") << "x";
  r = util::write_atomic(dir.path / "plain" / "sub" / "f", "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("create " + (dir.path / "plain" / "sub").string() + ": ")) << r.error();
  EXPECT_TRUE(r.error().ends_with("(os error 20)")) << r.error();

  // A folder where the temporary file should be created.
  fs::create_directories(dir.path / "blocked.tmp");
  r = util::write_atomic(dir.path / "blocked", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "write " + (dir.path / "blocked.tmp").string() + ": " + util::os_error_text(EISDIR));
}

}  // namespace
