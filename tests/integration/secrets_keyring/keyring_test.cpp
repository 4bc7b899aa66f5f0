/*
 * Stores, loads and removes secrets against a live Secret Service, with a JSON fallback file
 * beside it, and checks after each step which of the two holds the value. A store that the service
 * accepts takes its own entry out of the file, and the file goes with its last entry. A value
 * still in the file wins on load and is moved into the service. Entries in the service outlive a
 * test's folder, so the tests that put one there also remove it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "log/log.h"
#include "secrets/secret_service.h"
#include "secrets/secrets.h"
#include "support/child.h"

namespace fs = std::filesystem;

// Runs inside a private D-Bus session with gnome-keyring (see run.sh).
namespace {

class Keyring : public ::testing::Test {
 protected:
  fs::path dir = fs::temp_directory_path() / ("tq-keyring-" + std::to_string(::getpid()));
  fs::path file = dir / "secrets.json";
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so without the variable no secret
    // is stored in whatever keyring the session has.
    ASSERT_NE(std::getenv("TQ_KEYRING_SESSION"), nullptr) << "run through run.sh";
    fs::remove_all(dir);
    fs::create_directories(dir);
    logging::init(*logging::Filter::parse("trace"));
    // The log is shared by the whole process; cleared here, it shows a later check for warnings
    // this test's entries alone.
    logging::clear_logs();
  }
  void TearDown() override { fs::remove_all(dir); }
};

TEST_F(Keyring, SecretsLiveInTheSecretServiceAndLeaveNoFile) {
  ASSERT_TRUE(secrets::store(file, secrets::kJellyfinToken, "keyring-token-1"));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(secrets::load(file, secrets::kJellyfinToken), "keyring-token-1");
  ASSERT_TRUE(secrets::store(file, secrets::kJellyfinToken, "keyring-token-2"));
  EXPECT_EQ(secrets::load(file, secrets::kJellyfinToken), "keyring-token-2") << "a store replaces the entry";
  for (const auto& e : logging::get_logs()) EXPECT_NE(e.level, "warn") << e.message;

  ASSERT_TRUE(secrets::remove(file, secrets::kJellyfinToken));
  EXPECT_FALSE(secrets::load(file, secrets::kJellyfinToken));
}

TEST_F(Keyring, AStoreThatReachesTheServiceRemovesTheFallbackCopy) {
  // Two entries show that a store takes out just its own: the file goes from two entries to the
  // jellyfin one, then to no file at all.
  ASSERT_TRUE(secrets::write_file(file, {{"duckdns-token", "old-file-token"}, {"jellyfin-token", "jf-file"}}));
  ASSERT_TRUE(secrets::store(file, secrets::kDuckdnsToken, "new-keyring-token"));
  EXPECT_EQ(secrets::read_file(file), (std::map<std::string, std::string>{{"jellyfin-token", "jf-file"}}));
  EXPECT_EQ(secrets::load(file, secrets::kDuckdnsToken), "new-keyring-token");
  ASSERT_TRUE(secrets::store(file, secrets::kJellyfinToken, "jf-keyring"));
  EXPECT_FALSE(fs::exists(file)) << "the last entry gone, the file goes too";
  ASSERT_TRUE(secrets::remove(file, secrets::kDuckdnsToken));
  ASSERT_TRUE(secrets::remove(file, secrets::kJellyfinToken));
}

// The runtime's way in: the service's answer is awaited and the file written on the pool.
TEST_F(Keyring, AwaitedStoresAndRemovesReachTheServiceAndTheFile) {
  boost::asio::io_context io;
  auto await = [&](boost::asio::awaitable<std::expected<void, std::string>> call) {
    std::optional<std::expected<void, std::string>> out;
    boost::asio::co_spawn(io, std::move(call),
                          [&](std::exception_ptr, std::expected<void, std::string> r) { out = r; });
    // A context that has run out of work stays stopped, so without the restart the second call
    // would return at once and yield "never answered".
    io.restart();
    io.run();
    return out.value_or(std::unexpected(std::string("never answered")));
  };
  ASSERT_TRUE(secrets::write_file(file, {{"jellyfin-token", "old-file-copy"}}));
  ASSERT_TRUE(await(secrets::store_async(file, "jellyfin-token", "awaited-token")));
  EXPECT_FALSE(fs::exists(file)) << "the service took it, so the file lets its copy go";
  // Asks the service directly, because secrets::load could also have answered from the file.
  EXPECT_EQ(secrets::secret_service::read(std::string(secrets::kServiceName), "jellyfin-token"), "awaited-token");
  for (const auto& e : logging::get_logs()) EXPECT_NE(e.level, "warn") << e.message;

  ASSERT_TRUE(await(secrets::remove_async(file, "jellyfin-token")));
  EXPECT_EQ(secrets::secret_service::read(std::string(secrets::kServiceName), "jellyfin-token").error().kind,
            secrets::secret_service::Failure::no_entry);
  EXPECT_FALSE(secrets::load(file, secrets::kJellyfinToken));
}

// Not a test of its own: the earlier run of the next test, started as a child process
// whose session bus is gone, so its store falls back to the file.
TEST(KeyringGone, StoreFallsBackToTheFile) {
  // The variable is both switch and argument: unset in a normal run, which skips this test, and
  // otherwise the path of the parent's file.
  const char* file = std::getenv("TQ_STORE_WITHOUT_KEYRING");
  if (!file) GTEST_SKIP() << "run by ANewerFileCopyWinsAndMovesIntoTheKeyring";
  ASSERT_TRUE(secrets::store(file, secrets::kDuckdnsToken, "newer-file-token"));
}

TEST_F(Keyring, ANewerFileCopyWinsAndMovesIntoTheKeyring) {
  ASSERT_TRUE(secrets::store(file, secrets::kDuckdnsToken, "older-keyring-token"));
  // Runs this same binary again with one test selected. Its bus address names a socket that does
  // not exist, so the child's store lands in the file while the service keeps the older token.
  testsupport::Child earlier(
      {"/proc/self/exe", "--gtest_filter=KeyringGone.StoreFallsBackToTheFile"},
      {{"TQ_STORE_WITHOUT_KEYRING", file.string()}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tq-no-bus"}});
  ASSERT_EQ(earlier.wait_exit(), 0) << earlier.output();
  ASSERT_EQ(secrets::read_file(file), (std::map<std::string, std::string>{{"duckdns-token", "newer-file-token"}}));

  EXPECT_EQ(secrets::load(file, secrets::kDuckdnsToken), "newer-file-token");
  EXPECT_FALSE(fs::exists(file)) << "the keyring took the copy, so the file lets it go";
  EXPECT_EQ(secrets::secret_service::read(std::string(secrets::kServiceName), "duckdns-token"), "newer-file-token");
  // With the file gone, this second load can get the newer token from the service alone.
  EXPECT_EQ(secrets::load(file, secrets::kDuckdnsToken), "newer-file-token");
  ASSERT_TRUE(secrets::remove(file, secrets::kDuckdnsToken));
}

}  // namespace
