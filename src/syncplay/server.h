// The Syncplay server: a TCP listener on every IPv4 interface, one task per connection,
// an optional in-band TLS upgrade, and the room state they share.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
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
#include "syncplay/room.h"
#include "util/async/task.h"

namespace syncplay::detail {
class AddressLog;
}

namespace syncplay::server {

// How many connections may be open at once. A connection over a cap is closed as soon as
// it is accepted, before anything is read from it; a Hello over the logged-in cap closes
// its connection. The defaults are far above what a home server with a few hundred users
// meets, and low enough that a flood of connections stays within memory and descriptors.
struct Caps {
  std::size_t connections = 2'304;       // all of them, logged in or not
  std::size_t waiting = 256;             // not logged in yet (TLS handshakes included)
  std::size_t waiting_per_address = 32;  // of those, from one remote address
  std::size_t logged_in = 2'048;
  std::size_t handshakes = 64;           // TLS handshakes in progress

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
  std::chrono::milliseconds login_limit{60'000};  // from accept to an accepted Hello
  std::chrono::milliseconds writer_wait{5'000};   // at the end of a connection
  std::chrono::milliseconds accept_pause{100};    // after a failed accept
  std::chrono::milliseconds tick{1'000};          // maintenance pass
  double silence_limit = room::kDefaultSilenceLimit;  // seconds
  Caps caps = Caps::for_descriptors(platform::descriptors::limit());
};

// Counts the open connections against the caps; shared by the accept loop and every
// connection task. Its lock is held only to count.
class Admission {
 public:
  explicit Admission(Caps caps) : caps_(caps) {}

  // One connection's place; gives it back when dropped.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();
    // Moves the connection from waiting to logged in; false when the logged-in cap is reached.
    bool log_in();
    // A place among the TLS handshakes in progress, given back by end_handshake or the ticket's end.
    bool begin_handshake();
    void end_handshake();

   private:
    friend class Admission;
    Ticket(Admission* owner, std::string address) : owner_(owner), address_(std::move(address)) {}
    Admission* owner_;
    std::string address_;
    bool logged_in_ = false;
    bool handshake_ = false;
  };

  // A place for a connection from `address`, or nothing when it must be closed at once.
  std::optional<Ticket> admit(std::string address);

  struct Counts {
    std::size_t connections = 0;
    std::size_t waiting = 0;
    std::size_t logged_in = 0;
    std::size_t handshakes = 0;
  };
  Counts counts() const;

 private:
  // True when the last waiting connection of a large crowd went: the time to give the
  // memory they left in the allocator back to the system.
  bool release(Ticket& t);
  const Caps caps_;
  mutable std::mutex mutex_;  // guards everything below
  Counts counts_;
  std::size_t most_waiting_ = 0;  // since the crowd before
  std::map<std::string, std::size_t> waiting_by_address_;
};

// Shared by the accept loop and every connection task.
struct ServerShared {
  std::shared_ptr<room::SharedRoomState> state;
  std::shared_ptr<tls::CertificateSlot> tls;
  std::function<void()> on_change;
  std::atomic<std::uint64_t> next_client_id{1};
  Limits limits;
  std::unique_ptr<Admission> admission;
  std::shared_ptr<detail::AddressLog> refused_log;    // connections closed over a cap
  std::shared_ptr<detail::AddressLog> early_tls_log;  // data sent before the TLS handshake
};

class SyncplayServer {
 public:
  // Binds 0.0.0.0:port (0 picks a free port) and starts the accept loop and the
  // maintenance task. Does not call on_change.
  [[nodiscard]] static std::expected<SyncplayServer, std::string> start(boost::asio::any_io_executor executor,
                                                                        std::uint16_t port, room::RoomConfig config,
                                                                        std::shared_ptr<tls::CertificateSlot> slot,
                                                                        std::function<void()> on_change,
                                                                        Limits limits = {});

  // Aborts the tasks, closes every logged-in client after its queued lines and forgets
  // the rooms. Does not wait and does not call on_change.
  void stop() &&;

  std::uint16_t port() const { return port_; }
  const std::shared_ptr<room::SharedRoomState>& state() const { return state_; }
  const std::shared_ptr<tls::CertificateSlot>& slot() const { return slot_; }

 private:
  SyncplayServer() = default;
  std::shared_ptr<room::SharedRoomState> state_;
  util::async::TaskHandle accept_handle_;
  util::async::TaskHandle maintenance_handle_;
  std::uint16_t port_ = 0;
  std::shared_ptr<tls::CertificateSlot> slot_;
};

// The Syncplay part of the status snapshot.
struct SyncplayStatus {
  bool running = false;
  std::optional<std::uint16_t> port;
  std::optional<std::string> error;
  std::size_t users = 0;
  std::vector<room::RoomInfo> rooms;
  bool tls = false;

  // From the running server (nullptr when none runs) and the last start error. Takes
  // the server's state lock twice, briefly.
  static SyncplayStatus of(const SyncplayServer* server, const std::optional<std::string>& start_error);
};

// {"running":..,"port":..,"error":..,"users":..,"rooms":[{"name","users","paused"}],"tls":..}
nlohmann::ordered_json to_json(const SyncplayStatus& status);

}  // namespace syncplay::server
