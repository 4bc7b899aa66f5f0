// Test support: a real App in a private home, the way the App tests share it: the settings
// file written before the load, every certificate and router peer on a closed loopback
// port, and tasks run on the runtime and waited for.
//
//   class AppTest : public testsupport::AppHome {
//     static void SetUpTestSuite() { quiet_environment("debug"); }
//   };
//   TEST_F(AppTest, ...) { write_settings(s); app = orchestrator::App::load(runtime.executor(), folders(), [] {}); }
#pragma once
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "certificates/manager.h"
#include "config/settings.h"
#include "lib/runtime.h"
#include "log/log.h"
#include "net/upnp/upnp.h"
#include "orchestrator/app.h"
#include "paths/paths.h"

namespace testsupport {

// Every certificate peer on a closed loopback port: nothing leaves this machine.
inline certificates::ManagerOptions offline_certificates() {
  certificates::ManagerOptions local;
  local.endpoints.production_directory = "http://127.0.0.1:9/directory";
  local.endpoints.staging_directory = "http://127.0.0.1:9/directory";
  local.endpoints.duckdns = "http://127.0.0.1:9";
  local.endpoints.resolvers = {"http://127.0.0.1:9/resolve"};
  return local;
}

// Router discovery on the loopback adapter only, asked of a closed port.
inline net::upnp::PortMapperOptions offline_router() {
  namespace asio = boost::asio;
  net::upnp::PortMapperOptions router;
  router.ssdp = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 9);
  router.timing.discovery_window = std::chrono::milliseconds(200);
  router.adapters = [] { return std::vector<net::upnp::Adapter>{{"lo", asio::ip::make_address_v4("127.0.0.1")}}; };
  return router;
}

// A home named after the test, a runtime of two threads, and the App once a test loads it;
// the App is shut down at the end when it was loaded.
class AppHome : public ::testing::Test {
 protected:
  // No session bus, so secrets stay in their file; the log at `filter`.
  static void quiet_environment(const char* filter) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tq-no-bus", 1);
    logging::init(*logging::Filter::parse(filter));
  }

  void SetUp() override { std::filesystem::remove_all(home); }
  void TearDown() override {
    if (app) run([&]() -> boost::asio::awaitable<void> { co_await app->shutdown(); });
    runtime.stop();
    app.reset();  // before the members of the test's own fixture its callbacks may name
    std::filesystem::remove_all(home);
  }

  paths::AppPaths folders() const { return {home / "config", home / "data"}; }

  // The settings file the App reads at load.
  void write_settings(const config::Settings& s) {
    std::filesystem::create_directories(home / "config");
    ASSERT_TRUE(config::write_settings(s, home / "config" / "settings.json"));
  }

  // Runs `f` on the runtime and waits for its end; an exception it ends with comes back here.
  template <class F>
  void run(F f) {
    std::promise<void> done;
    boost::asio::co_spawn(boost::asio::make_strand(runtime.executor()), std::move(f), [&](std::exception_ptr e) {
      if (e) done.set_exception(e);
      else done.set_value();
    });
    done.get_future().get();
  }

  std::filesystem::path home =
      std::filesystem::temp_directory_path() /
      ("tq-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name()) + "-" +
       std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  lib::Runtime runtime{2};
  std::shared_ptr<orchestrator::App> app;
};

}  // namespace testsupport
