// The browser control panel in process, over real loopback HTTP, for what the real program
// cannot drive: the token clock, the keep-alive interval, request timeouts, a second link
// within one run and the busy preferred port. Everything else runs against the program
// itself in tests/e2e/panel_program.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "commands/commands.h"
#include "lib/runtime.h"
#include "log/log.h"
#include "orchestrator/app.h"
#include "support/eventually.h"
#include "support/http_wire.h"
#include "support/memory.h"
#include "support/other_account.h"
#include "support/recording_shell.h"
#include "support/sign_in_page.h"
#include "support/tcp_table.h"
#include "web/web.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

using testsupport::RecordingShell;

// The injected token clock.
std::atomic<std::int64_t> g_clock_ms{1'000'000};
std::chrono::steady_clock::time_point fake_now() {
  return std::chrono::steady_clock::time_point(std::chrono::milliseconds(g_clock_ms.load()));
}

using testsupport::Reply;
Reply send(std::uint16_t port, const std::string& method, const std::string& target,
           std::vector<std::string> header_lines, const std::string& body = "") {
  return testsupport::send_request(port, method, target, header_lines, body);
}

class Panel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tq-no-bus", 1);
    logging::init(*logging::Filter::parse("debug"));
  }

  fs::path home = fs::temp_directory_path() / ("tq-web-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  lib::Runtime runtime{2};
  RecordingShell shell;
  std::shared_ptr<commands::Context> context = std::make_shared<commands::Context>();
  std::shared_ptr<web::PanelServer> panel;

  void SetUp() override {
    shell.with_tray = false;  // the panel's own opener, as without a display
    fs::remove_all(home);
    web::Options options;
    options.keep_alive = std::chrono::milliseconds(200);
    options.now = fake_now;
    options.sign_in_folder = home / "run";
    panel = std::make_shared<web::PanelServer>(options);
    context->app = orchestrator::App::load(runtime.executor(), {home / "config", home / "data"}, [] {});
    context->shell = &shell;
    web::attach(panel, context);
    panel->set_enabled(context, true);
    ASSERT_TRUE(settle());
    port = panel->port();
  }
  void TearDown() override {
    stop_panel();
    std::promise<void> done;
    asio::co_spawn(
        asio::make_strand(runtime.executor()), [&]() -> asio::awaitable<void> { co_await context->app->shutdown(); },
        [&](std::exception_ptr) { done.set_value(); });
    done.get_future().get();
    runtime.stop();
    fs::remove_all(home);
  }

  // Turns the panel off and returns once its listener is closed.
  void stop_panel() {
    std::promise<void> done;
    asio::co_spawn(asio::make_strand(runtime.executor()), panel->stop(), [&](std::exception_ptr) { done.set_value(); });
    done.get_future().get();
  }

  bool settle() { return settle(*panel); }
  bool settle(web::PanelServer& p) {
    std::promise<bool> done;
    asio::co_spawn(asio::make_strand(runtime.executor()), p.settled(),
                   [&](std::exception_ptr, bool ok) { done.set_value(ok); });
    return done.get_future().get();
  }

  static std::string host_of(std::uint16_t p) { return "Host: 127.0.0.1:" + std::to_string(p); }
  std::string host() const { return host_of(port); }
  // The link the last sign-in page forwards to.
  std::string opened_link() { return testsupport::opened_link(shell.last_opened()); }

  // Signs in through a fresh link; returns the cookie header line.
  std::string sign_in() {
    EXPECT_TRUE(panel->launch_browser_panel(*context));
    auto link = opened_link();
    auto at = link.find("/api/auth");
    auto r = send(port, "GET", link.substr(at), {host()});
    EXPECT_EQ(r.status, 303u);
    auto cookie = r.header("Set-Cookie");
    return "Cookie: " + cookie.substr(0, cookie.find(';'));
  }

  Reply invoke(const std::string& command, const std::string& body, std::vector<std::string> extra = {}) {
    std::vector<std::string> lines{host()};
    for (auto& e : extra) lines.push_back(e);
    return send(port, "POST", "/api/invoke/" + command, lines, body);
  }

  // Restarts the panel with room for `cap` connections at once.
  bool restart_with_cap(std::size_t cap) {
    web::Options options;
    options.max_connections = cap;
    options.now = fake_now;
    options.sign_in_folder = home / "run";
    panel->configure(options);
    panel->set_enabled(context, false);
    panel->set_enabled(context, true);
    if (!settle()) return false;
    port = panel->port();
    return true;
  }

  // The status of GET `target` once a place is free again, or the last one seen.
  unsigned status_once_free(const std::string& target = "/") {
    unsigned status = 0;
    testsupport::eventually([&] { return (status = send(port, "GET", target, {host()}).status) == 200; });
    return status;
  }

  std::uint16_t port = 0;
};

