// Room logic driven directly, with the clock passed in: who receives which line, in
// which order, and the timing rules of the maintenance pass.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio.hpp>

#include "log/log.h"
#include "syncplay/room.h"

namespace {

using syncplay::room::ClientId;
using syncplay::room::FanOut;
using syncplay::room::Json;
using syncplay::room::Outbox;
using syncplay::room::OutboxMeter;
using syncplay::room::Outgoing;
using syncplay::room::RoomConfig;
using syncplay::room::RoomState;
using syncplay::room::SharedRoomState;

// At this size a double still holds quarter seconds exactly, and the offsets used in the tests are
// multiples of 0.25. That is what lets many time results be compared with EXPECT_EQ instead of a
// tolerance.
constexpr double T0 = 1'700'000'000.0;

// The arguments are pasted into the JSON unescaped, so they must already be valid inside a string:
// " \\t" reaches the parser as a space and the escape for a tab. `extra` has to begin with a
// comma.
std::string hello(const std::string& name, const std::string& room, const std::string& extra = "") {
  return R"({"username":")" + name + R"(","room":{"name":")" + room + R"("},"version":"1.6.9")" + extra + "}";
}

// A RoomState with one outgoing queue per logged-in client.
struct Rooms {
  RoomState state;
  std::map<ClientId, util::async::QueueReceiver<Outgoing>> inbox;

  explicit Rooms(RoomConfig config = {}) { state.configure(std::move(config)); }

