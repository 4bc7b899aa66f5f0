/*
 * Checks the DuckDNS side of certificate issuance against local HTTP servers: building and
 * retrying updates, reading the served address, finding the TXT record through resolvers, and
 * restoring a stored account. Tests that need a peer script its replies with Scripted, point an
 * AcmeContext at it, and drive the coroutine to its end with run or run_void. They then compare
 * the result with the request targets the peer recorded and the messages in the log. The log is
 * shared by the whole process, so tests that count messages clear it first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <fstream>

#include <boost/asio.hpp>

#include "certificates/acme.h"
#include "certificates/jws.h"
#include "certificates/manager.h"
#include "fakes/http_server.h"
#include "log/log.h"
#include "support/ports.h"

namespace {

namespace acme = certificates::acme;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives one coroutine to its end on a private io_context and hands back its value. The test
// thread blocks in io.run() until the work is done, so the results can be checked right after the
// call.
template <class T>
T run(asio::awaitable<T> work) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T v) {
    // Thrown inside the handler, the exception leaves through io.run() and fails the calling test.
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.run();
  return std::move(*out);
}

// With asio::detached an exception from the coroutine is dropped, so callers have to judge the
// outcome by its effects, such as the manager's status.
void run_void(asio::awaitable<void> work) {
  asio::io_context io;
  asio::co_spawn(io, std::move(work), asio::detached);
  io.run();
}

// A context with pauses of a millisecond or less, so retries cost no real time. The space in the
// token shows up as "s3cret+tok" in a target, which proves that query values are encoded. A
// txt_deadline of zero leaves the TXT check a single pass.
acme::AcmeContext context(std::string base) {
  acme::AcmeContext c;
  c.domain = "myhome";
  c.token = "s3cret tok";
  c.duckdns_override = std::move(base);
  c.timing.duckdns_first_retry = 1ms;
  c.timing.txt_seen_pause = 0ms;
  c.timing.txt_pass_pause = 1ms;
  c.timing.txt_deadline = 0ms;
  return c;
}

// Answers each request with the next scripted reply (the last one repeats).
struct Scripted {
  explicit Scripted(std::vector<std::pair<int, std::string>> replies)
      : replies(std::move(replies)), server([this](fakes::HttpServer::Exchange& e) {
          std::lock_guard lock(mutex);
          targets.push_back(std::string(e.request.target()));
          // Needs at least one reply, since size() - 1 would wrap on an empty list. With {502,
          // 200} the requests get 502, 200, 200 and so on.
          const auto& r = this->replies[std::min(next++, this->replies.size() - 1)];
          e.reply(r.first, r.second);
        }) {}
  std::vector<std::pair<int, std::string>> replies;
  std::mutex mutex;
  std::vector<std::string> targets;
  std::size_t next = 0;
  // Declared last: the handler uses the members above, so they must exist before the server is
  // built and outlive it when the struct is destroyed.
  fakes::HttpServer server;
};

// Matches by text alone and does not look at the level, so the message passed in must be
// distinctive enough to count.
std::vector<std::string> warnings(const std::string& message) {
  std::vector<std::string> out;
  for (const auto& e : logging::get_logs())
    if (e.message.find(message) != std::string::npos) out.push_back(e.message);
  return out;
}

TEST(DuckDnsUpdate, RetriesOnlyServerErrorsAndSendFailures) {
  logging::init(*logging::Filter::parse("trace"));
  const std::string kKo =
      "DuckDNS rejected the update for myhome.duckdns.org (KO); check that the token belongs to the account that owns "
      "this domain";
  struct Case {
    const char* why;
    std::vector<std::pair<int, std::string>> replies;
    std::expected<std::string, std::string> result;
    // Requests the peer must see in total. A 5xx that never clears gives 4, the first try and
    // three retries; a final answer gives 1.
    std::size_t requests;
  };
  const Case cases[] = {
      {"KO at once", {{200, "KO"}}, std::unexpected(kKo), 1},
      {"lower-case ok is a rejection", {{200, "ok"}}, std::unexpected(kKo), 1},
      {"500 every time", {{500, "x"}}, std::unexpected("DuckDNS HTTP 500 Internal Server Error"), 4},
      {"404 is final", {{404, "x"}}, std::unexpected("DuckDNS HTTP 404 Not Found"), 1},
      {"503 judged before an OK body", {{503, "OK"}}, std::unexpected("DuckDNS HTTP 503 Service Unavailable"), 4},
      {"blank line before OK", {{200, " \nOK\n1.2.3.4"}}, std::string(" \nOK\n1.2.3.4"), 1},
      {"recovers after a 502", {{502, ""}, {200, "OK"}}, std::string("OK"), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Scripted peer(c.replies);
    logging::clear_logs();
    // The three extra slashes must be trimmed from the base, as the targets expected below start
    // with a single one.
    auto r = run(acme::duckdns_update(context(peer.server.url("") + "///"), {{"txt", "v a"}}));
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(peer.targets.size(), c.requests);
    // One message goes with each retry, not with each failure: 4 requests log 3, a single request
    // logs none.
    EXPECT_EQ(warnings("DuckDNS update failed, retrying").size(), c.requests - 1);
    for (const auto& t : peer.targets) EXPECT_EQ(t, "/update?domains=myhome&token=s3cret+tok&txt=v+a&verbose=true");
  }
}

// A refused connection is retried like a server error. The URL being requested carries the token,
// so neither the returned error nor a log line at any level may quote it.
TEST(DuckDnsUpdate, UnreachableEndpointNamesNoTokenAnywhere) {
  logging::init(*logging::Filter::parse("trace"));
  logging::clear_logs();
  const auto port = testsupport::reserve_port();  // nothing listens there
  auto r = run(acme::duckdns_update(context("http://127.0.0.1:" + std::to_string(port)), {}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("DuckDNS request failed: ")) << r.error();
  EXPECT_EQ(r.error().find("s3cret"), std::string::npos);
  EXPECT_EQ(warnings("retrying").size(), 3u);
  for (const auto& e : logging::get_logs()) EXPECT_EQ(e.message.find("s3cret"), std::string::npos) << e.message;
}

// The pairs given by the caller go between the token and verbose=true in the order given, and the
// colons of an IPv6 address become %3A.
TEST(DuckDnsUrl, QueryOrderForTheThreeUses) {
  auto c = context("");
  EXPECT_EQ(acme::duckdns_url("https://x.example//", c, {}),
            "https://x.example/update?domains=myhome&token=s3cret+tok&verbose=true");
  EXPECT_EQ(acme::duckdns_url("https://x.example", c, {{"txt", "cleared"}, {"clear", "true"}}),
            "https://x.example/update?domains=myhome&token=s3cret+tok&txt=cleared&clear=true&verbose=true");
  EXPECT_EQ(acme::duckdns_url("https://x.example", c, {{"ip", "2001:db8::1"}}),
            "https://x.example/update?domains=myhome&token=s3cret+tok&ip=2001%3Adb8%3A%3A1&verbose=true");
}

TEST(DuckDnsAddress, SecondLineOfTheReply) {
  EXPECT_EQ(acme::duckdns_reply_address("OK\n203.0.113.7\n\nUPDATED"), "203.0.113.7");
  // Carriage return and spaces are trimmed and the address is parsed and printed again, so
  // 2001:0db8::0001 comes out in its short form.
  EXPECT_EQ(acme::duckdns_reply_address("OK\r\n 2001:0db8::0001 \r\n"), "2001:db8::1");
  EXPECT_EQ(acme::duckdns_reply_address("OK"), std::nullopt);
  EXPECT_EQ(acme::duckdns_reply_address("OK\n203.0.113\n"), std::nullopt);
  EXPECT_EQ(acme::duckdns_reply_address("OK\n203.0.113.7x\n"), std::nullopt);
}

TEST(DuckDnsAddress, RefreshRecordsTheServedAddressAndFailuresOutsideIssuance) {
  logging::init(*logging::Filter::parse("trace"));
  // The process id keeps test processes running at the same time out of each other's directory.
  const auto base = fs::temp_directory_path() / ("tq-dd-" + std::to_string(::getpid()));
  certificates::TlsManager manager(base);
  manager.apply(certificates::TlsTaskConfig{"myhome", "t", std::nullopt, false}, std::nullopt, {}, {});
  ASSERT_EQ(manager.status().phase, certificates::TlsPhase::issuing);

  Scripted ok({{200, "OK\n203.0.113.7\n\nNOCHANGE"}});
  auto source = [] { return std::optional(asio::ip::make_address("198.51.100.9")); };
  run_void(acme::update_duckdns_address(manager, context(ok.server.url("")), source));
  EXPECT_EQ(manager.status().duckdns_ip, "203.0.113.7");
  EXPECT_EQ(ok.targets.at(0), "/update?domains=myhome&token=s3cret+tok&ip=198.51.100.9&verbose=true");

  Scripted ko({{200, "KO"}});
  run_void(acme::update_duckdns_address(manager, context(ko.server.url("")), {}));
  EXPECT_EQ(manager.status().error, std::nullopt) << "issuing keeps its error field";
  EXPECT_EQ(ko.targets.at(0), "/update?domains=myhome&token=s3cret+tok&verbose=true")
      << "no ip pair without an address";
  // Moves the manager out of issuing by hand, so that the same KO reply now reaches the error
  // field.
  manager.modify_status([](certificates::TlsStatus& s) { s.phase = certificates::TlsPhase::ready; });
  run_void(acme::update_duckdns_address(manager, context(ko.server.url("")), {}));
  EXPECT_TRUE(manager.status().error && manager.status().error->starts_with("DuckDNS rejected"));

  Scripted one_line({{200, "OK"}});
  run_void(acme::update_duckdns_address(manager, context(one_line.server.url("")), {}));
  EXPECT_EQ(manager.status().duckdns_ip, std::nullopt);
  EXPECT_TRUE(manager.status().error) << "a success does not clear an older error";
  fs::remove_all(base);
}

// An entry counts only with the integer type 16 and string data; others leave no trace in the
// list. Unquoted data still counts but gives an empty string. In the last entry the pieces " x "
// and "tail" join to " x tail", which is trimmed, and the missing closing quote is tolerated.
TEST(DohValues, TypeSixteenStringsWithTheirQuotedPiecesJoined) {
  const auto answers = nlohmann::json::parse(R"([
    {"type":16,"data":"\"abc\""},
    {"type":16,"data":"abc"},
    {"type":16,"data":"\"ab\" \"cd\""},
    {"type":16.0,"data":"\"float\""},
    {"type":"16","data":"\"text\""},
    {"type":5,"data":"\"cname\""},
    {"type":16,"data":7},
    "junk",
    {"type":16,"data":" \" x \"  \"tail"}
  ])");
  EXPECT_EQ(acme::doh_txt_values(answers), (std::vector<std::string>{"abc", "", "abcd", "x tail"}));
}

TEST(TxtCheck, AsksTheResolversInTurnWhateverTheStatus) {
  logging::init(*logging::Filter::parse("trace"));
  const std::string body = R"({"Answer":[{"type":16,"data":"\"VALUE\""}]})";
  Scripted second({{500, body}});
  const auto dead = testsupport::reserve_port();
  auto c = context("");
  // The first resolver refuses the connection and the second answers 500 with a matching body. The
  // check has to pass over the one and accept the other.
  c.endpoints.resolvers = {"http://127.0.0.1:" + std::to_string(dead) + "/resolve", second.server.url("/dns-query")};
  logging::clear_logs();
  auto r = run(acme::wait_for_txt_record(c, "_acme-challenge.myhome.duckdns.org", "VALUE"));
  EXPECT_TRUE(r) << r.error();
  ASSERT_EQ(second.targets.size(), 1u);
  EXPECT_EQ(second.targets[0], "/dns-query?name=_acme-challenge.myhome.duckdns.org&type=TXT");
  EXPECT_EQ(warnings("ACME TXT record visible in public DNS").size(), 1u);
  EXPECT_NE(warnings("ACME TXT record visible")[0].find(second.server.url("/dns-query")), std::string::npos);

  Scripted first({{200, body}});
  Scripted never({{200, body}});
  c.endpoints.resolvers = {first.server.url("/resolve"), never.server.url("/dns-query")};
  EXPECT_TRUE(run(acme::wait_for_txt_record(c, "n", "VALUE")));
  EXPECT_EQ(never.targets.size(), 0u) << "a match at the first resolver ends the check";

  // The value is there, but under type 5, so it must not count as the TXT record.
  Scripted empty({{200, R"({"Answer":[{"type":5,"data":"\"VALUE\""}]})"}, {200, "not json"}, {200, "{}"}});
  c.endpoints.resolvers = {empty.server.url("/resolve")};
  auto timeout = run(acme::wait_for_txt_record(c, "_acme-challenge.h", "VALUE"));
  ASSERT_FALSE(timeout);
  EXPECT_EQ(timeout.error(),
            "TXT record for _acme-challenge.h did not appear in public DNS within 0s; DuckDNS may be slow or down, try "
            "again later");
  EXPECT_EQ(empty.targets.size(), 1u) << "the first pass always runs, the deadline is judged after it";
}

TEST(AccountRestore, StoredRecordsThatCannotBeUsed) {
  const auto base = fs::temp_directory_path() / ("tq-acct-" + std::to_string(::getpid()));
  fs::create_directories(base);
  auto c = context("");
  c.base = base;
  // A well-formed PKCS#8 key on the wrong curve: it decodes, yet the account needs P-256, so it is
  // refused as invalid key bytes.
  EVP_PKEY* p384 = EVP_EC_gen("P-384");
  const std::string key = acme::base64url(*acme::to_pkcs8_der(p384));
  EVP_PKEY_free(p384);
  struct Case {
    std::string file;
    std::string error;
  };
  const auto path = (base / "account.json").string();
  const Case cases[] = {
      {R"({"id":"i","key_pkcs8":")" + key + R"(","directory":"https://127.0.0.1:1/dir"})",
       "restore ACME account " + path + ": invalid key bytes"},
      {R"({"id":"i","key_pkcs8":")" + acme::base64url(*acme::to_pkcs8_der(acme::generate_p256().get())) + R"("})",
       "restore ACME account " + path + ": no server URLs found"},
  };
  for (const auto& k : cases) {
    // The temporary stream closes at the end of this statement, so the record is complete on disk
    // before the load below reads it.
    std::ofstream(base / "account.json") << k.file;
    auto r = run(acme::load_or_create_account(c));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), k.error);
  }
  fs::remove_all(base);
}

}  // namespace
