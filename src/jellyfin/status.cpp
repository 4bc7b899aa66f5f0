/*
 * Turns the service's status into the JSON record for the interface, with the phase written as a
 * word by to_text.
 */
#include "jellyfin/status.h"

#include "util/json.h"

namespace jellyfin {

std::string_view to_text(JellyfinPhase phase) {
  switch (phase) {
    case JellyfinPhase::off:
      return "off";
    case JellyfinPhase::downloading:
      return "downloading";
    case JellyfinPhase::installing:
      return "installing";
    case JellyfinPhase::starting:
      return "starting";
    case JellyfinPhase::running:
      return "running";
    case JellyfinPhase::stopping:
      return "stopping";
    case JellyfinPhase::error:
      return "error";
  }
  // Reached only by a value outside the enumerators; without a default case, a compiler can warn
  // when a new phase is not handled.
  return "error";
}

nlohmann::ordered_json to_json(const JellyfinStatus& s) {
  using util::json::or_null;
  // The ordered type keeps keys in insertion order, so moving an assignment below changes the
  // output.
  nlohmann::ordered_json j;
  j["phase"] = to_text(s.phase);
  j["installedVersion"] = or_null(s.installed_version);
  j["pinnedVersion"] = s.pinned_version;
  if (s.progress)
    j["progress"] = {
        {"downloaded", s.progress->downloaded}, {"total", s.progress->total}, {"stage", s.progress->stage}};
  j["error"] = or_null(s.error);
  j["pid"] = or_null(s.pid);
  j["https"] = s.https;
  j["wizardCompleted"] = or_null(s.wizard_completed);
  j["serverName"] = or_null(s.server_name);
  return j;
}

}  // namespace jellyfin