  // Makes a fresh queue, hands its sending end to the room and returns the refusal text, or
  // nullopt when the client was let in.
  std::optional<std::string> login(ClientId id, const std::string& hello_json, double now = T0) {
    auto [tx, rx] = util::async::make_queue<Outgoing>();
    auto err =
        state.hello(id, Json::parse(hello_json), Outbox(std::move(tx), std::make_shared<OutboxMeter>(1 << 22)), now);
    // A refused client gets no inbox, so lines() would throw for its id. An accepted id replaces
    // an inbox left from an earlier login.
    if (!err) inbox.insert_or_assign(id, std::move(rx));
    return err;
  }
  // ASSERT_EQ needs a function returning void, and a failure leaves only this helper; the calling
  // test runs on.
  void join(ClientId id, const std::string& name, const std::string& room, double now = T0) {
    ASSERT_EQ(login(id, hello(name, room), now), std::nullopt);
  }
  // False means the connection is to end or the id is not logged in, as the Error message and
  // client 42 show below.
  bool send(ClientId id, const std::string& message, double now = T0) {
    return state.handle_message(id, Json::parse(message), now);
  }
  // Every line queued for a client since the last call; "<close>" for a Close item.
  std::vector<std::string> lines(ClientId id) {
    // Reading empties the inbox, so a second call returns only what was queued in between. The
    // receiver is kept here, not in the room, which is why the last lines of a removed client can
    // still be read.
    std::vector<std::string> out;
    while (auto item = inbox.at(id).try_recv())
      out.push_back(item->kind == Outgoing::Kind::close ? "<close>" : *item->line);
    return out;
  }
  void clear() {
    for (auto& [id, rx] : inbox) lines(id);
  }
};

// Every line on the wire ends in CR LF. Expected texts are compared byte for byte, so their keys
// must stand in the sorted order in which the room writes them.
std::string L(const std::string& json) { return json + "\r\n"; }

// Mirrors the limits and switches of a default RoomConfig, so changing one of those defaults means
// changing this text.
const std::string kFeatures =
    R"({"chat":true,"isolateRooms":false,"managedRooms":false,"maxChatMessageLength":150,"maxFilenameLength":250,"maxRoomNameLength":35,"maxUsernameLength":150,"persistentRooms":false,"readiness":true})";

TEST(Hello, NewClientGetsReadyPlaylistIndexThenReplyAndOthersGetJoined) {
  Rooms r;
  r.join(1, "alice", "movie");
  // The Hello reply comes last, after the state of the room, and the client gets no notice of its
  // own joining.
  EXPECT_EQ(r.lines(1),
            (std::vector<std::string>{
                L(R"({"Set":{"ready":{"isReady":null,"manuallyInitiated":false,"username":"alice"}}})"),
                L(R"({"Set":{"playlistChange":{"files":[],"user":null}}})"),
                L(R"({"Set":{"playlistIndex":{"index":null,"user":null}}})"),
                L(R"({"Hello":{"features":)" + kFeatures +
                  R"(,"motd":"","realversion":"1.7.4","room":{"name":"movie"},"username":"alice","version":"1.6.9"}})"),
            }));
  // Covers what is tidied on the way in: the spaces around both names go, so bob lands in alice's
  // room, "realversion" wins over "version", and a features value that is no object is announced
  // as an empty one.
  ASSERT_EQ(
      r.login(2, R"({"username":" bob ","room":{"name":"  movie "},"realversion":"2.0","version":"x","features":[1]})"),
      std::nullopt);
  EXPECT_EQ(
      r.lines(1),
      (std::vector<std::string>{
          L(R"({"Set":{"user":{"bob":{"event":{"features":{},"joined":true,"version":"2.0"},"room":{"name":"movie"}}}}})"),
          L(R"({"Set":{"ready":{"isReady":null,"manuallyInitiated":false,"username":"bob"}}})"),
      }));
  EXPECT_EQ(r.lines(2).back(),
            L(R"({"Hello":{"features":)" + kFeatures +
              R"(,"motd":"","realversion":"1.7.4","room":{"name":"movie"},"username":"bob","version":"2.0"}})"));
}

TEST(Hello, RefusesBeforeChangingAnything) {
  struct Case {
    const char* why;
    std::string password;
    std::string hello;
    std::optional<std::string> error;
  };
  const std::string digest = "5f933566e6a228758725650790720349";  // md5("password")
  // The expected texts also fix the order of the checks: missing arguments are reported before the
  // password is looked at, and a missing, empty or non-text password is told apart from a wrong
  // one.
  const Case cases[] = {
      {"not an object", "", "[]", "Not enough Hello arguments"},
      {"blank user name", "", hello("   ", "r"), "Not enough Hello arguments"},
      {"blank room", "", hello("a", " \\t"), "Not enough Hello arguments"},
      {"room not an object", "", R"({"username":"a","room":"r","version":"1"})", "Not enough Hello arguments"},
      {"no version", "", R"({"username":"a","room":{"name":"r"}})", "Not enough Hello arguments"},
      {"numeric realversion beats a good version", "", hello("a", "r", R"(,"realversion":5)"),
       "Not enough Hello arguments"},
      {"arguments are checked before the password", "password", R"({"username":"a","room":{"name":"r"}})",
       "Not enough Hello arguments"},
      {"no password", "password", hello("a", "r"), "Password required"},
      {"empty password", "password", hello("a", "r", R"(,"password":"")"), "Password required"},
      {"password not a string", "password", hello("a", "r", R"(,"password":1)"), "Password required"},
      {"wrong digest", "password", hello("a", "r", R"(,"password":"5f4dcc3b5aa765d61d8327deb882cf98")"),
       "Wrong password supplied"},
      {"plain text password", "password", hello("a", "r", R"(,"password":"password")"), "Wrong password supplied"},
      {"digest", "password", hello("a", "r", R"(,"password":")" + digest + "\""), std::nullopt},
      {"upper-case digest", "password", hello("a", "r", R"(,"password":"5F4DCC3B5AA765D61D8327DEB882CF99")"),
       std::nullopt},
      {"no server password ignores any", "", hello("a", "r", R"(,"password":7)"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case starts with an empty room state, so the counts below show whether a refused Hello
    // left a client or a room behind.
    Rooms r(RoomConfig{.password = c.password});
    EXPECT_EQ(r.login(1, c.hello), c.error);
    EXPECT_EQ(r.state.clients().size(), c.error ? 0u : 1u);
    EXPECT_EQ(r.state.rooms().size(), c.error ? 0u : 1u);
  }
}

// Names are cut to 4 characters first and made unique afterwards, across all rooms. "alice"
// becomes "alic"; "alicia" is cut to the same and gets an underscore, which may take it past the
// limit. "ALIC" differs by case, so it counts as free. Once client 1 is gone, "alic" can be given
// out again.
TEST(Hello, SettlesUniqueNamesAfterCutting) {
  Rooms r(RoomConfig{.max_username_length = 4});
  r.join(1, "alice", "a");
  r.join(2, "alicia", "b");
  r.join(3, "ALICE", "c");
  r.join(4, "ali\xC3\xA9xyz", "c");  // cut after the 4th character, never inside it
  std::vector<std::string> names;
  for (const auto& [id, c] : r.state.clients()) names.push_back(c.username);
  EXPECT_EQ(names, (std::vector<std::string>{"alic", "alic_", "ALIC", "ali\xC3\xA9"}));
  r.state.remove_client(1);
  r.join(5, "alice", "a");
  EXPECT_EQ(r.state.clients().at(5).username, "alic");
}

// The password is checked only at the Hello. Client 1 came in with the old one and stays after the
// change, while the same digest is refused for client 2. An empty password then removes the
// digest, so a Hello without one is accepted.
TEST(Configure, PasswordChangeKeepsClientsAndGovernsLaterHellos) {
  Rooms r(RoomConfig{.password = "old"});
  ASSERT_EQ(r.login(1, hello("a", "r", R"(,"password":"149603e6c03516362a8da23f624db945")")),
            std::nullopt);  // md5("old")
  r.state.configure(RoomConfig{.password = "new"});
  EXPECT_EQ(r.state.clients().size(), 1u);
  EXPECT_EQ(r.login(2, hello("b", "r", R"(,"password":"149603e6c03516362a8da23f624db945")")),
            "Wrong password supplied");
  r.state.configure(RoomConfig{});
  EXPECT_EQ(r.state.password_digest(), std::nullopt);
  EXPECT_EQ(r.login(2, hello("b", "r")), std::nullopt);
}

TEST(Audience, NoticesFollowTheIsolateSetting) {
  for (bool isolate : {false, true}) {
    SCOPED_TRACE(isolate ? "isolated" : "shared");
    Rooms r(RoomConfig{.isolate_rooms = isolate});
    r.join(1, "a", "one");
    r.join(2, "b", "two");
    r.join(3, "c", "one");
    r.clear();
    // Client 3 moves from "one" to "two". With isolated rooms, those left behind are told that it
    // left and those in the new room that it moved; with shared rooms both hear of the move. The
    // ready state goes to the new room alone in either setting.
    ASSERT_TRUE(r.send(3, R"({"Set":{"room":{"name":" two "}}})"));
    const std::string left = L(R"({"Set":{"user":{"c":{"event":{"left":true},"room":{"name":"one"}}}}})");
    const std::string moved = L(R"({"Set":{"user":{"c":{"room":{"name":"two"}}}}})");
    const std::string ready = L(R"({"Set":{"ready":{"isReady":null,"manuallyInitiated":false,"username":"c"}}})");
    if (isolate) {
      EXPECT_EQ(r.lines(1), std::vector<std::string>{left});
      EXPECT_EQ(r.lines(2), (std::vector<std::string>{moved, ready}));
    } else {
      EXPECT_EQ(r.lines(1), std::vector<std::string>{moved});
      EXPECT_EQ(r.lines(2), (std::vector<std::string>{moved, ready}));
    }
    // The mover gets two more lines after these, which bring it the playlist and the index of the
    // new room.
    auto own = r.lines(3);
    ASSERT_EQ(own.size(), 4u);
    EXPECT_EQ(own[0], moved);
    EXPECT_EQ(own[1], ready);

    r.state.remove_client(2);
    const std::string b_left = L(R"({"Set":{"user":{"b":{"event":{"left":true},"room":{"name":"two"}}}}})");
    // Client 1 sits in the other room, so with isolated rooms the departure must not reach it.
    EXPECT_EQ(r.lines(1), isolate ? std::vector<std::string>{} : std::vector<std::string>{b_left});
    EXPECT_EQ(r.lines(3), std::vector<std::string>{b_left});
  }
}

TEST(Rooms, NamesAreCutAndEmptyRoomsVanish) {
  Rooms r;
  // The two names differ only in their 36th character, one past the limit of 35, so both clients
  // end up in the same room.
  const std::string long_a = std::string(35, 'x') + "A";
  const std::string long_b = std::string(35, 'x') + "B";
  r.join(1, "a", long_a);
  r.join(2, "b", long_b);
  ASSERT_EQ(r.state.rooms().size(), 1u);
  EXPECT_EQ(r.state.rooms().begin()->first, std::string(35, 'x'));
  ASSERT_TRUE(r.send(1, R"({"Set":{"playlistChange":{"files":["f"]},"room":{"name":"solo"}}})"));
  ASSERT_TRUE(r.send(1, R"({"Set":{"playlistChange":{"files":["g"]}}})"));
  r.state.clients();
  // Re-joining the room one is alone in makes it afresh.
  r.clear();
  ASSERT_TRUE(r.send(1, R"({"Set":{"room":{"name":"solo"}}})"));
  // The list with "g" was set in this room just before. An empty one with no user comes back, so
  // the old room was dropped when its only member left it, even though it was the target of the
  // move.
  auto lines = r.lines(1);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], L(R"({"Set":{"playlistChange":{"files":[],"user":null}}})"));
  auto snap = r.state.rooms_snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].name, "solo");
  EXPECT_EQ(snap[1].users, std::vector<std::string>{"b"});
}