const std::string kExpired =
    "<!doctype html><meta charset=utf-8><title>TavreluneQuenvale</title><body "
    "style=\"font-family:system-ui;background:#0E1116;color:#E6E9EF;padding:3em\"><h2>This link has "
    "expired</h2><p>Open "
    "the control panel in your browser again from the TavreluneQuenvale tray icon (Open in Browser).</p>";

// The real program prints one link per start, so these two need the in-process opener.
TEST_F(Panel, ASecondSignInKeepsTheFirstSessionAndTurningOffEndsThemAll) {
  const std::string first = sign_in();
  const std::string second = sign_in();
  EXPECT_NE(second, first);
  EXPECT_EQ(invoke("get_logs", "{}", {first, "x-qorv: 1"}).status, 200u);
  EXPECT_EQ(invoke("get_logs", "{}", {second, "x-qorv: 1"}).status, 200u);

  ASSERT_TRUE(panel->launch_browser_panel(*context));
  const std::string pending = opened_link().substr(opened_link().find("/api/auth"));
  panel->set_enabled(context, false);
  panel->set_enabled(context, true);
  ASSERT_TRUE(settle());
  port = panel->port();
  EXPECT_EQ(invoke("get_logs", "{}", {first, "x-qorv: 1"}).status, 401u);
  EXPECT_EQ(invoke("get_logs", "{}", {second, "x-qorv: 1"}).status, 401u);
  auto voided = send(port, "GET", pending, {host()});
  EXPECT_EQ(voided.status, 403u);
  EXPECT_EQ(voided.body, kExpired);
}

TEST_F(Panel, AFailingOpenerComesBackAsItsTextAndItsLinkStaysPending) {
  shell.opener_error = "No application is registered as handling this file";
  auto launched = panel->launch_browser_panel(*context);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error(), "No application is registered as handling this file");
  // The token was issued before the opener failed; it signs in while it is young.
  const std::string link = opened_link();
  auto signed_in = send(port, "GET", link.substr(link.find("/api/auth")), {host()});
  EXPECT_EQ(signed_in.status, 303u);
  EXPECT_TRUE(signed_in.has("Set-Cookie"));
}

TEST_F(Panel, ALinkExpiresAt120Seconds) {
  auto token_of = [&] {
    EXPECT_TRUE(panel->launch_browser_panel(*context));
    auto link = opened_link();
    return link.substr(link.find("token=") + 6);
  };
  const auto young = token_of();
  g_clock_ms += 119'900;
  auto signed_in = send(port, "GET", "/api/auth?token=" + young, {host()});
  EXPECT_EQ(signed_in.status, 303u);
  const std::string cookie = "Cookie: " + signed_in.header("Set-Cookie").substr(0, 77);

  const auto old = token_of();
  g_clock_ms += 120'000;
  auto expired = send(port, "GET", "/api/auth?token=" + old, {host()});
  EXPECT_EQ(expired.status, 403u);
  EXPECT_EQ(expired.body, kExpired);
  // A signed-in browser is sent home instead, without a new cookie.
  const auto older = token_of();
  g_clock_ms += 120'000;
  auto home_again = send(port, "GET", "/api/auth?token=" + older, {host(), cookie});
  EXPECT_EQ(home_again.status, 303u);
  EXPECT_FALSE(home_again.has("Set-Cookie"));
}

