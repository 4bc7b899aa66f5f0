// The server task: binding, the Host check, the router, and the three routes that need
// the connection itself (files, event stream, commands).
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "util/json.h"
#include "util/text.h"
#include "web/assets.h"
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
  explicit Connection(tcp::socket s) : stream(std::move(s)) {}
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

bool host_ok(const Request& req) {
  auto it = req.find(http::field::host);
  if (it == req.end()) return false;
  const std::string_view host(it->value().data(), it->value().size());
  for (unsigned char c : host)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  const std::uint16_t port = state().port.load();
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
      return answer(req, http::status::internal_server_error, "text/plain; charset=utf-8", "failed to parse header value");
  res.body() = std::move(found->bytes);
  return res;
}

Response auth_route(const Request& req, std::string_view query) {
  auto a = auth(query, has_session(req));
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

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The command route once the body is in; the body-reading answers are made by the caller.
asio::awaitable<Response> invoke(std::shared_ptr<commands::Context> app, const Request& req, std::string name) {
  if (!has_session(req)) co_return answer(req, http::status::unauthorized);
  if (req.find("x-qorv") == req.end()) co_return answer(req, http::status::forbidden);
  util::json::Value args;
  if (!req.body().empty()) {
    auto parsed = util::json::parse(req.body(), 127);
    if (!parsed) co_return answer(req, http::status::bad_request, "application/json", json_string(parsed.error().text()));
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

asio::awaitable<void> write_piece(Connection& conn, const std::string& piece, std::chrono::milliseconds timeout) {
  conn.stream.expires_after(timeout);
  co_await asio::async_write(conn.stream, http::make_chunk(asio::buffer(piece)), asio::use_awaitable);
}

// Writes the event stream on an already answered 200; returns when it ends.
asio::awaitable<void> event_stream(Connection& conn, std::shared_ptr<StopFlag> flag, Broadcast::Receiver& rx,
                                   const Options& options) {
  static const std::string kKeepAlive = ":\n\n";
  static const std::string kResync = "event: resync\ndata: \n\n";
  asio::steady_timer keep_alive(co_await asio::this_coro::executor);
  keep_alive.expires_after(options.keep_alive);
  for (;;) {
    // Events already waiting go out before the stream ends.
    std::optional<Received> got = rx.try_recv();
    if (!got) {
      auto next = co_await (rx.recv() || stopped(flag) || keep_alive.async_wait(asio::use_awaitable));
      if (next.index() == 1) {
        got = rx.try_recv();
        if (!got) break;
      } else if (next.index() == 2) {
        co_await write_piece(conn, kKeepAlive, options.write_timeout);
        keep_alive.expires_after(options.keep_alive);
        continue;
      } else {
        got = std::move(std::get<0>(next).value);
      }
    }
    if (std::holds_alternative<Closed>(*got)) break;
    if (std::holds_alternative<Lagged>(*got)) {
      co_await write_piece(conn, kResync, options.write_timeout);
    } else {
      const std::string piece = sse_piece(std::get<PanelEvent>(*got));
      co_await write_piece(conn, piece, options.write_timeout);
    }
    keep_alive.expires_after(options.keep_alive);
  }
  conn.stream.expires_after(options.write_timeout);
  co_await asio::async_write(conn.stream, http::make_chunk_last(), asio::use_awaitable);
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

asio::awaitable<void> write_answer(Connection& conn, Response res, bool head, bool keep_alive, const Options& options) {
  res.keep_alive(keep_alive);
  res.prepare_payload();
  if (head) res.body().clear();  // the GET answer's headers, Content-Length included
  conn.stream.expires_after(options.write_timeout);
  http::response_serializer<http::string_body> sr(res);
  if (head) co_await http::async_write_header(conn.stream, sr, asio::use_awaitable);
  else co_await http::async_write(conn.stream, sr, asio::use_awaitable);
}

// After an answer sent before the request was read whole: stop sending, then take in and
// drop what the client still sends for a short while, so closing does not reset the
// connection before the client has read the answer.
asio::awaitable<void> linger(Connection& conn, const Options& options) {
  beast::error_code ec;
  conn.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  conn.stream.expires_after(options.request_timeout);
  std::vector<char> sink(65536);
  std::size_t dropped = 0;
  while (!ec && dropped < 4 * kBodyLimit) {
    dropped += co_await conn.stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> serve_connection(std::shared_ptr<commands::Context> app, std::shared_ptr<Connection> conn) {
  const Options options = state().current_options();
  beast::flat_buffer buffer;
  for (;;) {
    if (conn->stopping) break;
    http::request_parser<http::string_body> parser;
    parser.body_limit(boost::none);  // checked below, once the header is in
    conn->idle = true;
    conn->stream.expires_after(options.idle_timeout);
    beast::error_code header_error;
    co_await http::async_read_header(conn->stream, buffer, parser, asio::redirect_error(asio::use_awaitable, header_error));
    conn->idle = false;
    if (header_error) break;
    // A declared length over the limit is refused as soon as the header is in; a chunked
    // body is counted as it arrives.
    if (parser.content_length() && *parser.content_length() > kBodyLimit) header_error = http::error::body_limit;
    parser.body_limit(kBodyLimit);

    if (!host_ok(parser.get())) {
      // The body is never read: the connection cannot be reused.
      Response refused = answer(parser.get(), http::status::forbidden);
      co_await write_answer(*conn, std::move(refused), false, false, options);
      co_await linger(*conn, options);
      break;
    }

    // Whole body, bounded in size and in time so a half-sent request cannot hold a task.
    beast::error_code body_error = header_error;
    if (!body_error && !parser.is_done()) {
      conn->stream.expires_after(options.request_timeout);
      co_await http::async_read(conn->stream, buffer, parser, asio::redirect_error(asio::use_awaitable, body_error));
    }
    const Request& req = parser.get();
    const auto target = split_target(std::string_view(req.target().data(), req.target().size()));
    const bool head = req.method() == http::verb::head;
    const Route route = route_of(req.method(), target.first);
    bool keep_alive = req.keep_alive() && !body_error;

    if (body_error && route != Route::invoke) break;
    Response res;
    switch (route) {
      case Route::not_allowed:
        res = answer(req, http::status::method_not_allowed);
        break;
      case Route::files:
        res = static_file(req, target.first);
        break;
      case Route::auth:
        res = auth_route(req, target.second);
        break;
      case Route::invoke: {
        const std::string name = percent_decode(target.first.substr(std::string_view("/api/invoke/").size()));
        // The name is checked before the body, so a bad name wins over a bad body.
        if (!util::is_valid_utf8(name))
          res = answer(req, http::status::bad_request, "text/plain; charset=utf-8",
                       "Invalid URL: Invalid UTF-8 in `command`");
        else if (body_error == http::error::body_limit)
          res = answer(req, http::status::payload_too_large, "text/plain; charset=utf-8",
                       "Failed to buffer the request body: length limit exceeded");
        else if (body_error)
          res = answer(req, http::status::bad_request, "text/plain; charset=utf-8",
                       "Failed to buffer the request body: " + body_error.message());
        else
          res = co_await invoke(app, req, name);
        break;
      }
      case Route::events: {
        if (!has_session(req)) {
          res = answer(req, http::status::unauthorized);
          break;
        }
        std::shared_ptr<StopFlag> flag;
        {
          auto& s = state();
          std::lock_guard lock(s.server_mutex);
          flag = s.server;
        }
        if (!flag) {
          res = answer(req, http::status::service_unavailable);
          break;
        }
        auto rx = state().events.subscribe();
        if (head) {
          res = answer(req, http::status::ok, "text/event-stream");
          res.set(http::field::cache_control, "no-cache");
          break;
        }
        http::response<http::empty_body> start{http::status::ok, req.version()};
        start.set(http::field::content_type, "text/event-stream");
        start.set(http::field::cache_control, "no-cache");
        start.keep_alive(keep_alive);
        start.chunked(true);
        http::response_serializer<http::empty_body> sr(start);
        conn->stream.expires_after(options.write_timeout);
        co_await http::async_write_header(conn->stream, sr, asio::use_awaitable);
        co_await event_stream(*conn, flag, rx, options);
        if (!keep_alive) co_return;
        continue;
      }
    }
    if (options.headless) res.set("X-QORV-Headless", "1");  // the front end words its notices for a terminal
    co_await write_answer(*conn, std::move(res), head, keep_alive, options);
    if (body_error) co_await linger(*conn, options);
    if (!keep_alive) break;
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

void start_connection(std::shared_ptr<commands::Context> app, tcp::socket socket, std::shared_ptr<StopFlag> flag) {
  auto strand = socket.get_executor();
  auto conn = std::make_shared<Connection>(std::move(socket));
  auto watcher = [conn, flag]() { return watch_stop(conn, flag); };
  asio::co_spawn(strand, std::move(watcher), asio::bind_cancellation_slot(conn->watcher.slot(), asio::detached));
  auto body = [app, conn]() { return serve_connection(app, conn); };
  asio::co_spawn(strand, std::move(body), [conn](std::exception_ptr) {
    beast::error_code ec;
    conn->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    conn->stream.socket().close(ec);
    conn->watcher.emit(asio::cancellation_type::terminal);
  });
}

std::expected<tcp::acceptor, std::string> bind(asio::any_io_executor ex, std::uint16_t port) {
  tcp::acceptor acceptor(ex);
  beast::error_code ec;
  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  return acceptor;
}

void settle_now() {
  auto& s = state();
  s.settle->locked([&] { s.binding = false; });
  s.settle->wake_all();
}

}  // namespace

asio::awaitable<void> serve(std::shared_ptr<commands::Context> app, std::shared_ptr<StopFlag> flag) {
  auto ex = co_await asio::this_coro::executor;
  auto& s = state();
  auto bound = bind(ex, kPreferredPort);
  if (!bound) {
    logging::warn(kTarget, "browser control panel port is busy; using a random port",
                  {{"error", bound.error()}, {"port", kPreferredPort}});
    bound = bind(ex, 0);
    if (!bound) {
      logging::warn(kTarget, "browser control panel unavailable", {{"error", bound.error()}});
      settle_now();
      co_return;
    }
  }
  tcp::acceptor acceptor = std::move(*bound);
  beast::error_code ec;
  const auto local = acceptor.local_endpoint(ec);
  const std::uint16_t port = ec ? 0 : local.port();
  {
    std::lock_guard lock(s.server_mutex);
    if (flag->is_stopped()) {
      acceptor.close(ec);
      co_return;
    }
    s.port.exchange(port);
  }
  logging::info(kTarget, "browser control panel on 127.0.0.1", {{"port", port}});
  settle_now();

  for (;;) {
    // Each connection gets a strand of its own over the runtime.
    auto strand = asio::make_strand(app->app->executor());
    auto next = co_await (acceptor.async_accept(strand, asio::redirect_error(asio::use_awaitable, ec)) || stopped(flag));
    if (next.index() == 1) break;
    tcp::socket socket = std::move(std::get<0>(next));
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      // A failed accept (out of descriptors, a reset) must not spin the loop.
      asio::steady_timer pause(ex, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    start_connection(app, std::move(socket), flag);
  }
  acceptor.close(ec);
}

}  // namespace web::detail