TEST(Rooms, SnapshotSkipsUnknownMembersAndEqualityLooksAtEveryField) {
  Rooms r;
  r.join(1, "a", "r");
  r.join(2, "b", "r");
  // Plants a member id for which no client exists, to show that the snapshot passes over it
  // instead of failing.
  r.state.room("r")->members.push_back(99);
  auto snap = r.state.rooms_snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].users, (std::vector<std::string>{"a", "b"}));
  auto other = snap;
  EXPECT_TRUE(syncplay::room::rooms_equal(snap, other));
  // A room starts out paused, so setting false makes a real difference. The swapped users further
  // down show that the order of names counts as well.
  other[0].paused = false;
  EXPECT_FALSE(syncplay::room::rooms_equal(snap, other));
  other = snap;
  other[0].users = {"b", "a"};
  EXPECT_FALSE(syncplay::room::rooms_equal(snap, other));
  EXPECT_FALSE(syncplay::room::rooms_equal(snap, {}));
}

// The rooms version stands in for comparing snapshots: it must move whenever the snapshot
// changes (else the status goes stale) and stay put for the messages that change nothing
// the status shows (else every chat and State makes the front end redraw). The broadcast
// count, which rations a sender, moves whenever a line reaches others, and only then.
TEST(Rooms, VersionAndBroadcastCountFollowWhatEachMessageDoes) {
  Rooms r;
  r.join(1, "a", "r");
  r.join(2, "b", "r");
  struct Case {
    const char* why;
    ClientId from;
    std::string message;
    // Whether the room snapshot differs afterwards; the version must move exactly when it does.
    bool changes;
    bool broadcast;
  };
  // All cases run on the same two clients, so the order matters. The seek needs the room still
  // paused, the unpause must come after it, and the last case needs the move to "s" before it.
  // Reordering or inserting a case can change what the later ones do.
  const Case cases[] = {
      {"chat", 1, R"({"Chat":"hi"})", false, true},
      {"list", 1, R"({"List":null})", false, false},
      {"state, same pause", 1, R"({"State":{"playstate":{"position":1,"paused":true}}})", false, false},
      {"seek while paused", 1, R"({"State":{"playstate":{"position":9,"paused":true,"doSeek":true}}})", false, true},
      {"ready", 2, R"({"Set":{"ready":{"isReady":true}}})", false, true},
      {"file", 2, R"({"Set":{"file":{"name":"f","duration":3}}})", false, true},
      {"controller auth", 2, R"({"Set":{"controllerAuth":{"room":"r"}}})", false, false},
      {"unknown key", 2, R"({"Zap":1})", false, false},
      {"unpause", 1, R"({"State":{"playstate":{"position":1,"paused":false}}})", true, true},
      {"room change", 2, R"({"Set":{"room":{"name":"s"}}})", true, true},
      {"back to a room with members", 2, R"({"Set":{"room":{"name":"r"}}})", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Taken afresh for each case, so that only the effect of this one message is compared.
    const auto snapshot = r.state.rooms_snapshot();
    const auto version = r.state.rooms_version();
    const auto broadcasts = r.state.broadcasts();
    ASSERT_TRUE(r.send(c.from, c.message));
    EXPECT_EQ(!syncplay::room::rooms_equal(snapshot, r.state.rooms_snapshot()), c.changes);
    EXPECT_EQ(r.state.rooms_version() != version, c.changes);
    EXPECT_EQ(r.state.broadcasts() != broadcasts, c.broadcast);
    // A seek waits for its acknowledgement; the next State must count as the client's own.
    for (ClientId id : {1, 2}) r.send(id, R"({"State":{"ignoringOnTheFly":{"server":1}}})");
  }
  auto version = r.state.rooms_version();
  r.join(3, "c", "t");
  EXPECT_NE(r.state.rooms_version(), version);
  version = r.state.rooms_version();
  r.state.remove_client(3);
  EXPECT_NE(r.state.rooms_version(), version);
  version = r.state.rooms_version();
  // The drop is done by the maintenance pass, not by a message, and it too has to move the
  // version.
  r.state.tick(T0 + 100);  // both silent: dropped
  EXPECT_TRUE(r.state.rooms().empty());
  EXPECT_NE(r.state.rooms_version(), version);
}

// One Rooms object is carried through the whole test, so later expectations rest on earlier
// messages. The limit of 3 characters cuts the five-letter word to "h\xC3\xA9l", which is 3
// characters but 4 bytes. Client 3 is in another, isolated room and must see none of it.
TEST(Messages, ChatListSetErrorAndUnknownKeys) {
  Rooms r(RoomConfig{.max_chat_message_length = 3, .isolate_rooms = true});
  r.join(1, "a", "r");
  r.join(2, "b", "r");
  r.join(3, "c", "other");
  r.clear();
  // Chat comes before Set in key order; the chat is cut at a character boundary.
  ASSERT_TRUE(r.send(
      1, "{\"Set\":{\"ready\":{\"isReady\":true,\"manuallyInitiated\":true}},\"Chat\":\"h\xC3\xA9llo\",\"Zap\":1}"));
  const std::vector<std::string> expected = {
      L("{\"Chat\":{\"message\":\"h\xC3\xA9l\",\"username\":\"a\"}}"),
      L(R"({"Set":{"ready":{"isReady":true,"manuallyInitiated":true,"username":"a"}}})")};
  EXPECT_EQ(r.lines(1), expected);
  EXPECT_EQ(r.lines(2), expected);
  EXPECT_TRUE(r.lines(3).empty());

  ASSERT_TRUE(r.send(2, R"({"Set":{"ready":{"isReady":false,"username":"a"}}})"));  // someone else's: ignored
  EXPECT_TRUE(r.lines(1).empty());
  ASSERT_TRUE(r.send(2, R"({"Set":{"file":{"name":"movie.mkv","size":5},"features":{"x":1}}})"));
  r.clear();
  // The answer lists the asker's own room only, because rooms are isolated. For b, isReady is
  // still null: its attempt to set a's state changed neither of them.
  ASSERT_TRUE(r.send(1, R"({"List":null})"));
  EXPECT_EQ(
      r.lines(1),
      std::vector<std::string>{L(
          R"({"List":{"r":{"a":{"controller":false,"features":{},"file":{},"isReady":true},"b":{"controller":false,"features":{"x":1},"file":{"name":"movie.mkv","size":5},"isReady":null}}}})")});
  ASSERT_TRUE(r.send(3, R"({"Set":{"controllerAuth":{"room":"r","password":"p"}}})"));
  EXPECT_EQ(r.lines(3),
            std::vector<std::string>{L(R"({"Set":{"controllerAuth":{"room":"r","success":false,"user":"c"}}})")});

  // Error ends the connection even when later members follow.
  EXPECT_FALSE(r.send(1, R"({"Error":{"message":"x"},"Set":{"room":{"name":"moved"}}})"));
  // Still "r", so the Set that came with the Error was not carried out.
  EXPECT_EQ(r.state.clients().at(1).room, "r");
  EXPECT_FALSE(r.send(42, R"({"Chat":"nobody"})"));
}

TEST(Messages, ChatIsIgnoredWhenDisabledAndFileClearsSilently) {
  Rooms r(RoomConfig{.disable_chat = true});
  r.join(1, "a", "r");
  r.clear();
  // Ignoring the chat is not an error: the message is accepted and the connection goes on.
  ASSERT_TRUE(r.send(1, R"({"Chat":"hi"})"));
  ASSERT_TRUE(r.send(1, R"({"Set":{"file":{"name":")" + std::string(300, 'n') + R"("}}})"));
  // One line for two messages: the disabled chat added nothing. The file name of 300 characters
  // comes back cut to 250.
  auto lines = r.lines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            L(R"({"Set":{"user":{"a":{"file":{"name":")" + std::string(250, 'n') + R"("},"room":{"name":"r"}}}}})"));
  // An empty object takes the file away, and unlike setting one it is not announced, not even to
  // the sender.
  ASSERT_TRUE(r.send(1, R"({"Set":{"file":{}}})"));
  EXPECT_FALSE(r.state.clients().at(1).file.has_value());
  EXPECT_TRUE(r.lines(1).empty());
}

