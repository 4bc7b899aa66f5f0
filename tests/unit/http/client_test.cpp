/*
 * Drives the HTTP client against a local fake server and, in the second part, against a TLS server
 * with certificates made for the run. fetch() covers the plain case: it makes a client on a fresh
 * context, sends one request and hands back the result. Tests of cancelling, streaming, shutdown
 * and connection reuse write their own coroutine, because they need the client to live on, a
 * receiver for the body or a context that ends early. Server handlers run beside the test, so what
 * they report goes through atomics. Replies that stall or break off are written raw.
 */
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "fakes/http_server.h"
#include "net/http/http.h"
#include "support/eventually.h"
#include "support/ports.h"

namespace {

namespace asio = boost::asio;
namespace http = net::http;
using namespace std::chrono_literals;
using fakes::HttpServer;

// An absent header and an empty one look the same here: both give an empty field in the echoed
// text.
std::string find_header(const HttpServer::Exchange& ex, const char* name) {
  auto it = ex.request.find(name);
  return it == ex.request.end() ? "" : std::string(it->value());
}

// Echoes what it received: method, one request header and the body.
void echo(HttpServer::Exchange& ex) {
  // Fields are joined by bars, so a PUT with X-Probe "p" and no content type reads "PUT|p||put
  // body". The two reply headers serve the lookups in the tests.
  ex.reply(201,
           std::string(ex.request.method_string()) + "|" + find_header(ex, "X-Probe") + "|" +
               find_header(ex, "Content-Type") + "|" + ex.request.body(),
           {{"X-Answer", "yes"}, {"Replay-Nonce", "abc"}});
}

http::Result<http::Response> fetch(http::Options options, http::Request request, int threads = 2) {
  // The client is a local of the coroutine and so outlives the transfer it awaits. options and
  // request are captured by reference, which holds because run_on_context returns only with the
  // result.
  return fakes::run_on_context<http::Result<http::Response>>(
      [&](asio::any_io_executor ex) -> asio::awaitable<http::Result<http::Response>> {
        auto client = http::Client::create(ex, options);
        EXPECT_TRUE(client.has_value());
        co_return co_await client->send(request);
      },
      threads);
}

TEST(HttpClient, SendsEachMethodWithHeadersAndBodyAndReadsTheReply) {
  HttpServer server(echo);
  struct Case {
    http::Method method;
    const char* body;
    const char* expect;
  };
  // A HEAD reply carries headers but no body, so the text echo builds must not arrive.
  const Case cases[] = {
      {http::Method::get, "", "GET|p||"},
      {http::Method::post, "a=1&b=<2>", "POST|p||a=1&b=<2>"},
      {http::Method::put, "put body", "PUT|p||put body"},
      {http::Method::del, "", "DELETE|p||"},
      {http::Method::head, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expect);
    auto r = fetch({}, {c.method, server.url("/x"), {{"X-Probe", "p"}}, c.body});
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, c.expect);
    EXPECT_EQ(r->headers.get("x-answer"), "yes");
    EXPECT_EQ(r->headers.get("REPLAY-NONCE"), "abc");
    EXPECT_FALSE(r->headers.get("Location").has_value());
  }
}

TEST(HttpClient, PostKeepsTheCallersContentTypeAndAddsNoneOfItsOwn) {
  HttpServer server(echo);
  auto typed = fetch({}, {http::Method::post, server.url(), {{"Content-Type", "text/xml; charset=\"utf-8\""}}, "<a/>"});
  ASSERT_TRUE(typed.has_value()) << typed.error().text();
  EXPECT_EQ(typed->body, "POST||text/xml; charset=\"utf-8\"|<a/>");
  auto bare = fetch({}, {http::Method::post, server.url(), {}, "x"});
  ASSERT_TRUE(bare.has_value());
  // The empty third field matters: curl labels a POST body as a web form by default, so the client
  // has to suppress that.
  EXPECT_EQ(bare->body, "POST|||x");
}

