// Feeds arbitrary bytes through the line framing and, for every framed object, the room
// logic of three logged-in clients (the first line of each client is its Hello).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "syncplay/detail/framing.h"
#include "syncplay/room.h"

using namespace syncplay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  room::RoomState state;
  // The input length picks the configuration: a size of 6 is even and divisible by three, so it
  // gives "pw" with isolated rooms. Names over 4 and chat over 8 are within reach of short inputs.
  state.configure(room::RoomConfig{.password = size % 2 ? "" : "pw", .max_chat_message_length = 8,
                                   .max_username_length = 4, .isolate_rooms = size % 3 == 0});
  std::vector<util::async::QueueReceiver<room::Outgoing>> inboxes;
  bool logged_in[3] = {false, false, false};
  double now = 1'700'000'000.0;

  detail::LineAssembler line(4096);
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t n = 0;
  while (!input.empty()) {
    bool complete = false;
    input.remove_prefix(line.take(input, complete));
    if (line.too_long()) break;
    // An unfinished line is parsed only when the input has run out, so a last line without its
    // terminator still counts.
    if (!complete && !input.empty()) continue;
    auto framed = detail::parse_line(line.text());
    // The scan used before a login decides every line as the full parse does.
    const auto greeting = detail::parse_greeting(line.text());
    line.clear();
    // Trapping turns a disagreement between the two parsers into a crash the fuzzer reports.
    if (greeting.kind != framed.kind) __builtin_trap();
    if (framed.kind == detail::Framed::Kind::message &&
        (greeting.message.contains("TLS") != framed.message.contains("TLS") ||
         greeting.message.contains("Hello") != framed.message.contains("Hello")))
      __builtin_trap();
    if (framed.kind != detail::Framed::Kind::message) continue;
    // Only framed messages advance n, so clients 1, 2, 3, 1 take turns whatever bad lines lie
    // between them.
    const room::ClientId id = 1 + n++ % 3;
    now += 0.75;
    if (!logged_in[id - 1]) {
      auto hello = framed.message.find("Hello");
      if (hello == framed.message.end()) continue;
      auto [tx, rx] = util::async::make_queue<room::Outgoing>();
      // An empty result means the Hello was accepted, whereas an empty result from handle_message
      // below drops the client, which must then log in again.
      if (!state.hello(id, *hello, room::Outbox(std::move(tx), std::make_shared<room::OutboxMeter>(1 << 20)), now)) {
        logged_in[id - 1] = true;
        inboxes.push_back(std::move(rx));
      }
      continue;
    }
    auto before = state.rooms_snapshot();
    if (!state.handle_message(id, framed.message, now)) {
      state.remove_client(id);
      logged_in[id - 1] = false;
    }
    (void)room::rooms_equal(before, state.rooms_snapshot());
    // n already counts this message. Lines from clients not logged in never get here, even when n
    // is a multiple of four.
    if (n % 4 == 0) state.tick(now);
  }
  return 0;
}