TEST(Playlist, LimitsRefuseTheWholeListAndResync) {
  // Builds a message with `n` entries of `each` characters, so that the number of entries and the
  // total length can be pushed to their limits separately.
  auto files = [](std::size_t n, std::size_t each) {
    Json list = Json::array();
    for (std::size_t i = 0; i < n; ++i) list.push_back(std::string(each, 'f'));
    return Json{{"Set", {{"playlistChange", {{"files", list}}}}}}.dump();
  };
  struct Case {
    const char* why;
    std::string message;
    bool accepted;
  };
  // The limits are inclusive: 250 entries and 100 x 100 = 10,000 characters pass. For 10,001, one
  // letter is inserted at offset 40, which lies inside the first entry because the text before it
  // takes 36 characters; the JSON stays valid and the number of entries stays at 100.
  const Case cases[] = {
      {"250 entries", files(250, 1), true},
      {"251 entries", files(251, 1), false},
      {"10000 characters", files(100, 100), true},
      {"10001 characters", files(100, 100).insert(40, "f"), false},
      {"a number among strings", R"({"Set":{"playlistChange":{"files":["a",1]}}})", false},
      {"no files empties", R"({"Set":{"playlistChange":{}}})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Rooms r;
    r.join(1, "a", "r");
    r.join(2, "b", "r");
    // Gives the room a list set by b, so that a refusal has something to fall back to and the
    // expected lines can name b as its user.
    ASSERT_TRUE(r.send(2, R"({"Set":{"playlistChange":{"files":["old"]},"playlistIndex":{"index":0}}})"));
    r.clear();
    ASSERT_TRUE(r.send(1, c.message));
    auto mine = r.lines(1);
    auto theirs = r.lines(2);
    if (c.accepted) {
      ASSERT_EQ(mine.size(), 1u);
      EXPECT_EQ(theirs, mine);
      EXPECT_EQ(r.state.rooms().at("r").set_by, "a");
    } else {
      // A refused list leaves the room as it was. Only the sender is told, and it gets both list
      // and index so that its own view is put right.
      EXPECT_EQ(mine, (std::vector<std::string>{L(R"({"Set":{"playlistChange":{"files":["old"],"user":"b"}}})"),
                                                L(R"({"Set":{"playlistIndex":{"index":0,"user":"b"}}})")}));
      EXPECT_TRUE(theirs.empty());
      EXPECT_EQ(r.state.rooms().at("r").playlist, std::vector<Json>{"old"});
    }
  }
}

TEST(State, SeekMovesEveryMemberAndWaitsForTheAcknowledgement) {
  Rooms r;
  r.join(1, "a", "r");
  r.join(2, "b", "r");
  r.clear();
  ASSERT_TRUE(r.send(1, R"({"State":{"playstate":{"position":42.5,"paused":true,"doSeek":true}}})", T0 + 1));
  const std::string seek =
      R"({"State":{"ignoringOnTheFly":{"server":1},"ping":{"latencyCalculation":1700000001.0,"serverRtt":0.0},"playstate":{"doSeek":true,"paused":true,"position":42.5,"setBy":"a"}}})";
  // The sender gets the seek too, in the same words as the other member, stamped with the time of
  // the message.
  EXPECT_EQ(r.lines(1), std::vector<std::string>{L(seek)});
  EXPECT_EQ(r.lines(2), std::vector<std::string>{L(seek)});
  EXPECT_EQ(r.state.clients().at(2).position, 42.5);

  // b has not acknowledged: its report of the old state is ignored, its ping measured.
  ASSERT_TRUE(r.send(
      2,
      R"({"State":{"playstate":{"position":3,"paused":false},"ping":{"latencyCalculation":1700000001.0,"clientRtt":0}}})",
      T0 + 1.25));
  EXPECT_TRUE(r.state.rooms().at("r").paused);
  // Still the time of joining: the ignored report doesn't count as an update. The round trip is
  // measured all the same, T0 + 1.25 minus the stamp T0 + 1, which gives 0.25.
  EXPECT_EQ(r.state.clients().at(2).last_update, T0);
  EXPECT_DOUBLE_EQ(r.state.clients().at(2).last_rtt, 0.25);
  // The acknowledgement unblocks it; now its pause change is broadcast.
  ASSERT_TRUE(
      r.send(2, R"({"State":{"ignoringOnTheFly":{"server":1},"playstate":{"position":50,"paused":false}}})", T0 + 2));
  EXPECT_FALSE(r.state.rooms().at("r").paused);
  EXPECT_EQ(r.state.rooms().at("r").set_by, "b");
  auto lines = r.lines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("playstate":{"doSeek":false,"paused":false,"position":50.375,"setBy":"b"})"),
            std::string::npos)
      << lines[0];  // 50 plus b's forward delay: half its 0.25 s round trip plus the 0.25 s it lags
  // The counter went up from 1, so this change has to be acknowledged by its own number; an answer
  // to the seek would not do.
  EXPECT_NE(lines[0].find(R"("ignoringOnTheFly":{"server":2})"), std::string::npos) << lines[0];
}

