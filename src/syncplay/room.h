// The Syncplay room logic: logged-in clients, rooms, and the messages between them.
// Nothing here touches a socket: finished lines go to per-connection queues that the
// connection's writer drains. Every RoomState call expects its mutex to be held.
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "syncplay/status.h"
#include "util/async/notify.h"
#include "util/async/queue.h"
#include "util/async/task.h"

namespace config {
struct SyncplaySettings;
}

namespace syncplay::detail {
class StateLines;
struct StatePing;
struct StateIgnoring;
class PeerLog;
}  // namespace syncplay::detail

namespace syncplay::room {

using Json = nlohmann::json;  // objects keep their keys in ascending byte order
using ClientId = std::uint64_t;

// One item of a connection's outgoing queue: a finished line (JSON + CR LF), or the
// request to shut the stream down after what was queued before.
struct Outgoing {
  enum class Kind { line, close };
  Kind kind = Kind::line;
  std::shared_ptr<const std::string> line;  // shared by every recipient of a broadcast
};

// What one queued item costs the server besides its line: the queue's slot, the batch's
// slot while it is written, and the allocator's share. A 45-byte chat costs about twice its
// length; counting only the text let a flood of small lines hold far more than the limit.
inline constexpr std::size_t kEntryCost = 64;

// Bytes queued for a connection but not yet written, each item with its kEntryCost. Over
// `limit` the connection's own requests are not read; over `stall_floor` the writer watches
// it, and drops the connection if the backlog then stays over the floor without the client
// taking any of it: a client that stops reading must not make the server hold its backlog,
// while one that reads a single large answer keeps it.
struct OutboxMeter {
  explicit OutboxMeter(std::size_t limit_bytes) : OutboxMeter(limit_bytes, limit_bytes) {}
  OutboxMeter(std::size_t limit_bytes, std::size_t floor_bytes)
      : limit(limit_bytes), stall_floor(std::min(floor_bytes, limit_bytes)) {}
  const std::size_t limit;
  const std::size_t stall_floor;
  std::atomic<std::size_t> pending{0};
  util::async::Notify over;     // pending passed the floor
  util::async::Notify drained;  // pending fell back to the limit, or the writer ended
  std::atomic<bool> writer_ended{false};
  bool over_limit() const { return pending.load() > limit; }
  bool over_floor() const { return pending.load() > stall_floor; }
  // The writer took `bytes` off the backlog.
  void taken(std::size_t bytes) {
    const std::size_t before = pending.fetch_sub(bytes);
    if (before > limit && before - bytes <= limit) drained.notify_one();
  }
  void end_writer() {
    writer_ended = true;
    drained.notify_one();
  }
};

class Deferred;
class FanOut;

// A sending end of a connection's outgoing queue. Sends to a connection that is gone
// are dropped quietly. Every item takes the connection's next ticket when it is sent and
// is queued in ticket order: a broadcast made under the room lock is handed out after it,
// and a line sent meanwhile waits for it, so each connection gets its lines in the order
// the room made them. Inside SharedRoomState::with a send leaves waking the writer until
// the room lock is released.
class Outbox {
 public:
  Outbox(util::async::QueueSender<Outgoing> sender, std::shared_ptr<OutboxMeter> meter)
      : channel_(std::make_shared<Channel>(std::move(sender), std::move(meter))) {}
  void line(std::shared_ptr<const std::string> text) const;
  void close() const;

 private:
  friend class Deferred;
  friend class FanOut;
  friend class RoomState;
  struct Channel {
    Channel(util::async::QueueSender<Outgoing> s, std::shared_ptr<OutboxMeter> m)
        : sender(std::move(s)), meter(std::move(m)) {}
    util::async::QueueSender<Outgoing> sender;
    std::shared_ptr<OutboxMeter> meter;
    std::atomic<std::uint64_t> issued{0};  // tickets handed out
    std::mutex order;                      // guards the two below; queueing happens under it
    std::uint64_t next = 0;                // the ticket queued next
    // Items that came before an earlier ticket's: parked[i] holds ticket next + i.
    std::deque<std::optional<Outgoing>> parked;
  };
  // A place in one connection's order, taken under the room lock and filled after it.
  struct Ticket {
    std::shared_ptr<Channel> channel;
    std::uint64_t number;
  };
  Ticket ticket() const { return {channel_, channel_->issued.fetch_add(1)}; }
  // Queues `item` in its ticket's place; true when the writer is to be woken.
  static bool place(const Ticket& t, Outgoing item);
  void send(Outgoing item) const;
  std::shared_ptr<Channel> channel_;  // shared, so a deferred wake-up costs one count
};

// Broadcasts a room change made, each line with the tickets of its recipients, to be
// queued once the room lock is released: by the caller in slices (SharedRoomState::with
// given a FanOut), or at once when the change is done. What is left when it goes is
// queued then, so no recipient waits for a ticket that never comes.
class FanOut {
 public:
  FanOut() = default;
  FanOut(const FanOut&) = delete;
  FanOut& operator=(const FanOut&) = delete;
  ~FanOut() { deliver(static_cast<std::size_t>(-1)); }
  bool empty() const { return jobs_.empty(); }
  std::size_t recipients() const { return left_; }  // not yet served, over all broadcasts
  // Queues the lines of up to `recipients` more recipients, waking their writers once the
  // slice is done; returns how many are left.
  std::size_t deliver(std::size_t recipients);

