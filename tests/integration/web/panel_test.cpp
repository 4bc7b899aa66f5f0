// The browser control panel over real loopback HTTP: the Host check, methods, the
// embedded files, sign-in with one-time links, the command route's answers and the event
// stream, against the real server started by web::set_enabled.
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
  void open(std::string_view target) override {
    std::lock_guard lock(mutex);
    opened.emplace_back(target);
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
};

// The injected token clock.
std::atomic<std::int64_t> g_clock_ms{1'000'000};
std::chrono::steady_clock::time_point fake_now() {
  return std::chrono::steady_clock::time_point(std::chrono::milliseconds(g_clock_ms.load()));
}

struct Reply {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in wire order
  std::string body;
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (beast::iequals(n, name)) return v;
    return "";
  }
  bool has(std::string_view name) const {
    for (const auto& h : headers)
      if (beast::iequals(h.first, name)) return true;
    return false;
  }
};

// One request on a fresh connection; raw header lines so tests can send anything.
Reply send(std::uint16_t port, const std::string& method, const std::string& target,
           std::vector<std::string> header_lines, const std::string& body = "", bool with_length = true) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  std::string wire = method + " " + target + " HTTP/1.1\r\n";
  for (auto& h : header_lines) wire += h + "\r\n";
  if (with_length && (!body.empty() || method == "POST")) wire += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  wire += "Connection: close\r\n\r\n" + body;
  beast::error_code ec;
  asio::write(socket, asio::buffer(wire), ec);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(16 * 1024 * 1024);
  if (method == "HEAD") parser.skip(true);
  http::read(socket, buffer, parser, ec);
  Reply r;
  if (ec && !parser.is_header_done()) return r;
  r.status = parser.get().result_int();
  for (const auto& f : parser.get()) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = parser.get().body();
  return r;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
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