TEST(State, LatencyBookkeeping) {
  Rooms r;
  r.join(1, "a", "r");
  r.clear();
  // A reference, so the checks below see each change as the messages make it; it holds only while
  // client 1 is logged in.
  auto& c = r.state.clients().at(1);
  // Negative round trip: stored, but not averaged.
  ASSERT_TRUE(r.send(1, R"({"State":{"ping":{"latencyCalculation":1700000010.0,"clientRtt":0}}})", T0 + 5));
  // The stamp lies 10 s after T0 and the message arrives at T0 + 5, hence 5 - 10 = -5.
  EXPECT_DOUBLE_EQ(c.last_rtt, -5);
  EXPECT_EQ(c.average_rtt, 0);
  ASSERT_TRUE(r.send(1, R"({"State":{"ping":{"latencyCalculation":1700000000.0,"clientRtt":0.125}}})", T0 + 0.25));
  // The first usable sample becomes the average as it is: 0.25.
  EXPECT_EQ(c.average_rtt, 0.25);
  // Half the average is 0.125. The client reported 0.125 against the 0.25 measured here, and that
  // difference of 0.125 is added on top.
  EXPECT_EQ(c.forward_delay, 0.125 + 0.125);
  ASSERT_TRUE(r.send(1, R"({"State":{"ping":{"latencyCalculation":1700000000.0,"clientRtt":0.5}}})", T0 + 0.5));
  // A new sample weighs 0.15 and the old average 0.85: 0.075 + 0.2125 = 0.2875. The long literal
  // is what 1 - 0.85 gives in doubles; a plain 0.15 could miss the exact comparison.
  EXPECT_EQ(c.average_rtt, 0.15000000000000002 * 0.5 + 0.85 * 0.25);
  // The client's own 0.5 is no less than the measured 0.5, so nothing is added and the delay is
  // half the average, 0.14375.
  EXPECT_DOUBLE_EQ(c.forward_delay, c.average_rtt * 0.5);
  const double delay = c.forward_delay;
  // latencyCalculation 0 leaves the measurement alone.
  ASSERT_TRUE(r.send(1, R"({"State":{"ping":{"latencyCalculation":0,"clientLatencyCalculation":5.5}}})", T0 + 1));
  EXPECT_EQ(c.forward_delay, delay);
  // The client's stamp is echoed once, with the time it waited here.
  r.state.tick(T0 + 1.5);
  // The stamp 5.5 arrived at T0 + 1 and the first tick came half a second later, so 6.0 goes out.
  // This second tick must not send it again.
  r.state.tick(T0 + 1.75);
  auto lines = r.lines(1);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(
      lines[0].find(R"("ping":{"clientLatencyCalculation":6.0,"latencyCalculation":1700000001.5,"serverRtt":0.5})"),
      std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[1].find("clientLatencyCalculation"), std::string::npos) << lines[1];

  // A reported pause gets no forward delay; playing or no paused member does.
  ASSERT_TRUE(r.send(1, R"({"State":{"playstate":{"position":10,"paused":true}}})", T0 + 2));
  EXPECT_EQ(c.position, 10.0);
  ASSERT_TRUE(r.send(1, R"({"State":{"playstate":{"position":10}}})", T0 + 2));
  // The same position without a paused member: 10 + 0.14375, the delay kept from above.
  EXPECT_EQ(c.position, 10.0 + delay);
  // "client" is echoed once.
  ASSERT_TRUE(r.send(1, R"({"State":{"ignoringOnTheFly":{"client":7}}})", T0 + 2));
  r.clear();
  r.state.tick(T0 + 2.5);
  r.state.tick(T0 + 2.75);
  lines = r.lines(1);
  EXPECT_NE(lines[0].find(R"({"State":{"ignoringOnTheFly":{"client":7},)"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1].find("ignoringOnTheFly"), std::string::npos) << lines[1];
}