TEST(HttpClient, RedirectsAreReportedUnlessFollowingIsSwitchedOn) {
  HttpServer server([](HttpServer::Exchange& ex) {
    if (ex.request.target() == "/old")
      ex.reply(302, "", {{"Location", "/new"}});
    else
      ex.reply(200, "arrived");
  });
  auto plain = fetch({}, {http::Method::get, server.url("/old")});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->status, 302);
  EXPECT_EQ(plain->headers.get("location"), "/new");

  auto followed = fetch({.follow_redirects = true}, {http::Method::get, server.url("/old")});
  ASSERT_TRUE(followed.has_value());
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "arrived");
  EXPECT_EQ(followed->url, server.url("/new"));
  EXPECT_FALSE(followed->headers.contains("Location")) << "headers of the redirect hop leaked into the final reply";
}

// A loop of redirects brings no answer at all: nothing of it reads as a body cut short.
TEST(HttpClient, ARedirectLoopEndsWithNoHeadReceived) {
  HttpServer server([](HttpServer::Exchange& ex) { ex.reply(302, "", {{"Location", "/again"}}); });
  // /again points to itself, so the run ends at a redirect limit. The 302 heads that did arrive do
  // not count as a received head, because none belonged to a final answer.
  auto r = fetch({.follow_redirects = true}, {http::Method::get, server.url("/again")});
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().head_received) << r.error().text();
  EXPECT_NE(r.error().message.find("redirects"), std::string::npos) << r.error().text();
}

// A reply past the limit stops being read at once, whatever its length promises, while one
// that fits exactly arrives whole.
TEST(HttpClient, AReplyLimitStopsReadingAndSaysSo) {
  constexpr std::size_t kLimit = 64 << 10;
  constexpr int kChunks = 6400;  // 400 MiB, if nobody stopped it
  std::atomic<int> sent = 0;
  HttpServer server([&](HttpServer::Exchange& ex) {
    // Exactly kLimit bytes must pass, which pins the limit as inclusive.
    if (ex.request.target() == "/fits") return ex.reply(200, std::string(kLimit, 'a'));
    ex.write_raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(std::size_t(kChunks) * kLimit) + "\r\n\r\n");
    const std::string chunk(kLimit, 'b');
    // The loop ends early once the client hangs up; that is how the test sees that reading
    // stopped. Some chunks may still go out into socket buffers, so the check below asks for fewer
    // than kChunks and not for an exact count.
    for (; sent < kChunks && !ex.client_gone(); ++sent) ex.write_raw(chunk);
  });
  auto fits = fetch({.reply_limit = kLimit}, {http::Method::get, server.url("/fits")});
  ASSERT_TRUE(fits.has_value()) << fits.error().text();
  EXPECT_EQ(fits->body.size(), kLimit);

  // The long timeout keeps a slow machine from ending the transfer with a timeout before the limit
  // does.
  auto big = fetch({.timeout = 60s, .reply_limit = kLimit}, {http::Method::get, server.url("/big")});
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind, http::Error::Kind::too_large);
  EXPECT_EQ(big.error().message, "the reply is larger than 65536 bytes");
  // The head came in before the limit was hit, so its status is kept.
  EXPECT_EQ(big.error().status, 200);
  EXPECT_LT(sent.load(), kChunks) << "the client read the whole reply";
}

TEST(HttpClient, ErrorTextsNameTheUrlWithoutItsQuery) {
  const auto closed_port = testsupport::reserve_port();  // nothing listens there
  const auto url = "http://127.0.0.1:" + std::to_string(closed_port) + "/update?domains=x&token=s3cr3t-t0ken#frag";
  auto r = fetch({}, {http::Method::get, url});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, http::Error::Kind::connect);
  const auto text = r.error().text();
  EXPECT_TRUE(text.ends_with(" for url (http://127.0.0.1:" + std::to_string(closed_port) + "/update)")) << text;
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  // Only text() adds the address, so message can be used without repeating it.
  EXPECT_EQ(r.error().message.find("for url"), std::string::npos);
  EXPECT_FALSE(r.error().head_received);
}

TEST(HttpClient, RedactsQueryFragmentAndCredentials) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The cut at ? or # works on plain text as well: the last case is no URL, yet its token goes and
  // the space before it stays. User and password go too, while the port is kept.
  const Case cases[] = {
      {"https://www.duckdns.org/update?domains=a&token=t", "https://www.duckdns.org/update"},
      {"http://user:pw@host:8080/p#x", "http://host:8080/p"},
      {"http://host/plain", "http://host/plain"},
      {"not a url ?token=t", "not a url "},
  };
  for (const auto& c : cases) EXPECT_EQ(http::redact_url(c.in), c.out) << c.in;
}

