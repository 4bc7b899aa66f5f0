// The Syncplay server: a TCP listener on every IPv4 interface, one task per connection,
// an optional in-band TLS upgrade, and the room state they share.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "syncplay/room.h"
#include "tls/slot.h"
#include "util/async/task.h"

namespace syncplay::server {

// Time and size limits; tests shorten them.
struct Limits {
  std::size_t max_line = 65'536;                  // bytes, LF included
  std::size_t max_unsent = 4 * 1024 * 1024;       // queued output before a connection is dropped
  std::chrono::milliseconds handshake_limit{15'000};
  std::chrono::milliseconds login_limit{60'000};  // from accept to an accepted Hello
  std::chrono::milliseconds writer_wait{5'000};   // at the end of a connection
  std::chrono::milliseconds accept_pause{100};    // after a failed accept
  std::chrono::milliseconds tick{1'000};          // maintenance pass
  double silence_limit = room::kDefaultSilenceLimit;  // seconds
};

// Shared by the accept loop and every connection task.
struct ServerShared {
  std::shared_ptr<room::SharedRoomState> state;
  std::shared_ptr<tls::CertificateSlot> tls;
  std::function<void()> on_change;
  std::atomic<std::uint64_t> next_client_id{1};
  Limits limits;
};

class SyncplayServer {
 public:
  // Binds 0.0.0.0:port (0 picks a free port) and starts the accept loop and the
  // maintenance task. Does not call on_change.
  static std::expected<SyncplayServer, std::string> start(boost::asio::any_io_executor executor, std::uint16_t port,
                                                          room::RoomConfig config,
                                                          std::shared_ptr<tls::CertificateSlot> slot,
                                                          std::function<void()> on_change, Limits limits = {});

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