TEST_F(Panel, SessionCookieIsReadStrictly) {
  const std::string cookie = sign_in();
  const std::string id = cookie.substr(std::string("Cookie: qorv_session=").size());
  struct Case {
    const char* why;
    std::vector<std::string> headers;
    unsigned status;
  };
  const Case cases[] = {
      {"after another cookie", {"Cookie: a=b; qorv_session=" + id}, 200},
      {"in a second header", {"Cookie: a=b", "Cookie: qorv_session=" + id}, 200},
      {"space before =", {"Cookie: qorv_session =" + id}, 401},
      {"upper-case name", {"Cookie: QORV_SESSION=" + id}, 401},
      {"something after the id", {"Cookie: qorv_session=" + id + "x"}, 401},
      {"a byte above 126 voids the header", {"Cookie: qorv_session=" + id + "; z=\xC3\xA9"}, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto headers = c.headers;
    headers.push_back("x-qorv: 1");
    EXPECT_EQ(invoke("get_logs", "", headers).status, c.status);
  }
}

// Reads raw bytes from an open event stream until `want` appears; "" on timeout.
struct Stream {
  asio::io_context io;
  tcp::socket socket{io};
  std::string seen;
  Stream(std::uint16_t port, const std::string& host, const std::string& cookie) {
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    timeval tv{10, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string wire = "GET /api/events HTTP/1.1\r\n" + host + "\r\n" + cookie + "\r\n\r\n";
    asio::write(socket, asio::buffer(wire));
  }
  bool until(const std::string& want) {
    char buf[4096];
    while (seen.find(want) == std::string::npos) {
      boost::system::error_code ec;
      auto n = socket.read_some(asio::buffer(buf), ec);
      if (ec) return false;
      seen.append(buf, n);
    }
    return true;
  }
};

TEST_F(Panel, EventStreamKeepsAliveInSilenceAndCarriesALogEventOnOneDataLine) {
  const std::string cookie = sign_in();
  Stream stream(port, host(), cookie);
  ASSERT_TRUE(stream.until("\r\n\r\n"));
  EXPECT_NE(stream.seen.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(stream.seen.find("Transfer-Encoding: chunked\r\n"), std::string::npos);

  // Silence gives the keep-alive comment (interval shortened for the test), one per chunk.
  ASSERT_TRUE(stream.until("\r\n:\n\n\r\n"));

  logging::LogEntry entry{7, 1, "info", "web", "a \"quoted\"\nline"};
  panel->push_log(entry);
  ASSERT_TRUE(stream.until("event: log\ndata: " + logging::to_json(entry) + "\n\n"));
}

// The panel's preferred port is fixed, 8097, and that is the port this test must hold.
TEST_F(Panel, ABusyPreferredPortFallsBackToOneTheSystemPicks) {
  stop_panel();
  // Hold 8097 ourselves. Programs that other tests start take it for their run and let it go,
  // so one found holding it could let it go just before the panel tries; one that never lets
  // it go keeps it from the panel as well.
  asio::io_context io;
  tcp::acceptor holder(io);
  boost::system::error_code ec;
  holder.open(tcp::v4(), ec);
  holder.set_option(tcp::acceptor::reuse_address(true), ec);  // past TIME_WAIT of earlier tests
  if (testsupport::eventually(
          [&] {
            holder.bind({asio::ip::make_address("127.0.0.1"), 8097}, ec);
            return !ec;
          },
          std::chrono::minutes(2)))
    holder.listen(1, ec);
  logging::clear_logs();
  panel->set_enabled(context, true);
  ASSERT_TRUE(settle());
  port = panel->port();
  EXPECT_NE(port, 8097);
  EXPECT_NE(port, 0);
  bool warned = false, announced = false;
  for (const auto& e : logging::get_logs()) {
    warned = warned ||
             (e.level == "warn" && e.message.starts_with("browser control panel port is busy; using a random port") &&
              e.message.find("port=8097") != std::string::npos);
    announced = announced || e.message == "browser control panel on 127.0.0.1 port=" + std::to_string(port);
  }
  EXPECT_TRUE(warned);
  EXPECT_TRUE(announced);
  EXPECT_EQ(send(port, "GET", "/", {host()}).status, 200u);
}

}  // namespace

namespace {

// Reads until the server closes; returns what arrived (bounded by a receive timeout).
std::string read_to_close(tcp::socket& socket) {
  timeval tv{10, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string seen;
  char buf[4096];
  for (;;) {
    boost::system::error_code ec;
    auto n = socket.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::eof) return seen;
    if (ec) return seen + "<" + ec.message() + ">";
    seen.append(buf, n);
  }
}

TEST_F(Panel, IdleAndHalfSentRequestsAreClosed) {
  web::Options options;
  options.idle_timeout = std::chrono::milliseconds(100);
  options.request_timeout = std::chrono::milliseconds(100);
  options.now = fake_now;
  options.sign_in_folder = home / "run";
  panel->configure(options);
  struct Case {
    const char* why;
    std::string wire;
  };
  const Case cases[] = {
      {"nothing sent", ""},
      {"half a header", "GET / HTTP/1.1\r\n" + host()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    if (!c.wire.empty()) asio::write(socket, asio::buffer(c.wire));
    const std::string got = read_to_close(socket);
    EXPECT_EQ(got, "");
  }
}

}  // namespace

namespace {

// Runs `body` as a task on the runtime's threads (where the settings command and the
// window's bridge call in from) and waits a bounded time for it; false when it hung.
template <class Body>
bool on_runtime(lib::Runtime& runtime, Body body, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  asio::co_spawn(asio::make_strand(runtime.executor()), std::move(body),
                 [done](std::exception_ptr) { done->set_value(); });
  return finished.wait_for(limit) == std::future_status::ready;
}

TEST_F(Panel, SettingsTurnThePanelOffAndOnFromARuntimeThreadEveryTime) {
  // From a task on the runtime, as the settings command and the window's bridge do.
  const auto change = [&](bool on) {
    return on_runtime(runtime, [this, on]() -> asio::awaitable<void> {
      auto settings = context->app->settings();
      settings.browser.enabled = on;
      auto outcome = co_await commands::update_settings(*context, settings);
      EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error());
    });
  };
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(change(false)) << "turning off hung";
    EXPECT_EQ(panel->port(), 0);
    EXPECT_FALSE(panel->launch_browser_panel(*context));
    ASSERT_TRUE(change(true)) << "turning on hung";
    ASSERT_TRUE(settle());
    port = panel->port();
    ASSERT_NE(port, 0);
    EXPECT_EQ(send(port, "GET", "/", {host()}).status, 200u);
    EXPECT_TRUE(panel->launch_browser_panel(*context));
  }
  // The orderly stop still ends, from the runtime too.
  EXPECT_TRUE(on_runtime(runtime, [this]() -> asio::awaitable<void> {
    panel->set_enabled(context, false);
    co_await context->app->shutdown();
  }));
}

TEST_F(Panel, OneConnectionHoldingAThreadDoesNotHoldUpAnother) {
  const std::string cookie = sign_in();
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<bool> let_go{false};
  // The folder dialog stands in for any command that keeps its thread busy.
  context->pick_folder = [&entered, released]() -> asio::awaitable<std::optional<std::string>> {
    entered.set_value();
    released.wait_for(std::chrono::seconds(20));
    co_return std::nullopt;
  };
  auto busy = std::async(std::launch::async, [&] { return invoke("pick_folder", "{}", {cookie, "x-qorv: 1"}); });
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::promise<void> checked;
  std::thread watchdog([&, done = checked.get_future()] {
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) let_go = true;
    release.set_value();
  });
  EXPECT_EQ(send(port, "GET", "/", {host()}).status, 200u);
  EXPECT_EQ(invoke("get_logs", "{}", {cookie, "x-qorv: 1"}).status, 200u);
  EXPECT_FALSE(let_go.load()) << "the other connection waited for the busy one";
  checked.set_value();
  watchdog.join();
  EXPECT_EQ(busy.get().status, 200u);
}

// Connections that send the head of a 2 MiB command and then stall halfway through its body.
TEST_F(Panel, BodiesWithoutASessionAreNeverTakenIn) {
  const std::string cookie = sign_in();
  constexpr int kConnections = 120;
  const std::string half(1 << 20, '{');
  const std::string head =
      "POST /api/invoke/get_state HTTP/1.1\r\n" + host() + "\r\nx-qorv: 1\r\nContent-Length: 2097152\r\n\r\n";
  const std::string wire = head + half;
  const std::size_t before = testsupport::resident_bytes();
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> sockets;
  for (int i = 0; i < kConnections; ++i) {
    auto socket = std::make_unique<tcp::socket>(io);
    socket->connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(*socket, asio::buffer(wire));
    sockets.push_back(std::move(socket));
  }
  // Each is refused from its head alone: the rest of its body never comes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  int refused = 0;
  for (auto& socket : sockets) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{socket->native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(1, left.count()))) != 1) continue;
    char buf[64] = {};
    boost::system::error_code ec;
    const auto n = socket->read_some(asio::buffer(buf), ec);
    refused += std::string_view(buf, n).starts_with("HTTP/1.1 401 Unauthorized");
  }
  EXPECT_EQ(refused, kConnections);
  // While they are all still open, an honest command is answered.
  EXPECT_EQ(invoke("get_state", "{}", {cookie, "x-qorv: 1"}).status, 200u);
  // Taking the bodies in would hold 120 MiB; the bound leaves room for the sanitizer's own.
  const std::size_t after = testsupport::resident_bytes();  // once: a second read could be the smaller one and wrap
  const std::size_t grown = after - std::min(before, after);
  EXPECT_LT(grown, (std::size_t{48} << 20) * testsupport::kMemoryScale) << grown;
}