TEST(HttpClient, StatusTextUsesTheStandardReasonPhrase) {
  EXPECT_EQ(http::status_text(404), "404 Not Found");
  EXPECT_EQ(http::status_text(403), "403 Forbidden");
  EXPECT_EQ(http::status_text(500), "500 Internal Server Error");
  EXPECT_EQ(http::status_text(599), "599 <unknown status code>");
}

// Holds the reply back until the client has hung up.
void silent(HttpServer::Exchange& ex) {
  testsupport::eventually([&] { return ex.client_gone(); });
}

TEST(HttpClient, TotalTimeoutEndsAStalledRequest) {
  HttpServer server(silent);
  auto r = fetch({.timeout = 150ms}, {http::Method::get, server.url("/slow?k=v")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, http::Error::Kind::timeout);
  EXPECT_NE(r.error().message.find("timed out"), std::string::npos) << r.error().message;
  EXPECT_EQ(r.error().url, server.url("/slow"));
}

TEST(HttpClient, TimeoutAlsoCoversASlowBody) {
  HttpServer server([](HttpServer::Exchange& ex) {
    // The head promises 100 bytes and 11 follow. Since the head is complete, the error is a
    // timeout that still reports head_received.
    ex.write_raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly a part");
    silent(ex);
  });
  auto r = fetch({.timeout = 150ms}, {http::Method::get, server.url()});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, http::Error::Kind::timeout);
  EXPECT_TRUE(r.error().head_received);
}

TEST(HttpClient, AFailureAfterTheHeadKeepsItsStatus) {
  struct Case {
    const char* why;
    std::string sent;  // then the server hangs up
    bool head_received;
    int status;
  };
  // The chunked case announces 0x10, that is 16 bytes, and sends 3. In the last case the
  // connection was made and nothing came back, so the kind is still transfer, not connect, with
  // status 0 for lack of a head.
  const Case cases[] = {
      {"a 2xx body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"Access", true, 200},
      {"an error reply's body cut short", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 50\r\n\r\nbusy", true,
       503},
      {"a chunked body cut short", "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", true, 201},
      {"hung up before any answer", "", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    HttpServer server([&](HttpServer::Exchange& ex) {
      ex.write_raw(c.sent);
      ex.hang_up();
    });
    // Ten seconds is only a backstop: the hang-up must end the request, or the kind would be
    // timeout.
    auto r = fetch({.timeout = 10s}, {http::Method::get, server.url("/cut")});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, http::Error::Kind::transfer) << r.error().text();
    EXPECT_EQ(r.error().head_received, c.head_received);
    EXPECT_EQ(r.error().status, c.status);
  }
}

TEST(HttpClient, CancellingTheAwaitTakesTheTransferOffTheWire) {
  std::atomic<bool> saw_hangup = false;
  HttpServer server([&](HttpServer::Exchange& ex) {
    if (ex.request.target() == "/hold") {
      silent(ex);
      saw_hangup = true;
    } else {
      ex.reply(200, "after");
    }
  });
  using namespace asio::experimental::awaitable_operators;
  auto outcome = fakes::run_on_context<std::string>([&](asio::any_io_executor ex) -> asio::awaitable<std::string> {
    auto client = http::Client::create(ex);
    asio::steady_timer timer(ex, 100ms);
    // The || operator resumes with whichever finishes first and cancels the other. The server
    // holds /hold back, so the timer wins after 100 ms; index 0 would mean the request came back.
    auto raced = co_await (client->get(server.url("/hold")) || timer.async_wait(asio::use_awaitable));
    if (raced.index() == 0) co_return "request finished first";
    // The same client keeps working after a cancelled request.
    auto next = co_await client->get(server.url("/next"));
    co_return next ? next->body : next.error().text();
  });
  EXPECT_EQ(outcome, "after");
  EXPECT_TRUE(testsupport::eventually([&] { return saw_hangup.load(); }))
      << "the cancelled transfer still holds its connection";
}

TEST(HttpClient, AContextThatGoesAwayDropsItsTransfersUnanswered) {
  // Taking live transfers off curl calls back into the engine's socket and timer hooks
  // while it shuts down: those must still be there, and no dropped request is answered.
  std::atomic<int> on_wire = 0;
  std::atomic<int> hung_up = 0;
  HttpServer server([&](HttpServer::Exchange& ex) {
    ++on_wire;
    silent(ex);
    ++hung_up;
  });
  std::atomic<int> answered = 0;
  {
    // client is declared after io and so is destroyed before it, while the three coroutines are
    // still suspended in io. They are dropped with the context and must not run on to ++answered.
    asio::io_context io;
    auto client = http::Client::create(io.get_executor());
    ASSERT_TRUE(client.has_value());
    for (int i = 0; i < 3; ++i)
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            co_await client->get(server.url("/hold"));
            ++answered;
          },
          asio::detached);
    // Nothing else runs this context, so the poll has to drive it: io.run_for moves the client on
    // for 5 ms between looks at the counter.
    ASSERT_TRUE(testsupport::eventually([&] {
      io.run_for(5ms);
      return on_wire >= 3;
    }));
    ASSERT_EQ(on_wire, 3);
  }
  EXPECT_EQ(answered, 0);
  testsupport::eventually([&] { return hung_up >= 3; });
  EXPECT_EQ(hung_up, 3) << "a dropped transfer still holds its connection";
}

