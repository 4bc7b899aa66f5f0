/*
 * Runs the Jellyfin HTTP client against a scripted local server and checks the exact text or
 * parsed value a caller gets back. The network tests share one shape: a coroutine handed to
 * on_loop builds a client on the chosen port and returns its result, and the assertions run once
 * on_loop has returned. The header, query and parsing tests call the API directly, with no server
 * and no loop. Cases sit in tables whose first column feeds SCOPED_TRACE, so a failure names its
 * row.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "fakes/http_server.h"
#include "jellyfin/api/client.h"
#include "support/eventually.h"
#include "support/ports.h"
#include "support/versions.h"

namespace asio = boost::asio;
namespace api = jellyfin::api;
namespace http = net::http;

namespace {

using Reply = std::function<void(fakes::HttpServer::Exchange&)>;

// T cannot be deduced from the callable, so each call names it. The lambdas passed in capture
// locals by reference, which works because the result comes back by value before the caller's
// frame moves on.
template <class T, class F>
T on_loop(F make) {
  return fakes::run_on_context<T>(std::move(make));
}

// Reserved, so nothing listens there.
std::uint16_t closed_port() { return testsupport::reserve_port(); }

// The text is built as operation, status with reason, then the trimmed body if something is left
// of it. 401 and 403 have fixed wording instead, and there the body is ignored.
TEST(JellyfinSend, EveryFailureReadsWithTheOperationFirst) {
  // One byte over the limit. Together with the row of exactly 300 bytes it pins the boundary: 300
  // is kept whole, 301 is dropped entirely and not cut down.
  const std::string long_body(301, 'x');
  struct Case {
    const char* why;
    int status;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {"short body, white space trimmed", 500, "  it broke \r\n", "server info: 500 Internal Server Error: it broke"},
      {"empty body ends after the reason", 500, "", "server info: 500 Internal Server Error"},
      {"blank body counts as empty", 502, " \n ", "server info: 502 Bad Gateway"},
      {"body over 300 bytes is left out", 404, long_body, "server info: 404 Not Found"},
      {"exactly 300 bytes is kept", 404, std::string(300, 'y'), "server info: 404 Not Found: " + std::string(300, 'y')},
      {"401 whatever the body", 401, "denied", "server info: not signed in to Jellyfin (401)"},
      {"403 whatever the body", 403, "nope", "server info: not allowed (403)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The server lives for one round of the loop, so the handler may hold c by reference.
    fakes::HttpServer server([&](fakes::HttpServer::Exchange& ex) { ex.reply(c.status, c.body); });
    auto out = on_loop<std::expected<api::PublicInfo, std::string>>(
        [&](asio::any_io_executor) -> asio::awaitable<std::expected<api::PublicInfo, std::string>> {
          api::JellyfinClient client(server.port(), "dev", std::nullopt);
          co_return co_await client.public_info();
        });
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), c.expected);
  }
}

TEST(JellyfinSend, UnreachableServerIsReportedAtOnceWithTheUrl) {
  const auto port = closed_port();
  auto out = on_loop<std::expected<http::Response, api::Failure>>(
      [&](asio::any_io_executor) -> asio::awaitable<std::expected<http::Response, api::Failure>> {
        api::JellyfinClient client(port, "dev", std::string("tok"));
        auto request = client.request(http::Method::post, "/Library/Refresh");
        co_return co_await api::send(client, std::move(request), "rescan");
      });
  ASSERT_FALSE(out);
  // Status 0 means that no HTTP reply arrived, which lets a caller tell this case from an error
  // status without reading the text.
  EXPECT_EQ(out.error().status, 0);
  // The exact match also shows that the token given to the client stays out of the message.
  EXPECT_EQ(out.error().text, "rescan: Jellyfin is not reachable (error sending request for url (http://127.0.0.1:" +
                                  std::to_string(port) + "/Library/Refresh))");
}

TEST(JellyfinSend, TheTimeLimitEndsASilentServer) {
  // The handler sends no reply and waits for the client to leave, so the 200 ms limit given to the
  // client below has to end the exchange.
  fakes::HttpServer server(
      [](fakes::HttpServer::Exchange& ex) { testsupport::eventually([&] { return ex.client_gone(); }); });
  auto out = on_loop<std::expected<http::Response, api::Failure>>(
      [&](asio::any_io_executor) -> asio::awaitable<std::expected<http::Response, api::Failure>> {
        api::JellyfinClient client(server.port(), "dev", std::nullopt, std::chrono::milliseconds(200));
        auto request = client.request(http::Method::get, "/System/Info/Public");
        co_return co_await api::send(client, std::move(request), "server info");
      });
  // Running out of time reads the same as a refused connection; the text does not mention the
  // limit.
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text, "server info: Jellyfin is not reachable (error sending request for url (" +
                                  server.url("/System/Info/Public") + "))");
}

// What counts is how far the reply got. Once the status line is in, the server was reachable, and
// a broken body must not turn that into a connection error.
TEST(JellyfinSend, AReplyWhoseBodyBreaksOffIsABodyErrorNotAnUnreachableServer) {
  struct Case {
    const char* why;
    std::string sent;  // then the server hangs up
    std::string sign_in, server_info;
  };
  const std::string body_error = "request or response body error";
  // Each head promises 100 bytes and far fewer follow, for example 6 in "it bro". A 2xx reply is
  // useless without its body, so the body error is reported, without the operation in front. For
  // other statuses the head already decides the message, and the partial text is left out.
  const Case cases[] = {
      {"2xx with its body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"AccessToken\":\"t", body_error,
       body_error},
      {"another status: the reply without its body",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\nit bro", "sign in: 500 Internal Server Error",
       "server info: 500 Internal Server Error"},
      {"a 401 stays a wrong password", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 100\r\n\r\nno",
       "Wrong Jellyfin username or password", "server info: not signed in to Jellyfin (401)"},
      {"hung up before any answer: not reachable", "",
       "sign in: Jellyfin is not reachable (error sending request for url (",
       "server info: Jellyfin is not reachable ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The same handler serves both calls below, so sign-in and server info each meet the same
    // broken reply.
    fakes::HttpServer server([&](fakes::HttpServer::Exchange& ex) {
      ex.write_raw(c.sent);
      ex.hang_up();
    });
    auto out = on_loop<std::pair<std::string, std::string>>(
        [&](asio::any_io_executor) -> asio::awaitable<std::pair<std::string, std::string>> {
          api::JellyfinClient client(server.port(), "dev", std::nullopt);
          auto signed_in = co_await client.authenticate("a", "b");
          auto info = co_await client.public_info();
          co_return std::pair{signed_in ? std::string("signed in") : signed_in.error(),
                              info ? std::string("info") : info.error()};
        });
    // An expected text ending in an open bracket is a prefix, since the rest holds the URL and
    // port. Only sign_in is tested for this, so a row must use prefixes in both columns or in
    // neither.
    if (c.sign_in.ends_with("(")) {
      EXPECT_TRUE(out.first.starts_with(c.sign_in)) << out.first;
      EXPECT_TRUE(out.second.starts_with(c.server_info)) << out.second;
    } else {
      EXPECT_EQ(out.first, c.sign_in);
      EXPECT_EQ(out.second, c.server_info);
    }
  }
}

// Quotes are removed from the parts and not escaped: box"one becomes boxone. The environment is
// shared by the whole process, so the variables are unset again along the way.
TEST(JellyfinClient, AuthorizationHeaderCarriesNoQuotesOfItsParts) {
  ::setenv("COMPUTERNAME", "box\"one", 1);
  api::JellyfinClient anonymous(8096, "", std::nullopt);
  // Without a token the Token part is missing altogether, while an empty device id still appears
  // as DeviceId="".
  EXPECT_EQ(anonymous.authorization(),
            R"(MediaBrowser Client="TavreluneQuenvale", Device="boxone", DeviceId="", Version=")" +
                testsupport::kVersion + R"(")");
  api::JellyfinClient signed_in(8096, "d\"ev", std::string("to\"k\"en"));
  EXPECT_EQ(signed_in.authorization(),
            R"(MediaBrowser Client="TavreluneQuenvale", Device="boxone", DeviceId="dev", Version=")" +
                testsupport::kVersion + R"(", Token="token")");
  // This builds a request without sending it, so no server has to listen on 8096.
  EXPECT_EQ(signed_in.request(http::Method::get, "/a/b").url, "http://127.0.0.1:8096/a/b");

  ::setenv("COMPUTERNAME", "", 1);
  ::setenv("HOSTNAME", "other", 1);
  // COMPUTERNAME wins as soon as it is set, even when empty, so HOSTNAME is not consulted here. It
  // gets its turn only after the unset below.
  EXPECT_EQ(api::device_name(), "TavreluneQuenvale") << "an empty chosen name falls back to the product";
  ::unsetenv("COMPUTERNAME");
  EXPECT_EQ(api::device_name(), "other");
  ::unsetenv("HOSTNAME");
  EXPECT_EQ(api::device_name(), "TavreluneQuenvale");
}

TEST(JellyfinClient, QueryPairsAreFormEncodedInOrder) {
  api::JellyfinClient client(1, "", std::nullopt);
  auto r = client.request(http::Method::post, "/Library/VirtualFolders");
  // The values hold the characters that matter to a query: & and = must be encoded or "a&b=c"
  // would start a second pair, a space becomes +, and ü becomes its two UTF-8 bytes, C3 and BC.
  api::add_query(r, {{"name", "My Films"}, {"paths", "C:\\Media\\a&b=c"}, {"x", "ü"}});
  EXPECT_EQ(r.url, "http://127.0.0.1:1/Library/VirtualFolders?name=My+Films&paths=C%3A%5CMedia%5Ca%26b%3Dc&x=%C3%BC");
}

// Only a string AccessToken is required. A missing or mistyped user id becomes empty, and a
// missing or mistyped name falls back to the one passed to authenticate, here "given".
TEST(JellyfinAuthenticate, RepliesAndFailures) {
  struct Case {
    const char* why;
    int status;
    std::string body;
    std::string error;  // empty: success
    std::string user_id, user_name;
  };
  const Case cases[] = {
      {"full reply", 200, R"({"AccessToken":"t1","User":{"Id":"u1","Name":"Admin"}})", "", "u1", "Admin"},
      {"no user object", 200, R"({"AccessToken":"t1"})", "", "", "given"},
      {"user fields of the wrong type", 200, R"({"AccessToken":"t1","User":{"Id":5,"Name":null}})", "", "", "given"},
      {"no token", 200, R"({"User":{}})", "sign in: no access token in reply"},
      {"token a number", 200, R"({"AccessToken":5})", "sign in: no access token in reply"},
      {"reply not an object", 200, R"([1])", "sign in: no access token in reply"},
      {"not JSON", 200, "<html>", "error decoding response body"},
      {"wrong password", 401, "", "Wrong Jellyfin username or password"},
      {"another status keeps its text", 500, "oops", "sign in: 500 Internal Server Error: oops"},
      {"a body mentioning 401 is not a wrong password", 500, "error 401",
       "sign in: 500 Internal Server Error: error 401"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::string request_body;
    fakes::HttpServer server([&](fakes::HttpServer::Exchange& ex) {
      // Stored before the reply goes out, so it is filled by the time authenticate has its answer.
      request_body = ex.request.body();
      ex.reply(c.status, c.body);
    });
    auto out = on_loop<std::expected<api::AuthResult, std::string>>(
        [&](asio::any_io_executor) -> asio::awaitable<std::expected<api::AuthResult, std::string>> {
          api::JellyfinClient client(server.port(), "dev", std::nullopt);
          co_return co_await client.authenticate("given", "p\"w");
        });
    // Compared as text, so the key order counts as well: Pw comes before Username.
    EXPECT_EQ(request_body, R"({"Pw":"p\"w","Username":"given"})");
    if (c.error.empty()) {
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ(out->token, "t1");
      EXPECT_EQ(out->user_id, c.user_id);
      EXPECT_EQ(out->user_name, c.user_name);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), c.error);
    }
  }
}

// A closed port whose number contains "401" must still read as unreachable.
TEST(JellyfinAuthenticate, UnreachableIsNeverAWrongPassword) {
  std::uint16_t port = 0;
  // Every candidate contains 401, so code that searched the message for that number would take the
  // port for a status.
  for (std::uint16_t p : {4010, 4011, 14010, 24010, 34010, 40100, 40101}) {
    asio::io_context io;
    boost::system::error_code ec;
    asio::ip::tcp::acceptor a(io);
    a.open(asio::ip::tcp::v4());
    // A successful bind proves that nobody holds the port. The acceptor never listens and closes
    // at the end of the round, leaving the port free. A port in use sets ec and the next one is
    // tried.
    a.bind({asio::ip::make_address("127.0.0.1"), p}, ec);
    if (!ec) {
      port = p;
      break;
    }
  }
  ASSERT_NE(port, 0);
  auto out = on_loop<std::expected<api::AuthResult, std::string>>(
      [&](asio::any_io_executor) -> asio::awaitable<std::expected<api::AuthResult, std::string>> {
        api::JellyfinClient client(port, "dev", std::nullopt);
        co_return co_await client.authenticate("a", "b");
      });
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().starts_with("sign in: Jellyfin is not reachable (")) << out.error();
}

TEST(JellyfinPublicInfo, ReadsTheFourFields) {
  struct Case {
    const char* why;
    const char* body;
    std::optional<api::PublicInfo> expected;
  };
  // Missing keys of an object take defaults, but a key with the wrong type or given twice rejects
  // the whole reply. The array form goes by position, and the single-element array shows that it
  // gets no such defaults.
  const Case cases[] = {
      {"all fields and extras", R"({"ServerName":"S","Version":"12.1","Id":"i","StartupWizardCompleted":true,"X":1})",
       api::PublicInfo{"S", "12.1", "i", true}},
      {"only the name", R"({"ServerName":"S"})", api::PublicInfo{"S", "", "", false}},
      {"array form", R"(["S","v","i",true])", api::PublicInfo{"S", "v", "i", true}},
      {"duplicate key", R"({"ServerName":"a","ServerName":"b"})", std::nullopt},
      {"null for a text", R"({"ServerName":null})", std::nullopt},
      {"text for the flag", R"({"StartupWizardCompleted":"true"})", std::nullopt},
      {"not JSON", "<html>", std::nullopt},
      {"short array", R"(["S"])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(api::parse_public_info(c.body), c.expected);
  }
}

}  // namespace
