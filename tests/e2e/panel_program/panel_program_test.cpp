// The browser control panel of the real program: started headless in a temporary home, it
// prints its sign-in link on standard output, and everything below goes over real loopback
// sockets to the port that link names.
// (The 120 s link life and the 15 s keep-alive cannot be shortened in the real program; the
// in-process tests of tests/integration/web drive them with an injected clock and interval.)
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/settings.h"
#include "platform/single_instance/single_instance.h"
#include "support/child.h"
#include "support/http_wire.h"
#include "support/other_account.h"
#include "support/versions.h"

namespace fs = std::filesystem;
using testsupport::Child;
using testsupport::ChunkedStream;
using testsupport::Reply;
using testsupport::send_request;

namespace {

// The header test compares this with the whole Content-Security-Policy value, so the order of the
// directives and the spaces between them count. The adjacent literals join into one line; the
// space that ends the first literal separates it from connect-src.
const std::string kPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
    "connect-src 'self'; frame-ancestors 'none'";

// Without a display there is no tray to point to: the page points to the terminal.
const std::string kExpiredPage =
    "<!doctype html><meta charset=utf-8><title>TavreluneQuenvale</title><body "
    "style=\"font-family:system-ui;background:#0E1116;color:#E6E9EF;padding:3em\"><h2>This link has expired</h2><p>Run "
    "tavrelunequenvale again in a terminal to get a new sign-in link.</p>";

// Group 1 is the port and group 2 the token. The closing newline is part of the match, so a line
// still being written is not taken for a link.
const std::regex kLinkLine(R"(Open in a browser: http://127\.0\.0\.1:(\d+)/api/auth\?token=([0-9a-f]{64})\n)");

// The sign-in links printed in `out`, in order: port and token.
std::vector<std::pair<std::uint16_t, std::string>> printed_links(const std::string& out) {
  // The pattern is searched for inside the text, so log lines around the links do no harm; output
  // without a link gives an empty list, and callers check the size before they take links[0].
  std::vector<std::pair<std::uint16_t, std::string>> links;
  // A default-constructed iterator marks the end. The matches point into `out`, so the port and
  // the token are copied out as strings here.
  for (std::sregex_iterator it(out.begin(), out.end(), kLinkLine), end; it != end; ++it)
    links.emplace_back(static_cast<std::uint16_t>(std::stoi((*it)[1].str())), (*it)[2].str());
  return links;
}

std::string read_file(const fs::path& p) {
  // A file that cannot be opened reads as an empty string, the same as an empty file, so callers
  // that compare contents first assert that the text is not empty.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One run of the program and the sign-in link it printed.
struct ProgramRun {
  // Empty once a test has ended the program itself and reset it; TearDown() looks at this before
  // it sends a signal.
  std::unique_ptr<Child> child;
  // Stays 0 when start() found no valid link, which is why tests begin by asserting that it is not
  // 0.
  std::uint16_t port = 0;
  std::string token;
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port); }
  std::string link_target() const { return "/api/auth?token=" + token; }
};

// SetUp() gives each test a fresh home, writes its settings and starts one program, kept in `run`;
// the request helpers talk to that run and TearDown() stops it. A test that ends the program
// itself resets run.child, so that TearDown() does not signal and wait for it a second time. Tests
// that need another configuration stop the first run and start their own from the same env().
class PanelProgram : public ::testing::Test {
 protected:
  // Short: the single-instance socket lives below it, and socket paths are short.
  fs::path home = fs::temp_directory_path() / ("tq-panel-" + std::to_string(::getpid()) + "-" + std::to_string(++runs));
  // Counts the fixtures made in this process, and the process id keeps parallel test processes
  // apart: the second test of process 4242 lives in tq-panel-4242-2.
  static inline int runs = 0;
  // Has to stay below `home`, since members are initialised in the order of their declaration.
  // env() reads it anew at each launch, so a test can point later launches at another folder.
  fs::path runtime_dir = home / "run";

  void SetUp() override {
    // A folder left by an earlier process with the same id would bring its old settings and lock
    // along.
    fs::remove_all(home);
    fs::create_directories(runtime_dir);
    ::chmod(runtime_dir.c_str(), 0700);
    // Every service off but the panel, so the program talks to nothing beyond loopback.
    config::Settings s;
    s.jellyfin.device_id = "0123456789abcdef0123456789abcdef";
    // A failure here returns before start(), so run.child is still empty when TearDown() runs.
    ASSERT_TRUE(config::write_settings(s, home / "config" / "settings.json"));
    // start() reports a missing link without ending SetUp(), so the test body still runs and has
    // to check the port.
    run = start();
  }
  void TearDown() override {
    // The exit comes before the folder is removed, so the program is not writing into a home that
    // is being deleted.
    if (run.child) stop(run);
    fs::remove_all(home);
  }

  // Headless: no display, no session bus.
  std::map<std::string, std::optional<std::string>> env() const {
    // All launches of this fixture use this map. A second launch thus shares the home and the
    // runtime folder of the running copy, and that is how the two meet.
    return {{"TAVRELUNEQUENVALE_HOME", home.string()},
            {"XDG_RUNTIME_DIR", runtime_dir.string()},  // single instance: a lock of our own
            {"TAVRELUNEQUENVALE_LOG", "debug"},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tq-no-bus"},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""},
            {"TAVRELUNEQUENVALE_DUCKDNS_TOKEN", std::nullopt}};
  }

