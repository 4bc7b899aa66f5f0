// The State line, written straight from its values. A seek sends one to every member of
// the room under the room lock, and the maintenance pass one to every client; building
// and dumping a JSON tree for each recipient was most of that work. The bytes are those
// encode_line writes for the same tree.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "syncplay/room.h"

namespace syncplay::detail {

// What a recipient's State line holds of its own.
struct StatePing {
  double latency_calculation = 0;
  double server_rtt = 0;
  std::optional<double> client_latency_calculation;
};
struct StateIgnoring {
  std::uint32_t server = 0;  // 0: left out
  std::uint32_t client = 0;  // 0: left out
};

// The State lines of one broadcast: the playstate, the same for every recipient, is
// written once; each line adds only the recipient's ping and ignoring counts.
class StateLines {
 public:
  StateLines(double position, bool paused, bool do_seek, const std::optional<std::string>& set_by);
  StateLines(const StateLines&) = delete;  // the writer appends to this object's buffer
  StateLines& operator=(const StateLines&) = delete;

  std::shared_ptr<const std::string> line(const StatePing& ping, StateIgnoring ignoring);

 private:
  void value(const room::Json& v);
  void number(double d);

  std::string text_;  // the line being written; json_ appends to it
  // nlohmann's own writer, so every value comes out as dump writes it; made once per
  // broadcast, as it costs a locale query and two allocations.
  nlohmann::detail::serializer<room::Json> json_;
  std::string playstate_;
};

}  // namespace syncplay::detail
