/*
 * Keeps the self-update's status, pending installer and settings for threads that share them, and
 * turns the status into JSON. Getters return copies made under a lock, so callers never hold a
 * reference into guarded data. The pending update has its own mutex, and settings, installation
 * and restart callback share another. Start-up goes through configure(), which rewrites the
 * settings and the installation, and the latter also refreshes the status.
 */
#include "updates/state.h"

#include "util/json.h"

namespace updates {

std::string_view to_text(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::idle: return "idle";
    case UpdatePhase::checking: return "checking";
    case UpdatePhase::up_to_date: return "upToDate";
    case UpdatePhase::downloading: return "downloading";
    case UpdatePhase::ready: return "ready";
    case UpdatePhase::installing: return "installing";
    case UpdatePhase::error: return "error";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "error";
}

nlohmann::ordered_json to_json(const UpdateStatus& s) {
  using util::json::or_null;
  nlohmann::ordered_json j;
  j["phase"] = to_text(s.phase);
  j["version"] = or_null(s.version);
  j["notes"] = or_null(s.notes);
  j["downloaded"] = s.downloaded;
  j["total"] = or_null(s.total);
  j["error"] = or_null(s.error);
  j["lastCheck"] = or_null(s.last_check);
  j["unattended"] = s.unattended;
  j["supported"] = s.supported;
  j["store"] = s.store;
  return j;
}

namespace {

// The package kinds msi, deb and rpm give false; the rest, `none` included, give true.
bool unattended(InstallerKind kind) {
  return !(kind == InstallerKind::msi || kind == InstallerKind::deb || kind == InstallerKind::rpm);
}

UpdateStatus initial_status(InstallerKind kind, bool packaged) {
  UpdateStatus s;
  s.unattended = unattended(kind);
  s.supported = !packaged;
  s.store = packaged;
  return s;
}

}  // namespace

// Exact match only: "rpm" gives nothing, although the enum has that kind.
std::optional<InstallerKind> installer_kind(std::string_view name) {
  if (name == "program-file") return InstallerKind::program_file;
  if (name == "deb") return InstallerKind::deb;
  return std::nullopt;
}

UpdateState::UpdateState(std::function<void()> on_change, InstallerKind kind, bool packaged, UpdaterConfig updater)
    : status_(initial_status(kind, packaged), std::move(on_change)),
      updater_(std::move(updater)) {
  installation_.kind = kind;
}

std::optional<PendingUpdate> UpdateState::pending() const {
  std::lock_guard lock(pending_mutex_);
  return pending_;
}

void UpdateState::set_pending(PendingUpdate update) {
  std::lock_guard lock(pending_mutex_);
  pending_ = std::move(update);
}

UpdaterConfig UpdateState::updater() const {
  std::lock_guard lock(config_mutex_);
  return updater_;
}

void UpdateState::set_updater(UpdaterConfig updater) {
  std::lock_guard lock(config_mutex_);
  updater_ = std::move(updater);
}

Installation UpdateState::installation() const {
  std::lock_guard lock(config_mutex_);
  return installation_;
}

void UpdateState::set_installation(Installation installation) {
  // Read before the move below, as the status update still needs it.
  const InstallerKind kind = installation.kind;
  {
    std::lock_guard lock(config_mutex_);
    installation_ = std::move(installation);
  }
  // Runs with config_mutex_ released: on_change may call installation(), which locks that same
  // non-recursive mutex.
  status_.update([&](UpdateStatus& s) { s.unattended = unattended(kind); });
}

void UpdateState::configure(const BuildOptions& build, std::filesystem::path program_file) {
  // Editing a copy keeps the other fields, such as target and timeouts, as they were.
  auto config = updater();
  config.endpoint = build.feed_url;
  config.pubkey = build.public_key;
  set_updater(std::move(config));
  auto where = installation();
  where.kind = build.kind;
  where.program_file = std::move(program_file);
  set_installation(std::move(where));
}

void UpdateState::set_restart_path(std::function<void()> restart) {
  std::lock_guard lock(config_mutex_);
  restart_ = std::move(restart);
}

void UpdateState::restart() const {
  // Called from a copy outside the lock, so the callback may use this object's getters; when none
  // is set, nothing happens.
  std::function<void()> restart;
  {
    std::lock_guard lock(config_mutex_);
    restart = restart_;
  }
  if (restart) restart();
}

}  // namespace updates
