#include "lib/run.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <fmt/format.h>
#include <openssl/ssl.h>

#include "config/settings.h"
#include "lib/runtime.h"
#include "log/log.h"
#include "paths/paths.h"
#include "secrets/secrets.h"
#include "util/random.h"

#include <future>

namespace lib {
namespace {

constexpr const char* kTarget = "tavrelunequenvale_lib";
constexpr const char* kOrchestrator = "tavrelunequenvale_lib::orchestrator";

void setup_logging() { logging::init(logging::Filter::from_environment(std::getenv(logging::kFilterVariable))); }

int fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 101;
}

}  // namespace

bool launched_hidden(int argc, char** argv) {
  for (int i = 0; i < argc; ++i)
    if (argv[i] && std::strcmp(argv[i], "--minimized") == 0) return true;
  return false;
}

int run(int argc, char** argv) {
  try {
    setup_logging();
    OPENSSL_init_ssl(0, nullptr);
    (void)launched_hidden(argc, argv);

    Runtime runtime;
    // Quit signals take the orderly path from the first moment on.
    boost::asio::signal_set signals(runtime.io(), SIGTERM, SIGINT, SIGHUP);
    std::promise<void> quit;
    signals.async_wait([&](const boost::system::error_code&, int) { quit.set_value(); });

    auto resolved = paths::AppPaths::resolve();
    if (!resolved) return fatal(resolved.error());
    if (auto made = paths::create_folders(*resolved); !made)
      logging::warn(kOrchestrator, "could not create app folders", {{"error", made.error()}});

    auto settings = config::load_settings(resolved->config_dir);
    if (settings.jellyfin.device_id.empty()) {
      settings.jellyfin.device_id = util::random_uuid_hex();
      (void)config::write_settings(settings, resolved->config_dir / config::kSettingsFile);
    }
    const auto secrets_path = resolved->config_dir / "secrets.json";
    for (auto name : {secrets::kDuckdnsToken, secrets::kJellyfinToken})
      if (auto value = secrets::load(secrets_path, name)) secrets::register_secret(*value);

    logging::info(kTarget, "started", {{"version", TQ_VERSION}});

    quit.get_future().wait();
    logging::info(kOrchestrator, "shutting down");
    runtime.stop();
    return 0;
  } catch (const std::exception& e) {
    return fatal(e.what());
  }
}

}  // namespace lib
