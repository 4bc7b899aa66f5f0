#include "syncplay/server.h"

#include <list>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "config/settings.h"
#include "log/log.h"
#include "syncplay/detail/address_log.h"
#include "syncplay/detail/framing.h"
#include "util/clock.h"
#include "util/os_error.h"

namespace syncplay::server {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace asio::experimental::awaitable_operators;
using room::Json;
using room::Outbox;
using room::Outgoing;
using room::OutboxMeter;

constexpr std::string_view kTarget = "tavrelunequenvale_lib::syncplay::server";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadBuffer = 8'192;
const std::string kTlsFalse = "{\"TLS\":{\"startTLS\":\"false\"}}\r\n";
const std::string kTlsTrue = "{\"TLS\":{\"startTLS\":\"true\"}}\r\n";

using TlsStream = ssl::stream<tcp::socket>;

tcp::socket& tcp_of(tcp::socket& s) { return s; }
tcp::socket& tcp_of(TlsStream& s) { return s.next_layer(); }

// The stream of one connection, shared by its connection task and its writer; both run
// on the connection's strand.
template <class S>
struct Conn {
  template <class... A>
  explicit Conn(A&&... args) : stream(std::forward<A>(args)...) {}
  S stream;
  std::shared_ptr<const tls::ActiveCertificate> cert;  // keeps the TLS configuration alive
};

struct Reader {
  std::vector<char> buffer = std::vector<char>(kReadBuffer);
  std::size_t begin = 0;
  std::size_t end = 0;
  bool ended = false;  // the peer's end of stream was seen: nothing more will come
  detail::LineAssembler line;
  explicit Reader(std::size_t max_line) : line(max_line) {}
  bool holds_bytes() const { return begin < end; }
};

struct ReadResult {
  enum class Kind { message, end, error };
  Kind kind = Kind::end;
  Json message;
  std::string error;
};

bool is_end_of_stream(const error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

template <class S>
asio::awaitable<ReadResult> read_message(S& stream, Reader& r) {
  r.line.clear();
  for (;;) {
    while (r.holds_bytes()) {
      bool complete = false;
      r.begin += r.line.take(std::string_view(r.buffer.data() + r.begin, r.end - r.begin), complete);
      if (r.line.too_long()) co_return ReadResult{ReadResult::Kind::error, {}, "line too long"};
      if (!complete) continue;
      auto framed = detail::parse_line(r.line.text());
      r.line.clear();
      if (framed.kind == detail::Framed::Kind::skip) continue;
      if (framed.kind == detail::Framed::Kind::not_object)
        co_return ReadResult{ReadResult::Kind::error, {}, "not a JSON object"};
      co_return ReadResult{ReadResult::Kind::message, std::move(framed.message), {}};
    }
    if (r.ended) co_return ReadResult{};
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(r.buffer), kTuple);
    r.begin = 0;
    r.end = ec ? 0 : n;
    if (!ec) continue;
    if (!is_end_of_stream(ec)) co_return ReadResult{ReadResult::Kind::error, {}, util::os_error_text(ec)};
    // The stream ended: what came after the last LF is a last line.
    r.ended = true;
    if (r.line.empty()) co_return ReadResult{};
    auto framed = detail::parse_line(r.line.text());
    r.line.clear();
    if (framed.kind == detail::Framed::Kind::not_object)
      co_return ReadResult{ReadResult::Kind::error, {}, "not a JSON object"};
    if (framed.kind == detail::Framed::Kind::skip) co_return ReadResult{};
    co_return ReadResult{ReadResult::Kind::message, std::move(framed.message), {}};
  }
}

void send_error(Outbox& out, std::string_view text) {
  out.line(std::make_shared<const std::string>(room::encode_line(Json{{"Error", {{"message", text}}}})));
  out.close();
}

// Sends the close notification without reading: the connection task may still be
// reading from the same TLS stream, and a full TLS shutdown would wait for the peer's.
asio::awaitable<void> close_tls(TlsStream& stream) {
  SSL* ssl_handle = stream.native_handle();
  BIO* out = BIO_new(BIO_s_mem());
  if (out) {
    BIO_up_ref(out);
    SSL_set0_wbio(ssl_handle, out);
    SSL_shutdown(ssl_handle);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    std::string alert(data ? data : "", size > 0 ? static_cast<std::size_t>(size) : 0);
    BIO_free(out);
    if (!alert.empty()) {
      auto [ec, n] = co_await asio::async_write(stream.next_layer(), asio::buffer(alert), kTuple);
      if (ec) co_return;
    }
  }
  error_code ignored;
  stream.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> close_stream(tcp::socket& s) {
  error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
  co_return;
}
asio::awaitable<void> close_stream(TlsStream& s) { co_await close_tls(s); }

// Writes all of `data`, counting every byte the peer has taken.
template <class S>
asio::awaitable<bool> write_counting(S& stream, std::string_view data, std::uint64_t& written) {
  while (!data.empty()) {
    auto [ec, n] = co_await stream.async_write_some(asio::buffer(data), kTuple);
    if (ec || n == 0) co_return false;
    written += n;
    data.remove_prefix(n);
  }
  co_return true;
}

// Returns once the backlog has stayed over the limit for a whole `stall` without the peer
// taking a single byte. A large answer to a client that reads never gets here.
asio::awaitable<void> stalled(OutboxMeter& meter, const std::uint64_t& written, std::chrono::milliseconds stall) {
  for (;;) {
    if (!meter.over_limit()) {
      co_await meter.over.notified();
      continue;
    }
    const std::uint64_t mark = written;
    co_await util::async::sleep_for(stall);
    if (meter.over_limit() && written == mark) co_return;
  }
}

template <class S>
asio::awaitable<void> writer_task(std::shared_ptr<Conn<S>> conn, util::async::QueueReceiver<Outgoing> rx,
                                  std::shared_ptr<OutboxMeter> meter, std::shared_ptr<std::atomic<bool>> done,
                                  std::string peer, std::chrono::milliseconds stall) {
  std::string batch;
  std::uint64_t written = 0;
  for (;;) {
    auto items = co_await rx.recv_some();
    if (items.empty()) {
      // A wake-up that comes late can find the queue already drained; only after the
      // connection task let go of its sender does an empty batch mean the end.
      if (done->load()) break;
      continue;
    }

    // Everything queued so far goes out in one write.
    batch.clear();
    bool close = false;
    for (auto& item : items) {
      if (item.kind == Outgoing::Kind::close) {
        close = true;
        break;
      }
      batch += *item.line;
    }
    std::size_t queued = 0;
    for (auto& item : items)
      if (item.kind == Outgoing::Kind::line) queued += item.line->size();
    items.clear();  // the lines are in the batch now; the shared copies can go
    bool ok = true;
    if (!batch.empty()) {
      auto wrote = co_await (write_counting(conn->stream, batch, written) || stalled(*meter, written, stall));
      if (wrote.index() == 1) {
        logging::debug(kTarget, "Syncplay connection dropped: unsent output over the limit", {{"peer", peer}});
        error_code ignored;
        tcp_of(conn->stream).shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
      }
      ok = std::get<0>(wrote);
    }
    meter->pending -= queued;
    if (!ok || close) break;
  }
  co_await close_stream(conn->stream);
}

// A plain function, so the task's function object is not built inside a coroutine frame
// (g++ 12 miscopies lambda captures made there). On the caller's strand: the two directions
// of a TLS stream share one SSL object.
template <class S>
util::async::TaskHandle start_writer(asio::any_io_executor here, std::shared_ptr<Conn<S>> conn,
                                     util::async::QueueReceiver<Outgoing> rx, std::shared_ptr<OutboxMeter> meter,
                                     std::shared_ptr<std::atomic<bool>> done, std::string peer,
                                     std::chrono::milliseconds stall) {
  return util::async::spawn_on_same_strand(
      here, "syncplay writer", [conn = std::move(conn), rx = std::move(rx), meter = std::move(meter), done = std::move(done),
             peer = std::move(peer), stall]() mutable { return writer_task(conn, std::move(rx), meter, done, peer, stall); });
}

// "1.2.3.4" of "1.2.3.4:5678".
std::string address_of(const std::string& peer) { return peer.substr(0, peer.rfind(':')); }

// Races `op` against the login deadline; nothing when the deadline came first.
template <class T>
asio::awaitable<std::optional<T>> before(asio::steady_timer& deadline, asio::awaitable<T> op) {
  auto r = co_await (std::move(op) || deadline.async_wait(asio::use_awaitable));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

template <class S>
asio::awaitable<void> serve(std::shared_ptr<Conn<S>> conn, Reader reader, std::shared_ptr<ServerShared> shared,
                            std::string peer, room::ClientId id, std::optional<Json> first, bool tls,
                            asio::steady_timer& deadline, Admission::Ticket& ticket) {
  auto meter = std::make_shared<OutboxMeter>(shared->limits.max_unsent);
  auto [tx, rx] = util::async::make_queue<Outgoing>();
  std::optional<Outbox> out(std::in_place, std::move(tx), meter);
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Also when this task is aborted: set before `out` goes, so the writer can end.
  struct MarkDone {
    explicit MarkDone(std::shared_ptr<std::atomic<bool>> f) : flag(std::move(f)) {}
    ~MarkDone() { flag->store(true); }
    std::shared_ptr<std::atomic<bool>> flag;
  } mark_done(done);
  const auto here = co_await asio::this_coro::executor;
  auto writer = start_writer(here, conn, std::move(rx), meter, done, peer, shared->limits.unsent_stall);
  auto& state = *shared->state;

  bool logged_in = false;
  for (;;) {
    Json message;
    if (first) {
      message = std::move(*first);
      first.reset();
    } else {
      // Nothing more is read while the client has not taken what it was sent: its own
      // requests cannot pile up answers. The writer drops it if it never does.
      while (meter->over_limit() && !writer.finished()) co_await util::async::sleep_for(std::chrono::milliseconds(20));
      ReadResult r;
      if (logged_in) {
        r = co_await read_message(conn->stream, reader);
      } else {
        auto timed = co_await before(deadline, read_message(conn->stream, reader));
        if (!timed) {
          logging::debug(kTarget, "Syncplay connection closed: no login in time", {{"peer", peer}});
          break;
        }
        r = std::move(*timed);
      }
      if (r.kind == ReadResult::Kind::end) break;
      if (r.kind == ReadResult::Kind::error) {
        logging::debug(kTarget, "Syncplay connection error", {{"peer", peer}, {"error", r.error}});
        break;
      }
      message = std::move(r.message);
    }

    if (!logged_in) {
      if (message.contains("TLS")) {
        out->line(std::make_shared<const std::string>(kTlsFalse));
        continue;
      }
      auto hello = message.find("Hello");
      if (hello == message.end()) {
        send_error(*out, "You must be known to server before sending this command");
        break;
      }
      if (!ticket.log_in()) {
        logging::debug(kTarget, "Syncplay connection closed: too many users", {{"peer", peer}});
        break;
      }
      auto refused = state.with([&](room::RoomState& s) { return s.hello(id, *hello, *out, util::unix_now_precise()); });
      if (refused) {
        logging::debug(kTarget, "Syncplay Hello rejected", {{"peer", peer}, {"error", *refused}});
        send_error(*out, *refused);
        break;
      }
      logged_in = true;
      logging::debug(kTarget, "Syncplay client logged in", {{"peer", peer}, {"tls", tls}});
      if (shared->on_change) shared->on_change();
      message.erase("Hello");
      if (!message.empty()) {
        const bool keep = state.with([&](room::RoomState& s) { return s.handle_message(id, message, util::unix_now_precise()); });
        if (!keep) break;
      }
      continue;
    }

    if (message.contains("TLS")) out->line(std::make_shared<const std::string>(kTlsFalse));
    bool changed = false;
    const bool keep = state.with([&](room::RoomState& s) {
      auto before_rooms = s.rooms_snapshot();
      const bool k = s.handle_message(id, message, util::unix_now_precise());
      if (k) changed = !room::rooms_equal(before_rooms, s.rooms_snapshot());
      return k;
    });
    if (changed && shared->on_change) shared->on_change();
    if (!keep) break;
  }

  const bool had_client = state.with([&](room::RoomState& s) { return s.clients().contains(id); });
  state.with([&](room::RoomState& s) { s.remove_client(id); });
  if (had_client && shared->on_change) shared->on_change();
  done->store(true);
  out.reset();  // the channel closes: the writer sends what is queued, then ends the stream
  co_await (writer.join() || util::async::sleep_for(shared->limits.writer_wait));
}

template <class S>
asio::awaitable<bool> write_direct(S& stream, const std::string& text, asio::steady_timer& deadline) {
  auto r = co_await before(deadline, asio::async_write(stream, asio::buffer(text), kTuple));
  co_return r && !std::get<0>(*r);
}

asio::awaitable<void> handle_connection(tcp::socket socket, std::string peer, std::shared_ptr<ServerShared> shared,
                                        Admission::Ticket ticket) {
  const room::ClientId id = shared->next_client_id.fetch_add(1);
  logging::debug(kTarget, "Syncplay connection", {{"peer", peer}, {"id", id}});

  asio::steady_timer deadline(co_await asio::this_coro::executor);
  deadline.expires_after(shared->limits.login_limit);

  auto plain = std::make_shared<Conn<tcp::socket>>(std::move(socket));
  Reader reader(shared->limits.max_line);
  std::optional<Json> first;
  {
    auto read = co_await before(deadline, read_message(plain->stream, reader));
    if (!read || read->kind != ReadResult::Kind::message) co_return;
    // A TLS request is answered and otherwise forgotten: its parsed value can be large.
    if (!read->message.contains("TLS")) first = std::move(read->message);
  }

  if (first) {
    co_await serve(plain, std::move(reader), shared, peer, id, std::move(first), false, deadline, ticket);
    co_return;
  }

  auto cert = shared->tls ? shared->tls->get() : nullptr;
  if (!cert || !cert->server_config) {
    if (!co_await write_direct(plain->stream, kTlsFalse, deadline)) co_return;
    co_await serve(plain, std::move(reader), shared, peer, id, std::nullopt, false, deadline, ticket);
    co_return;
  }

  if (!co_await write_direct(plain->stream, kTlsTrue, deadline)) co_return;
  if (reader.holds_bytes()) {
    shared->early_tls_log->write(address_of(peer), {{"peer", peer}});
    co_return;
  }
  if (!ticket.begin_handshake()) {
    logging::debug(kTarget, "Syncplay TLS handshake refused: too many in progress", {{"peer", peer}});
    co_return;
  }

  auto secure = std::make_shared<Conn<TlsStream>>(std::move(plain->stream), *cert->server_config);
  secure->cert = cert;
  asio::steady_timer limit(co_await asio::this_coro::executor);
  limit.expires_after(shared->limits.handshake_limit);
  if (deadline.expiry() < limit.expiry()) limit.expires_at(deadline.expiry());
  auto shake = co_await (secure->stream.async_handshake(ssl::stream_base::server, kTuple) ||
                         limit.async_wait(asio::use_awaitable));
  if (shake.index() == 1) {
    logging::debug(kTarget, "Syncplay TLS handshake timed out", {{"peer", peer}});
    co_return;
  }
  if (auto [ec] = std::get<0>(shake); ec) {
    logging::debug(kTarget, "Syncplay TLS handshake failed", {{"peer", peer}, {"error", ec.message()}});
    co_return;
  }
  ticket.end_handshake();
  logging::debug(kTarget, "Syncplay TLS established", {{"peer", peer}});
  co_await serve(secure, Reader(shared->limits.max_line), shared, peer, id, std::nullopt, true, deadline, ticket);
}

// A plain function for the same reason as start_writer.
util::async::TaskHandle start_connection(asio::any_io_executor pool, tcp::socket socket, std::string peer,
                                         std::shared_ptr<ServerShared> shared, Admission::Ticket ticket) {
  return util::async::spawn(pool, "syncplay connection", [socket = std::move(socket), peer = std::move(peer), shared = std::move(shared),
                                   ticket = std::move(ticket)]() mutable {
    return handle_connection(std::move(socket), std::move(peer), shared, std::move(ticket));
  });
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<ServerShared> shared) {
  // Connection tasks end with the loop: aborting the loop aborts them all.
  struct TaskSet {
    std::list<util::async::TaskHandle> tasks;
    ~TaskSet() {
      for (auto& t : tasks) t.abort();
    }
    void reap() { tasks.remove_if([](const util::async::TaskHandle& t) { return t.finished(); }); }
  } set;
  // The loop's own executor is its strand; each connection gets a fresh strand of the pool.
  const auto pool = util::async::pool_of(co_await asio::this_coro::executor);
  std::size_t since_reap = 0;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) {
      // Running out of descriptors would otherwise turn this loop into a busy spin.
      co_await util::async::sleep_for(shared->limits.accept_pause);
      continue;
    }
    error_code ignored;
    auto remote = socket.remote_endpoint(ignored);
    std::string address = remote.address().to_string();
    std::string peer = fmt::format("{}:{}", address, remote.port());
    auto ticket = shared->admission->admit(address);
    if (!ticket) {
      shared->refused_log->write(address, {{"peer", peer}});
      socket.close(ignored);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ignored);
    if (++since_reap >= 64 || set.tasks.size() >= 2 * since_reap + 64) {
      set.reap();
      since_reap = 0;
    }
    set.tasks.push_back(start_connection(pool, std::move(socket), std::move(peer), shared, std::move(*ticket)));
  }
}

}  // namespace