  // A second launch with `args`: its exit code and everything it printed.
  std::pair<int, std::string> launch_again(std::vector<std::string> args = {}) {
    // The program's path takes the first place, as argv[0] does, and the given arguments follow.
    // `args` is a copy, so the caller's list stays as it was.
    args.insert(args.begin(), testsupport::program_path().string());
    Child second(args, env());
    // The second launch has to end by itself, as no signal is sent; waiting first means the text
    // returned belongs to a finished run.
    const int code = second.wait_exit();
    return {code, second.output()};
  }
  void write_settings(const std::function<void(config::Settings&)>& change) {
    // Starts from the defaults and replaces the file, so earlier changes are not merged in. The
    // device id is set again to match the one SetUp() wrote.
    config::Settings s;
    s.jellyfin.device_id = "0123456789abcdef0123456789abcdef";
    change(s);
    // The assertion leaves this helper alone; the calling test goes on after a failed write.
    ASSERT_TRUE(config::write_settings(s, home / "config" / "settings.json"));
  }

  // Starts the program with no arguments and waits up to 60 s for its link. On failure the run
  // still holds the child, for its output and for TearDown(), but the port stays 0 and the token
  // empty.
  ProgramRun start() {
    ProgramRun r;
    r.child = std::make_unique<Child>(std::vector<std::string>{testsupport::program_path().string()}, env());
    const std::string opener = "Open in a browser: ";
    // Output arrives in pieces, so finding the opening words is not enough: the newline after them
    // shows that the token is complete. Without that condition the match below could see half a
    // link.
    const bool printed = r.child->wait_for(
        [&](const std::string& out) {
          const auto at = out.find(opener);
          return at != std::string::npos && out.find('\n', at) != std::string::npos;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(printed) << r.child->output();
    if (!printed) return r;
    const auto& out = r.child->output();
    // Moves from the start of the opening words to just behind them, so that `line` holds the bare
    // link without its newline.
    const auto at = out.find(opener) + opener.size();
    const std::string line = out.substr(at, out.find('\n', at) - at);
    const std::regex link(R"(http://127\.0\.0\.1:(\d+)/api/auth\?token=([0-9a-f]{64}))");
    std::smatch m;
    // The whole line has to match, so text after the token is a failure too. A failed match leaves
    // `m` empty, and the fields keep their defaults.
    EXPECT_TRUE(std::regex_match(line, m, link)) << line;
    if (!m.empty()) {
      r.port = static_cast<std::uint16_t>(std::stoi(m[1].str()));
      r.token = m[2].str();
    }
    return r;
  }
  // Needs a child that is present. It does not reset the pointer, so the output can still be read
  // after the exit, as the failure messages of the callers do.
  int stop(ProgramRun& r) {
    r.child->signal(SIGTERM);
    return r.child->wait_exit();
  }

  Reply get(const std::string& target, std::vector<std::string> headers = {}) {
    // Host goes in front of the caller's headers. As the first of two Host lines counts, the good
    // one wins here; tests of a wrong Host call send_request() directly.
    headers.insert(headers.begin(), run.host());
    return send_request(run.port, "GET", target, headers);
  }
  // Trades the printed link for the session cookie; returns the Cookie header line.
  std::string sign_in(ProgramRun& r) {
    // This spends the link, so it works once for a run: a second call would get the expired page
    // with 403 and fail the check below.
    auto signed_in = send_request(r.port, "GET", r.link_target(), {r.host()});
    EXPECT_EQ(signed_in.status, 303u);
    const auto cookie = signed_in.header("Set-Cookie");
    // Cuts the attributes off: "qorv_session=ab12; Path=/; HttpOnly" becomes "Cookie:
    // qorv_session=ab12".
    return "Cookie: " + cookie.substr(0, cookie.find(';'));
  }
  // Adds the Host line and nothing else. The session cookie and the x-qorv header are left to the
  // caller, so the refusals for a missing one can be tested through the same helper.
  Reply invoke(const std::string& command, const std::string& body, std::vector<std::string> headers) {
    headers.insert(headers.begin(), run.host());
    return send_request(run.port, "POST", "/api/invoke/" + command, headers, body);
  }

  // get() and invoke() read the port from here at each call, so assigning a new run sends later
  // requests to the new program.
  ProgramRun run;
};

// The cases go through send_request() with their own header lists, since get() would put a valid
// Host in front. The last request trades the link, so it has to come after the refused ones to
// show that they left it unspent.
TEST_F(PanelProgram, HostCheckAdmitsOnlyTheLoopbackNamesWithThePanelsPort) {
  ASSERT_NE(run.port, 0);
  const std::string p = std::to_string(run.port);
  struct Case {
    const char* why;
    std::string method;
    std::string target;
    std::vector<std::string> headers;
    unsigned status;
  };
  // The value is compared as text, not as a name and a number: with port 40000, "localhost:040000"
  // and "LOCALHOST:40000" are refused although they mean the same place. The case for another port
  // takes 1, or 2 should the panel itself be on 1. The last two rows send the same method and
  // path, so 403 against 405 shows that the Host check comes before the router.
  const Case cases[] = {
      {"numeric loopback", "GET", "/", {"Host: 127.0.0.1:" + p}, 200},
      {"localhost", "GET", "/", {"Host: localhost:" + p}, 200},
      {"the first of two counts, good first", "GET", "/", {"Host: localhost:" + p, "Host: evil.example"}, 200},
      {"upper-case name", "GET", "/", {"Host: LOCALHOST:" + p}, 403},
      {"name without port", "GET", "/", {"Host: localhost"}, 403},
      {"address without port", "GET", "/", {"Host: 127.0.0.1"}, 403},
      {"leading zero", "GET", "/", {"Host: localhost:0" + p}, 403},
      {"IPv6 loopback", "GET", "/", {"Host: [::1]:" + p}, 403},
      {"another port", "GET", "/", {"Host: 127.0.0.1:" + std::to_string(run.port == 1 ? 2 : 1)}, 403},
      {"a public name", "GET", "/", {"Host: evil.example:" + p}, 403},
      {"no Host header", "GET", "/", {}, 403},
      {"a byte above 126", "GET", "/", {"Host: localhost:" + p + "\xC3\xA9"}, 403},
      {"the first of two counts, bad first", "GET", "/", {"Host: evil.example", "Host: localhost:" + p}, 403},
      // Every route and the router's own 405 are behind the check.
      {"sign-in route", "GET", "/api/auth?token=" + run.token, {"Host: evil.example"}, 403},
      {"event stream", "GET", "/api/events", {"Host: evil.example"}, 403},
      {"command route", "POST", "/api/invoke/get_state", {"Host: evil.example", "x-qorv: 1"}, 403},
      {"a method no route takes", "POST", "/api/auth", {"Host: nowhere"}, 403},
      {"the same, good Host", "POST", "/api/auth", {"Host: 127.0.0.1:" + p}, 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = send_request(run.port, c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status);
    // A refusal gives nothing away: neither a text nor a type for one.
    if (c.status == 403) {
      EXPECT_EQ(r.body, "");
      EXPECT_FALSE(r.has("Content-Type"));
    }
  }
  // The refused sign-in request did not spend the link.
  EXPECT_EQ(get(run.link_target()).status, 303u);
}

TEST_F(PanelProgram, EveryFileComesWithItsTypeAndTheFourSecurityHeaders) {
  ASSERT_NE(run.port, 0);
  // The built front end is read from the source tree, and the answers are compared with it byte
  // for byte.
  const char* source = std::getenv("TQ_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "TQ_SOURCE_DIR is not set";
  const fs::path dist = fs::path(source) / "dist";
  const std::string page = read_file(dist / "index.html");
  // The asset names are written out in this test, so a front end built with other file names fails
  // the assertion below until the names here follow.
  const std::string script = read_file(dist / "assets/index-DUG_isIC.js");
  ASSERT_FALSE(page.empty());
  ASSERT_FALSE(script.empty());
  struct Case {
    const char* target;
    std::string body;
    const char* type;
  };
  // Paths that name no file get the start page with 200, not a 404, so a page address such as
  // /dashboard can be loaded directly; /missing.js shows that this holds for names that look like
  // files too. Escapes are decoded and a closing slash is dropped: /%61ssets/index-DUG_isIC.js/
  // finds the script under /assets.
  const Case cases[] = {
      {"/", page, "text/html"},
      {"/index.html", page, "text/html"},
      {"/?anything=1", page, "text/html"},
      {"/dashboard", page, "text/html"},
      {"/dashboard/", page, "text/html"},
      {"/missing.js", page, "text/html"},
      {"/../index.html", page, "text/html"},
      {"/assets/index-DUG_isIC.js", script, "text/javascript"},
      {"/%61ssets/index-DUG_isIC.js/", script, "text/javascript"},
      {"/assets/index-oaOBiihv.css", read_file(dist / "assets/index-oaOBiihv.css"), "text/css"},
  };
  // Takes the first four headers as they came, so the comparison covers their order as well. The
  // minimum keeps the range inside a reply that has fewer than four.
  const auto four = [](const Reply& r) {
    return std::vector<std::pair<std::string, std::string>>(
        r.headers.begin(), r.headers.begin() + std::min<std::size_t>(4, r.headers.size()));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = get(c.target);  // no session needed
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, c.body);
    const std::vector<std::pair<std::string, std::string>> expected{{"Content-Type", c.type},
                                                                    {"Content-Security-Policy", kPolicy},
                                                                    {"X-Content-Type-Options", "nosniff"},
                                                                    {"Cache-Control", "no-cache"}};
    EXPECT_EQ(four(r), expected);
    // With neither of these two headers a browser has nothing to ask "has it changed" with, so
    // no-cache leads to a full answer each time.
    EXPECT_FALSE(r.has("ETag"));
    EXPECT_FALSE(r.has("Last-Modified"));
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));

    // HEAD: the same status and headers, no body.
    auto head = send_request(run.port, "HEAD", c.target, {run.host()});
    EXPECT_EQ(head.status, 200u);
    // This includes Content-Length, which gives the size of the body that a HEAD answer leaves
    // out.
    EXPECT_EQ(head.headers, r.headers);
    EXPECT_EQ(head.body, "");
  }

  // Other methods on the files' paths, and GET-only routes, are the router's 405.
  struct Refused {
    const char* method;
    const char* target;
  };
  // Answering 405 here matters because of the start page fallback: a PUT to a page address must
  // not come back as a 200 with the page.
  const Refused refused[] = {{"PUT", "/"},           {"DELETE", "/index.html"}, {"POST", "/"},
                             {"POST", "/dashboard"}, {"POST", "/api/events"},   {"PUT", "/api/invoke/get_state"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    EXPECT_EQ(send_request(run.port, c.method, c.target, {run.host()}).status, 405u);
  }
}

// The order of the steps is the test: first the requests that must not spend the link, then the
// one that does, then the link used again, and last a restart. A successful sign-in moved up would
// turn the later refusals into refusals of a used link.
TEST_F(PanelProgram, TheLinkSignsInOnceAndTheQueryIsReadStrictly) {
  ASSERT_NE(run.port, 0);
  struct Case {
    const char* why;
    std::string target;
    unsigned status;
    std::string type;
    std::string body;
  };
  const std::string plain = "text/plain; charset=utf-8";
  const std::string html = "text/html; charset=utf-8";
  std::string shouted = run.token;
  // Token digits are 0-9 and a-f, so this changes the letters alone. The cast to unsigned char is
  // needed because toupper() is undefined for negative values.
  for (auto& ch : shouted) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Two kinds of refusal: a query that does not hold exactly one token field is a 400 with a plain
  // text, while one with a token that does not fit is a 403 with the expired page. "?token" counts
  // as a field with an empty value, so it belongs to the second kind.
  const Case refused[] = {
      {"no query", "/api/auth", 400, plain, "Failed to deserialize query string: missing field `token`"},
      {"no token pair", "/api/auth?tokens=" + run.token, 400, plain,
       "Failed to deserialize query string: missing field `token`"},
      {"two token pairs", "/api/auth?token=" + run.token + "&token=" + run.token, 400, plain,
       "Failed to deserialize query string: duplicate field `token`"},
      {"a token without =", "/api/auth?token", 403, html, kExpiredPage},
      {"an empty token", "/api/auth?token=", 403, html, kExpiredPage},
      {"a wrong token", "/api/auth?token=" + std::string(64, '0'), 403, html, kExpiredPage},
      {"the token in upper case", "/api/auth?token=" + shouted, 403, html, kExpiredPage},
      {"the token cut short", "/api/auth?token=" + run.token.substr(1), 403, html, kExpiredPage},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.why);
    auto r = get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Type"), c.type);
    EXPECT_EQ(r.body, c.body);
    EXPECT_FALSE(r.has("Set-Cookie"));
  }
  // Checks the expected text itself: as the answers above equal it, none of them points a headless
  // user to a tray.
  EXPECT_EQ(kExpiredPage.find("tray"), std::string::npos);

  // None of those spent the link. Percent-escapes are decoded and other pairs ignored.
  const std::string escaped = "%" + fmt::format("{:02X}", static_cast<int>(run.token[0])) + run.token.substr(1);
  // A token that begins with 3 is sent as "%33" and the rest. The pair a=b and the empty pair
  // between the two ampersands are skipped.
  auto first = get("/api/auth?a=b&&token=" + escaped);
  EXPECT_EQ(first.status, 303u);
  EXPECT_EQ(first.header("Location"), "/");
  EXPECT_EQ(first.body, "");
  // The pattern has to fit the whole header, so an attribute added later, such as Max-Age or
  // Secure, fails here until the pattern names it.
  ASSERT_TRUE(std::regex_match(first.header("Set-Cookie"),
                               std::regex("qorv_session=[0-9a-f]{64}; Path=/; HttpOnly; SameSite=Strict")))
      << first.header("Set-Cookie");
  const std::string cookie = "Cookie: " + first.header("Set-Cookie").substr(0, first.header("Set-Cookie").find(';'));
  EXPECT_EQ(cookie.find(run.token), std::string::npos) << "the session id is not the token";

  // The used link again: home without a new cookie for the signed-in browser (also for any
  // other wrong token), the expired page for another browser.
  auto again = get(run.link_target(), {cookie});
  EXPECT_EQ(again.status, 303u);
  EXPECT_EQ(again.header("Location"), "/");
  EXPECT_FALSE(again.has("Set-Cookie"));
  // A wrong token that leads home, where the same kind of request without a cookie gets 403: the
  // valid session is what decides.
  auto wrong = get("/api/auth?token=" + std::string(64, 'a'), {cookie});
  EXPECT_EQ(wrong.status, 303u);
  EXPECT_FALSE(wrong.has("Set-Cookie"));
  auto reused = get(run.link_target());
  EXPECT_EQ(reused.status, 403u);
  EXPECT_EQ(reused.header("Content-Type"), html);
  EXPECT_EQ(reused.body, kExpiredPage);

  // The cookie admits the command route.
  EXPECT_EQ(invoke("get_logs", "{}", {cookie, "X-QORV: 1"}).status, 200u);

  // The link is a credential: it was printed once and never logged.
  const auto& out = run.child->output();
  // The child's output holds its log as well as the printed link, so a second find would mean that
  // the token was logged. The search goes on from at + 1 to pass the first one.
  const auto at = out.find(run.token);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(out.find(run.token, at + 1), std::string::npos) << out;
  auto logs = invoke("get_logs", "{}", {cookie, "x-qorv: 1"});
  EXPECT_EQ(logs.body.find(run.token), std::string::npos);
  // Drops the header name and the cookie name, so the bare session id is searched for in whatever
  // form it might have been logged.
  EXPECT_EQ(logs.body.find(cookie.substr(std::string("Cookie: qorv_session=").size())), std::string::npos);

  // The headless program prints one link per start, so a second sign-in comes with a
  // second start: the sessions and links of the first are gone, the new link signs in.
  const ProgramRun old = {nullptr, run.port, run.token};
  EXPECT_EQ(stop(run), 0) << run.child->output();
  run = start();
  ASSERT_NE(run.port, 0);
  EXPECT_NE(run.token, old.token);
  EXPECT_EQ(invoke("get_logs", "{}", {cookie, "x-qorv: 1"}).status, 401u);
  // get() uses the port of the new run, so this offers the old token to the new program; `old`
  // keeps a copy because `run` has been replaced.
  auto stale = get(old.link_target());
  EXPECT_EQ(stale.status, 403u);
  EXPECT_EQ(stale.body, kExpiredPage);
  // The same cookie made the sign-in route skip Set-Cookie before the restart. The new program
  // does not know the session, so the link is traded and a new cookie comes.
  auto second = get(run.link_target(), {cookie});  // a browser still holding the old cookie
  EXPECT_EQ(second.status, 303u);
  ASSERT_TRUE(second.has("Set-Cookie"));
  const std::string second_cookie =
      "Cookie: " + second.header("Set-Cookie").substr(0, second.header("Set-Cookie").find(';'));
  EXPECT_NE(second_cookie, cookie);
  EXPECT_EQ(invoke("get_logs", "{}", {second_cookie, "x-qorv: 1"}).status, 200u);
}

// The table pins status, type and text together, since the front end shows these texts. The quit
// command is last because it ends the program that the other requests need.
TEST_F(PanelProgram, CommandRouteAnswersWithItsExactTexts) {
  ASSERT_NE(run.port, 0);
  const std::string cookie = sign_in(run);
  const std::vector<std::string> ok{cookie, "X-QORV: 1"};
  const std::string json = "application/json";
  const std::string plain = "text/plain; charset=utf-8";
  // 128 opening brackets: the parser gives up at the 128th, hence column 128 in the expected text.
  // The 127 levels of `deep_ok` further down are the deepest it takes.
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  struct Case {
    const char* why;
    std::string method;
    std::string command;
    std::string body;
    std::vector<std::string> headers;
    unsigned status;
    std::string type;
    std::string answer;
  };
  // Rows that break several rules at once fix the order of the checks. A name with bad UTF-8 wins
  // over a body that is too long, that wins over a missing session, and a missing session wins
  // over a missing x-qorv header. The body limit is 2097152 bytes, so 2097153 spaces are one too
  // many. A missing argument is read as null, which is why the texts speak of null for a field
  // that was not sent.
  const Case cases[] = {
      {"no session", "POST", "get_state", "{}", {"x-qorv: 1"}, 401, "", ""},
      {"an unknown session",
       "POST",
       "get_state",
       "{}",
       {"Cookie: qorv_session=" + std::string(64, '0'), "x-qorv: 1"},
       401,
       "",
       ""},
      {"no session, no header", "POST", "get_state", "{}", {}, 401, "", ""},
      {"no x-qorv", "POST", "get_state", "{}", {cookie}, 403, "", ""},
      {"GET", "GET", "get_state", "", ok, 405, "", ""},
      {"no command name", "POST", "", "{}", ok, 405, "", ""},
      {"two segments", "POST", "a/b", "{}", ok, 405, "", ""},
      {"over the limit, no session",
       "POST",
       "get_state",
       std::string(2097153, ' '),
       {},
       413,
       plain,
       "Failed to buffer the request body: length limit exceeded"},
      {"bad UTF-8 name", "POST", "%FF", "{}", ok, 400, plain, "Invalid URL: Invalid UTF-8 in `command`"},
      {"bad UTF-8 name before the body",
       "POST",
       "%FF",
       std::string(2097153, ' '),
       {},
       400,
       plain,
       "Invalid URL: Invalid UTF-8 in `command`"},
      {"not JSON", "POST", "get_state", "x", ok, 400, json, R"("expected value at line 1 column 1")"},
      {"trailing characters", "POST", "get_state", "{} x", ok, 400, json,
       R"("trailing characters at line 1 column 4")"},
      {"white space only", "POST", "get_state", " ", ok, 400, json,
       R"("EOF while parsing a value at line 1 column 1")"},
      {"128 levels", "POST", "get_state", deep, ok, 400, json, R"("recursion limit exceeded at line 1 column 128")"},
      {"unknown name", "POST", "GET_STATE", "{}", ok, 422, json, R"("unknown command `GET_STATE`")"},
      {"window only", "POST", "open_url", R"({"url":"https://example.org"})", ok, 422, json,
       R"("unknown command `open_url`")"},
      {"window only", "POST", "open_in_browser", "{}", ok, 422, json, R"("unknown command `open_in_browser`")"},
      {"missing text", "POST", "open_folder", "", ok, 422, json,
       R"("invalid `which`: invalid type: null, expected a string")"},
      {"a command's own refusal", "POST", "open_folder", R"({"which":"nowhere"})", ok, 422, json,
       R"("unknown folder")"},
      {"wrong kind", "POST", "set_autostart", R"({"enabled":1})", ok, 422, json,
       R"("invalid `enabled`: invalid type: integer `1`, expected a boolean")"},
      {"first missing argument", "POST", "jellyfin_setup", R"({"serverName":"s"})", ok, 422, json,
       R"("invalid `username`: invalid type: null, expected a string")"},
      {"settings not an object", "POST", "update_settings", R"({"settings":"x"})", ok, 422, json,
       R"("invalid `settings`: invalid type: string \"x\", expected struct Settings")"},
      {"a refused setting", "POST", "update_settings", R"({"settings":{"syncplay":{"port":80}}})", ok, 422, json,
       R"("Syncplay port must be between 1024 and 65535")"},
      {"no result", "POST", "clear_logs", "{}", ok, 200, json, "null"},
      {"x-qorv empty, any case", "POST", "clear_logs", "{}", {cookie, "X-Qorv:"}, 200, json, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The table is const and the Host line has to be added, so the headers are copied; it goes
    // first, as in get().
    std::vector<std::string> headers = c.headers;
    headers.insert(headers.begin(), run.host());
    auto r = send_request(run.port, c.method, "/api/invoke/" + c.command, headers, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Type"), c.type);
    EXPECT_EQ(r.body, c.answer);
  }

  // Bodies that run get_state: none, non-objects, the limit exactly; an escaped name.
  const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  // get_state needs no arguments, so bodies that are not objects are accepted. The last one is
  // exactly at the limit: 2 characters and 2097150 spaces make 2097152.
  for (std::string body : {std::string(), std::string("null"), std::string("[]"), std::string("5"), deep_ok,
                           std::string("{}") + std::string(2097150, ' ')}) {
    // One of the bodies is 2 MiB long, so the trace shows its first eight characters.
    SCOPED_TRACE(body.substr(0, 8));
    auto r = invoke("get%5Fstate", body, ok);
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("Content-Type"), json);
    // Members sorted by key, compact.
    EXPECT_TRUE(r.body.starts_with(R"({"addresses":{)")) << r.body.substr(0, 40);
    EXPECT_NE(r.body.find(R"("upnp":{)"), std::string::npos);
    EXPECT_TRUE(r.body.ends_with(R"("version":")" + testsupport::kVersion + R"("})"))
        << r.body.substr(r.body.size() - 40);
    EXPECT_EQ(r.body.find('\n'), std::string::npos);
  }

  // Quit answers null (if the answer beats the exit) and the program ends in order.
  auto quit = invoke("quit_app", "{}", ok);
  // Status 0 stands for no answer read, as the program may be gone before it is sent; that outcome
  // is accepted and the exit below is what has to hold.
  if (quit.status != 0) {
    EXPECT_EQ(quit.status, 200u);
    EXPECT_EQ(quit.body, "null");
  }
  // No signal is sent, so the exit shows that the command alone ends the program.
  EXPECT_EQ(run.child->wait_exit(), 0) << run.child->output();
  EXPECT_NE(run.child->output().find("tavrelunequenvale_lib::orchestrator: shutting down"), std::string::npos);
  run.child.reset();
}

// The data of every "status" event in an event-stream body, in order.
std::vector<nlohmann::ordered_json> status_events(const std::string& body) {
  // The ordered type keeps the members as they were sent; with plain json they would be sorted,
  // and the check of the declared order could not work.
  std::vector<nlohmann::ordered_json> out;
  const std::string start = "event: status\ndata: ";
  // `start` has 20 characters. In "event: status\ndata: {}\n\n" the blank line is found at 22, so
  // the data is 22 - 0 - 20 = 2 characters long, "{}".
  for (auto at = body.find(start); at != std::string::npos; at = body.find(start, at + 1)) {
    const auto end = body.find("\n\n", at);
    // An event whose blank line has not arrived yet is left for a later call, so this can run on a
    // stream that is still growing.
    if (end == std::string::npos) break;
    out.push_back(nlohmann::ordered_json::parse(body.substr(at + start.size(), end - at - start.size())));
  }
  return out;
}

// One stream is opened first and kept through both settings changes, so what it receives can be
// matched with each command. Turning access off ends the panel for good in this run, so the checks
// after it use the saved file and the program's output instead of requests.
TEST_F(PanelProgram, EventStreamFollowsSettingsAndEndsWhenBrowserAccessIsTurnedOff) {
  ASSERT_NE(run.port, 0);
  EXPECT_EQ(get("/api/events").status, 401u);
  EXPECT_EQ(get("/api/events", {"Cookie: qorv_session=" + std::string(64, '0')}).status, 401u);
  const std::string cookie = sign_in(run);
  const std::vector<std::string> ok{cookie, "x-qorv: 1"};

  // The stream needs the cookie but not x-qorv: a browser's EventSource cannot send headers of its
  // own.
  ChunkedStream stream(run.port, "/api/events", {run.host(), cookie});
  const std::string head = stream.head();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Cache-Control: no-cache\r\n"), std::string::npos) << head;

  // A settings change: the page's whole settings, one field changed.
  auto state = invoke("get_state", "", ok);
  ASSERT_EQ(state.status, 200u);
  // update_settings is given the whole settings object, so the test changes fields in the answer
  // of get_state. The same object serves the second change too, which therefore still carries the
  // new motd.
  auto settings = nlohmann::json::parse(state.body)["settings"];
  settings["syncplay"]["motd"] = "from the panel test";
  auto changed = invoke("update_settings", nlohmann::json{{"settings", settings}}.dump(), ok);
  ASSERT_EQ(changed.status, 200u) << changed.body;
  // Called again as the body grows. Looking through all events, not just the newest, keeps a
  // status sent for another reason from hiding the change.
  const auto has_motd = [](const std::string& body) {
    for (const auto& e : status_events(body))
      if (e.at("settings").at("syncplay").at("motd") == "from the panel test") return true;
    return false;
  };
  ASSERT_TRUE(stream.until(has_motd)) << stream.body();
  // The event carries the snapshot in its declared order, unlike the sorted command answer.
  std::vector<std::string> keys;
  // There is at least one event, as until() has just found one. It is copied because the list is a
  // temporary, and a reference into it would dangle.
  const auto first = status_events(stream.body()).front();
  for (const auto& member : first.items()) keys.push_back(member.key());
  const std::vector<std::string> declared{
      "version", "settings",  "duckdnsTokenSet", "jellyfinSignedIn", "syncplay", "jellyfin", "tls",
      "upnp",    "addresses", "update"};
  EXPECT_EQ(keys, declared);

  // Browser access off: the answer comes, then the stream gets the status with access
  // off and ends cleanly.
  settings["browser"]["enabled"] = false;
  auto off = invoke("update_settings", nlohmann::json{{"settings", settings}}.dump(), ok);
  ASSERT_EQ(off.status, 200u) << off.body;
  EXPECT_EQ(nlohmann::json::parse(off.body)["settings"]["browser"]["enabled"], false);
  ASSERT_TRUE(stream.ended()) << stream.body();
  const auto events = status_events(stream.body());
  ASSERT_FALSE(events.empty());
  // The last status is the one that counts: earlier ones in the same stream still show access
  // turned on.
  EXPECT_EQ(events.back().at("settings").at("browser").at("enabled"), false);
  EXPECT_TRUE(stream.closed_by_server());
  // Every piece of the stream is a keep-alive or a named event with one data line.
  const std::string& body = stream.body();
  // Walks the body from blank line to blank line. A rest without one fails the assertion, so a
  // stream cut off inside an event does not pass for a clean end.
  for (std::size_t at = 0; at < body.size();) {
    const auto end = body.find("\n\n", at);
    ASSERT_NE(end, std::string::npos) << body.substr(at);
    const std::string piece = body.substr(at, end - at);
    // One newline inside the piece means an event line and a data line; data spread over two lines
    // would give two.
    const bool named = (piece.starts_with("event: status\ndata: {") || piece.starts_with("event: log\ndata: {")) &&
                       std::count(piece.begin(), piece.end(), '\n') == 1;
    EXPECT_TRUE(named || piece == ":") << piece;
    at = end + 2;
  }

  // The choice is saved and the panel is off.
  const auto saved = nlohmann::json::parse(read_file(home / "config" / "settings.json"), nullptr, false);
  EXPECT_EQ(saved["browser"]["enabled"], false) << saved.dump();
  EXPECT_EQ(saved["syncplay"]["motd"], "from the panel test");
  EXPECT_TRUE(run.child->wait_for_output("tavrelunequenvale_lib::web: browser control panel turned off\n"))
      << run.child->output();

  // Started again with browser access off, the headless program has no link to print.
  EXPECT_EQ(stop(run), 0);
  Child again({testsupport::program_path().string()}, env());
  // The program keeps running without a panel, so the test waits for this message and then has to
  // end it with a signal.
  ASSERT_TRUE(again.wait_for_output("could not open the control panel in a browser", std::chrono::seconds(60)))
      << again.output();
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait_exit(), 0);
  EXPECT_NE(again.output().find("error=Browser access is turned off. Turn it on in the Dashboard."), std::string::npos)
      << again.output();
  EXPECT_EQ(again.output().find("Open in a browser:"), std::string::npos) << again.output();
  // stop() left the pointer set to a child that has already exited.
  run.child.reset();
}

TEST_F(PanelProgram, ASecondLaunchPrintsAFreshLinkThatSignsIn) {
  ASSERT_NE(run.port, 0);
  // The panel tells the front end that it runs without a display, signed in or not.
  EXPECT_EQ(invoke("get_state", "{}", {"x-qorv: 1"}).header("X-QORV-Headless"), "1");
  const std::string first_cookie = sign_in(run);
  EXPECT_EQ(invoke("get_state", "{}", {first_cookie, "x-qorv: 1"}).header("X-QORV-Headless"), "1");
  struct Case {
    const char* why;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"a plain second launch", {}},
      {"--minimized starts nothing new either", {"--minimized"}},
  };
  // Tokens that must not sign in again, starting with the one sign_in() has just used. Each round
  // adds its own, so the second round tries two old links and shows that a new link does not
  // revive them.
  std::vector<std::string> spent{run.token};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto [code, out] = launch_again(c.args);
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(out.find("started"), std::string::npos) << "the second launch runs nothing: " << out;
    const auto links = printed_links(out);
    ASSERT_EQ(links.size(), 1u) << out;
    // The second launch has no panel of its own; its link leads to the port of the copy already
    // running.
    EXPECT_EQ(links[0].first, run.port);
    for (const auto& old : spent) EXPECT_NE(links[0].second, old);
    // The running copy prints the same link in its own terminal.
    EXPECT_TRUE(run.child->wait_for_output(links[0].second)) << run.child->output();