// Writes a chunked body in separate pieces.
void chunked(HttpServer::Exchange& ex) {
  ex.write_raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: application/octet-stream\r\n\r\n");
  for (std::string piece : {"alpha-", "beta-", "gamma"}) {
    // A chunk is its length in hex, a line end, the bytes and another line end: "alpha-" goes out
    // as 6, then the text. The zero-length chunk at the end closes the body.
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    ex.write_raw(size + piece + "\r\n");
    std::this_thread::sleep_for(10ms);  // apart, so the pieces can reach the client one by one
  }
  ex.write_raw("0\r\n\r\n");
}

TEST(HttpClient, ChunkedBodiesArriveWholeOrPieceByPiece) {
  HttpServer server(chunked);
  auto whole = fetch({}, {http::Method::get, server.url()});
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->body, "alpha-beta-gamma");

  std::string streamed;
  int chunks = 0, head_status = 0;
  auto r = fakes::run_on_context<http::Result<http::Response>>(
      [&](asio::any_io_executor ex) -> asio::awaitable<http::Result<http::Response>> {
        auto client = http::Client::create(ex);
        http::Request request{http::Method::get, server.url()};
        // download passes the body to the receiver in pieces and leaves body in the returned
        // response empty. The receiver gets the head each time and returns true to go on.
        co_return co_await client->download(std::move(request),
                                            [&](const http::Response& head, std::string_view chunk) {
                                              head_status = head.status;
                                              EXPECT_EQ(head.headers.get("content-type"), "application/octet-stream");
                                              streamed += chunk;
                                              ++chunks;
                                              return true;
                                            });
      });
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(streamed, "alpha-beta-gamma");
  // Neighbouring pieces may merge on the way, so three calls cannot be demanded, but a single one
  // would suggest the body was collected first.
  EXPECT_GE(chunks, 2);
  EXPECT_EQ(head_status, 200);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body.empty());
}

TEST(HttpClient, TheChunkReceiverCanStopADownload) {
  HttpServer server(chunked);
  std::string seen;
  auto r = fakes::run_on_context<http::Result<http::Response>>(
      [&](asio::any_io_executor ex) -> asio::awaitable<http::Result<http::Response>> {
        auto client = http::Client::create(ex);
        http::Request request{http::Method::get, server.url()};
        co_return co_await client->download(std::move(request), [&](const http::Response&, std::string_view chunk) {
          seen += chunk;
          // Returning false ends the transfer as aborted; the receiver is not called again, so
          // only the first piece is seen.
          return false;
        });
      });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, http::Error::Kind::aborted);
  EXPECT_EQ(seen, "alpha-");
}