TEST_F(Panel, ConnectionsOverTheCapAreClosedUnread) {
  ASSERT_TRUE(restart_with_cap(4));

  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<tcp::socket>(io));
    idle.back()->connect({asio::ip::make_address("127.0.0.1"), port});
  }
  // The fifth is accepted after the four, then closed at once, long before the idle limit.
  tcp::socket over(io);
  over.connect({asio::ip::make_address("127.0.0.1"), port});
  EXPECT_EQ(read_to_close(over), "");

  // A freed place is taken again.
  idle.front()->close();
  EXPECT_EQ(status_once_free(), 200u);
}

TEST_F(Panel, EveryRequestIsAnsweredWithItsStatusWhateverItsBody) {
  const std::string cookie = sign_in();
  web::Options options;
  options.request_timeout = std::chrono::milliseconds(500);
  options.now = fake_now;
  options.sign_in_folder = home / "run";
  panel->configure(options);
  const std::string h = host() + "\r\n";
  const std::string signed_in = h + cookie + "\r\nx-qorv: 1\r\n";
  const std::string broken_chunk = "Transfer-Encoding: chunked\r\n\r\nzz\r\n";
  // One chunk announced one byte over the limit: refused from its size line.
  const std::string over_limit = "Transfer-Encoding: chunked\r\n\r\n200001\r\n" + std::string(64, ' ');
  struct Case {
    const char* why;
    std::string wire;
    std::string status_line;
    std::string body_starts;
  };
  const Case cases[] = {
      {"POST on a file path, a long declared body", "POST / HTTP/1.1\r\n" + h + "Content-Length: 3000000\r\n\r\n{}",
       "HTTP/1.1 405 Method Not Allowed", ""},
      {"POST on the sign-in path", "POST /api/auth HTTP/1.1\r\n" + h + "Content-Length: 2\r\n\r\n{}",
       "HTTP/1.1 405 Method Not Allowed", ""},
      {"a broken chunked body on a file", "GET / HTTP/1.1\r\n" + h + broken_chunk, "HTTP/1.1 200 OK",
       "<!doctype html>"},
      {"a file with a body shorter than declared", "GET / HTTP/1.1\r\n" + h + "Content-Length: 10\r\n\r\n{}",
       "HTTP/1.1 200 OK", "<!doctype html>"},
      {"a sign-in link with a body", "GET /api/auth HTTP/1.1\r\n" + h + "Content-Length: 10\r\n\r\n{}",
       "HTTP/1.1 400 Bad Request", "Failed to deserialize query string: missing field `token`"},
      {"events with a body and no session", "GET /api/events HTTP/1.1\r\n" + h + broken_chunk,
       "HTTP/1.1 401 Unauthorized", ""},
      {"a command without a session, short body",
       "POST /api/invoke/get_state HTTP/1.1\r\n" + h + "Content-Length: 10\r\n\r\n{}", "HTTP/1.1 401 Unauthorized", ""},
      {"a command without a session, broken body", "POST /api/invoke/get_state HTTP/1.1\r\n" + h + broken_chunk,
       "HTTP/1.1 401 Unauthorized", ""},
      {"a command over the declared limit",
       "POST /api/invoke/get_state HTTP/1.1\r\n" + h + "Content-Length: 3000000\r\n\r\n{}",
       "HTTP/1.1 413 Payload Too Large", "Failed to buffer the request body: length limit exceeded"},
      {"a command whose body stops short",
       "POST /api/invoke/get_state HTTP/1.1\r\n" + signed_in + "Content-Length: 10\r\n\r\n{}",
       "HTTP/1.1 400 Bad Request", "Failed to buffer the request body: Connection timed out"},
      {"a command with a broken chunked body", "POST /api/invoke/get_state HTTP/1.1\r\n" + signed_in + broken_chunk,
       "HTTP/1.1 400 Bad Request", "Failed to buffer the request body: "},
      {"a command whose chunks pass the limit", "POST /api/invoke/get_state HTTP/1.1\r\n" + signed_in + over_limit,
       "HTTP/1.1 413 Payload Too Large", "Failed to buffer the request body: length limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(c.wire), ec);
    const std::string got = read_to_close(socket);
    EXPECT_TRUE(got.starts_with(c.status_line + "\r\n")) << got.substr(0, 200);
    // The body that was not read cannot be skipped: the answer says the connection ends.
    const auto end_of_head = got.find("\r\n\r\n");
    ASSERT_NE(end_of_head, std::string::npos) << got.substr(0, 200);
    EXPECT_NE(got.substr(0, end_of_head).find("\r\nConnection: close"), std::string::npos)
        << got.substr(0, end_of_head);
    EXPECT_TRUE(got.substr(end_of_head + 4).starts_with(c.body_starts)) << got.substr(end_of_head + 4, 120);
  }
}

}  // namespace