 private:
  friend class Deferred;
  friend class RoomState;
  struct Broadcast {
    std::shared_ptr<const std::string> line;  // the same for every recipient, or
    // the line of recipient i, for a State whose ping is each recipient's own
    std::function<std::shared_ptr<const std::string>(std::size_t)> line_of;
    std::vector<Outbox::Ticket> to;
    std::size_t done = 0;
  };
  std::deque<Broadcast> jobs_;
  std::size_t left_ = 0;  // recipients not yet served, over all jobs
};

// What a room change leaves to run once the room lock is released: its broadcasts, the
// writers' wake-ups and the meters' notices, which resume others' waits, and log lines,
// whose hook is others' code. It runs them when it goes; the broadcasts go to `sink`
// when there is one.
class Deferred {
 public:
  explicit Deferred(FanOut* sink = nullptr) : sink_(sink) {}
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;
  ~Deferred();

 private:
  friend class Outbox;
  friend class RoomState;
  friend void after_release(std::function<void()> work);
  FanOut* sink_;
  FanOut broadcasts_;
  std::vector<std::shared_ptr<Outbox::Channel>> wake_;
  std::vector<std::shared_ptr<OutboxMeter>> over_;
  std::vector<std::function<void()>> later_;
};

// Runs `work` once the room lock is released, or at once outside SharedRoomState::with.
void after_release(std::function<void()> work);

struct RoomConfig {
  std::string password;
  std::string motd;
  std::uint64_t max_chat_message_length = 150;
  std::uint64_t max_username_length = 150;
  bool isolate_rooms = false;
  bool disable_chat = false;
  bool disable_ready = false;

  static RoomConfig from_settings(const config::SyncplaySettings& s);
};

bool rooms_equal(const std::vector<RoomInfo>& a, const std::vector<RoomInfo>& b);

// The rooms as the status shows them, published by the room state so that a reader does not
// copy member lists under its lock: each room's names are a list made when its members
// changed, shared by every summary since.
struct RoomsSummary {
  struct Entry {
    std::string name;
    std::shared_ptr<const std::vector<std::string>> users;
    bool paused = true;
  };
  std::uint64_t version = 0;  // the rooms version it shows
  std::size_t users = 0;      // logged-in clients
  std::vector<Entry> rooms;   // by name
};

struct Client {
  std::optional<double> position;
  std::string username;
  std::string room;
  std::string version;
  Json features = Json::object();
  std::optional<Json> file;
  Outbox sender;
  double last_update = 0;
  double last_rtt = 0;
  double forward_delay = 0;
  double average_rtt = 0;
  double client_latency_calculation = 0;
  double client_latency_received_at = 0;
  std::uint32_t server_ignore = 0;
  std::uint32_t client_ignore = 0;
  std::optional<bool> ready;
  std::string address;  // the remote address, whose log budget this client's lines use

  void send(const Json& message);
  void send_set(Json value);
  // This client's line of a State broadcast; a server change waits for its acknowledgement.
  void send_state(detail::StateLines& lines, bool server_change, double now);
  // What that line holds of this client's own, taken as it is sent.
  std::pair<detail::StatePing, detail::StateIgnoring> next_state(bool server_change, double now);
};

struct Room {
  std::optional<double> position = 0.0;
  std::vector<ClientId> members;
  std::vector<Json> playlist;
  std::optional<std::string> set_by;
  Json playlist_index = nullptr;
  double last_update = 0;
  bool paused = true;
  std::shared_ptr<const std::vector<std::string>> names;  // of `members`, made when they change
};

// How long a client may stay silent before the maintenance pass drops it.
inline constexpr double kDefaultSilenceLimit = 12.5;

class RoomState {
 public:
  explicit RoomState(double silence_limit = kDefaultSilenceLimit) : silence_limit_(silence_limit) {}

  // The per-address budget for the lines clients cause; without one every line is written.
  void set_log(std::shared_ptr<detail::PeerLog> log) { log_ = std::move(log); }

  void configure(RoomConfig config);
  const RoomConfig& config() const { return config_; }
  const std::optional<std::string>& password_digest() const { return password_digest_; }

  // Admits a connection; the refusal text when the Hello is not accepted.
  std::optional<std::string> hello(ClientId id, const Json& hello, Outbox sender, double now, std::string address = {});
  // Handles one message of a logged-in client; false ends the connection.
  bool handle_message(ClientId id, const Json& message, double now);
  void handle_set(ClientId id, const Json& value, double now);
  void handle_state(ClientId id, const Json& value, double now);
  void remove_client(ClientId id);