    // A browser without a cookie signs in with it; every earlier link stays spent.
    auto signed_in = get("/api/auth?token=" + links[0].second);
    EXPECT_EQ(signed_in.status, 303u);
    EXPECT_EQ(signed_in.header("Location"), "/");
    const std::string cookie =
        "Cookie: " + signed_in.header("Set-Cookie").substr(0, signed_in.header("Set-Cookie").find(';'));
    ASSERT_TRUE(signed_in.has("Set-Cookie"));
    // Done before the old links are tried, so the new session is known to work on its own.
    EXPECT_EQ(invoke("get_logs", "{}", {cookie, "x-qorv: 1"}).status, 200u);
    for (const auto& old : spent) {
      auto refused = get("/api/auth?token=" + old);
      EXPECT_EQ(refused.status, 403u);
      EXPECT_EQ(refused.body, kExpiredPage);
    }
    spent.push_back(links[0].second);
  }
  // The first browser is still signed in: a second launch signs nobody out.
  EXPECT_EQ(invoke("get_logs", "{}", {first_cookie, "x-qorv: 1"}).status, 200u);
}

TEST_F(PanelProgram, ASecondLaunchTurnsBrowserAccessBackOn) {
  // The fixture's copy has browser access on, and this test needs a start with it off, so that
  // copy has to go before the settings are replaced.
  ASSERT_EQ(stop(run), 0);
  run.child.reset();
  write_settings([](config::Settings& s) { s.browser.enabled = false; });
  // This copy prints no link, so start() would wait in vain for one. It is held outside `run`, and
  // the requests below are therefore built by hand with the port from the second launch.
  Child first({testsupport::program_path().string()}, env());
  // The first copy has to be up before the next launch, or that one could become the running copy
  // itself.
  ASSERT_TRUE(first.wait_for_output("could not open the control panel in a browser")) << first.output();

  const auto [code, out] = launch_again();
  EXPECT_EQ(code, 0) << out;
  const auto links = printed_links(out);
  ASSERT_EQ(links.size(), 1u) << out << "\n--- running copy:\n" << first.output();

  // Saved as the Dashboard's switch saves it.
  const auto saved = nlohmann::json::parse(read_file(home / "config" / "settings.json"), nullptr, false);
  EXPECT_EQ(saved["browser"]["enabled"], true) << saved.dump();
  EXPECT_TRUE(first.wait_for_output("browser control panel on")) << first.output();

  const std::string host = "Host: 127.0.0.1:" + std::to_string(links[0].first);
  auto signed_in = send_request(links[0].first, "GET", "/api/auth?token=" + links[0].second, {host});
  EXPECT_EQ(signed_in.status, 303u);
  ASSERT_TRUE(signed_in.has("Set-Cookie"));
  const std::string cookie =
      "Cookie: " + signed_in.header("Set-Cookie").substr(0, signed_in.header("Set-Cookie").find(';'));
  // Asks the running copy as well, so the saved file and the settings in use are both known to
  // have changed.
  auto state = send_request(links[0].first, "POST", "/api/invoke/get_state", {host, cookie, "x-qorv: 1"}, "{}");
  ASSERT_EQ(state.status, 200u);
  EXPECT_EQ(nlohmann::json::parse(state.body)["settings"]["browser"]["enabled"], true);

  // Already on: a further launch only makes another link.
  const auto [again_code, again_out] = launch_again();
  EXPECT_EQ(again_code, 0);
  EXPECT_EQ(printed_links(again_out).size(), 1u) << again_out;
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(), 0) << first.output();
}

