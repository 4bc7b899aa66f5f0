// Stopping the server inside the real program: its clients are ended without a line each.
#include <gtest/gtest.h>

#include <string>

#include "support/headless_program.h"
#include "support/line_client.h"
#include "support/ports.h"

namespace {

using namespace std::chrono_literals;
using testsupport::HeadlessProgram;
using testsupport::LineClient;

// Two clients log in, the program is stopped, and the checks then cover its exit code, its
// captured output and both sockets.
TEST(SyncplayStop, TheOrderlyQuitEndsLoggedInClientsWithoutALineEach) {
  config::Settings s;
  s.jellyfin.device_id = "0123456789abcdef0123456789abcdef";
  s.syncplay.enabled = true;
  s.syncplay.port = testsupport::reserve_port();
  // Debug level for syncplay lets the absence check below catch a connection error logged at debug
  // too.
  HeadlessProgram program(s, "info,tavrelunequenvale_lib::syncplay=debug");
  ASSERT_TRUE(program.start()) << program.child().output();
  ASSERT_TRUE(program.child().wait_for_output("Syncplay server listening"));
  LineClient a(s.syncplay.port), b(s.syncplay.port);
  for (auto* c : {&a, &b}) {
    // The comparison yields 1 for a and 0 for b, so the users are u1 and u0, both in room r.
    c->send(R"({"Hello":{"username":"u)" + std::to_string(c == &a) + R"(","room":{"name":"r"},"version":"1.6.9"}})");
    // Waiting for the Hello reply ensures each client is logged in before the stop.
    ASSERT_TRUE(c->line_with(R"({"Hello")", 20s));
  }
  EXPECT_EQ(program.stop(), 0);
  const std::string& out = program.child().output();
  // Finding this line shows the output reaches the shutdown, so the absence check that follows
  // means something.
  EXPECT_NE(out.find("Syncplay server stopped"), std::string::npos) << out;
  EXPECT_EQ(out.find("Syncplay connection error"), std::string::npos) << out;
  EXPECT_TRUE(a.closed_by_peer());
  EXPECT_TRUE(b.closed_by_peer());
}

}  // namespace
