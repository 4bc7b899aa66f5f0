// The self-update module's shared record and its live status.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/async/published.h"

namespace updates {

enum class UpdatePhase { idle, checking, up_to_date, downloading, ready, installing, error };
// "idle", "checking", "upToDate", "downloading", "ready", "installing", "error"
std::string_view to_text(UpdatePhase phase);

struct UpdateStatus {
  UpdatePhase phase = UpdatePhase::idle;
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

// How the running copy was installed, as its build recorded it. A program file (the
// default build) replaces itself; a .deb goes through the system's package tool.
enum class InstallerKind { none, setup_program, msi, deb, rpm, appimage, program_file };

// "program-file" or "deb", the names the build option takes.
std::optional<InstallerKind> installer_kind(std::string_view name);

// The release feed's address and the key its installers are signed with. Only the
// program's entry fills them, from the build options; there is no other source.
struct UpdaterConfig {
  std::string endpoint;
  // Base64 of the two-line minisign public key file.
  std::string pubkey;
  std::string target = "linux-x86_64";  // the feed's platform key
  std::string current_version = TQ_VERSION;
  std::chrono::milliseconds feed_timeout{30'000};
  std::chrono::milliseconds download_timeout{3'600'000};
};

// Where a verified update goes.
struct Installation {
  InstallerKind kind = InstallerKind::none;
  std::filesystem::path program_file;  // the running program file, read once at start
  std::string pkexec = "/usr/bin/pkexec";
  std::string package_tool = "/usr/bin/apt-get";
};

// What the build fixed for the self-update.
struct BuildOptions {
  std::string feed_url;
  std::string public_key;
  InstallerKind kind = InstallerKind::program_file;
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

  UpdateStatus status() const { return status_.get(); }
  // Changes the status; on_change hears of it once the lock is released, and only when
  // something changed.
  template <class F>
  void update(F&& change) {
    status_.update(std::forward<F>(change));
  }

  // The one permit that makes check, download and installation exclusive.
  bool try_acquire() { return !busy_.exchange(true); }
  void release() { busy_.store(false); }

  std::optional<PendingUpdate> pending() const;
  void set_pending(PendingUpdate update);

  std::atomic<bool>& hook_ran() { return hook_ran_; }

  UpdaterConfig updater() const;
  void set_updater(UpdaterConfig updater);
  Installation installation() const;
  // Also decides `unattended`, which follows the kind; set once at start-up.
  void set_installation(Installation installation);
  // The build's feed, key and kind, and the running program file.
  void configure(const BuildOptions& build, std::filesystem::path program_file);

  // How an installed update ends this run: set the restart flag, then the orderly quit.
  void set_restart_path(std::function<void()> restart);
  void restart() const;

 private:
  util::async::Published<UpdateStatus> status_;
  std::atomic<bool> busy_{false};
  mutable std::mutex pending_mutex_;
  std::optional<PendingUpdate> pending_;
  std::atomic<bool> hook_ran_{false};
  mutable std::mutex config_mutex_;
  UpdaterConfig updater_;
  Installation installation_;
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