// A Unix socket address on Linux holds 108 bytes for the path, closing zero included. The test
// makes the usual place longer than that and checks that a second launch still finds the first.
TEST_F(PanelProgram, ARuntimeFolderTooLongForASocketStillKeepsOneCopy) {
  ASSERT_EQ(stop(run), 0);
  run.child.reset();
  // A home of /tmp/tq-panel-4242-7 has 20 characters; the slash and 100 letters make 121, and the
  // folder and socket name add 37, so the path has 158.
  runtime_dir = home / std::string(100, 'r');
  fs::create_directories(runtime_dir);
  ::chmod(runtime_dir.c_str(), 0700);
  // Makes sure that the path really is too long, so the test cannot pass by using the ordinary
  // place.
  ASSERT_GT((runtime_dir / "com.tavrelune.quenvale/instance.sock").string().size(), 108u);
  // env() picks up the changed runtime_dir, here and in launch_again(), so both copies start from
  // the same long folder.
  run = start();
  ASSERT_NE(run.port, 0) << "the first copy runs";
  const auto [code, out] = launch_again();
  EXPECT_EQ(code, 0) << out;
  const auto links = printed_links(out);
  ASSERT_EQ(links.size(), 1u) << out;
  EXPECT_EQ(links[0].first, run.port) << "handed over to the running copy";
  EXPECT_EQ(get("/api/auth?token=" + links[0].second).status, 303u);
  EXPECT_EQ(stop(run), 0);
  run.child.reset();
  // TearDown() removes `home` alone, so the folder that holds the socket for this case is removed
  // here.
  fs::remove_all(platform::single_instance::socket_path(runtime_dir / "com.tavrelune.quenvale").parent_path());
}

