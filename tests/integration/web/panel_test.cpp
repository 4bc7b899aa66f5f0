// The browser control panel in process, over real loopback HTTP, for what the real program
// cannot drive: the token clock, the keep-alive interval, request timeouts, a second link
// within one run and the busy preferred port. Everything else runs against the program
// itself in tests/e2e/panel_program.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <filesystem>
#include <fstream>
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
#include "support/http_wire.h"
#include "web/web.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Records the links the panel hands to the opener.
class RecordingShell : public platform::shell::Shell {
 public:
  void emit(std::string_view, std::string_view) override {}
  void show_tray(const tray::TrayView&) override {}
  void set_autostart_checked(bool) override {}
  bool has_tray() const override { return false; }
  void show_main_window() override {}
  void hide_main_window() override {}
  std::expected<void, std::string> open(std::string_view target) override {
    std::lock_guard lock(mutex);
    opened.emplace_back(target);
    if (opener_error) return std::unexpected(*opener_error);
    return {};
  }
  void write_clipboard(std::string_view) override {}
  int run() override { return 0; }
  void request_exit(int) override {}
  std::string last() {
    std::lock_guard lock(mutex);
    return opened.empty() ? std::string() : opened.back();
  }
  std::mutex mutex;
  std::vector<std::string> opened;
  std::optional<std::string> opener_error;  // what a failing opener says
};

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

  void SetUp() override {
    fs::remove_all(home);
    web::Options options;
    options.keep_alive = std::chrono::milliseconds(200);
    options.now = fake_now;
    web::configure(options);
    context->app = orchestrator::App::load(runtime.executor(), {home / "config", home / "data"}, [] {});
    context->shell = &shell;
    std::weak_ptr<commands::Context> weak = context;
    context->set_browser_enabled = [weak](bool on) {
      if (auto c = weak.lock()) web::set_enabled(c, on);
    };
    context->push_status = web::push_status;
    web::set_enabled(context, true);
    ASSERT_TRUE(settle());
    port = web::port();
  }
  void TearDown() override {
    web::set_enabled(context, false);
    std::promise<void> done;
    asio::co_spawn(runtime.executor(), [&]() -> asio::awaitable<void> { co_await context->app->shutdown(); },
                   [&](std::exception_ptr) { done.set_value(); });
    done.get_future().get();
    runtime.stop();
    fs::remove_all(home);
  }

  bool settle() {
    std::promise<bool> done;
    asio::co_spawn(runtime.executor(), web::settled(), [&](std::exception_ptr, bool ok) { done.set_value(ok); });
    return done.get_future().get();
  }

  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port); }

  // Signs in through a fresh link; returns the cookie header line.
  std::string sign_in() {
    EXPECT_TRUE(web::launch_browser_panel(*context));
    auto link = shell.last();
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

  std::uint16_t port = 0;
};

const std::string kExpired =
    "<!doctype html><meta charset=utf-8><title>TavreluneQuenvale</title><body "
    "style=\"font-family:system-ui;background:#0E1116;color:#E6E9EF;padding:3em\"><h2>This link has expired</h2><p>Open "
    "the control panel in your browser again from the TavreluneQuenvale tray icon (Open in Browser).</p>";

// The real program prints one link per start, so these two need the in-process opener.
TEST_F(Panel, ASecondSignInKeepsTheFirstSessionAndTurningOffEndsThemAll) {
  const std::string first = sign_in();
  const std::string second = sign_in();
  EXPECT_NE(second, first);
  EXPECT_EQ(invoke("get_logs", "{}", {first, "x-qorv: 1"}).status, 200u);
  EXPECT_EQ(invoke("get_logs", "{}", {second, "x-qorv: 1"}).status, 200u);

  ASSERT_TRUE(web::launch_browser_panel(*context));
  const std::string pending = shell.last().substr(shell.last().find("/api/auth"));
  web::set_enabled(context, false);
  web::set_enabled(context, true);
  ASSERT_TRUE(settle());
  port = web::port();
  EXPECT_EQ(invoke("get_logs", "{}", {first, "x-qorv: 1"}).status, 401u);
  EXPECT_EQ(invoke("get_logs", "{}", {second, "x-qorv: 1"}).status, 401u);
  auto voided = send(port, "GET", pending, {host()});
  EXPECT_EQ(voided.status, 403u);
  EXPECT_EQ(voided.body, kExpired);
}

TEST_F(Panel, AFailingOpenerComesBackAsItsTextAndItsLinkStaysPending) {
  shell.opener_error = "No application is registered as handling this file";
  auto launched = web::launch_browser_panel(*context);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error(), "No application is registered as handling this file");
  // The token was issued before the opener failed; it signs in while it is young.
  const std::string link = shell.last();
  auto signed_in = send(port, "GET", link.substr(link.find("/api/auth")), {host()});
  EXPECT_EQ(signed_in.status, 303u);
  EXPECT_TRUE(signed_in.has("Set-Cookie"));
}

TEST_F(Panel, ALinkExpiresAt120Seconds) {
  auto token_of = [&] {
    EXPECT_TRUE(web::launch_browser_panel(*context));
    auto link = shell.last();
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
  struct Case { const char* why; std::vector<std::string> headers; unsigned status; };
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
  web::push_log(entry);
  ASSERT_TRUE(stream.until("event: log\ndata: " + logging::to_json(entry) + "\n\n"));
}

TEST_F(Panel, ABusyPreferredPortFallsBackToOneTheSystemPicks) {
  web::set_enabled(context, false);
  // Hold 8097 (or find it already held by someone else): either way the panel cannot have it.
  asio::io_context io;
  tcp::acceptor holder(io);
  boost::system::error_code ec;
  holder.open(tcp::v4(), ec);
  holder.set_option(tcp::acceptor::reuse_address(true), ec);  // past TIME_WAIT of earlier tests
  // The panel's own listener closes as its task sees the stop; wait for that (bounded).
  for (int i = 0; i < 200; ++i) {
    holder.bind({asio::ip::make_address("127.0.0.1"), 8097}, ec);
    if (!ec) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ec) holder.listen(1, ec);
  logging::clear_logs();
  web::set_enabled(context, true);
  ASSERT_TRUE(settle());
  port = web::port();
  EXPECT_NE(port, 8097);
  EXPECT_NE(port, 0);
  bool warned = false, announced = false;
  for (const auto& e : logging::get_logs()) {
    warned = warned || (e.level == "warn" &&
                        e.message.starts_with("browser control panel port is busy; using a random port") &&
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
  web::configure(options);
  struct Case { const char* why; std::string wire; std::string answer_starts; };
  const Case cases[] = {
      {"nothing sent", "", ""},
      {"half a header", "GET / HTTP/1.1\r\n" + host(), ""},
      // A timed-out transfer is dropped: the stream is closed with its timer.
      {"half a body", "POST /api/invoke/get_state HTTP/1.1\r\n" + host() + "\r\nContent-Length: 10\r\n\r\n{}", ""},
      {"a broken chunked body",
       "POST /api/invoke/get_state HTTP/1.1\r\n" + host() + "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    if (!c.wire.empty()) asio::write(socket, asio::buffer(c.wire));
    const std::string got = read_to_close(socket);
    EXPECT_TRUE(got.starts_with(c.answer_starts)) << got;
    if (!c.answer_starts.empty())
      EXPECT_NE(got.find("\r\n\r\nFailed to buffer the request body: "), std::string::npos) << got;
    else
      EXPECT_EQ(got, "");
  }
}

}  // namespace