  void join_room(ClientId id, std::string_view requested, bool joined, double now);
  void leave_room(ClientId id);
  std::vector<ClientId> user_audience(ClientId id) const;
  std::vector<ClientId> room_members(ClientId id) const;
  void send_to(const std::vector<ClientId>& ids, const Json& message);
  Json user_message(ClientId id, const std::optional<Json>& file, const std::optional<Json>& event) const;
  Json ready_message(ClientId id, bool manually_initiated) const;
  std::optional<double> room_position(const std::string& room, double now);

  // One maintenance pass: every client gets its room's state; silent ones are dropped.
  // Returns how many clients were removed.
  std::size_t tick(double now);

  std::vector<RoomInfo> rooms_snapshot() const;
  // Moves on whenever what rooms_snapshot shows changes (a room, a member, paused): comparing
  // it before and after a message costs nothing, whatever the number of rooms.
  // Read without the lock by SharedRoomState::summary.
  std::uint64_t rooms_version() const { return rooms_version_.load(std::memory_order_acquire); }
  // Moves on with every send that reaches another client: a sender's broadcasts are rationed.
  std::uint64_t broadcasts() const { return broadcasts_; }
  std::vector<std::string> member_names(const std::vector<ClientId>& members) const;
  // The summary of rooms_version(): the rooms' published names, no member list copied.
  RoomsSummary summary() const;

  // Stopping a server: every client's writer gets Close; clients and rooms are gone.
  void close_all();

  const std::map<ClientId, Client>& clients() const { return clients_; }
  const std::map<std::string, Room>& rooms() const { return rooms_; }
  Client* client(ClientId id);
  Room* room(const std::string& name);

 private:
  RoomConfig config_;
  std::optional<std::string> password_digest_;
  std::map<ClientId, Client> clients_;
  std::map<std::string, Room> rooms_;
  double silence_limit_;
  std::atomic<std::uint64_t> rooms_version_{0};  // written under the lock only
  std::uint64_t broadcasts_ = 0;
  std::shared_ptr<detail::PeerLog> log_;
  // Writes the line once the lock is released, while `address` has log budget left.
  void log_line(const std::string& address, logging::Level level, std::function<void()> write) const;
  void changed_members(Room& room);
  // A State to every member of `r` after a pause or seek.
  void broadcast_state(const Room& r, double position, bool do_seek, double now);
};

// The room state behind the one mutex every connection and the maintenance task share.
class SharedRoomState {
 public:
  explicit SharedRoomState(double silence_limit = kDefaultSilenceLimit) : state_(silence_limit) {}

  // Runs `f` on the state under the lock; what its sends and log lines would run of
  // others' code runs after the lock is released, before `with` returns.
  template <class F>
  decltype(auto) with(F&& f) {
    Deferred after;  // declared first, so it runs once `hold` has released the lock
    Holding hold(mutex_, after);
    return f(state_);
  }
  // The same, but the broadcasts are left in `out` for the caller to deliver in slices: a
  // big room's fan-out then holds up neither the lock nor, for long, the caller's executor.
  template <class F>
  decltype(auto) with(FanOut& out, F&& f) {
    Deferred after(&out);
    Holding hold(mutex_, after);
    return f(state_);
  }

  // The rooms as the status shows them: the last published summary while the rooms have
  // not changed since, else a new one, rebuilt at most once per change.
  std::shared_ptr<const RoomsSummary> summary();

 private:
  // The lock, with this thread's sends noted in `after` while it is held.
  class Holding {
   public:
    Holding(std::mutex& mutex, Deferred& after);
    ~Holding();

   private:
    std::lock_guard<std::mutex> lock_;
    Deferred* outer_;
  };

  std::mutex mutex_;
  RoomState state_;
  std::atomic<std::shared_ptr<const RoomsSummary>> summary_;
};

std::string truncate_chars(std::string_view text, std::uint64_t n);
// One compact JSON line, keys sorted, non-finite numbers as null, CR LF at the end.
std::string encode_line(const Json& message);

// Recipients served between two turns of the executor while a fan-out is delivered. A turn
// puts the rest behind every writer the slice woke, which cost a room of 500 nine tenths of
// its throughput at 256 a slice; a whole room of the logged-in cap goes in one pass, well
// under a millisecond, and only a larger one is sliced.
inline constexpr std::size_t kFanOutSlice = 2'048;

// Delivers `out` in slices of `slice` recipients, letting the executor run other work between
// two slices. The lines of one recipient still go out in the room's order.
boost::asio::awaitable<void> deliver_in_slices(FanOut& out, std::size_t slice = kFanOutSlice);

// Runs one maintenance pass every `interval`, the first one interval in; calls `on_change` after a
// pass that removed clients. Runs until aborted.
boost::asio::awaitable<void> maintenance_task(std::shared_ptr<SharedRoomState> state, std::function<void()> on_change,
                                              std::chrono::milliseconds interval = std::chrono::seconds(1),
                                              std::size_t slice = kFanOutSlice);

}  // namespace syncplay::room