// Another account of the machine shares the loopback address, runs curl and reads every
// process's arguments: it reaches the port and nothing beyond it.
TEST_F(PanelProgram, AnotherAccountGetsNoAnswerWithAFreshLinkOrTheOwnersCookie) {
  ASSERT_NE(run.port, 0);
  const auto other = testsupport::another_account();
  // Acting as another user takes root's rights, so an ordinary run skips the test and does not
  // fail.
  if (!other) GTEST_SKIP() << "only root can act as another account here; the owner check is not tested";
  const std::string base = "http://127.0.0.1:" + std::to_string(run.port);
  const std::string data_line = "Folder: " + (home / "data").string();
  // curl ends with 52 when the server closes without a reply and with 56 when receiving fails, as
  // on a reset. Both mean that the connection was dropped unanswered; a 403 would be an answer and
  // fails here.
  auto refused = [&](const char* why, std::vector<std::string> args) {
    SCOPED_TRACE(why);
    const auto [code, printed] = testsupport::curl_as(*other, std::move(args));
    EXPECT_TRUE(code == 52 || code == 56) << "curl exit " << code << ": " << printed;
    EXPECT_EQ(printed.find("HTTP/"), std::string::npos) << printed;
  };

  // The link the program printed is still fresh: the other account cannot trade it.
  refused("a fresh link", {base + run.link_target()});
  refused("the start page", {base + "/"});
  const std::string cookie = sign_in(run);  // still unused, so the owner signs in with it

  // With the owner's cookie, no command runs for the other account.
  const std::vector<std::string> with_cookie = {"-X", "POST", "-H", cookie, "-H", "x-qorv: 1", "-d"};
  // `with_cookie` ends with -d, so the body has to be the next argument and the address comes
  // after it.
  auto command = [&](const std::string& name, const std::string& body) {
    auto args = with_cookie;
    args.push_back(body);
    args.push_back(base + "/api/invoke/" + name);
    return args;
  };
  refused("get_state with the owner's cookie", command("get_state", "{}"));
  refused("open_folder with the owner's cookie", command("open_folder", R"({"which":"data"})"));
  refused("the event stream with the owner's cookie", {"-H", cookie, base + "/api/events"});
  // Has to be checked before the owner's own open_folder below, which prints this very line. The
  // wait there also proves that the line is the right sign to look for.
  EXPECT_EQ(run.child->output().find(data_line), std::string::npos) << "open_folder ran for the other account";

  // The owner's own requests run.
  EXPECT_EQ(invoke("get_state", "{}", {cookie, "x-qorv: 1"}).status, 200u);
  EXPECT_EQ(invoke("open_folder", R"({"which":"data"})", {cookie, "x-qorv: 1"}).status, 200u);
  EXPECT_TRUE(run.child->wait_for_output(data_line)) << run.child->output();

  // One line for the account, however often it knocked; nothing of the link in it.
  const std::string said = "browser control panel refused another account uid=" + std::to_string(*other);
  std::size_t lines = 0;
  // Five requests were refused above, and the message for this account id still has to appear
  // once. Each search starts one character after the last hit.
  for (auto at = run.child->output().find(said); at != std::string::npos; at = run.child->output().find(said, at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << run.child->output();
}

}  // namespace