TEST(HttpClient, ManyParallelRequestsOnAThreadedContextAllComplete) {
  HttpServer server([](HttpServer::Exchange& ex) { ex.reply(200, std::string(ex.request.target())); });
  auto count = fakes::run_on_context<int>(
      [&](asio::any_io_executor ex) -> asio::awaitable<int> {
        auto client = http::Client::create(ex, {.timeout = 10s});
        // Sized up front: the coroutines run on several threads and each writes its own element,
        // so the vector needs no lock as long as it is not resized.
        std::vector<std::string> bodies(24);
        std::atomic<int> done = 0;
        // The closure and the locals it refers to must outlive the coroutines started from it,
        // hence the wait on done before returning.
        auto one = [&](int i) -> asio::awaitable<void> {
          auto r = co_await client->get(server.url("/n" + std::to_string(i)));
          if (r) bodies[i] = r->body;
          ++done;
        };
        // Separate strands let the requests overlap on the four threads, while a single coroutine
        // stays in sequence.
        for (int i = 0; i < 24; ++i) asio::co_spawn(asio::make_strand(ex), one(i), asio::detached);
        asio::steady_timer t(ex);
        while (done < 24) {
          t.expires_after(5ms);
          co_await t.async_wait(asio::use_awaitable);
        }
        int ok = 0;
        for (int i = 0; i < 24; ++i) ok += bodies[i] == "/n" + std::to_string(i);
        co_return ok;
      },
      4);
  EXPECT_EQ(count, 24);
}

TEST(HttpClient, NoProxyIgnoresTheEnvironmentsProxy) {
  HttpServer server([](HttpServer::Exchange& ex) { ex.reply(200, "direct"); });
  ::setenv("http_proxy", "http://127.0.0.1:9/", 1);
  auto direct = fetch({.no_proxy = true}, {http::Method::get, server.url()});
  auto proxied = fetch({}, {http::Method::get, server.url()});
  ::unsetenv("http_proxy");
  // The results are checked after the variable is removed, so an assertion that leaves the test
  // early cannot leave the proxy set for later tests.
  ASSERT_TRUE(direct.has_value()) << direct.error().text();
  EXPECT_EQ(direct->body, "direct");
  EXPECT_FALSE(proxied.has_value()) << "the proxy variable was not in effect, so the test proves nothing";
}

// ---- TLS with a CA made for this run ----------------------------------------------------

class HttpsClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("tq-http-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const auto d = dir_.string();
    const std::string script =
        "cd '" + d +
        "' && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj /CN=tq-test-ca 2>/dev/null && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr "
        "-subj /CN=localhost 2>/dev/null && "
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext.cnf 2>/dev/null";
    ASSERT_EQ(std::system(script.c_str()), 0) << "openssl could not make the test CA";
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  static std::filesystem::path dir_;
};
std::filesystem::path HttpsClient::dir_;

TEST_F(HttpsClient, TrustsTheAddedCaAndNothingElseUnverified) {
  HttpServer server([](HttpServer::Exchange& ex) { ex.reply(200, "secure"); }, (dir_ / "server.pem").string(),
                    (dir_ / "server.key").string());
  auto trusted = fetch({.ca_file = dir_ / "ca.pem"}, {http::Method::get, server.url()});
  ASSERT_TRUE(trusted.has_value()) << trusted.error().text();
  EXPECT_EQ(trusted->body, "secure");

  // Same engine, same server, right after: no connection made with the test CA may be reused.
  auto r = fakes::run_on_context<std::pair<bool, bool>>(
      [&](asio::any_io_executor ex) -> asio::awaitable<std::pair<bool, bool>> {
        auto with_ca = http::Client::create(ex, {.ca_file = dir_ / "ca.pem"});
        auto system_only = http::Client::create(ex);
        // The order matters: the call with the test CA comes first and may leave an open
        // connection behind, which the second client must not pick up.
        auto a = co_await with_ca->get(server.url());
        auto b = co_await system_only->get(server.url());
        if (!b) EXPECT_EQ(b.error().kind, http::Error::Kind::connect) << b.error().text();
        co_return std::pair{a.has_value(), b.has_value()};
      });
  EXPECT_TRUE(r.first);
  EXPECT_FALSE(r.second) << "a server signed by an unknown CA was accepted";

  // With checking off the same server answers, which shows that the refusal above came from the
  // certificate.
  auto unverified = fetch({.verify_tls = false}, {http::Method::get, server.url()});
  EXPECT_TRUE(unverified.has_value());
}

TEST_F(HttpsClient, AnUnreadableCaFileFailsTheClient) {
  asio::io_context io;
  // The file is read when the client is created, so the error shows up without running io.
  auto missing = http::Client::create(io.get_executor(), {.ca_file = dir_ / "absent.pem"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("read CA file ")) << missing.error();
  // ext.cnf exists and can be read, but it holds no certificate.
  auto not_pem = http::Client::create(io.get_executor(), {.ca_file = dir_ / "ext.cnf"});
  EXPECT_FALSE(not_pem.has_value());
}

}  // namespace
