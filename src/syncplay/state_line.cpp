/*
 * Builds State messages as JSON text piece by piece. The constructor serialises the playstate
 * object once; line() then wraps that fragment with the ping and ignoring values of one message.
 * Both write through one serializer into text_, so calls on the same object must not overlap.
 */
#include "syncplay/detail/state_line.h"

#include <cmath>

namespace syncplay::detail {

using room::Json;

// The keys below are written in the order a Json object keeps them: ascending bytes.
StateLines::StateLines(double position, bool paused, bool do_seek, const std::optional<std::string>& set_by)
    : json_(nlohmann::detail::output_adapter<char>(text_), ' ', Json::error_handler_t::replace) {
  text_ += R"({"doSeek":)";
  value(do_seek);
  text_ += R"(,"paused":)";
  value(paused);
  text_ += R"(,"position":)";
  number(position);
  text_ += R"(,"setBy":)";
  // Invalid UTF-8 in the name comes out as U+FFFD instead of throwing, because the serializer was
  // given the replace handler.
  value(set_by ? Json(*set_by) : Json(nullptr));
  text_ += '}';
  // The serializer stays bound to the text_ object, so the fragment is built there and swapped
  // out.
  playstate_.swap(text_);
}

std::shared_ptr<const std::string> StateLines::line(const StatePing& ping, StateIgnoring ignoring) {
  text_.clear();
  text_ += R"({"State":{)";
  if (ignoring.server != 0 || ignoring.client != 0) {
    text_ += R"("ignoringOnTheFly":{)";
    if (ignoring.client != 0) {
      text_ += R"("client":)";
      value(ignoring.client);
    }
    if (ignoring.server != 0) {
      // Client 0 and server 2 give {"server":2}; client 1 and server 2 give
      // {"client":1,"server":2}.
      text_ += ignoring.client != 0 ? R"(,"server":)" : R"("server":)";
      value(ignoring.server);
    }
    text_ += "},";
  }
  text_ += R"("ping":{)";
  if (ping.client_latency_calculation) {
    text_ += R"("clientLatencyCalculation":)";
    number(*ping.client_latency_calculation);
    text_ += ',';
  }
  text_ += R"("latencyCalculation":)";
  number(ping.latency_calculation);
  text_ += R"(,"serverRtt":)";
  number(ping.server_rtt);
  text_ += R"(},"playstate":)";
  text_ += playstate_;
  text_ += "}}\r\n";
  return std::make_shared<const std::string>(text_);
}

void StateLines::value(const Json& v) { json_.dump(v, false, false, 0); }

// Infinities and NaN have no JSON form; the line carries null instead.
void StateLines::number(double d) { value(std::isfinite(d) ? Json(d) : Json(nullptr)); }

}  // namespace syncplay::detail
