// The State line written from its values must be byte for byte the line encode_line makes
// of the same JSON tree, for every recipient of one broadcast in turn.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "syncplay/detail/state_line.h"

namespace {

using syncplay::detail::StateIgnoring;
using syncplay::detail::StateLines;
using syncplay::detail::StatePing;
using syncplay::room::encode_line;
using syncplay::room::Json;
using namespace std::string_literals;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// What stays the same for everyone in one broadcast. `why` is only the trace label. An empty
// `set_by` optional must come out as JSON null, while an optional holding "" must come out as an
// empty string, so the table has a row for each.
struct Playstate {
  const char* why;
  double position;
  bool paused;
  bool do_seek;
  std::optional<std::string> set_by;
};

// What may differ from one recipient to the next within the same broadcast.
struct Recipient {
  const char* why;
  StatePing ping;
  StateIgnoring ignoring;
};

// JSON has no spelling for infinity or NaN, so the expected line carries null in their place.
Json number(double d) { return std::isfinite(d) ? Json(d) : Json(nullptr); }

// The line as a tree, dumped.
std::string tree_line(const Playstate& p, const Recipient& r) {
  Json ping = {{"latencyCalculation", number(r.ping.latency_calculation)}, {"serverRtt", number(r.ping.server_rtt)}};
  // Without an echoed client stamp the key is left out altogether, not written as null.
  if (r.ping.client_latency_calculation) ping["clientLatencyCalculation"] = number(*r.ping.client_latency_calculation);
  Json state = {{"ping", std::move(ping)},
                {"playstate",
                 {{"position", number(p.position)},
                  {"paused", p.paused},
                  {"doSeek", p.do_seek},
                  {"setBy", p.set_by ? Json(*p.set_by) : Json(nullptr)}}}};
  // A zero count drops its own key, and two zero counts drop the whole object. Counts of 0 and 7
  // give {"client":7}; 0 and 0 give no ignoringOnTheFly at all.
  if (r.ignoring.server != 0 || r.ignoring.client != 0) {
    Json ignoring = Json::object();
    if (r.ignoring.server != 0) ignoring["server"] = r.ignoring.server;
    if (r.ignoring.client != 0) ignoring["client"] = r.ignoring.client;
    state["ignoringOnTheFly"] = std::move(ignoring);
  }
  return encode_line(Json{{"State", std::move(state)}});
}

TEST(StateLine, WritesWhatTheTreeDumps) {
  // The control character row needs the s suffix: as a plain C string it would end at the embedded
  // NUL and the bytes after it would go untested. The invalid UTF-8 row mixes bytes that can never
  // occur, a sequence cut short and an encoded surrogate.
  const Playstate playstates[] = {
      {"no setter, zero", 0.0, true, false, std::nullopt},
      {"negative zero", -0.0, false, true, "a"},
      {"an integer as a double", 42.0, true, true, "alice"},
      {"a fraction with no short form", 0.1, false, false, "bob"},
      {"a large integral value", 1e20, true, false, "c"},
      {"the largest double", std::numeric_limits<double>::max(), true, false, "c"},
      {"the smallest denormal", 5e-324, true, false, "c"},
      {"a tiny value", -1.5e-7, true, false, "c"},
      {"infinity has no JSON form", kInf, true, false, "c"},
      {"nor has NaN", kNaN, false, true, "c"},
      {"quotes and backslashes", 1.0, true, true, R"(a"b\c/d)"},
      {"control characters", 1.0, true, true, "t\tn\nr\rnul\0del\x7f\x01\x1f"s},
      {"non-ASCII kept as it is", 2.5, true, true, "Zo\xc3\xab \xf0\x9f\x8e\xac \xe2\x80\xa8"},
      {"invalid UTF-8 replaced", 2.5, true, true, "ok\xff\xfe then \xc3 cut \xed\xa0\x80 surrogate"},
      {"an empty name", 3.0, false, false, ""},
  };
  // The order matters, because the recipients share one StateLines. Rows with optional keys,
  // ten-digit counts and nulls come before the last plain row, so anything left over from an
  // earlier line would show up there.
  const Recipient recipients[] = {
      {"plain", {.latency_calculation = 1'700'000'001.0, .server_rtt = 0.0, .client_latency_calculation = {}}, {}},
      {"fractional stamp, echoed client stamp",
       {.latency_calculation = 1'700'000'001.123456, .server_rtt = 0.0005, .client_latency_calculation = 6.0},
       {.server = 1, .client = 0}},
      {"client count only",
       {.latency_calculation = 0.1, .server_rtt = -5.0, .client_latency_calculation = {}},
       {.server = 0, .client = 7}},
      {"both counts, the largest",
       {.latency_calculation = 1e20, .server_rtt = 1e-9, .client_latency_calculation = -0.0},
       {.server = 4'294'967'295u, .client = 4'294'967'295u}},
      {"non-finite ping values",
       {.latency_calculation = kNaN, .server_rtt = -kInf, .client_latency_calculation = kInf},
       {.server = 3, .client = 4}},
      {"after all that, plain again",
       {.latency_calculation = 1'700'000'002.5, .server_rtt = 0.25, .client_latency_calculation = {}},
       {}},
  };
  for (const auto& p : playstates) {
    SCOPED_TRACE(p.why);
    // Built once per playstate and kept across the inner loop; a fresh object for each recipient
    // would not exercise reuse.
    StateLines lines(p.position, p.paused, p.do_seek, p.set_by);  // one broadcast, every recipient in turn
    for (const auto& r : recipients) {
      SCOPED_TRACE(r.why);
      EXPECT_EQ(*lines.line(r.ping, r.ignoring), tree_line(p, r));
    }
  }
}

// The first line is checked only after the second has been made, so a second call that overwrote
// the first line's text would fail here.
TEST(StateLine, EachRecipientGetsItsOwnLine) {
  StateLines lines(1.0, true, true, "a");
  const auto first = lines.line({.latency_calculation = 1.0, .server_rtt = 0.0, .client_latency_calculation = {}},
                                {.server = 1, .client = 0});
  const auto second = lines.line({.latency_calculation = 2.0, .server_rtt = 0.0, .client_latency_calculation = {}},
                                 {.server = 2, .client = 0});
  EXPECT_NE(first, second);
  // Spelled out by hand, so this check does not lean on encode_line. It pins the keys in
  // alphabetical order at each level, whole doubles keeping their ".0", and the closing CRLF.
  EXPECT_EQ(*first,
            "{\"State\":{\"ignoringOnTheFly\":{\"server\":1},\"ping\":{\"latencyCalculation\":1.0,\"serverRtt\":0.0},"
            "\"playstate\":{\"doSeek\":true,\"paused\":true,\"position\":1.0,\"setBy\":\"a\"}}}\r\n");
  EXPECT_NE(second->find("\"server\":2"), std::string::npos) << *second;
}

}  // namespace
