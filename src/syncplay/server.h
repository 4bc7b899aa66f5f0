// The Syncplay server: a TCP listener on every IPv4 interface, one task per connection,
// an optional in-band TLS upgrade, and the room state they share.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "certificates/slot.h"
#include "platform/descriptors/descriptors.h"
#include "syncplay/detail/peer_log.h"
#include "syncplay/room.h"
#include "syncplay/status.h"
#include "util/async/notify.h"
#include "util/async/task.h"
#include "util/clock.h"

namespace syncplay::detail {
class LoginThrottle;
}

namespace syncplay::server {

// How many connections may be open at once. A newcomer over a pre-login cap takes the place
// of the oldest connection that has not logged in (of its own address when that address is
// over its share), so idle squatters cannot lock honest users out; one over the cap of all
// connections with none of them waiting is closed before anything is read from it. A Hello
// over the logged-in cap is answered "Server is full". The defaults are far above what a
// home server with a few hundred users meets, and low enough that a flood of connections
// stays within memory and descriptors.
struct Caps {
  std::size_t connections = 2'304;       // all of them, logged in or not
  std::size_t waiting = 256;             // not logged in yet (TLS handshakes included)
  std::size_t waiting_per_address = 32;  // of those, from one remote address
  std::size_t logged_in = 2'048;
  std::size_t handshakes = 64;  // TLS handshakes in progress
  // Of those, from one address: a household behind one router starts a few at a time, and
  // it takes 16 addresses to fill the table.
  std::size_t handshakes_per_address = 4;

