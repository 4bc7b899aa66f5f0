#include "syncplay/server.h"

#include <algorithm>
#include <list>
#include <type_traits>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>

#include "config/settings.h"
#include "log/log.h"
#include "syncplay/detail/framing.h"
#include "syncplay/detail/login_throttle.h"
#include "syncplay/detail/peer_log.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/os_error.h"
#include "util/sockets.h"

namespace syncplay::server {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace asio::experimental::awaitable_operators;
using room::Json;
using room::Outbox;
using room::OutboxMeter;
using room::Outgoing;

constexpr std::string_view kTarget = "tavrelunequenvale_lib::syncplay::server";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadBuffer = 8'192;
const std::string kTlsFalse = "{\"TLS\":{\"startTLS\":\"false\"}}\r\n";
const std::string kTlsTrue = "{\"TLS\":{\"startTLS\":\"true\"}}\r\n";

using TlsStream = ssl::stream<tcp::socket>;

tcp::socket& tcp_of(tcp::socket& s) { return s; }
tcp::socket& tcp_of(TlsStream& s) { return s.next_layer(); }

// "1.2.3.4" of "1.2.3.4:5678".
std::string address_of(const std::string& peer) { return peer.substr(0, peer.rfind(':')); }

// The stream of one connection, shared by its connection task and its writer; both run
// on the connection's strand.
template <class S>
struct Conn {
  template <class... A>
  explicit Conn(A&&... args) : stream(std::forward<A>(args)...) {}
  S stream;
  std::shared_ptr<const certificates::ActiveCertificate> cert;  // keeps the TLS configuration alive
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

bool is_end_of_stream(const error_code& ec) { return ec == asio::error::eof || ec == ssl::error::stream_truncated; }

// How a complete line becomes a message: detail::parse_line once logged in,
// detail::parse_greeting before.
using Framer = detail::Framed (*)(std::string_view);

ReadResult framed_result(detail::Framed framed) {
  if (framed.kind == detail::Framed::Kind::not_object)
    return ReadResult{ReadResult::Kind::error, {}, "not a JSON object"};
  return ReadResult{ReadResult::Kind::message, std::move(framed.message), {}};
}

template <class S>
asio::awaitable<ReadResult> read_message(S& stream, Reader& r, Framer frame) {
  r.line.clear();
  for (;;) {
    while (r.holds_bytes()) {
      bool complete = false;
      r.begin += r.line.take(std::string_view(r.buffer.data() + r.begin, r.end - r.begin), complete);
      if (r.line.too_long()) co_return ReadResult{ReadResult::Kind::error, {}, "line too long"};
      if (!complete) continue;
      auto framed = frame(r.line.text());
      r.line.clear();
      if (framed.kind == detail::Framed::Kind::skip) continue;
      co_return framed_result(std::move(framed));
    }
    if (r.ended) co_return ReadResult{};
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(r.buffer), kTuple);
    r.begin = 0;
    r.end = ec ? 0 : n;
    if (!ec) continue;
    // Aborted: the server is stopping, and ends its clients without a word about each.
    if (ec == asio::error::operation_aborted) co_return ReadResult{};
    if (!is_end_of_stream(ec)) co_return ReadResult{ReadResult::Kind::error, {}, util::os_error_text(ec)};
    // The stream ended: what came after the last LF is a last line.
    r.ended = true;
    if (r.line.empty()) co_return ReadResult{};
    auto framed = frame(r.line.text());
    r.line.clear();
    if (framed.kind == detail::Framed::Kind::skip) co_return ReadResult{};
    co_return framed_result(std::move(framed));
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

// ---- writing ---------------------------------------------------------------------------

// Writes all of `data`, counting every byte the peer has taken.
template <class S>
asio::awaitable<bool> write_counting(S& stream, std::string_view data, std::uint64_t& written) {
  if constexpr (std::is_same_v<S, tcp::socket>) {
    // What fits in the socket's buffer, mostly all of it, goes at once: no trip through the
    // reactor and no posted completion. The writer set the socket non-blocking.
    error_code ec;
    const std::size_t n = stream.write_some(asio::buffer(data), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
    written += n;
    data.remove_prefix(n);
  }
  while (!data.empty()) {
    auto [ec, n] = co_await stream.async_write_some(asio::buffer(data), kTuple);
    if (ec || n == 0) co_return false;
    written += n;
    data.remove_prefix(n);
  }
  co_return true;
}

// Returns once the backlog has stayed over the floor for a whole `stall` without the peer
// taking a single byte. A large answer to a client that reads never gets here.
asio::awaitable<void> stalled(OutboxMeter& meter, const std::uint64_t& written, std::chrono::milliseconds stall) {
  for (;;) {
    if (!meter.over_floor()) {
      co_await meter.over.notified();
      continue;
    }
    const std::uint64_t mark = written;
    co_await util::async::sleep_for(stall);
    if (meter.over_floor() && written == mark) co_return;
  }
}

// Sends what is queued, everything queued so far in one write, until a close request, a
// failed write or the end of the queue.
template <class S>
asio::awaitable<void> write_queued(S& stream, util::async::QueueReceiver<Outgoing>& rx, OutboxMeter& meter,
                                   const std::atomic<bool>& done, std::uint64_t& written) {
  std::string batch;
  for (;;) {
    auto items = co_await rx.recv_some();
    if (items.empty()) {
      // A wake-up that comes late can find the queue already drained; only after the
      // connection task let go of its sender does an empty batch mean the end.
      if (done.load()) co_return;
      continue;
    }
    std::size_t queued = 0;
    for (const auto& item : items)
      if (item.kind == Outgoing::Kind::line) queued += item.line->size() + room::kEntryCost;
    const auto close = std::ranges::find(items, Outgoing::Kind::close, &Outgoing::kind);
    const bool closing = close != items.end();
    std::string_view data;
    if (close - items.begin() == 1) {
      data = *items.front().line;  // a lone line goes out as it is, uncopied
    } else {
      batch.clear();
      for (auto it = items.begin(); it != close; ++it) batch += *it->line;
      data = batch;
      items.clear();  // the lines are in the batch now; the shared copies can go
    }
    const bool ok = data.empty() || co_await write_counting(stream, data, written);
    meter.taken(queued);
    if (!ok || closing) co_return;
  }
}

// One watch over the backlog for the whole connection: racing it against every single
// write would cost a handful of posts per line.
template <class S>
asio::awaitable<void> writer_task(std::shared_ptr<Conn<S>> conn, util::async::QueueReceiver<Outgoing> rx,
                                  std::shared_ptr<OutboxMeter> meter, std::shared_ptr<std::atomic<bool>> done,
                                  std::string peer, std::chrono::milliseconds stall,
                                  std::shared_ptr<detail::PeerLog> log) {
  // Also when the task is aborted: the connection task may be waiting for the backlog to drain.
  struct Ended {
    OutboxMeter& meter;
    ~Ended() { meter.end_writer(); }
  } ended_guard{*meter};
  std::uint64_t written = 0;
  if constexpr (std::is_same_v<S, tcp::socket>) {
    error_code ignored;
    conn->stream.non_blocking(true, ignored);  // for the writes tried at once
  }
  auto ended = co_await (write_queued(conn->stream, rx, *meter, *done, written) || stalled(*meter, written, stall));
  if (ended.index() == 1) {
    if (log->allow(address_of(peer), logging::Level::debug, kTarget))
      logging::debug(kTarget, "Syncplay connection dropped: unsent output over the limit", {{"peer", peer}});
    error_code ignored;
    tcp_of(conn->stream).shutdown(tcp::socket::shutdown_both, ignored);
    co_return;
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
                                     std::chrono::milliseconds stall, std::shared_ptr<detail::PeerLog> log) {
  return util::async::spawn_on_same_strand(
      here, "syncplay writer",
      [conn = std::move(conn), rx = std::move(rx), meter = std::move(meter), done = std::move(done),
       peer = std::move(peer), stall,
       log = std::move(log)]() mutable { return writer_task(conn, std::move(rx), meter, done, peer, stall, log); });
}

// A line that a remote address caused, while the address's log budget lasts.
void peer_line(ServerShared& shared, const std::string& address, logging::Level level, std::string_view message,
               logging::Fields fields) {
  if (shared.log->allow(address, level, kTarget)) logging::event(level, kTarget, message, fields);
}

// Races `op` against the login deadline and the loss of the connection's place to a
// newcomer; nothing when either came first.
template <class T>
asio::awaitable<std::optional<T>> before(asio::steady_timer& deadline, const Admission::Ticket& ticket,
                                         asio::awaitable<T> op) {
  auto r = co_await (std::move(op) || deadline.async_wait(asio::use_awaitable) || ticket.evicted());
  if (r.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

asio::awaitable<bool> pause(std::chrono::steady_clock::duration d) {
  co_await util::async::sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(d));
  co_return true;
}

// A client's allowance of messages that reach others: `burst` at once, refilled at `rate`.
struct Ration {
  double tokens;
  std::chrono::steady_clock::time_point refilled;
  // Takes one at `now`; how long the client must then wait before its next message is read.
  std::chrono::steady_clock::duration take(double rate, double burst, std::chrono::steady_clock::time_point now) {
    tokens = std::min(burst, tokens + rate * std::chrono::duration<double>(now - refilled).count());
    refilled = now;
    tokens -= 1;
    if (tokens >= 0) return {};
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(-tokens / rate));
  }
};

// ---- one connection after its first line -------------------------------------------

// Sets its flag when it goes, also when the connection task is aborted.
struct MarkDone {
  explicit MarkDone(std::shared_ptr<std::atomic<bool>> f) : flag(std::move(f)) {}
  ~MarkDone() { flag->store(true); }
  std::shared_ptr<std::atomic<bool>> flag;
};

// What reading, handling and the end of one connection share; lives in its task's frame.
template <class S>
struct Session {
  Session(std::shared_ptr<Conn<S>> c, Reader r, std::shared_ptr<ServerShared> sh, std::string p, room::ClientId i,
          bool t, asio::steady_timer& d, Admission::Ticket& tk)
      : conn(std::move(c)),
        reader(std::move(r)),
        shared(std::move(sh)),
        peer(std::move(p)),
        address(address_of(peer)),
        id(i),
        tls(t),
        deadline(d),
        ticket(tk),
        meter(std::make_shared<OutboxMeter>(shared->limits.max_unsent, shared->limits.stall_floor)),
        ration{shared->limits.broadcast_burst, shared->limits.now()} {}

  std::shared_ptr<Conn<S>> conn;
  Reader reader;
  std::shared_ptr<ServerShared> shared;
  std::string peer;
  std::string address;
  room::ClientId id;
  bool tls;
  asio::steady_timer& deadline;
  Admission::Ticket& ticket;
  std::shared_ptr<OutboxMeter> meter;
  std::optional<Outbox> out;
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  MarkDone mark_done{done};  // declared after `out`: set before it goes, so the writer can end
  util::async::TaskHandle writer;
  bool logged_in = false;
  Ration ration;
  room::FanOut fanout;  // the broadcasts of the last message, delivered before the next is read
  std::chrono::steady_clock::duration slow_for{};  // before the next message is read
  std::size_t served_since_turn = 0;               // recipients of its broadcasts since the last turn
  bool wrong_password = false;                     // the answer to this connection's guess
};

// One password attempt, from its turn to its answer (or the connection's end).
struct Attempt {
  Attempt(detail::LoginThrottle& t, const std::string& a) : throttle(t), address(a), wait(t.begin(a)) {}
  ~Attempt() { throttle.end(address, *wrong); }
  Attempt(const Attempt&) = delete;
  detail::LoginThrottle& throttle;
  const std::string& address;
  const std::chrono::steady_clock::duration wait;
  const bool* wrong = &no;
  static constexpr bool no = false;
};

// The next message, or nothing when the connection is to end (logged here).
template <class S>
asio::awaitable<std::optional<Json>> next_message(Session<S>& s) {
  // Nothing more is read while the client has not taken what it was sent: its own
  // requests cannot pile up answers. The writer drops it if it never does.
  while (s.meter->over_limit() && !s.meter->writer_ended) co_await s.meter->drained.notified();
  ReadResult r;
  if (s.logged_in) {
    r = co_await read_message(s.conn->stream, s.reader, &detail::parse_line);
  } else {
    auto timed = co_await before(s.deadline, s.ticket, read_message(s.conn->stream, s.reader, &detail::parse_greeting));
    if (!timed) {
      peer_line(*s.shared, s.address, logging::Level::debug, "Syncplay connection closed: no login in time",
                {{"peer", s.peer}});
      co_return std::nullopt;
    }
    r = std::move(*timed);
  }
  if (r.kind == ReadResult::Kind::end) co_return std::nullopt;
  if (r.kind == ReadResult::Kind::error) {
    peer_line(*s.shared, s.address, logging::Level::debug, "Syncplay connection error",
              {{"peer", s.peer}, {"error", r.error}});
    co_return std::nullopt;
  }
  co_return std::move(r.message);
}

constexpr std::string_view kWrongPassword = "Wrong password supplied";

// A Hello with a password, to a server that has one: an attempt the throttle rations.
template <class S>
bool guesses_password(Session<S>& s, const Json& message) {
  auto hello = message.find("Hello");
  if (hello == message.end() || !hello->is_object() || message.contains("TLS")) return false;
  auto password = hello->find("password");
  if (password == hello->end() || !password->is_string()) return false;
  return s.shared->state->with([](room::RoomState& st) { return st.password_digest().has_value(); });
}

// A message before the login: a TLS request, a Hello, or a refusal. False ends the connection.
template <class S>
bool handle_greeting(Session<S>& s, Json& message) {
  auto& state = *s.shared->state;
  if (message.contains("TLS")) {
    s.out->line(std::make_shared<const std::string>(kTlsFalse));
    return true;
  }
  auto hello = message.find("Hello");
  if (hello == message.end()) {
    send_error(*s.out, "You must be known to server before sending this command");
    return false;
  }
  switch (s.ticket.log_in()) {
    case Admission::Ticket::Login::ok:
      break;
    case Admission::Ticket::Login::full:
      peer_line(*s.shared, s.address, logging::Level::debug, "Syncplay Hello refused: too many users",
                {{"peer", s.peer}});
      send_error(*s.out, "Server is full");
      return false;
    case Admission::Ticket::Login::evicted:
      return false;
  }
  auto refused = state.with(s.fanout, [&](room::RoomState& st) {
    return st.hello(s.id, *hello, *s.out, util::unix_now_precise(), s.address);
  });
  if (refused) {
    if (*refused == kWrongPassword) s.wrong_password = true;
    peer_line(*s.shared, s.address, logging::Level::debug, "Syncplay Hello rejected",
              {{"peer", s.peer}, {"error", *refused}});
    send_error(*s.out, *refused);
    return false;
  }
  s.logged_in = true;
  peer_line(*s.shared, s.address, logging::Level::debug, "Syncplay client logged in",
            {{"peer", s.peer}, {"tls", s.tls}});
  if (s.shared->on_change) s.shared->on_change();
  message.erase("Hello");
  if (message.empty()) return true;
  return state.with(s.fanout,
                    [&](room::RoomState& st) { return st.handle_message(s.id, message, util::unix_now_precise()); });
}

// A message of a logged-in client. False ends the connection.
template <class S>
bool handle_message(Session<S>& s, const Json& message) {
  if (message.contains("TLS")) s.out->line(std::make_shared<const std::string>(kTlsFalse));
  bool changed = false;
  bool reached_others = false;
  const bool keep = s.shared->state->with(s.fanout, [&](room::RoomState& st) {
    const auto version = st.rooms_version();
    const auto broadcasts = st.broadcasts();
    const bool k = st.handle_message(s.id, message, util::unix_now_precise());
    changed = k && version != st.rooms_version();
    reached_others = st.broadcasts() != broadcasts;
    return k;
  });
  if (changed && s.shared->on_change) s.shared->on_change();
  if (reached_others)
    s.slow_for =
        s.ration.take(s.shared->limits.broadcast_rate, s.shared->limits.broadcast_burst, s.shared->limits.now());
  return keep;
}

// The client leaves its room; the writer sends what is queued, then ends the stream.
template <class S>
asio::awaitable<void> finish(Session<S>& s) {
  auto& state = *s.shared->state;
  const bool had_client = state.with(s.fanout, [&](room::RoomState& st) {
    const bool had = st.clients().contains(s.id);
    st.remove_client(s.id);
    return had;
  });
  // Gone from the room is gone from the count: a newcomer is not told the server is full
  // while this connection's last lines are still going out.
  s.ticket.log_out();
  co_await room::deliver_in_slices(s.fanout, s.shared->limits.fanout_slice);
  if (had_client && s.shared->on_change) s.shared->on_change();
  s.done->store(true);
  s.out.reset();  // the channel closes
  co_await (s.writer.join() || util::async::sleep_for(s.shared->limits.writer_wait));
}

template <class S>
asio::awaitable<void> serve(std::shared_ptr<Conn<S>> conn, Reader reader, std::shared_ptr<ServerShared> shared,
                            std::string peer, room::ClientId id, std::optional<Json> first, bool tls,
                            asio::steady_timer& deadline, Admission::Ticket& ticket) {
  Session<S> s(std::move(conn), std::move(reader), std::move(shared), std::move(peer), id, tls, deadline, ticket);
  auto [tx, rx] = util::async::make_queue<Outgoing>();
  s.out.emplace(std::move(tx), s.meter);
  s.writer = start_writer(co_await asio::this_coro::executor, s.conn, std::move(rx), s.meter, s.done, s.peer,
                          s.shared->limits.unsent_stall, s.shared->log);
  for (;;) {
    std::optional<Json> message = std::exchange(first, std::nullopt);
    if (!message) message = co_await next_message(s);
    if (!message) break;
    std::optional<Attempt> attempt;
    if (!s.logged_in && guesses_password(s, *message)) {
      attempt.emplace(*s.shared->logins, s.address);
      attempt->wrong = &s.wrong_password;
      if (attempt->wait > std::chrono::steady_clock::duration::zero() &&
          !co_await before(s.deadline, s.ticket, pause(attempt->wait)))
        break;
    }
    const bool keep = s.logged_in ? handle_message(s, *message) : handle_greeting(s, *message);
    s.served_since_turn += s.fanout.recipients();
    co_await room::deliver_in_slices(s.fanout, s.shared->limits.fanout_slice);
    // Lines already read are handled one after another without a turn of the executor. Once
    // its broadcasts have reached enough recipients the others' work runs first: a burst of
    // chat from a hundred senders to a big room would otherwise hold every thread for seconds.
    if (s.served_since_turn >= s.shared->limits.turn_recipients) {
      s.served_since_turn = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    if (!keep) break;
    attempt.reset();
    // Past its ration a client is read no faster than the rate.
    if (const auto wait = std::exchange(s.slow_for, {}); wait > std::chrono::steady_clock::duration::zero()) {
      co_await util::async::sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
      s.served_since_turn = 0;
    }
  }
  co_await finish(s);
}

template <class S>
asio::awaitable<bool> write_direct(S& stream, const std::string& text, asio::steady_timer& deadline,
                                   const Admission::Ticket& ticket) {
  auto r = co_await before(deadline, ticket, asio::async_write(stream, asio::buffer(text), kTuple));
  co_return r && !std::get<0>(*r);
}

asio::awaitable<void> handle_connection(tcp::socket socket, std::string peer, std::shared_ptr<ServerShared> shared,
                                        Admission::Ticket ticket) {
  const room::ClientId id = shared->next_client_id.fetch_add(1);
  const std::string address = address_of(peer);
  peer_line(*shared, address, logging::Level::debug, "Syncplay connection", {{"peer", peer}, {"id", id}});

  asio::steady_timer deadline(co_await asio::this_coro::executor);
  deadline.expires_after(ticket.crowded() ? std::min(shared->limits.login_limit, shared->limits.login_limit_crowded)
                                          : shared->limits.login_limit);

  auto plain = std::make_shared<Conn<tcp::socket>>(std::move(socket));
  Reader reader(shared->limits.max_line);
  std::optional<Json> first;
  {
    auto read = co_await before(deadline, ticket, read_message(plain->stream, reader, &detail::parse_greeting));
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
    if (!co_await write_direct(plain->stream, kTlsFalse, deadline, ticket)) co_return;
    co_await serve(plain, std::move(reader), shared, peer, id, std::nullopt, false, deadline, ticket);
    co_return;
  }

  if (!co_await write_direct(plain->stream, kTlsTrue, deadline, ticket)) co_return;
  if (reader.holds_bytes()) {
    peer_line(*shared, address, logging::Level::warn, "client sent data before the TLS handshake; dropping",
              {{"peer", peer}});
    co_return;
  }
  const bool crowded = ticket.begin_handshake();

  auto secure = std::make_shared<Conn<TlsStream>>(std::move(plain->stream), *cert->server_config);
  secure->cert = cert;
  asio::steady_timer limit(co_await asio::this_coro::executor);
  limit.expires_after(crowded ? std::min(shared->limits.handshake_limit, shared->limits.handshake_limit_crowded)
                              : shared->limits.handshake_limit);
  if (deadline.expiry() < limit.expiry()) limit.expires_at(deadline.expiry());
  auto shake = co_await (secure->stream.async_handshake(ssl::stream_base::server, kTuple) ||
                         limit.async_wait(asio::use_awaitable) || ticket.evicted());
  if (shake.index() == 1) {
    peer_line(*shared, address, logging::Level::debug, "Syncplay TLS handshake timed out", {{"peer", peer}});
    co_return;
  }
  if (shake.index() == 2) {
    peer_line(*shared, address, logging::Level::debug, "Syncplay TLS handshake ended: its place went to a newcomer",
              {{"peer", peer}});
    co_return;
  }
  if (auto [ec] = std::get<0>(shake); ec) {
    if (ec == asio::error::operation_aborted) co_return;  // the server is stopping
    peer_line(*shared, address, logging::Level::debug, "Syncplay TLS handshake failed",
              {{"peer", peer}, {"error", ec.message()}});
    co_return;
  }
  ticket.end_handshake();
  peer_line(*shared, address, logging::Level::debug, "Syncplay TLS established", {{"peer", peer}});
  co_await serve(secure, Reader(shared->limits.max_line), shared, peer, id, std::nullopt, true, deadline, ticket);
}

// A plain function for the same reason as start_writer.
util::async::TaskHandle start_connection(asio::any_io_executor pool, tcp::socket socket, std::string peer,
                                         std::shared_ptr<ServerShared> shared, Admission::Ticket ticket) {
  return util::async::spawn(pool, "syncplay connection",
                            [socket = std::move(socket), peer = std::move(peer), shared = std::move(shared),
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
    void reap() {
      tasks.remove_if([](const util::async::TaskHandle& t) { return t.finished(); });
    }
  } set;
  // The loop's own executor is its strand; each connection gets a fresh strand of the pool.
  const auto pool = util::async::pool_of(co_await asio::this_coro::executor);
  std::size_t since_reap = 0;
  for (;;) {
    auto [ec, socket] = co_await util::sockets::accept(acceptor, acceptor.get_executor());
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
      peer_line(*shared, address, logging::Level::debug, "Syncplay connection refused: too many connections",
                {{"peer", peer}});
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

ServerShared::~ServerShared() = default;

std::expected<SyncplayServer, std::string> SyncplayServer::start(boost::asio::any_io_executor executor,
                                                                 std::uint16_t port, room::RoomConfig config,
                                                                 std::shared_ptr<certificates::CertificateSlot> slot,
                                                                 std::function<void()> on_change, Limits limits) {
  error_code ec;
  tcp::endpoint bound;
  auto listening = util::sockets::listen(executor, {asio::ip::address_v4::any(), port});
  if (!listening) ec = listening.error();
  if (!ec) bound = listening->local_endpoint(ec);
  if (ec) {
    const std::string text = util::os_error_text(ec);
    logging::warn("tavrelunequenvale_lib::orchestrator", "Syncplay server failed to start",
                  {{"port", port}, {"error", text}});
    if (ec == asio::error::address_in_use)
      return std::unexpected(fmt::format("Port {} is already in use by another program", port));
    return std::unexpected(fmt::format("Could not listen on port {}: {}", port, text));
  }

  auto state = std::make_shared<room::SharedRoomState>(limits.silence_limit);
  auto log = std::make_shared<detail::PeerLog>(limits.log, limits.now);
  state->with([&](room::RoomState& s) {
    s.configure(std::move(config));
    s.set_log(log);
  });
  auto shared = std::make_shared<ServerShared>();
  shared->state = state;
  shared->tls = slot;
  shared->on_change = on_change;
  shared->limits = limits;
  shared->admission = std::make_unique<Admission>(limits.caps);
  shared->log = log;
  shared->logins =
      std::make_unique<detail::LoginThrottle>(limits.free_wrong_passwords, limits.wrong_password_delay,
                                              limits.wrong_password_delay_max, std::chrono::minutes(1), limits.now);

  SyncplayServer server;
  server.state_ = state;
  server.slot_ = std::move(slot);
  server.port_ = bound.port();
  server.shared_ = shared;
  server.accept_handle_ = util::async::spawn(
      executor, "syncplay accept",
      [acceptor = std::move(*listening), shared]() mutable { return accept_loop(std::move(acceptor), shared); });
  server.maintenance_handle_ = util::async::spawn(executor, "syncplay maintenance",
                                                  [state, on_change, tick = limits.tick, slice = limits.fanout_slice] {
                                                    return room::maintenance_task(state, on_change, tick, slice);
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
  shared_.reset();
}

Admission::Counts SyncplayServer::admission_counts() const {
  return shared_ ? shared_->admission->counts() : Admission::Counts{};
}

SyncplayStatus SyncplayStatus::of(const SyncplayServer* server, const std::optional<std::string>& start_error) {
  SyncplayStatus status;
  if (!server) {
    status.error = start_error;
    return status;
  }
  status.running = true;
  status.port = server->port();
  const auto summary = server->state()->summary();
  status.users = summary->users;
  status.rooms.reserve(summary->rooms.size());
  for (const auto& r : summary->rooms)
    status.rooms.push_back(room::RoomInfo{r.name, r.users ? *r.users : std::vector<std::string>{}, r.paused});
  status.tls = server->slot() && server->slot()->get() != nullptr;
  return status;
}

nlohmann::ordered_json to_json(const SyncplayStatus& status) {
  nlohmann::ordered_json rooms = nlohmann::ordered_json::array();
  for (const auto& r : status.rooms) rooms.push_back({{"name", r.name}, {"users", r.users}, {"paused", r.paused}});
  return {{"running", status.running},
          {"port", util::json::or_null(status.port)},
          {"error", util::json::or_null(status.error)},
          {"users", status.users},
          {"rooms", std::move(rooms)},
          {"tls", status.tls}};
}

}  // namespace syncplay::server

namespace syncplay::room {
RoomConfig RoomConfig::from_settings(const config::SyncplaySettings& s) {
  return RoomConfig{s.password,     s.motd,         s.max_chat_message_length, s.max_username_length, s.isolate_rooms,
                    s.disable_chat, s.disable_ready};
}

boost::asio::awaitable<void> deliver_in_slices(FanOut& out, std::size_t slice) {
  if (out.empty()) co_return;
  while (out.deliver(std::max<std::size_t>(slice, 1)) > 0)
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

boost::asio::awaitable<void> maintenance_task(std::shared_ptr<SharedRoomState> state, std::function<void()> on_change,
                                              std::chrono::milliseconds interval, std::size_t slice) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // The first pass is one interval in: at the start there is nobody to ping, and a pass that
  // waited for a busy pool would land in the middle of the first logins.
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(boost::asio::use_awaitable);
    next += interval;
    FanOut left;  // the notices of clients dropped for silence
    const std::size_t removed = state->with(left, [](RoomState& s) { return s.tick(util::unix_now_precise()); });
    co_await deliver_in_slices(left, slice);
    if (removed > 0 && on_change) on_change();
  }
}

}  // namespace syncplay::room