std::expected<SyncplayServer, std::string> SyncplayServer::start(boost::asio::any_io_executor executor,
                                                                 std::uint16_t port, room::RoomConfig config,
                                                                 std::shared_ptr<tls::CertificateSlot> slot,
                                                                 std::function<void()> on_change, Limits limits) {
  tcp::acceptor acceptor(executor);
  error_code ec;
  const tcp::endpoint wanted(asio::ip::address_v4::any(), port);
  tcp::endpoint bound;
  acceptor.open(wanted.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(wanted, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) bound = acceptor.local_endpoint(ec);
  if (ec) {
    const std::string text = util::os_error_text(ec);
    logging::warn("tavrelunequenvale_lib::orchestrator", "Syncplay server failed to start",
                  {{"port", port}, {"error", text}});
    error_code ignored;
    acceptor.close(ignored);
    if (ec == asio::error::address_in_use) return std::unexpected(fmt::format("Port {} is already in use by another program", port));
    return std::unexpected(fmt::format("Could not listen on port {}: {}", port, text));
  }

  auto state = std::make_shared<room::SharedRoomState>(limits.silence_limit);
  state->with([&](room::RoomState& s) { s.configure(std::move(config)); });
  auto shared = std::make_shared<ServerShared>();
  shared->state = state;
  shared->tls = slot;
  shared->on_change = on_change;
  shared->limits = limits;
  shared->admission = std::make_unique<Admission>(limits.caps);
  shared->refused_log = std::make_shared<detail::AddressLog>(logging::Level::debug, kTarget,
                                                             "Syncplay connection refused: too many connections");
  shared->early_tls_log = std::make_shared<detail::AddressLog>(logging::Level::warn, kTarget,
                                                               "client sent data before the TLS handshake; dropping");

  SyncplayServer server;
  server.state_ = state;
  server.slot_ = std::move(slot);
  server.port_ = bound.port();
  server.accept_handle_ = util::async::spawn(executor, "syncplay accept", [acceptor = std::move(acceptor), shared]() mutable {
    return accept_loop(std::move(acceptor), shared);
  });
  server.maintenance_handle_ = util::async::spawn(executor, "syncplay maintenance", [state, on_change, tick = limits.tick] {
    return room::maintenance_task(state, on_change, tick);
  });
  logging::info(kTarget, "Syncplay server listening", {{"port", server.port_}});
  return server;
}

void SyncplayServer::stop() && {
  accept_handle_.abort();
  maintenance_handle_.abort();
  if (state_) state_->with([](room::RoomState& s) { s.close_all(); });
  logging::info(kTarget, "Syncplay server stopped", {{"port", port_}});
  state_.reset();
}

SyncplayStatus SyncplayStatus::of(const SyncplayServer* server, const std::optional<std::string>& start_error) {
  SyncplayStatus status;
  if (!server) {
    status.error = start_error;
    return status;
  }
  status.running = true;
  status.port = server->port();
  status.users = server->state()->with([](room::RoomState& s) { return s.clients().size(); });
  status.rooms = server->state()->with([](room::RoomState& s) { return s.rooms_snapshot(); });
  status.tls = server->slot() && server->slot()->get() != nullptr;
  return status;
}

nlohmann::ordered_json to_json(const SyncplayStatus& status) {
  nlohmann::ordered_json rooms = nlohmann::ordered_json::array();
  for (const auto& r : status.rooms) rooms.push_back({{"name", r.name}, {"users", r.users}, {"paused", r.paused}});
  return {{"running", status.running},
          {"port", status.port ? nlohmann::ordered_json(*status.port) : nlohmann::ordered_json(nullptr)},
          {"error", status.error ? nlohmann::ordered_json(*status.error) : nlohmann::ordered_json(nullptr)},
          {"users", status.users},
          {"rooms", std::move(rooms)},
          {"tls", status.tls}};
}

}  // namespace syncplay::server

namespace syncplay::room {
RoomConfig RoomConfig::from_settings(const config::SyncplaySettings& s) {
  return RoomConfig{s.password,         s.motd,          s.max_chat_message_length, s.max_username_length,
                    s.isolate_rooms,    s.disable_chat,  s.disable_ready};
}

boost::asio::awaitable<void> maintenance_task(std::shared_ptr<SharedRoomState> state, std::function<void()> on_change,
                                              std::chrono::milliseconds interval) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(boost::asio::use_awaitable);
    next += interval;
    const std::size_t removed = state->with([](RoomState& s) { return s.tick(util::unix_now_precise()); });
    if (removed > 0 && on_change) on_change();
  }
}

}  // namespace syncplay::room
