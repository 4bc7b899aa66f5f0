// The one shared application state: folders, settings, tokens, the service records, and
// the steps that apply settings to the services and stop them at the end.
#pragma once
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

// load's defaulted options need these three services' headers whole; the others are only
// declared below.
#include "certificates/manager.h"
#include "config/settings.h"
#include "jellyfin/manager.h"
#include "net/upnp/upnp.h"
#include "paths/paths.h"
#include "syncplay/status.h"
#include "util/async/mutex.h"
#include "util/async/watch.h"

namespace syncplay::server {
class SyncplayServer;
}
namespace updates {
class UpdateState;
}

namespace orchestrator {

struct PfxCache {
  std::string fingerprint;
  std::string password;
};

// Time limits of the orderly stop; tests shorten them.
struct ShutdownTiming {
  std::chrono::milliseconds whole{25'000};
  std::chrono::milliseconds jellyfin{20'000};
};

class App : public std::enable_shared_from_this<App> {
 public:
  // Creates the folders, loads settings.json (giving it a device id) and both tokens,
  // and builds the service records. Never fails.
  // The options carry the certificate endpoints, the router search and the Jellyfin
  // waits: tests point them at local peers and shorten them.
  static std::shared_ptr<App> load(boost::asio::any_io_executor executor, paths::AppPaths folders,
                                   std::function<void()> on_change, ShutdownTiming timing = {},
                                   certificates::ManagerOptions tls_options = {},
                                   net::upnp::PortMapperOptions upnp_options = {},
                                   jellyfin::ManagerOptions jellyfin_options = {});
  ~App();

  const std::filesystem::path& config_dir() const { return config_dir_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& secrets_path() const { return secrets_path_; }
  boost::asio::any_io_executor executor() const { return executor_; }

  // A copy of the current settings.
  config::Settings settings() const;
  // Writes settings.json, then replaces the settings in memory. Saves are serialised. It
  // blocks on the file (and its fsync): a runtime thread awaits save_settings_async, which
  // runs the same save on the blocking pool.
  [[nodiscard]] std::expected<void, std::string> save_settings(config::Settings next);
  boost::asio::awaitable<std::expected<void, std::string>> save_settings_async(config::Settings next);

  std::optional<std::string> duckdns_token() const;
  std::optional<std::string> jellyfin_token() const;
  void set_duckdns_token(std::optional<std::string> token);
  void set_jellyfin_token(std::optional<std::string> token);

  // Makes the services match the current settings and tokens; one at a time.
  boost::asio::awaitable<void> apply();
  // Validates, saves and applies settings from the user.
  boost::asio::awaitable<std::expected<void, std::string>> update_settings(config::Settings next);
  // Runs the first apply, then re-checks the router forwards every 600 s.
  void start();
  // Stops Syncplay, then Jellyfin and the router forwards together, within the limit;
  // at the limit it logs what has not stopped and returns. It runs once: a later call (the
  // quit after an update's installer) waits for the first to end, within the same limit.
  boost::asio::awaitable<void> shutdown();
  // The parts of the last shutdown that have not finished ("syncplay", "jellyfin",
  // "router forwards", comma-separated); empty before a shutdown and once all are done.
  std::string unstopped() const;
  // Jellyfin refused the stored token (HTTP 401): removes it from the secrets and from
  // memory, and reports the change. The same on the blocking pool, for a runtime thread.
  void forget_jellyfin_sign_in();
  boost::asio::awaitable<void> forget_jellyfin_sign_in_async();

  void notify_change() const {
    if (on_change_) on_change_();
  }
  const std::function<void()>& on_change() const { return on_change_; }

  // Service records.
  const std::shared_ptr<certificates::TlsManager>& tls() const { return tls_; }
  const std::shared_ptr<jellyfin::JellyfinManager>& jellyfin() const { return jellyfin_; }
  const std::shared_ptr<net::upnp::PortMapper>& upnp() const { return upnp_; }
  const std::shared_ptr<updates::UpdateState>& updates() const { return updates_; }

  // The Syncplay part of the status: taken under the server slot's mutex.
  syncplay::server::SyncplayStatus syncplay_status() const;
  std::optional<std::string> applied_fingerprint() const;
  net::upnp::DesiredForwards desired_forwards() const;

 private:
  App();
  void apply_certificate_step(const config::Settings& s, const std::optional<std::string>& duckdns_token);
  void apply_syncplay_step(const config::Settings& s);
  boost::asio::awaitable<std::optional<jellyfin::JellyfinHttps>> prepare_jellyfin_https(
      const std::shared_ptr<const certificates::ActiveCertificate>& cert);
  void apply_forwards_step(const config::Settings& s, bool https_ready);
  certificates::PublicAddressSource public_address_source() const;

  boost::asio::any_io_executor executor_;
  std::filesystem::path config_dir_;
  std::filesystem::path data_dir_;
  std::filesystem::path secrets_path_;
  std::shared_ptr<certificates::TlsManager> tls_;
  std::shared_ptr<jellyfin::JellyfinManager> jellyfin_;
  std::shared_ptr<net::upnp::PortMapper> upnp_;
  std::shared_ptr<updates::UpdateState> updates_;
  std::function<void()> on_change_;
  ShutdownTiming timing_;

  // Each lock guards what its comment names and is never held across a co_await, a spawn,
  // a log line or a callback. Where two are taken together, syncplay_mutex_ comes first.
  // settings.json and the settings in memory, shared with the save jobs on the blocking pool:
  // a job that outlives the App holds nothing tied to the runtime.
  struct SettingsStore {
    std::filesystem::path file;
    mutable std::shared_mutex mutex;  // current
    config::Settings current;
    std::mutex saving;  // one save at a time: its file write and the swap of `current`
    std::expected<void, std::string> save(config::Settings next);
  };
  std::shared_ptr<SettingsStore> settings_ = std::make_shared<SettingsStore>();
  mutable std::shared_mutex duckdns_token_mutex_;  // duckdns_token_
  std::optional<std::string> duckdns_token_;
  mutable std::shared_mutex jellyfin_token_mutex_;  // jellyfin_token_
  std::optional<std::string> jellyfin_token_;

  util::async::AsyncMutex apply_lock_;  // one apply at a time, held for its whole run
  std::atomic<bool> stopping_{false};   // set once, under syncplay_mutex_, when the shutdown begins
  std::atomic<bool> shutdown_begun_{false};
  util::async::Watch<bool> shutdown_ended_{false};
  // Parts of the shutdown under way: each flag is cleared when that part has finished.
  std::atomic<bool> syncplay_unstopped_{false}, jellyfin_unstopped_{false}, router_unstopped_{false};
  mutable std::mutex syncplay_mutex_;  // syncplay_server_, and the test of stopping_ before one is kept
  // Held by pointer so that this header does without the server's.
  std::unique_ptr<syncplay::server::SyncplayServer> syncplay_server_;
  mutable std::shared_mutex syncplay_error_mutex_;  // syncplay_error_: why the last start failed
  std::optional<std::string> syncplay_error_;
  mutable std::mutex forwards_mutex_;  // desired_forwards_: the map last handed to the port mapper
  net::upnp::DesiredForwards desired_forwards_;
  std::mutex pfx_mutex_;  // pfx_cache_; the https.pfx it describes is written by one apply at a time
  std::optional<PfxCache> pfx_cache_;
  mutable std::mutex fingerprint_mutex_;  // applied_fingerprint_: the certificate the last apply used
  std::optional<std::string> applied_fingerprint_;
};

// Checks a Settings record from the user, in the order the user reads the answers.
[[nodiscard]] std::expected<void, std::string> validate_settings(const config::Settings& s);

}  // namespace orchestrator