TEST(Tick, SilenceDropsOnlyAfterTwelveAndAHalfSeconds) {
  Rooms r;
  r.join(1, "a", "r");
  r.join(2, "b", "r");
  r.clear();
  // Any State message counts as a sign of life, even an empty one, so b has been silent for only
  // 7.75 s when a is dropped.
  ASSERT_TRUE(r.send(2, R"({"State":{}})", T0 + 5));
  // Exactly 12.5 s is still within the limit. A drop needs more than that, and the return value is
  // the number of clients dropped.
  EXPECT_EQ(r.state.tick(T0 + 12.5), 0u);
  r.clear();
  EXPECT_EQ(r.state.tick(T0 + 12.75), 1u);
  auto gone = r.lines(1);
  // The line and the close item were queued before a was removed, and its inbox still holds them
  // in that order.
  ASSERT_EQ(gone.size(), 2u);
  EXPECT_EQ(gone[0].rfind(R"({"State":)", 0), 0u);  // this tick's State still comes first
  EXPECT_EQ(gone[1], "<close>");
  EXPECT_EQ(r.lines(2).back(), L(R"({"Set":{"user":{"a":{"event":{"left":true},"room":{"name":"r"}}}}})"));
  EXPECT_FALSE(r.state.clients().contains(1));
  EXPECT_FALSE(r.send(1, R"({"State":{}})", T0 + 13));
}

TEST(Tick, RoomPositionFollowsTheSlowestMemberWithAFile) {
  Rooms r;
  r.join(1, "a", "r");
  r.join(2, "b", "r");
  r.join(3, "c", "r");
  // a starts playback (a server change for everyone), then b and c acknowledge and report.
  ASSERT_TRUE(r.send(1, R"({"State":{"playstate":{"position":5,"paused":false}}})", T0));  // no file
  ASSERT_TRUE(r.send(
      2,
      R"({"Set":{"file":{"name":"m"}},"State":{"ignoringOnTheFly":{"server":1},"playstate":{"position":30,"paused":false}}})",
      T0));
  ASSERT_TRUE(r.send(
      3,
      R"({"Set":{"file":{"name":"m"}},"State":{"ignoringOnTheFly":{"server":1},"playstate":{"position":20,"paused":false}}})",
      T0));
  r.clear();
  // Playing: c is slowest among members with a file, extrapolated by the time since its report.
  EXPECT_EQ(r.state.room_position("r", T0 + 2), 22.0);
  // Asking for the position also makes the slowest member the one named as its setter.
  EXPECT_EQ(r.state.rooms().at("r").set_by, "c");
  EXPECT_EQ(r.state.room_position("r", T0 + 2.5), 22.5);  // between recomputations it extrapolates
  // Paused: the same value on every tick.
  ASSERT_TRUE(r.send(3, R"({"State":{"playstate":{"position":20,"paused":true}}})", T0 + 3));
  ASSERT_TRUE(r.send(3, R"({"State":{"ignoringOnTheFly":{"server":1}}})", T0 + 3));
  ASSERT_TRUE(
      r.send(2, R"({"State":{"ignoringOnTheFly":{"server":1},"playstate":{"position":20,"paused":true}}})", T0 + 3));
  // Two questions four seconds apart: while paused the time since the report is not added, so both
  // give 20.
  const auto p1 = r.state.room_position("r", T0 + 5);
  const auto p2 = r.state.room_position("r", T0 + 9);
  EXPECT_EQ(p1, p2);
  EXPECT_EQ(p1, 20.0);
  EXPECT_EQ(r.state.rooms().at("r").set_by, "b");  // equal positions: the earlier member wins
}

TEST(Tick, JoiningTakesThePositionOnlyFromARoomWithMembers) {
  Rooms r;
  r.join(1, "a", "r");
  // The first member finds nobody to take a position from, so its own stays unset instead of
  // becoming 0.
  EXPECT_FALSE(r.state.clients().at(1).position.has_value());
  ASSERT_TRUE(r.send(1, R"({"State":{"playstate":{"position":12,"paused":true}}})", T0));
  r.join(2, "b", "r", T0 + 5);
  // b joins five seconds after the report, yet gets 12 exactly because the room is paused.
  EXPECT_EQ(r.state.clients().at(2).position, 12.0);
}

// ---- the shared state: what a change runs of others' code, after the lock ------------------

// The room as connections use it: every call through SharedRoomState::with.
struct SharedRooms {
  std::shared_ptr<SharedRoomState> shared = std::make_shared<SharedRoomState>();
  std::map<ClientId, util::async::QueueReceiver<Outgoing>> inbox;

