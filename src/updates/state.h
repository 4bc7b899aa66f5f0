// The self-update module's shared record and its live status.
#pragma once
#include <atomic>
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

class UpdateState {
 public:
  // `packaged`: the copy has a package identity (never on Linux).
  UpdateState(std::function<void()> on_change, InstallerKind kind = InstallerKind::none, bool packaged = false);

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

 private:
  std::function<void()> on_change_;
  mutable std::shared_mutex mutex_;
  UpdateStatus status_;
  std::atomic<bool> busy_{false};
};

}  // namespace updates
