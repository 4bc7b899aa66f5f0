// The self-update module's shared record and its live status.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace updates {

struct UpdateStatus {
  std::string phase = "idle";  // idle, checking, upToDate, downloading, ready, installing, error
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::string> error;
  std::optional<std::int64_t> last_check;
  bool unattended = true;
  bool supported = true;
  bool store = false;
  bool operator==(const UpdateStatus&) const = default;
};

nlohmann::ordered_json to_json(const UpdateStatus& status);

// How the running copy was installed, as its packaging recorded it.
enum class InstallerKind { none, setup_program, msi, deb, rpm, appimage };

// The release feed's address and the key its installers are signed with. The program
// uses the built-in values; tests point the updater at a feed and key of their own.
struct UpdaterConfig {
  std::string endpoint = "https://github.com/tavrelune/quenvale/releases/latest/download/latest.json";
  // Base64 of the two-line minisign public key file.
  std::string pubkey =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQzhEMDVCNjlGMTFEMTI0NQpSV1JGRWgzeGFWdlF5QWNaMkNMZ2"
      "VrWGFuWUVNWG5hM29BanVPWmlNc0VvR1h0aEdONThVdUlDNQo=";
  std::string target = "linux-x86_64";  // the feed's platform key
  std::string current_version = TQ_VERSION;
  std::chrono::milliseconds feed_timeout{30'000};
  std::chrono::milliseconds download_timeout{3'600'000};
};

// What a check found: the offered version and where its installer lies.
struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;  // Base64 of the minisign signature file
};

// A downloaded installer whose signature was checked. Only the download step makes one,
// so holding one means the bytes are verified.
struct PendingUpdate {
  Release release;
  std::function<void()> before_exit;                 // stops the services before the installer runs
  std::shared_ptr<const std::string> bytes;          // shared by every copy
};

class UpdateState {
 public:
  // `packaged`: the copy has a package identity (never on Linux).
  UpdateState(std::function<void()> on_change, InstallerKind kind = InstallerKind::none, bool packaged = false,
              UpdaterConfig updater = {});

  UpdateStatus status() const;
  template <class F>
  void update(F&& change) {
    {
      std::unique_lock lock(mutex_);
      change(status_);
    }
    if (on_change_) on_change_();
  }

  // The one permit that makes check, download and installation exclusive.
  bool try_acquire() { return !busy_.exchange(true); }
  void release() { busy_.store(false); }

  std::optional<PendingUpdate> pending() const;
  void set_pending(PendingUpdate update);

  std::atomic<bool>& hook_ran() { return hook_ran_; }

  UpdaterConfig updater() const;
  void set_updater(UpdaterConfig updater);

  // How an installed update ends this run: set the restart flag, then the orderly quit.
  void set_restart_path(std::function<void()> restart);
  void restart() const;

 private:
  std::function<void()> on_change_;
  mutable std::shared_mutex mutex_;
  UpdateStatus status_;
  std::atomic<bool> busy_{false};
  mutable std::mutex pending_mutex_;
  std::optional<PendingUpdate> pending_;
  std::atomic<bool> hook_ran_{false};
  mutable std::mutex config_mutex_;
  UpdaterConfig updater_;
  std::function<void()> restart_;
};

// Holds the permit until it goes out of scope, also when the step is abandoned.
class Permit {
 public:
  explicit Permit(UpdateState& state) : state_(state.try_acquire() ? &state : nullptr) {}
  ~Permit() {
    if (state_) state_->release();
  }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  UpdateState* state_;
};

}  // namespace updates