namespace {

// The start page names its script; the largest file the panel serves.
std::string script_path(std::uint16_t port, const std::string& host) {
  const std::string page = send(port, "GET", "/", {host}).body;
  const auto at = page.find("/assets/");
  const auto end = page.find(".js", at);
  if (at == std::string::npos || end == std::string::npos) return {};
  return page.substr(at, end + 3 - at);
}

TEST_F(Panel, AClientLeavingMidAnswerEndsOnlyItsOwnConnection) {
  const std::string script = script_path(port, host());
  ASSERT_FALSE(script.empty());
  // One place only: the next request is served only once the broken connection has ended.
  ASSERT_TRUE(restart_with_cap(1));
  logging::clear_logs();

  {
    asio::io_context io;
    tcp::socket leaver(io);
    leaver.open(tcp::v4());
    const int small = 4096;  // a small window, so the server's answers back up behind it
    ::setsockopt(leaver.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    leaver.connect({asio::ip::make_address("127.0.0.1"), port});
    std::string wire;
    for (int i = 0; i < 160; ++i) wire += "GET " + script + " HTTP/1.1\r\n" + host() + "\r\n\r\n";
    asio::write(leaver, asio::buffer(wire));
    char first[1024];
    boost::system::error_code ec;
    leaver.read_some(asio::buffer(first), ec);
    ASSERT_FALSE(ec) << ec.message();
    // The server is deep in its writes: more than the small window holds waits behind it.
    const auto own_port = leaver.local_endpoint().port();
    ASSERT_TRUE(testsupport::eventually([&] { return testsupport::unsent_bytes(port, own_port) > small; }))
        << testsupport::unsent_bytes(port, own_port);
    const linger reset{1, 0};  // leave with a reset, as a closed browser tab may
    ::setsockopt(leaver.native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }

  EXPECT_EQ(status_once_free(), 200u);
  EXPECT_EQ(status_once_free(script), 200u) << "the whole script, to the next client";
  for (const auto& e : logging::get_logs())
    EXPECT_TRUE(e.level != "error" && e.level != "warn") << e.level << ": " << e.message;
}

TEST_F(Panel, TheDesktopOpenerGetsAPagePrivateToTheOwnerNeverTheLink) {
  ASSERT_TRUE(panel->launch_browser_panel(*context));
  const std::string opened = shell.last_opened();
  ASSERT_TRUE(opened.starts_with((home / "run").string() + "/")) << opened;
  EXPECT_EQ(opened.find("token"), std::string::npos) << "the page's name tells nothing";
  struct stat page {
  }, folder{};
  ASSERT_EQ(::lstat(opened.c_str(), &page), 0);
  EXPECT_TRUE(S_ISREG(page.st_mode));
  EXPECT_EQ(page.st_mode & 07777, 0600u);
  EXPECT_EQ(page.st_uid, ::geteuid());
  ASSERT_EQ(::lstat((home / "run").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);

  const std::string link = testsupport::opened_link(opened);
  ASSERT_TRUE(link.starts_with("http://127.0.0.1:" + std::to_string(port) + "/api/auth?token=")) << link;
  auto signed_in = send(port, "GET", link.substr(link.find("/api/auth")), {host()});
  EXPECT_EQ(signed_in.status, 303u);
  EXPECT_TRUE(signed_in.has("Set-Cookie"));
  EXPECT_FALSE(fs::exists(opened)) << "a used page is removed";
}

TEST_F(Panel, AnUnusedPageGoesWhenItsLinkDiesOrThePanelTurnsOff) {
  web::Options options;
  options.now = fake_now;
  options.sign_in_folder = home / "run";
  options.sign_in_page_life = std::chrono::milliseconds(100);
  panel->configure(options);
  ASSERT_TRUE(panel->launch_browser_panel(*context));
  const std::string short_lived = shell.last_opened();
  EXPECT_TRUE(testsupport::eventually([&] { return !fs::exists(short_lived); })) << "its life passed";

  options.sign_in_page_life = std::chrono::hours(1);
  panel->configure(options);
  ASSERT_TRUE(panel->launch_browser_panel(*context));
  const std::string opened = shell.last_opened();
  ASSERT_TRUE(fs::exists(opened));
  // A page of an expired token goes at the next prune, whatever the timer says.
  g_clock_ms += 120'000;
  ASSERT_TRUE(panel->launch_browser_panel(*context));
  EXPECT_FALSE(fs::exists(opened)) << "its token expired";
  const std::string newest = shell.last_opened();
  ASSERT_TRUE(fs::exists(newest));
  panel->set_enabled(context, false);
  EXPECT_FALSE(fs::exists(newest)) << "the panel turned off";
}

TEST_F(Panel, HeadlessTheOpenerPrintsTheLinkAndNoPageIsWritten) {
  web::Options options;
  options.now = fake_now;
  options.sign_in_folder = home / "run";
  options.headless = true;
  panel->configure(options);
  ASSERT_TRUE(panel->launch_browser_panel(*context));
  EXPECT_TRUE(shell.last_opened().starts_with("http://127.0.0.1:" + std::to_string(port) + "/api/auth?token="));
  EXPECT_FALSE(fs::exists(home / "run"));
}

TEST_F(Panel, APageFolderThatIsNotTheOwnersAloneIsRefused) {
  const fs::path folder = home / "run";
  struct Case {
    const char* why;
    mode_t mode;
    bool give_away;  // owned by another account (root only)
  };
  const Case cases[] = {
      {"others may enter", 0711, false},
      {"the group may read", 0750, false},
      {"another account owns it", 0700, true},
  };
  const auto other = testsupport::another_account();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.give_away && !other) continue;  // needs root to hand a folder over
    fs::remove_all(folder);
    fs::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    if (c.give_away) {
      ASSERT_EQ(::chown(folder.c_str(), *other, *other), 0);
    }
    const std::size_t opened_before = shell.opened.size();
    auto launched = panel->launch_browser_panel(*context);
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error(), folder.string() + " is not a folder private to this account");
    EXPECT_EQ(shell.opened.size(), opened_before) << "nothing reached the opener";
    EXPECT_TRUE(fs::is_empty(folder));
  }
}

TEST_F(Panel, AnotherAccountIsClosedUnreadAndLoggedOnce) {
  const auto other = testsupport::another_account();
  if (!other) GTEST_SKIP() << "only root can act as another account here";
  const std::string cookie = sign_in();
  ASSERT_TRUE(panel->launch_browser_panel(*context));
  const std::string link = opened_link();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  struct Case {
    const char* why;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"the start page", {base + "/"}},
      {"a fresh link", {link}},
      {"a command with the owner's cookie",
       {"-X", "POST", "-H", cookie, "-H", "x-qorv: 1", "-d", "{}", base + "/api/invoke/get_logs"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto [code, printed] = testsupport::curl_as(*other, c.args);
    EXPECT_TRUE(code == 52 || code == 56) << "curl exit " << code << ": " << printed;
    EXPECT_EQ(printed.find("HTTP/"), std::string::npos);
  }
  // The link is still unused and the cookie still the owner's alone.
  auto signed_in = send(port, "GET", link.substr(link.find("/api/auth")), {host()});
  EXPECT_EQ(signed_in.status, 303u);
  EXPECT_TRUE(signed_in.has("Set-Cookie"));
  EXPECT_EQ(invoke("get_logs", "{}", {cookie, "x-qorv: 1"}).status, 200u);

  const std::string said = "browser control panel refused another account uid=" + std::to_string(*other);
  std::size_t lines = 0;
  for (const auto& e : logging::get_logs()) lines += e.message == said;
  EXPECT_EQ(lines, 1u) << "once per account";
}

// Each panel has its own port, links, sessions and server: nothing of one reaches the other.
TEST_F(Panel, TwoPanelsInOneProcessServeAndStopApart) {
  web::Options options;
  options.now = fake_now;
  options.sign_in_folder = home / "run";
  auto other = std::make_shared<web::PanelServer>(options);
  other->set_enabled(context, true);
  ASSERT_TRUE(settle(*other));
  const std::uint16_t other_port = other->port();
  ASSERT_NE(other_port, 0);
  ASSERT_NE(other_port, port);
  const auto invoke_on = [](std::uint16_t p, const std::string& cookie) {
    return send(p, "POST", "/api/invoke/get_logs", {host_of(p), cookie, "x-qorv: 1"}, "{}").status;
  };
  const auto auth_target = [](const std::string& link) { return link.substr(link.find("/api/auth")); };

  const std::string cookie = sign_in();
  ASSERT_TRUE(other->launch_browser_panel(*context));
  const std::string other_link = opened_link();
  ASSERT_TRUE(other_link.starts_with("http://127.0.0.1:" + std::to_string(other_port) + "/")) << other_link;
  // A link of one panel is no link on the other, and stays good on its own.
  EXPECT_EQ(send(port, "GET", auth_target(other_link), {host()}).status, 403u);
  auto signed_in = send(other_port, "GET", auth_target(other_link), {host_of(other_port)});
  ASSERT_EQ(signed_in.status, 303u);
  const std::string other_cookie = "Cookie: " + signed_in.header("Set-Cookie").substr(0, 77);

  struct Case {
    const char* why;
    std::uint16_t port;
    const std::string& cookie;
    unsigned status;
  };
  const Case cases[] = {
      {"own session, first panel", port, cookie, 200},
      {"own session, second panel", other_port, other_cookie, 200},
      {"the first panel's session on the second", other_port, cookie, 401},
      {"the second panel's session on the first", port, other_cookie, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(invoke_on(c.port, c.cookie), c.status);
  }
  // Each panel takes only its own port in the Host header.
  EXPECT_EQ(send(other_port, "GET", "/", {host()}).status, 403u);

  ASSERT_TRUE(on_runtime(runtime, [other]() -> asio::awaitable<void> { co_await other->stop(); }));
  EXPECT_EQ(other->port(), 0);
  asio::io_context io;
  tcp::socket probe(io);
  boost::system::error_code ec;
  probe.connect({asio::ip::make_address("127.0.0.1"), other_port}, ec);
  EXPECT_EQ(ec, asio::error::connection_refused) << "the stopped panel's listener is closed";
  EXPECT_EQ(send(port, "GET", "/", {host()}).status, 200u);
  EXPECT_EQ(invoke_on(port, cookie), 200u) << "the first panel's session outlives the other's stop";
}

}  // namespace