  // The defaults, lowered so that with every cap reached a reserve of descriptors is left
  // for the rest of the program (panel, settings file, Jellyfin, router port mapping).
  static Caps for_descriptors(std::size_t open_file_limit);
};

// Time and size limits; tests shorten them.
struct Limits {
  std::size_t max_line = 65'536;                  // bytes, LF included
  std::size_t max_unsent = 4 * 1024 * 1024;       // queued output over which a client must keep reading
  std::chrono::milliseconds unsent_stall{5'000};  // over max_unsent with nothing taken for this long: dropped
  std::chrono::milliseconds handshake_limit{15'000};
  std::chrono::milliseconds login_limit{60'000};      // from accept to an accepted Hello
  std::chrono::milliseconds writer_wait{5'000};       // at the end of a connection
  std::chrono::milliseconds accept_pause{100};        // after a failed accept
  std::chrono::milliseconds tick{1'000};              // maintenance pass
  double silence_limit = room::kDefaultSilenceLimit;  // seconds
  Caps caps = Caps::for_descriptors(platform::descriptors::limit());
  // A backlog over this that the client takes nothing of for unsent_stall is dropped. An
  // honest client in a room of a thousand holds a few KiB at a time; 64 KiB of lines it
  // does not read is a client that has stopped, and a thousand of them still cost little.
  std::size_t stall_floor = 64 * 1024;
  // With half the pre-login places (or half the handshake places) taken, new connections
  // get these shorter limits: a real client logs in, or finishes its handshake, within a
  // second or two even on a slow line.
  std::chrono::milliseconds login_limit_crowded{10'000};
  std::chrono::milliseconds handshake_limit_crowded{5'000};
  // Messages that reach other clients (chat, Set, a seek or pause), per client: a person
  // chats, seeks or changes the file at most about once a second, and a client sends a
  // few such lines at a join; past the burst a client is slowed to the rate.
  double broadcast_rate = 5;  // per second
  double broadcast_burst = 20;
  // Wrong passwords from one address: the first few in a minute are answered at once, then
  // each attempt waits its turn, one delay after the one before, the delay doubling with
  // every further failure. A user who mistypes is not slowed; guessing gets a few answers
  // a minute.
  std::size_t free_wrong_passwords = 5;
  std::chrono::milliseconds wrong_password_delay{1'000};
  std::chrono::milliseconds wrong_password_delay_max{30'000};
  // Recipients of a broadcast queued at a time, the sender's executor free between slices.
  std::size_t fanout_slice = room::kFanOutSlice;
  // Recipients a connection's broadcasts reach before it lets other connections' work run,
  // when lines it has already read would go on at once. Below a big room's size, so each
  // message to one turns the executor; a small room's sender still goes on for a while.
  std::size_t turn_recipients = 512;
  // The lines a remote address can cause (connections, logins, joins, leaves, unknown
  // keys, refusals), per address and for all of them together, each a minute.
  detail::PeerLogLimits log;
  // The clock of the rations, the password throttle and the log budget.
  util::SteadyClock now = util::steady_now;
};

// Counts the open connections against the caps; shared by the accept loop and every
// connection task. Its lock is held only to count, and never while a connection is told
// that it lost its place.
class Admission {
 public:
  explicit Admission(Caps caps) : caps_(caps) {}

  struct Place;  // one connection's standing

  // One connection's place; gives it back when dropped.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept = default;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();
    enum class Login { ok, full, evicted };
    // Moves the connection from waiting to logged in, unless the logged-in cap is reached
    // or a newcomer took its place.
    Login log_in();
    // The client has left its room: its logged-in place is free at once, while the
    // connection keeps its own place until what it was sent has gone out.
    void log_out();
    // A place among the TLS handshakes in progress; over the address's share, or with the
    // table full, the oldest handshake (of this address, or of all) gives up its connection.
    // True when the handshakes are crowded, which shortens the time this one gets.
    bool begin_handshake();
    void end_handshake();
    // Returns once a newcomer has taken this connection's place: it is to close at once.
    boost::asio::awaitable<void> evicted() const;
    // Admitted with half the pre-login places taken.
    bool crowded() const { return crowded_; }

   private:
    friend class Admission;
    Ticket(Admission* owner, std::shared_ptr<Place> place, bool crowded)
        : owner_(owner), place_(std::move(place)), crowded_(crowded) {}
    Admission* owner_;
    std::shared_ptr<Place> place_;
    bool crowded_;
  };

  // A place for a connection from `address`, or nothing when it must be closed at once.
  std::optional<Ticket> admit(std::string address);

  struct Counts {
    std::size_t connections = 0;
    std::size_t waiting = 0;
    std::size_t logged_in = 0;
    std::size_t handshakes = 0;
    std::size_t evicted = 0;  // since the start
  };
  Counts counts() const;

 private:
  using Order = std::list<std::shared_ptr<Place>>;
  // Takes the place of `victim` away (lock held); the caller tells it once the lock is gone.
  void evict(const std::shared_ptr<Place>& victim);
  // The oldest waiting place, of `address` when given, in a handshake when asked.
  std::shared_ptr<Place> oldest(const std::string* address, bool in_handshake) const;
  void forget_waiting(Place& p);  // lock held
  // True when the last waiting connection of a large crowd went: the time to give the
  // memory they left in the allocator back to the system.
  bool release(Place& p);
  const Caps caps_;
  mutable std::mutex mutex_;  // guards everything below and every Place's flags
  Counts counts_;
  std::size_t most_waiting_ = 0;  // since the crowd before
  std::map<std::string, std::size_t, std::less<>> waiting_by_address_;
  std::map<std::string, std::size_t, std::less<>> handshakes_by_address_;
  Order waiting_;  // oldest first
};

struct Admission::Place {
  explicit Place(std::string a) : address(std::move(a)) {}
  enum class Stage { waiting, logged_in, left };
  const std::string address;
  Stage stage = Stage::waiting;
  bool handshake = false;
  bool gone = false;  // evicted: its counts were handed to a newcomer
  Order::iterator in_order;
  util::async::Notify evict;
};

// Shared by the accept loop and every connection task.
struct ServerShared {
  std::shared_ptr<room::SharedRoomState> state;
  std::shared_ptr<certificates::CertificateSlot> tls;
  std::function<void()> on_change;
  std::atomic<std::uint64_t> next_client_id{1};
  Limits limits;
  std::unique_ptr<Admission> admission;
  std::shared_ptr<detail::PeerLog> log;  // every line a remote address can cause
  std::unique_ptr<detail::LoginThrottle> logins;
  ~ServerShared();
};

class SyncplayServer {
 public:
  // Binds 0.0.0.0:port (0 picks a free port) and starts the accept loop and the
  // maintenance task. Does not call on_change.
  [[nodiscard]] static std::expected<SyncplayServer, std::string> start(
      boost::asio::any_io_executor executor, std::uint16_t port, room::RoomConfig config,
      std::shared_ptr<certificates::CertificateSlot> slot, std::function<void()> on_change, Limits limits = {});

  // Aborts the tasks, closes every logged-in client after its queued lines and forgets
  // the rooms. Does not wait and does not call on_change.
  void stop() &&;

  std::uint16_t port() const { return port_; }
  const std::shared_ptr<room::SharedRoomState>& state() const { return state_; }
  const std::shared_ptr<certificates::CertificateSlot>& slot() const { return slot_; }
  // How full the caps are, for the benchmark and the tests.
  Admission::Counts admission_counts() const;

 private:
  SyncplayServer() = default;
  std::shared_ptr<room::SharedRoomState> state_;
  util::async::TaskHandle accept_handle_;
  util::async::TaskHandle maintenance_handle_;
  std::uint16_t port_ = 0;
  std::shared_ptr<certificates::CertificateSlot> slot_;
  std::shared_ptr<ServerShared> shared_;
};

}  // namespace syncplay::server