  void join(ClientId id, const std::string& name) {
    auto [tx, rx] = util::async::make_queue<Outgoing>();
    Outbox out(std::move(tx), std::make_shared<OutboxMeter>(1 << 22));
    // The result of the function passed in is handed back by with(), so the refusal can be checked
    // out here, after the call.
    auto refused = shared->with([&](RoomState& s) { return s.hello(id, Json::parse(hello(name, "r")), out, T0); });
    ASSERT_EQ(refused, std::nullopt);
    inbox.insert_or_assign(id, std::move(rx));
  }
  void chat(ClientId id, const std::string& text) {
    shared->with([&](RoomState& s) { return s.handle_message(id, Json{{"Chat", text}}, T0); });
  }
  std::vector<std::string> lines(ClientId id) {
    std::vector<std::string> out;
    while (auto item = inbox.at(id).try_recv()) out.push_back(item->line ? *item->line : "<close>");
    return out;
  }
  // Takes every waiting item out of the inbox but returns only the chat lines. The others, such as
  // the notices of joining, are lost to later calls.
  std::vector<std::string> chats(ClientId id) {
    std::vector<std::string> out;
    while (auto item = inbox.at(id).try_recv())
      if (item->line && item->line->starts_with(R"({"Chat")")) out.push_back(*item->line);
    return out;
  }
};

// Runs `work` on a thread of its own; a deadlock ends the test binary instead of hanging it.
void within_seconds(int seconds, std::function<void()> work) {
  std::promise<void> done;
  auto finished = done.get_future();
  // Detached, because a deadlocked thread could not be joined. Until it is done, it uses the
  // promise above and whatever `work` refers to in the caller.
  std::thread([&done, work = std::move(work)] {
    work();
    done.set_value();
  }).detach();
  if (finished.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
    std::fprintf(stderr, "deadlock: a room call did not return within %d s\n", seconds);
    // Returning here would destroy variables that the stuck thread still refers to, so the whole
    // process is ended.
    std::abort();
  }
}

// The log hook is set once per process; each test that needs it points it here.
std::function<void(const logging::LogEntry&)>* g_on_log = nullptr;

TEST(SharedRoom, LogLinesOfAChangeRunAfterTheLockSoTheirHookMayReadTheRoom) {
  logging::init(*logging::Filter::parse("info"));
  logging::set_emitter([](const logging::LogEntry& e) {
    if (g_on_log) (*g_on_log)(e);
  });
  SharedRooms rooms;
  std::vector<std::string> seen;  // what the hook read of the room while each line was logged
  std::function<void(const logging::LogEntry&)> on_log = [&](const logging::LogEntry& e) {
    if (!e.message.starts_with("Syncplay user")) return;
    // The hook goes through with() as any other caller does. If lines were logged while the change
    // still held the lock, this call would wait for its own caller; within_seconds turns that into
    // an abort.
    const auto users = rooms.shared->with([](RoomState& s) { return s.clients().size(); });
    seen.push_back(e.message.substr(0, e.message.find(" user=")) + " with " + std::to_string(users));
  };
  g_on_log = &on_log;
  within_seconds(20, [&] {
    rooms.join(1, "a");
    rooms.join(2, "b");
    rooms.shared->with([](RoomState& s) { s.remove_client(1); });
  });
  // The emitter stays installed after the test while on_log is a local variable, so the pointer
  // has to be cleared.
  g_on_log = nullptr;
  // The numbers are those after each change: the joining client is counted already and the leaving
  // one no longer is.
  EXPECT_EQ(seen, (std::vector<std::string>{"Syncplay user joined with 1", "Syncplay user joined with 2",
                                            "Syncplay user left with 1"}));
}

TEST(SharedRoom, EveryMemberGetsTheLinesInTheOneOrderTheRoomMadeThem) {
  // Two members chat at once from two threads; the room's order is the order of its lock,
  // and each connection, the third one too, must get exactly that order.
  SharedRooms rooms;
  rooms.join(1, "a");
  rooms.join(2, "b");
  rooms.join(3, "c");
  constexpr int kEach = 300;
  within_seconds(60, [&] {
    std::thread other([&] {
      for (int i = 0; i < kEach; ++i) rooms.chat(2, "b" + std::to_string(i));
    });
    for (int i = 0; i < kEach; ++i) rooms.chat(1, "a" + std::to_string(i));
    other.join();
  });
  const auto first = rooms.chats(1);
  // No line may be lost or doubled: 300 from each of the two senders makes 600. This list is then
  // the yardstick for the other members.
  ASSERT_EQ(first.size(), 2u * kEach);
  EXPECT_EQ(rooms.chats(2), first);
  EXPECT_EQ(rooms.chats(3), first);
  // And each sender's own lines in the order it sent them.
  int next_a = 0, next_b = 0;
  for (const auto& line : first) {
    const bool from_a = line.find(R"("username":"a")") != std::string::npos;
    // A reference to the counter of whichever sender wrote the line, so the two numberings advance
    // separately.
    int& next = from_a ? next_a : next_b;
    EXPECT_NE(line.find(fmt::format(R"("message":"{}{}")", from_a ? 'a' : 'b', next)), std::string::npos) << line;
    ++next;
  }
}

