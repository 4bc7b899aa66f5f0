// The shared Jellyfin service record: the desired run configuration, the published status
// and the signed-in REST client.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "jellyfin/api/client.h"
#include "jellyfin/config.h"
#include "jellyfin/installer/installer.h"
#include "jellyfin/status.h"
#include "util/async/published.h"
#include "util/async/task.h"
#include "util/async/watch.h"
#include "util/clock.h"

namespace jellyfin {

// The manager's waits; tests shorten them. The back-off shows whole seconds and waits
// that many `backoff_unit`s.
struct ManagerTiming {
  std::chrono::milliseconds ready_poll{750};
  std::chrono::milliseconds ready_limit{240'000};
  std::chrono::milliseconds ready_request_timeout{3'000};
  std::chrono::milliseconds stop_grace{15'000};
  std::chrono::milliseconds install_retry{300'000};
  std::chrono::milliseconds backoff_unit{1'000};
  std::chrono::milliseconds stable_uptime{300'000};
  util::SteadyClock now = util::steady_now;
};

struct ManagerOptions {
  ManagerTiming timing;
  installer::InstallOptions install;
};

class JellyfinManager {
 public:
  JellyfinManager(std::filesystem::path base_dir, std::optional<std::string> installed_version,
                  std::string pinned_version, std::function<void()> on_change, ManagerOptions options = {});

  const std::filesystem::path& base_dir() const { return base_dir_; }
  const ManagerOptions& options() const { return options_; }
  const std::string& pinned_version() const { return pinned_version_; }

  // Replaces the desired configuration; an equal value wakes nobody.
  void set_config(std::optional<JellyfinConfig> config);
  // Wakes the manager with an unchanged configuration (the retry command).
  void retry() { config_tx_.mark_changed(); }
  util::async::WatchReceiver<std::optional<JellyfinConfig>> subscribe_config() const { return config_tx_.subscribe(); }
  std::optional<JellyfinConfig> config() const { return config_tx_.get(); }

  JellyfinStatus status() const { return status_.get(); }
  // Changes the status under its lock; when the record changed, wakes the status
  // receivers and calls on_change, both after the lock is released.
  template <class F>
  void update_status(F&& change) {
    status_.update(std::forward<F>(change));
  }

  util::async::WatchReceiver<JellyfinStatus> subscribe_status() const { return status_.subscribe(); }

  std::shared_ptr<const api::JellyfinClient> client() const;
  void set_client(std::shared_ptr<const api::JellyfinClient> client);

  // Switches Jellyfin off and waits, at most `limit`, for phase "off" or "error".
  boost::asio::awaitable<void> stop(std::chrono::milliseconds limit = std::chrono::seconds(20));

  // The manager task, once started.
  const util::async::TaskHandle& task() const { return task_; }

 private:
  friend util::async::TaskHandle start_manager(boost::asio::any_io_executor ex, std::shared_ptr<JellyfinManager> m);
  std::filesystem::path base_dir_;
  std::string pinned_version_;
  ManagerOptions options_;
  util::async::TaskHandle task_;
  util::async::Watch<std::optional<JellyfinConfig>> config_tx_{std::nullopt};
  util::async::Published<JellyfinStatus> status_;
  mutable std::mutex client_mutex_;
  std::shared_ptr<const api::JellyfinClient> client_;
};

// The task that keeps the server as the configuration asks; ends when aborted.
boost::asio::awaitable<void> run_manager(std::shared_ptr<JellyfinManager> manager,
                                         util::async::WatchReceiver<std::optional<JellyfinConfig>> config_rx);
// Spawns run_manager once on `ex` and keeps its handle in the manager.
util::async::TaskHandle start_manager(boost::asio::any_io_executor ex, std::shared_ptr<JellyfinManager> manager);

// Logs the failure and shows it: phase "error", no progress, no pid.
void set_error(JellyfinManager& manager, std::string text);

namespace installer {
// Stores the progress in the status; the "extract" stage switches the phase to "installing".
void report_progress(JellyfinManager& manager, const JellyfinProgress& progress);
}  // namespace installer

}  // namespace jellyfin
