/*
 * Exercises storing, loading and removing secrets while the credential store is out of reach, so
 * that every value ends up in a JSON file. A global environment cuts off the session bus before
 * the first test, and the fixture then gives each test an empty folder and an empty log. The tests
 * compare the raw file text as well as the loaded values, and look at the log and its redaction,
 * which are shared by the whole process.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "log/log.h"
#include "secrets/secrets.h"
#include "support/files.h"

namespace fs = std::filesystem;

namespace {

// No session bus at all: the credential store cannot be reached and the file takes over.
class NoBus : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tq-no-bus", 1);
    ::unsetenv("DISPLAY");
    ::unsetenv(secrets::kDuckdnsTokenVariable);
    // The lowest level is let through so that a check for an empty log proves silence, not
    // filtering.
    logging::init(*logging::Filter::parse("trace"));
  }
};
// Runs during static initialisation, so the environment is registered before the tests start.
// GoogleTest takes ownership of the object; it must not be deleted here.
const auto* const kNoBus = ::testing::AddGlobalTestEnvironment(new NoBus);

class Secrets : public ::testing::Test {
 protected:
  // The process id and the test name keep test binaries running side by side out of each other's
  // folders.
  fs::path dir = fs::temp_directory_path() / ("tq-secrets-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::path file = dir / "secrets.json";
  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The log outlives each test, so entries left by an earlier one would upset the counts and
    // indexes checked here.
    logging::clear_logs();
  }
  void TearDown() override {
    fs::remove_all(dir);
    ::unsetenv(secrets::kDuckdnsTokenVariable);
  }
  std::string contents() {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(Secrets, WithoutACredentialStoreTheyGoToAnOwnerOnlyFileWithOneWarning) {
  ASSERT_TRUE(secrets::store(file, secrets::kJellyfinToken, "jf-token-value"));
  ASSERT_TRUE(secrets::store(file, secrets::kDuckdnsToken, "dd-token-value"));
  // The Jellyfin token was stored first but comes second: the keys are written in sorted order,
  // and the second store kept the first entry.
  EXPECT_EQ(contents(), R"({"duckdns-token":"dd-token-value","jellyfin-token":"jf-token-value"})");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(secrets::load(file, secrets::kJellyfinToken), "jf-token-value");

  const auto logs = logging::get_logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].level, "warn");
  EXPECT_EQ(logs[0].target, "secrets");
  EXPECT_EQ(logs[0].message,
            "OS credential store unavailable, storing secret in an owner-only file key=jellyfin-token");
  EXPECT_EQ(logging::redact("x jf-token-value y"), "x <redacted> y") << "stored secrets are registered";

  ASSERT_TRUE(secrets::remove(file, secrets::kJellyfinToken));
  EXPECT_EQ(contents(), R"({"duckdns-token":"dd-token-value"})");
  ASSERT_TRUE(secrets::remove(file, secrets::kDuckdnsToken));
  EXPECT_FALSE(fs::exists(file)) << "the file exists only while it holds an entry";
  ASSERT_TRUE(secrets::remove(file, secrets::kDuckdnsToken));
  EXPECT_FALSE(fs::exists(file)) << "deleting what exists nowhere creates nothing";
  EXPECT_FALSE(secrets::load(file, secrets::kDuckdnsToken));
}

TEST_F(Secrets, TheEnvironmentTokenComesFirstUntrimmedAndOnlyForDuckDns) {
  ASSERT_TRUE(secrets::store(file, secrets::kDuckdnsToken, "stored-token"));
  ASSERT_TRUE(secrets::store(file, secrets::kJellyfinToken, "stored-jf"));
  ::setenv(secrets::kDuckdnsTokenVariable, " env-token-42 ", 1);
  EXPECT_EQ(secrets::load(file, secrets::kDuckdnsToken), " env-token-42 ");
  EXPECT_EQ(secrets::load(file, secrets::kJellyfinToken), "stored-jf");
  // The value is loaded with its spaces, yet the bare token is masked too, so it is also hidden
  // where it appears without them.
  EXPECT_EQ(logging::redact("env-token-42"), "<redacted>");
  ::setenv(secrets::kDuckdnsTokenVariable, " \t\u00a0", 1);
  // The value holds a space, a tab and a no-break space, so blank reaches beyond ASCII whitespace.
  EXPECT_EQ(secrets::load(file, secrets::kDuckdnsToken), "stored-token") << "a blank variable counts as unset";
}

TEST_F(Secrets, MalformedFilesReadAsEmpty) {
  for (const char* text : {"[1,2]", "{\"duckdns-token\":5}", "not json", ""}) {
    SCOPED_TRACE(text);
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // it is read.
    std::ofstream(file, std::ios::binary) << text;
    EXPECT_TRUE(secrets::read_file(file).empty());
    EXPECT_FALSE(secrets::load(file, secrets::kDuckdnsToken));
  }
  EXPECT_TRUE(logging::get_logs().empty()) << "no message for an unreadable file";
  ASSERT_TRUE(secrets::store(file, secrets::kDuckdnsToken, "abcd"));
  EXPECT_EQ(contents(), R"({"duckdns-token":"abcd"})") << "the next store replaces the bad content";
}

TEST_F(Secrets, UnreadableFilesReadAsEmptyAndAStoreStillWorks) {
  for (const auto& c : testsupport::kUnreadableCases) {
    SCOPED_TRACE(c.why);
    testsupport::make_unreadable(file, c.kind, 2 << 20);
    EXPECT_TRUE(secrets::read_file(file).empty());
    EXPECT_FALSE(secrets::load(file, secrets::kDuckdnsToken));
    if (c.kind == testsupport::Unreadable::folder) continue;  // nothing renames over a folder
    // The same path is used for each kind in turn, so this also shows that the store replaces the
    // bad file.
    ASSERT_TRUE(secrets::store(file, secrets::kDuckdnsToken, "after-the-bad-file"));
    EXPECT_EQ(contents(), R"({"duckdns-token":"after-the-bad-file"})");
  }
}

TEST_F(Secrets, ShortSecretsAreKeptButNotRedacted) {
  ASSERT_TRUE(secrets::store(file, secrets::kJellyfinToken, " xyz "));
  EXPECT_EQ(secrets::load(file, secrets::kJellyfinToken), " xyz ");
  EXPECT_EQ(logging::redact("xyz"), "xyz");
}

}  // namespace