// Broadcasts handed out after the lock, by different callers and in any order: each member
// still gets every line in the order the room made it, a line for one member waits for the
// broadcasts made before it, and one left undelivered is delivered when its FanOut goes.
TEST(SharedRoom, BroadcastsDeliveredLateOrOutOfTurnKeepTheRoomsOrder) {
  SharedRooms rooms;
  for (ClientId id : {1, 2, 3}) rooms.join(id, std::string(1, static_cast<char>('a' + id - 1)));
  // Empties the inboxes of the lines from joining, so that the checks below see only what follows.
  for (ClientId id : {1, 2, 3}) rooms.lines(id);
  FanOut first, second;
  // Passing a FanOut to with() leaves the broadcast in it, to be handed out when deliver() is
  // called; the plain form used elsewhere delivers by itself.
  auto chat = [&](FanOut& out, ClientId id, const std::string& text) {
    rooms.shared->with(out, [&](RoomState& s) { return s.handle_message(id, Json{{"Chat", text}}, T0); });
  };
  chat(first, 1, "one");
  chat(second, 2, "two");
  rooms.shared->with([](RoomState& s) { return s.handle_message(3, Json{{"List", nullptr}}, T0); });
  EXPECT_TRUE(rooms.lines(3).empty()) << "the List answer went ahead of two broadcasts made before it";
  // The result is the number of members still to be served. None are left for this broadcast, but
  // its lines are held back behind the first one, as the next check shows.
  EXPECT_EQ(second.deliver(100), 0u);
  EXPECT_TRUE(rooms.lines(1).empty()) << "the second line went ahead of the first";
  // Serving member 1 also releases "two", which was waiting there. Two members remain, and member
  // 3 has nothing yet.
  EXPECT_EQ(first.deliver(1), 2u);  // member 1 only
  EXPECT_EQ(rooms.lines(1), (std::vector<std::string>{L(R"({"Chat":{"message":"one","username":"a"}})"),
                                                      L(R"({"Chat":{"message":"two","username":"b"}})")}));
  EXPECT_TRUE(rooms.lines(3).empty());
  EXPECT_EQ(first.deliver(100), 0u);
  const auto third = rooms.lines(3);
  // The List answer was made after both broadcasts, so it comes third although it was meant for
  // this member alone.
  ASSERT_EQ(third.size(), 3u);
  EXPECT_EQ(third[0], L(R"({"Chat":{"message":"one","username":"a"}})"));
  EXPECT_EQ(third[1], L(R"({"Chat":{"message":"two","username":"b"}})"));
  EXPECT_TRUE(third[2].starts_with(R"({"List")")) << third[2];
  {
    // No deliver() is called on this one; leaving the block destroys it, and that must hand out
    // the line.
    FanOut dropped;
    chat(dropped, 2, "three");
  }
  EXPECT_EQ(rooms.lines(1), (std::vector<std::string>{L(R"({"Chat":{"message":"three","username":"b"}})")}));
}

// The status reads a published summary: the same one until the rooms change, then one that
// shows what the full snapshot shows.
TEST(SharedRoom, TheSummaryIsRebuiltOnlyWhenTheRoomsChange) {
  SharedRooms rooms;
  rooms.join(1, "a");
  rooms.join(2, "b");
  // Puts the summary into the form of a snapshot so that rooms_equal can compare the two, and
  // checks the user count against the number of clients.
  auto matches_snapshot = [&](const syncplay::room::RoomsSummary& summary) {
    const auto snapshot = rooms.shared->with([](RoomState& s) { return s.rooms_snapshot(); });
    std::vector<syncplay::room::RoomInfo> shown;
    for (const auto& r : summary.rooms) shown.push_back({r.name, *r.users, r.paused});
    return syncplay::room::rooms_equal(shown, snapshot) &&
           summary.users == rooms.shared->with([](RoomState& s) { return s.clients().size(); });
  };
  const auto before = rooms.shared->summary();
  EXPECT_TRUE(matches_snapshot(*before));
  rooms.chat(1, "not a change of the rooms");
  // Compares pointers, not contents: after a chat the very same summary object must be given out.
  EXPECT_EQ(rooms.shared->summary(), before);
  struct Case {
    const char* why;
    ClientId who;
    Json message;
  };
  const Case cases[] = {
      {"a pause", 1, Json::parse(R"({"State":{"playstate":{"position":1,"paused":false}}})")},
      {"a move to another room", 2, Json::parse(R"({"Set":{"room":{"name":"q"}}})")},
      {"a move back", 2, Json::parse(R"({"Set":{"room":{"name":"r"}}})")},
  };
  auto last = before;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    rooms.shared->with([&](RoomState& s) { return s.handle_message(c.who, c.message, T0); });
    const auto now = rooms.shared->summary();
    // A new object is expected for each change, and `last` moves along, so every case is compared
    // with the one before it.
    EXPECT_NE(now, last);
    EXPECT_TRUE(matches_snapshot(*now));
    last = now;
  }
  rooms.shared->with([](RoomState& s) { s.remove_client(1); });
  EXPECT_TRUE(matches_snapshot(*rooms.shared->summary()));
  EXPECT_EQ(rooms.shared->summary()->users, 1u);
}

TEST(SharedRoom, AWriterWaitingForItsQueueIsWokenOnceTheChangeIsDone) {
  SharedRooms rooms;
  rooms.join(1, "a");
  rooms.join(2, "b");
  // Called only to empty the inbox, so that the first chat the coroutine meets is the one sent
  // below.
  rooms.chats(2);
  boost::asio::io_context io;
  std::promise<std::string> got;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (;;) {
          // Suspends while the queue is empty. Other lines are skipped, and an empty item, meaning
          // the queue has ended, gives "<end>" so that the test fails with a text instead of
          // waiting on.
          auto item = co_await rooms.inbox.at(2).recv();
          if (!item || (item->line && item->line->starts_with(R"({"Chat")"))) {
            got.set_value(item && item->line ? *item->line : "<end>");
            co_return;
          }
        }
      },
      boost::asio::detached);
  std::thread runner([&] { io.run(); });
  // Sent from this thread while the other one runs the io_context, so the wake-up has to cross
  // threads.
  rooms.chat(1, "hello");
  auto line = got.get_future();
  const bool woken = line.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // If the wake-up never comes, run() would keep waiting and join() below would hang. The check
  // itself stands after the join, because returning with the thread still joinable would end the
  // program.
  if (!woken) io.stop();
  runner.join();
  ASSERT_TRUE(woken);
  EXPECT_EQ(line.get(), L(R"({"Chat":{"message":"hello","username":"a"}})"));
}

}  // namespace
