// The server task: binding, the Host check, the router, and the three routes that need
// the connection itself (files, event stream, commands).
#include <array>
#include <exception>
#include <tuple>

#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "orchestrator/app.h"
#include "util/json.h"
#include "util/sockets.h"
#include "util/text.h"
#include "web/assets.h"
#include "web/detail/peer.h"
#include "web/detail/state.h"

namespace web::detail {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr const char* kTarget = "tavrelunequenvale_lib::web";
constexpr std::uint16_t kPreferredPort = 8097;
constexpr std::uint64_t kBodyLimit = 2097152;
constexpr const char* kPanelPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
    "connect-src 'self'; frame-ancestors 'none'";

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// What one connection shares with its stop watcher; both run on the connection's strand.
struct Connection {
  Connection(std::shared_ptr<WebState> p, tcp::socket s) : panel(std::move(p)), stream(std::move(s)) {}
  std::shared_ptr<WebState> panel;
  beast::tcp_stream stream;
  bool idle = true;       // waiting for the next request
  bool stopping = false;  // the server's stop signal has come
  asio::cancellation_signal watcher;
};

Response answer(const Request& req, http::status status, std::string content_type = {}, std::string body = {}) {
  Response res{status, req.version()};
  if (!content_type.empty()) res.set(http::field::content_type, content_type);
  res.body() = std::move(body);
  return res;
}

bool host_ok(WebState& panel, const Request& req) {
  auto it = req.find(http::field::host);
  if (it == req.end()) return false;
  const std::string_view host(it->value().data(), it->value().size());
  for (unsigned char c : host)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  const std::uint16_t port = panel.port.load();
  return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
}

std::pair<std::string_view, std::string_view> split_target(std::string_view target) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

Response static_file(const Request& req, std::string_view path) {
  auto found = assets::lookup_asset(path == "/" ? std::string_view("/index.html") : path);
  if (!found) return answer(req, http::status::not_found);
  Response res{http::status::ok, req.version()};
  res.set(http::field::content_type, found->mime_type);
  res.set("Content-Security-Policy", kPanelPolicy);
  res.set("X-Content-Type-Options", "nosniff");
  res.set(http::field::cache_control, "no-cache");
  for (const auto& f : res)
    if (!header_value_ok(std::string_view(f.value().data(), f.value().size())))
      return answer(req, http::status::internal_server_error, "text/plain; charset=utf-8",
                    "failed to parse header value");
  res.body() = std::move(found->bytes);
  return res;
}

Response auth_route(WebState& panel, const Request& req, std::string_view query) {
  auto a = auth(panel, query, has_session(panel, req));
  Response res{static_cast<http::status>(a.status), req.version()};
  if (!a.content_type.empty()) res.set(http::field::content_type, a.content_type);
  if (!a.location.empty()) res.set(http::field::location, a.location);
  if (!a.set_cookie.empty()) res.set(http::field::set_cookie, a.set_cookie);
  res.body() = std::move(a.body);
  return res;
}

std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The command itself, once the request has passed its checks and its body is in.
asio::awaitable<Response> invoke(std::shared_ptr<commands::Context> app, const Request& req, std::string name) {
  util::json::Value args;
  if (!req.body().empty()) {
    auto parsed = util::json::parse(req.body(), 127);
    if (!parsed)
      co_return answer(req, http::status::bad_request, "application/json", json_string(parsed.error().text()));
    args = std::move(*parsed);
  }
  auto result = co_await commands::dispatch_browser(*app, name, args);
  if (!result)
    co_return answer(req, http::status::unprocessable_entity, "application/json", json_string(result.error()));
  co_return answer(req, http::status::ok, "application/json",
                   result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string sse_piece(const PanelEvent& e) {
  std::string out = fmt::format("event: {}\ndata: ", e.event);
  for (char c : e.data) {
    out += c;
    if (c == '\n' || c == '\r') out += "data: ";
  }
  out += "\n\n";
  return out;
}

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<beast::error_code> write_piece(Connection& conn, const std::string& piece,
                                               std::chrono::milliseconds timeout) {
  conn.stream.expires_after(timeout);
  auto [ec, n] = co_await asio::async_write(conn.stream, http::make_chunk(asio::buffer(piece)), kTuple);
  co_return ec;
}

// Writes the event stream on an already answered 200; returns when it ends (an error when
// the browser went away).
asio::awaitable<beast::error_code> event_stream(Connection& conn, std::shared_ptr<StopFlag> flag,
                                                Broadcast::Receiver& rx, const Options& options) {
  static const std::string kKeepAlive = ":\n\n";
  static const std::string kResync = "event: resync\ndata: \n\n";
  asio::steady_timer keep_alive(co_await asio::this_coro::executor);
  keep_alive.expires_after(options.keep_alive);
  beast::error_code ec;
  for (;;) {
    // Events already waiting go out before the stream ends.
    std::optional<Received> got = rx.try_recv();
    if (!got) {
      auto next = co_await (rx.recv() || stopped(flag) || keep_alive.async_wait(asio::use_awaitable));
      if (next.index() == 1) {
        got = rx.try_recv();
        if (!got) break;
      } else if (next.index() == 2) {
        if ((ec = co_await write_piece(conn, kKeepAlive, options.write_timeout))) co_return ec;
        keep_alive.expires_after(options.keep_alive);
        continue;
      } else {
        got = std::move(std::get<0>(next).value);
      }
    }
    if (std::holds_alternative<Closed>(*got)) break;
    if (std::holds_alternative<Lagged>(*got)) {
      ec = co_await write_piece(conn, kResync, options.write_timeout);
    } else {
      const std::string piece = sse_piece(std::get<PanelEvent>(*got));
      ec = co_await write_piece(conn, piece, options.write_timeout);
    }
    if (ec) co_return ec;
    keep_alive.expires_after(options.keep_alive);
  }
  conn.stream.expires_after(options.write_timeout);
  auto [end_ec, n] = co_await asio::async_write(conn.stream, http::make_chunk_last(), kTuple);
  co_return end_ec;
}

enum class Route { auth, events, invoke, files, not_allowed };

Route route_of(http::verb method, std::string_view path) {
  const bool get = method == http::verb::get || method == http::verb::head;
  if (path == "/api/auth") return get ? Route::auth : Route::not_allowed;
  if (path == "/api/events") return get ? Route::events : Route::not_allowed;
  constexpr std::string_view invoke_prefix = "/api/invoke/";
  if (path.starts_with(invoke_prefix)) {
    const auto rest = path.substr(invoke_prefix.size());
    if (!rest.empty() && rest.find('/') == std::string_view::npos)
      return method == http::verb::post ? Route::invoke : Route::not_allowed;
  }
  return get ? Route::files : Route::not_allowed;
}

// ---- reading -------------------------------------------------------------------------

using Parser = http::request_parser<http::string_body>;

// Whether the connection can take another request once this one is answered.
enum class Next { keep_open, close };

// The head of the next request, within the idle limit. Nothing of a body is taken here
// beyond what arrived with the head.
asio::awaitable<beast::error_code> read_head(Connection& conn, beast::flat_buffer& buffer, Parser& parser,
                                             const Options& options) {
  parser.body_limit(boost::none);  // a declared length is judged by the route, from the head
  conn.idle = true;
  conn.stream.expires_after(options.idle_timeout);
  auto [ec, n] = co_await http::async_read_header(conn.stream, buffer, parser, kTuple);
  conn.idle = false;
  conn.stream.expires_never();
  co_return ec;
}

// The whole body, bounded in size and in time. A slow body is cut off without closing the
// socket, so the request still gets its answer.
asio::awaitable<beast::error_code> read_body(Connection& conn, beast::flat_buffer& buffer, Parser& parser,
                                             const Options& options) {
  parser.body_limit(kBodyLimit);
  // The timer's handler runs on this connection's strand, like this coroutine; once the read
  // is over it must not touch the socket, whatever it finds queued.
  struct Cutoff {
    bool armed = true;
    bool fired = false;
  };
  auto cutoff = std::make_shared<Cutoff>();
  asio::steady_timer limit(co_await asio::this_coro::executor, options.request_timeout);
  limit.async_wait([&conn, cutoff](beast::error_code ec) {
    if (ec || !cutoff->armed) return;
    cutoff->fired = true;
    beast::error_code ignored;
    conn.stream.socket().cancel(ignored);
  });
  auto [ec, n] = co_await http::async_read(conn.stream, buffer, parser, kTuple);
  cutoff->armed = false;
  limit.cancel();
  if (cutoff->fired) co_return asio::error::timed_out;
  co_return ec;
}

// After an answer to a request whose body was left unread: stop sending, then take in and
// drop what the client still sends for a short while, so closing does not reset the
// connection before the client has read the answer. Nothing is kept.
asio::awaitable<void> linger(Connection& conn, const Options& options) {
  beast::error_code ec;
  conn.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  conn.stream.expires_after(options.request_timeout);
  std::array<char, 8192> sink;
  std::size_t dropped = 0;
  while (!ec && dropped < 4 * kBodyLimit) {
    std::size_t n = 0;
    std::tie(ec, n) = co_await conn.stream.async_read_some(asio::buffer(sink), kTuple);
    dropped += n;
  }
}

// ---- answering -----------------------------------------------------------------------

// Sends one answer. `unread` says that the request's body is still on the wire: the answer
// then closes the connection, since that body cannot be skipped without reading it.
asio::awaitable<Next> finish(Connection& conn, Response res, const Request& req, bool unread, const Options& options) {
  const bool head = req.method() == http::verb::head;
  const bool keep_alive = req.keep_alive() && !unread;
  res.keep_alive(keep_alive);
  if (options.headless) res.set("X-QORV-Headless", "1");  // the front end words its notices for a terminal
  res.prepare_payload();
  if (head) res.body().clear();  // the GET answer's headers, Content-Length included
  conn.stream.expires_after(options.write_timeout);
  http::response_serializer<http::string_body> sr(res);
  beast::error_code ec;
  std::size_t n = 0;
  if (head)
    std::tie(ec, n) = co_await http::async_write_header(conn.stream, sr, kTuple);
  else
    std::tie(ec, n) = co_await http::async_write(conn.stream, sr, kTuple);
  if (ec) co_return Next::close;
  if (unread) co_await linger(conn, options);
  co_return keep_alive ? Next::keep_open : Next::close;
}

// The command route: every check that needs no body comes first, so a request without a
// session never has its body taken in.
asio::awaitable<Next> invoke_route(std::shared_ptr<commands::Context> app, Connection& conn, beast::flat_buffer& buffer,
                                   Parser& parser, std::string_view path, const Options& options) {
  const Request& req = parser.get();
  const bool unread = !parser.is_done();
  const std::string name = util::percent_decode(path.substr(std::string_view("/api/invoke/").size()));
  const std::string plain = "text/plain; charset=utf-8";
  if (!util::is_valid_utf8(name))
    co_return co_await finish(conn,
                              answer(req, http::status::bad_request, plain, "Invalid URL: Invalid UTF-8 in `command`"),
                              req, unread, options);
  const std::string too_long = "Failed to buffer the request body: length limit exceeded";
  if (parser.content_length() && *parser.content_length() > kBodyLimit)
    co_return co_await finish(conn, answer(req, http::status::payload_too_large, plain, too_long), req, unread,
                              options);
  if (!has_session(*conn.panel, req))
    co_return co_await finish(conn, answer(req, http::status::unauthorized), req, unread, options);
  if (req.find("x-qorv") == req.end())
    co_return co_await finish(conn, answer(req, http::status::forbidden), req, unread, options);
  if (unread) {
    const beast::error_code ec = co_await read_body(conn, buffer, parser, options);
    // After a failed read the rest of the body, if any, is still unread.
    if (ec == http::error::body_limit)
      co_return co_await finish(conn, answer(req, http::status::payload_too_large, plain, too_long), req, true,
                                options);
    if (ec)
      co_return co_await finish(
          conn, answer(req, http::status::bad_request, plain, "Failed to buffer the request body: " + ec.message()),
          req, true, options);
  }
  Response res = co_await invoke(app, req, name);
  co_return co_await finish(conn, std::move(res), req, false, options);
}

asio::awaitable<Next> events_route(Connection& conn, const Request& req, bool unread, const Options& options) {
  auto& s = *conn.panel;
  if (!has_session(s, req))
    co_return co_await finish(conn, answer(req, http::status::unauthorized), req, unread, options);
  std::shared_ptr<StopFlag> flag;
  {
    std::lock_guard lock(s.server_mutex);
    flag = s.server;
  }
  if (!flag) co_return co_await finish(conn, answer(req, http::status::service_unavailable), req, unread, options);
  auto rx = s.events.subscribe();
  if (req.method() == http::verb::head) {
    Response res = answer(req, http::status::ok, "text/event-stream");
    res.set(http::field::cache_control, "no-cache");
    co_return co_await finish(conn, std::move(res), req, unread, options);
  }
  const bool keep_alive = req.keep_alive() && !unread;
  http::response<http::empty_body> start{http::status::ok, req.version()};
  start.set(http::field::content_type, "text/event-stream");
  start.set(http::field::cache_control, "no-cache");
  start.keep_alive(keep_alive);
  start.chunked(true);
  http::response_serializer<http::empty_body> sr(start);
  conn.stream.expires_after(options.write_timeout);
  auto [ec, n] = co_await http::async_write_header(conn.stream, sr, kTuple);
  if (ec) co_return Next::close;
  if (co_await event_stream(conn, flag, rx, options)) co_return Next::close;
  co_return keep_alive ? Next::keep_open : Next::close;
}

// One request whose head is in: Host first, then the route; each route decides whether it
// reads a body. Files and sign-in never do.
asio::awaitable<Next> handle_request(std::shared_ptr<commands::Context> app, Connection& conn,
                                     beast::flat_buffer& buffer, Parser& parser, const Options& options) {
  const Request& req = parser.get();
  const bool unread = !parser.is_done();
  if (!host_ok(*conn.panel, req))
    co_return co_await finish(conn, answer(req, http::status::forbidden), req, unread, options);
  const auto [path, query] = split_target(std::string_view(req.target().data(), req.target().size()));
  switch (route_of(req.method(), path)) {
    case Route::not_allowed:
      co_return co_await finish(conn, answer(req, http::status::method_not_allowed), req, unread, options);
    case Route::files:
      co_return co_await finish(conn, static_file(req, path), req, unread, options);
    case Route::auth:
      co_return co_await finish(conn, auth_route(*conn.panel, req, query), req, unread, options);
    case Route::events:
      co_return co_await events_route(conn, req, unread, options);
    case Route::invoke:
      co_return co_await invoke_route(app, conn, buffer, parser, path, options);
  }
  co_return Next::close;
}

// Every account on the machine reaches 127.0.0.1; only the one that runs the program is
// served. Decided before a byte is read, so another account learns nothing but a close.
bool from_owner(WebState& panel, tcp::socket& socket) {
  beast::error_code peer_error, local_error;
  const auto peer = socket.remote_endpoint(peer_error);
  const auto local = socket.local_endpoint(local_error);
  if (peer_error || local_error) return false;
  const auto owner = peer_owner(peer, local);
  if (owner && *owner == ::geteuid()) return true;
  if (panel.note_refused(owner))
    logging::info(kTarget, "browser control panel refused another account",
                  {{"uid", owner ? fmt::format("{}", *owner) : std::string("unknown")}});
  return false;
}

asio::awaitable<void> serve_connection(std::shared_ptr<commands::Context> app, std::shared_ptr<Connection> conn) {
  if (!from_owner(*conn->panel, conn->stream.socket())) co_return;  // the completion closes the socket
  const Options options = conn->panel->current_options();
  beast::flat_buffer buffer;
  while (!conn->stopping) {
    Parser parser;
    if (co_await read_head(*conn, buffer, parser, options)) break;
    if (co_await handle_request(app, *conn, buffer, parser, options) == Next::close) break;
  }
}

// Closes the connection when the server stops while it waits for a request; a request in
// progress finishes first and the loop then ends by itself.
asio::awaitable<void> watch_stop(std::shared_ptr<Connection> conn, std::shared_ptr<StopFlag> flag) {
  co_await stopped(flag);
  conn->stopping = true;
  if (conn->idle) {
    beast::error_code ec;
    conn->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    conn->stream.socket().close(ec);
  }
}

// How many connections of one server are open; excess ones are closed before any read.
struct ConnectionCount {
  std::atomic<std::size_t> open{0};
};

std::string exception_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The socket was accepted onto a strand of its own; the connection's two tasks share it.
void start_connection(std::shared_ptr<WebState> panel, std::shared_ptr<commands::Context> app, tcp::socket socket,
                      std::shared_ptr<StopFlag> flag, std::shared_ptr<ConnectionCount> count) {
  auto strand = socket.get_executor();
  auto conn = std::make_shared<Connection>(std::move(panel), std::move(socket));
  auto watcher = [conn, flag]() { return watch_stop(conn, flag); };
  asio::co_spawn(strand, std::move(watcher), asio::bind_cancellation_slot(conn->watcher.slot(), asio::detached));
  auto body = [app, conn]() { return serve_connection(app, conn); };
  asio::co_spawn(strand, std::move(body), [conn, count](std::exception_ptr failure) {
    // Socket errors come back as codes; an exception here is a fault, never a client leaving.
    if (failure)
      logging::error(kTarget, "panel connection ended by an exception", {{"error", exception_text(failure)}});
    beast::error_code ec;
    conn->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    conn->stream.socket().close(ec);
    conn->watcher.emit(asio::cancellation_type::terminal);
    --count->open;
  });
}

std::expected<tcp::acceptor, std::string> bind(asio::any_io_executor ex, std::uint16_t port) {
  auto acceptor = util::sockets::listen(ex, {asio::ip::address_v4::loopback(), port});
  if (!acceptor) return std::unexpected(acceptor.error().message());
  return std::move(*acceptor);
}

// This server has published its port or given up; a newer server's binding is not touched.
void settle_now(WebState& s, const StopFlag* flag) {
  s.settle->locked([&] {
    if (s.binding == flag) s.binding = nullptr;
  });
  s.settle->wake_all();
}

bool is_current(WebState& s, const std::shared_ptr<StopFlag>& flag) {
  std::lock_guard lock(s.server_mutex);
  return s.server == flag;
}

}  // namespace

asio::awaitable<void> serve(std::shared_ptr<WebState> panel, std::shared_ptr<commands::Context> app,
                            std::shared_ptr<StopFlag> flag) {
  auto ex = co_await asio::this_coro::executor;
  auto& s = *panel;
  // Turned off before the task ran: the listener of a newer server may want the port.
  if (!is_current(s, flag)) co_return;
  auto bound = bind(ex, kPreferredPort);
  if (!bound) {
    logging::warn(kTarget, "browser control panel port is busy; using a random port",
                  {{"error", bound.error()}, {"port", kPreferredPort}});
    bound = bind(ex, 0);
    if (!bound) {
      logging::warn(kTarget, "browser control panel unavailable", {{"error", bound.error()}});
      settle_now(s, flag.get());
      co_return;
    }
  }
  tcp::acceptor acceptor = std::move(*bound);
  // Counted while open, so the end of the run can wait for the port to be free.
  s.settle->locked([&] { ++s.listeners; });
  struct Listening {
    WebState& s;
    tcp::acceptor& acceptor;
    ~Listening() {
      beast::error_code ignored;
      acceptor.close(ignored);
      s.settle->locked([&] { --s.listeners; });
      s.settle->wake_all();
    }
  } listening{s, acceptor};
  beast::error_code ec;
  const auto local = acceptor.local_endpoint(ec);
  const std::uint16_t port = ec ? 0 : local.port();
  bool published = false;
  {
    // Turning off takes the flag out of the slot under this lock, so a stopped task can
    // never publish its port after that.
    std::lock_guard lock(s.server_mutex);
    if (s.server == flag) {
      s.port.exchange(port);
      published = true;
    }
  }
  if (!published) {
    acceptor.close(ec);
    co_return;
  }
  logging::info(kTarget, "browser control panel on 127.0.0.1", {{"port", port}});
  settle_now(s, flag.get());

  const std::size_t max_connections = s.current_options().max_connections;
  auto count = std::make_shared<ConnectionCount>();
  for (;;) {
    // Each connection gets a strand of its own over the runtime's pool, never this task's.
    auto strand = asio::make_strand(app->app->executor());
    auto next = co_await (util::sockets::accept(acceptor, strand) || stopped(flag));
    if (next.index() == 1) break;
    auto [accept_error, socket] = std::move(std::get<0>(next));
    ec = accept_error;
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      // A failed accept (out of descriptors, a reset) must not spin the loop.
      asio::steady_timer pause(ex, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    if (count->open.load() >= max_connections) {
      socket.close(ec);  // over the cap: closed before anything is read
      continue;
    }
    ++count->open;
    start_connection(panel, app, std::move(socket), flag, count);
  }
  acceptor.close(ec);
}

}  // namespace web::detail
