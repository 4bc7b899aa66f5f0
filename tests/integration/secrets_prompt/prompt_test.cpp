// A store that meets the keyring's prompt: gnome-keyring with no keyring yet asks, on the
// display, for the password of the first one, and nobody answers. The store waits for as
// long as the prompt stays up; the runtime must go on meanwhile.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include <boost/asio.hpp>

#include "e2e/window/xdisplay.h"
#include "lib/runtime.h"
#include "log/log.h"
#include "secrets/secrets.h"
#include "support/child.h"
#include "support/eventually.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::eventually;

namespace {

bool has_owner(GDBusConnection* bus, const char* name) {
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply) g_variant_get(reply, "(b)", &owned);
  return owned;
}

// The process behind the prompt's window: the test session's bus started it.
pid_t prompter_pid(GDBusConnection* bus) {
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
      g_variant_new("(s)", "org.gnome.keyring.SystemPrompter"), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000,
      nullptr, nullptr);
  guint32 pid = 0;
  if (reply) g_variant_get(reply, "(u)", &pid);
  return static_cast<pid_t>(pid);
}

TEST(KeyringPrompt, AStoreWaitingOnThePromptHoldsNoRuntimeThreadAndEndsInTheFile) {
  ASSERT_NE(std::getenv("TQ_PROMPT_SESSION"), nullptr) << "run through run.sh";
  auto xvfb = testsupport::Xvfb::start();
  if (!xvfb) GTEST_SKIP() << "Xvfb cannot start here: the prompt has no display";
  logging::init(*logging::Filter::parse("info"));
  const fs::path dir = fs::path(std::getenv("HOME")) / "secrets";
  fs::create_directories(dir);
  const fs::path file = dir / "secrets.json";

  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  // The bus starts the prompter: it must know the display.
  testsupport::Child display_known({"/usr/bin/dbus-update-activation-environment", "DISPLAY=" + xvfb->display()}, {});
  ASSERT_EQ(display_known.wait_exit(), 0) << display_known.output();
  testsupport::Child keyring({"/usr/bin/gnome-keyring-daemon", "--foreground", "--components=secrets"},
                             {{"DISPLAY", xvfb->display()}});
  ASSERT_TRUE(eventually([&] { return has_owner(bus, "org.freedesktop.secrets"); })) << keyring.output();

  std::promise<std::expected<void, std::string>> stored;
  auto store_answer = stored.get_future();
  std::promise<void> ran;
  // One runtime thread: the smallest machine's worker pool at its worst.
  lib::Runtime runtime{1};
  asio::co_spawn(runtime.executor(), secrets::store_async(file, std::string(secrets::kDuckdnsToken), "prompt-token"),
                 [&](std::exception_ptr, std::expected<void, std::string> r) { stored.set_value(std::move(r)); });

  ASSERT_TRUE(eventually([&] { return has_owner(bus, "org.gnome.keyring.SystemPrompter"); }))
      << "the store should have opened the keyring's prompt";
  asio::post(runtime.executor(), [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(60s), std::future_status::ready) << "the store holds the runtime's thread";
  EXPECT_EQ(store_answer.wait_for(0s), std::future_status::timeout) << "nobody answered the prompt";

  // The prompt goes unanswered (its window closed): the store keeps the secret in the file.
  const auto prompter = prompter_pid(bus);
  ASSERT_GT(prompter, 0);
  ASSERT_EQ(::kill(prompter, SIGTERM), 0);
  ASSERT_EQ(store_answer.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(store_answer.get());
  EXPECT_EQ(secrets::read_file(file), (std::map<std::string, std::string>{{"duckdns-token", "prompt-token"}}));
}

}  // namespace