TEST_F(Panel, HostCheckAdmitsOnlyTheLoopbackNamesWithThePanelsPort) {
  const std::string p = std::to_string(port);
  struct Case { const char* why; std::vector<std::string> headers; unsigned status; };
  const Case cases[] = {
      {"numeric loopback", {"Host: 127.0.0.1:" + p}, 200},
      {"localhost", {"Host: localhost:" + p}, 200},
      {"upper-case name", {"Host: LOCALHOST:" + p}, 403},
      {"no port", {"Host: localhost"}, 403},
      {"numeric without port", {"Host: 127.0.0.1"}, 403},
      {"leading zero", {"Host: localhost:0" + p}, 403},
      {"IPv6 loopback", {"Host: [::1]:" + p}, 403},
      {"another port", {"Host: 127.0.0.1:1"}, 403},
      {"no Host header", {}, 403},
      {"a byte above 126", {"Host: localhost:" + p + "\xC3\xA9"}, 403},
      {"the first of two counts", {"Host: evil.example", "Host: localhost:" + p}, 403},
      {"the first of two counts, good first", {"Host: localhost:" + p, "Host: evil.example"}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = send(port, "GET", "/", c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(r.body, "");
      EXPECT_FALSE(r.has("Content-Type"));
    }
  }
  // Guarded routes and the router's own 405 alike.
  EXPECT_EQ(send(port, "POST", "/api/auth", {"Host: nowhere"}).status, 403u);
  EXPECT_EQ(send(port, "POST", "/api/auth", {host()}).status, 405u);
}

TEST_F(Panel, MethodsOutsideTheRoutesGet405AndHeadMirrorsGet) {
  struct Case { const char* method; const char* target; };
  const Case refused[] = {{"POST", "/api/auth"},         {"GET", "/api/invoke/get_state"}, {"PUT", "/"},
                          {"DELETE", "/index.html"},     {"POST", "/"},                    {"POST", "/api/invoke/"},
                          {"POST", "/api/invoke/a/b"},   {"POST", "/api/events"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    EXPECT_EQ(send(port, c.method, c.target, {host()}).status, 405u);
  }
  auto get = send(port, "GET", "/assets/index-DUG_isIC.js", {host()});
  auto head = send(port, "HEAD", "/assets/index-DUG_isIC.js", {host()});
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.headers, get.headers);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(get.header("Content-Length"), std::to_string(get.body.size()));
}

TEST_F(Panel, FilesComeFromTheEmbeddedTableWithTheirTypesAndTheFourHeaders) {
  const char* source = std::getenv("TQ_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "TQ_SOURCE_DIR is not set";
  const fs::path dist = fs::path(source) / "dist";
  const std::string page = read_file(dist / "index.html");
  struct Case { const char* target; std::string body; const char* type; };
  const Case cases[] = {
      {"/", page, "text/html"},
      {"/index.html", page, "text/html"},
      {"/?anything=1", page, "text/html"},
      {"/dashboard", page, "text/html"},
      {"/dashboard/", page, "text/html"},
      {"/missing.js", page, "text/html"},
      {"/../index.html", page, "text/html"},
      {"/assets/index-DUG_isIC.js", read_file(dist / "assets/index-DUG_isIC.js"), "text/javascript"},
      {"/%61ssets/index-DUG_isIC.js/", read_file(dist / "assets/index-DUG_isIC.js"), "text/javascript"},
      {"/assets/index-oaOBiihv.css", read_file(dist / "assets/index-oaOBiihv.css"), "text/css"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = send(port, "GET", c.target, {host()});  // no session needed
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, c.body);
    ASSERT_GE(r.headers.size(), 4u);
    const std::vector<std::pair<std::string, std::string>> first_four(r.headers.begin(), r.headers.begin() + 4);
    const std::vector<std::pair<std::string, std::string>> expected{
        {"Content-Type", c.type},
        {"Content-Security-Policy",
         "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
         "connect-src 'self'; frame-ancestors 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"Cache-Control", "no-cache"}};
    EXPECT_EQ(first_four, expected);
    EXPECT_FALSE(r.has("ETag"));
    EXPECT_FALSE(r.has("Last-Modified"));
  }
}

const std::string kExpired =
    "<!doctype html><meta charset=utf-8><title>TavreluneQuenvale</title><body "
    "style=\"font-family:system-ui;background:#0E1116;color:#E6E9EF;padding:3em\"><h2>This link has expired</h2><p>Open "
    "the control panel in your browser again from the TavreluneQuenvale tray icon (Open in Browser).</p>";

TEST_F(Panel, ALinkSignsInOnceWithTheSessionCookie) {
  ASSERT_TRUE(web::launch_browser_panel(*context));
  const std::string link = shell.last();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(link, m, std::regex("http://127\\.0\\.0\\.1:(\\d+)/api/auth\\?token=([0-9a-f]{64})")));
  EXPECT_EQ(m[1].str(), std::to_string(port));
  const std::string target = "/api/auth?token=" + m[2].str();
  for (const auto& e : logging::get_logs()) EXPECT_EQ(e.message.find(m[2].str()), std::string::npos) << "link logged";

  auto first = send(port, "GET", target, {host()});
  EXPECT_EQ(first.status, 303u);
  EXPECT_EQ(first.header("Location"), "/");
  EXPECT_EQ(first.body, "");
  ASSERT_TRUE(std::regex_match(first.header("Set-Cookie"),
                               std::regex("qorv_session=[0-9a-f]{64}; Path=/; HttpOnly; SameSite=Strict")));
  const std::string cookie = "Cookie: " + first.header("Set-Cookie").substr(0, 77);

  // Again in the same browser: home, without a new cookie; in another browser: expired.
  auto again = send(port, "GET", target, {host(), cookie});
  EXPECT_EQ(again.status, 303u);
  EXPECT_FALSE(again.has("Set-Cookie"));
  auto other = send(port, "GET", target, {host()});
  EXPECT_EQ(other.status, 403u);
  EXPECT_EQ(other.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(other.body, kExpired);
  EXPECT_EQ(other.body.size(), 285u);

  // The cookie admits the command route; a second sign-in keeps the first session valid.
  EXPECT_EQ(invoke("get_logs", "{}", {cookie, "X-QORV: 1"}).status, 200u);
  const std::string second = sign_in();
  EXPECT_NE(second, cookie);
  EXPECT_EQ(invoke("get_logs", "{}", {cookie, "x-qorv:"}).status, 200u);
  EXPECT_EQ(invoke("get_logs", "{}", {second, "x-qorv: 1"}).status, 200u);

  // Off and on again signs everybody out.
  web::set_enabled(context, false);
  web::set_enabled(context, true);
  ASSERT_TRUE(settle());
  port = web::port();
  EXPECT_EQ(invoke("get_logs", "{}", {cookie, "x-qorv: 1"}).status, 401u);
}

TEST_F(Panel, ALinkExpiresAt120SecondsAndTheQueryIsRead) {
  auto token_of = [&] {
    EXPECT_TRUE(web::launch_browser_panel(*context));
    auto link = shell.last();
    return link.substr(link.find("token=") + 6);
  };
  const auto young = token_of();
  g_clock_ms += 119'900;
  EXPECT_EQ(send(port, "GET", "/api/auth?token=" + young, {host()}).status, 303u);

  const auto old = token_of();
  g_clock_ms += 120'000;
  EXPECT_EQ(send(port, "GET", "/api/auth?token=" + old, {host()}).status, 403u);

  const auto upper = token_of();
  std::string shouted = upper;
  for (auto& ch : shouted) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(send(port, "GET", "/api/auth?token=" + shouted, {host()}).status, 403u);
  std::string escaped = "%" + fmt::format("{:02X}", static_cast<int>(upper[0])) + upper.substr(1);
  EXPECT_EQ(send(port, "GET", "/api/auth?a=b&&token=" + escaped, {host()}).status, 303u);

  struct Case { const char* query; unsigned status; const char* body; };
  const Case cases[] = {
      {"/api/auth", 400, "Failed to deserialize query string: missing field `token`"},
      {"/api/auth?tokens=1", 400, "Failed to deserialize query string: missing field `token`"},
      {"/api/auth?token=a&token=b", 400, "Failed to deserialize query string: duplicate field `token`"},
      {"/api/auth?token", 403, nullptr},
      {"/api/auth?token=", 403, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = send(port, "GET", c.query, {host()});
    EXPECT_EQ(r.status, c.status);
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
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

TEST_F(Panel, CommandRouteAnswers) {
  const std::string cookie = sign_in();
  const std::vector<std::string> ok{cookie, "X-QORV: 1"};
  std::string deep(128, '[');
  deep += std::string(128, ']');
  std::string deep_ok(127, '[');
  deep_ok += std::string(127, ']');
  struct Case { const char* why; std::string command; std::string body; std::vector<std::string> headers;
                unsigned status; std::string answer; };
  const Case cases[] = {
      {"no session", "get_state", "{}", {"x-qorv: 1"}, 401, ""},
      {"no session, no header", "get_state", "{}", {}, 401, ""},
      {"no x-qorv", "get_state", "{}", {cookie}, 403, ""},
      {"not JSON", "get_state", "x", ok, 400, R"("expected value at line 1 column 1")"},
      {"trailing characters", "get_state", "{} x", ok, 400, R"("trailing characters at line 1 column 4")"},
      {"white space only", "get_state", " ", ok, 400, R"("EOF while parsing a value at line 1 column 1")"},
      {"128 levels", "get_state", deep, ok, 400, R"("recursion limit exceeded at line 1 column 128")"},
      {"unknown name", "GET_STATE", "{}", ok, 422, R"("unknown command `GET_STATE`")"},
      {"window only", "open_url", "{}", ok, 422, R"("unknown command `open_url`")"},
      {"window only", "open_in_browser", "{}", ok, 422, R"("unknown command `open_in_browser`")"},
      {"bad UTF-8 name", "%FF", "{}", ok, 400, "Invalid URL: Invalid UTF-8 in `command`"},
      {"missing text", "open_folder", "", ok, 422, R"("invalid `which`: invalid type: null, expected a string")"},
      {"wrong kind", "set_autostart", R"({"enabled":1})", ok, 422,
       R"("invalid `enabled`: invalid type: integer `1`, expected a boolean")"},
      {"first missing argument", "jellyfin_setup", R"({"serverName":"s"})", ok, 422,
       R"("invalid `username`: invalid type: null, expected a string")"},
      {"a refused setting", "update_settings", R"({"settings":{"syncplay":{"port":80}}})", ok, 422,
       R"("Syncplay port must be between 1024 and 65535")"},
      {"no result", "clear_logs", "{}", ok, 200, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = invoke(c.command, c.body, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  // Bodies that run get_state: none, non-objects, 127 levels, an escaped name.
  for (std::string body : {std::string(), std::string("null"), std::string("[]"), std::string("5"), deep_ok}) {
    auto r = invoke("get%5Fstate", body, ok);
    EXPECT_EQ(r.status, 200u) << body;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_TRUE(r.body.starts_with(R"({"addresses":{)")) << r.body.substr(0, 40);
  }
}

TEST_F(Panel, BodyLimitIsCheckedBeforeTheSession) {
  const std::string cookie = sign_in();
  auto over = invoke("get_state", std::string(2097153, ' '), {});
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(over.header("Content-Type"), "text/plain; charset=utf-8");
  // Exactly at the limit the body is read and parsed.
  auto at = invoke("get_state", "{}" + std::string(2097150, ' '), {cookie, "x-qorv: 1"});
  EXPECT_EQ(at.status, 200u);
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

TEST_F(Panel, EventStreamCarriesEventsKeepsAliveAndEndsWhenAccessIsTurnedOff) {
  EXPECT_EQ(send(port, "GET", "/api/events", {host()}).status, 401u);
  const std::string cookie = sign_in();
  Stream stream(port, host(), cookie);
  ASSERT_TRUE(stream.until("\r\n\r\n"));
  EXPECT_NE(stream.seen.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(stream.seen.find("Content-Type: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(stream.seen.find("Cache-Control: no-cache\r\n"), std::string::npos);
  EXPECT_NE(stream.seen.find("Transfer-Encoding: chunked\r\n"), std::string::npos);

  // Silence gives the keep-alive comment (interval shortened for the test).
  ASSERT_TRUE(stream.until("\r\n:\n\n\r\n"));

  logging::LogEntry entry{7, 1, "info", "web", "a \"quoted\"\nline"};
  web::push_log(entry);
  ASSERT_TRUE(stream.until("event: log\ndata: " + logging::to_json(entry) + "\n\n"));

  // A settings change that turns browser access off: its status first, then the end.
  auto r = invoke("update_settings", R"({"settings":{"browser":{"enabled":false}}})", {cookie, "x-qorv: 1"});
  EXPECT_EQ(r.status, 200u);
  EXPECT_NE(r.body.find(R"("browser":{"enabled":false})"), std::string::npos);
  ASSERT_TRUE(stream.until("event: status\ndata: {\"version\":\"1.1.1\",\"settings\":"));
  ASSERT_TRUE(stream.until("\r\n0\r\n\r\n"));
  const auto status_at = stream.seen.find("event: status");
  EXPECT_NE(stream.seen.find(R"("browser":{"enabled":false})", status_at), std::string::npos);
  EXPECT_EQ(web::port(), 0);
  EXPECT_FALSE(web::launch_browser_panel(*context));
  EXPECT_EQ(web::launch_browser_panel(*context).error(), "Browser access is turned off. Turn it on in the Dashboard.");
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
