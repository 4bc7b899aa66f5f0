// The Syncplay part of the status snapshot: whether the server runs, its port and its rooms.
// The snapshot holds it without the server's own header.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace syncplay::room {

struct RoomInfo {
  std::string name;
  std::vector<std::string> users;
  bool paused = true;
};

}  // namespace syncplay::room

namespace syncplay::server {

class SyncplayServer;

struct SyncplayStatus {
  bool running = false;
  std::optional<std::uint16_t> port;
  std::optional<std::string> error;
  std::size_t users = 0;
  std::vector<room::RoomInfo> rooms;
  bool tls = false;

  // From the running server (nullptr when none runs) and the last start error. Reads the
  // rooms' published summary; only after a change of the rooms does it take the state lock,
  // once, to collect each room's published list of names.
  static SyncplayStatus of(const SyncplayServer* server, const std::optional<std::string>& start_error);
};

// {"running":..,"port":..,"error":..,"users":..,"rooms":[{"name","users","paused"}],"tls":..}
nlohmann::ordered_json to_json(const SyncplayStatus& status);

}  // namespace syncplay::server
