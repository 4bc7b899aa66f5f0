// One order against a scripted CA, for every way it can end: the texts the user reads, what
// reached DuckDNS and the CA before the end, and how the polls keep to their schedule.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "certificates/acme.h"
#include "fakes/acme_server.h"
#include "fakes/duckdns_doh.h"
#include "log/log.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::acme_problem;
using fakes::AcmeReply;
using fakes::authorization;
using fakes::challenge;
using Scripts = std::map<std::string, std::vector<AcmeReply>>;
using Outcome = std::expected<std::pair<std::string, std::string>, std::string>;

const std::string kHint =
    "Let's Encrypt must see the TXT record _acme-challenge.myhome.duckdns.org set through DuckDNS. Check the DuckDNS "
    "token and that DuckDNS is up.";
const std::string kTimedOut = "timed out waiting for an order update";

nlohmann::json problem_json(std::string type, std::string detail) { return acme_problem(0, type, detail).body; }

nlohmann::json with_error(nlohmann::json order, std::string type, std::string detail) {
  order["error"] = problem_json(std::move(type), std::move(detail));
  return order;
}

AcmeReply ok(nlohmann::json body) { return {200, std::move(body)}; }
AcmeReply retry_after(nlohmann::json body, std::string seconds) {
  return {200, std::move(body), {{"Retry-After", std::move(seconds)}}};
}

// Ready for finalize, then every later refresh in `status`.
Scripts after_finalize(std::string status) {
  return {{"order/1", {ok(fakes::order("ready")), ok(fakes::order(std::move(status)))}}};
}

const nlohmann::json kPendingDns = authorization("pending", {challenge("dns-01", 0, 0)});

// A poll short enough to run out: with a first wait of 100 ms it refreshes after the waits
// ending at 100 and 300 ms, then gives up after the one ending at 700 ms (doubled to 800).
constexpr auto kShortBudget = 1200ms;

struct Attempt {
  Outcome outcome;
  std::chrono::steady_clock::duration elapsed;
  std::vector<std::string> duckdns;  // request targets
};

class OrderFailureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { logging::init(*logging::Filter::parse("info")); }

  void SetUp() override {
    dir = fs::temp_directory_path() / ("tq-acme-order-" + std::to_string(::getpid()));
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // A fresh account and order at `ca`, with DuckDNS and public DNS answering at once.
  Attempt attempt(fakes::AcmeServer& ca, const Scripts& scripts, std::chrono::milliseconds budget = 5s) {
    for (const auto& [resource, replies] : scripts) ca.script(resource, replies);
    // The CA here is the fake, which looks up nothing: DuckDNS's copies of the record go to a sink.
    fakes::HttpServer challtestsrv([](fakes::HttpServer::Exchange& e) { e.reply(200, ""); });
    fakes::DuckDnsFake duckdns("secret-token", challtestsrv.port());
    certificates::acme::AcmeContext c;
    c.base = dir / std::to_string(++runs);
    c.domain = "myhome";
    c.token = "secret-token";
    c.directory_override = ca.directory();
    c.endpoints.duckdns = duckdns.base();
    c.endpoints.resolvers = {duckdns.resolver("/resolve"), duckdns.resolver("/dns-query")};
    c.timing.duckdns_first_retry = 10ms;
    c.timing.txt_seen_pause = 0ms;
    c.timing.txt_pass_pause = 20ms;
    c.timing.txt_deadline = 1s;
    c.timing.poll_first = budget == kShortBudget ? 100ms : 20ms;
    c.timing.poll_budget = budget;
    const auto start = std::chrono::steady_clock::now();
    auto outcome = fakes::run_on_context<Outcome>([&](auto) { return certificates::acme::order_certificate(c); }, 1);
    return {std::move(outcome), std::chrono::steady_clock::now() - start, duckdns.requests()};
  }

  // Success (empty `error`): the CA's chain as served and a fresh key; else that text.
  static void expect_outcome(const Attempt& run, const std::string& error) {
    if (error.empty()) {
      ASSERT_TRUE(run.outcome) << run.outcome.error();
      EXPECT_EQ(run.outcome->first, fakes::AcmeServer::chain());
      EXPECT_TRUE(run.outcome->second.starts_with("-----BEGIN PRIVATE KEY-----\n")) << run.outcome->second;
    } else {
      ASSERT_FALSE(run.outcome) << "succeeded";
      EXPECT_EQ(run.outcome.error(), error);
    }
  }

  static bool txt_was_set(const Attempt& run) {
    for (const auto& r : run.duckdns)
      if (r.starts_with("/update?domains=myhome&token=secret-token&txt=") && !r.contains("txt=cleared")) return true;
    return false;
  }

  fs::path dir;
  int runs = 0;
};

TEST_F(OrderFailureTest, EachFailureEndsTheOrderWithItsText) {
  struct Case {
    const char* why;
    Scripts scripts;
    std::string error;  // empty: the order succeeds
    bool published;     // the TXT record was set and the CA asked to validate
    std::chrono::milliseconds budget = 5s;
    int order_refreshes = -1;  // -1: not counted
  };
  const std::string authz_is = "authorization for myhome.duckdns.org is ";
  const Case cases[] = {
      {"an authorization the CA already holds valid goes straight to finalize and download", {}, "", false},
      {"a pending dns-01 authorization is published, validated and the chain downloaded",
       {{"authz/0", {ok(kPendingDns), ok(authorization("valid", {challenge("dns-01", 0, 0)}))}}}, "", true},

      {"an invalid authorization ends the order before DuckDNS is asked",
       {{"authz/0", {ok(authorization("invalid", {challenge("dns-01", 0, 0)}))}}}, authz_is + "Invalid", false},
      {"an expired authorization reads the same way with its own name",
       {{"authz/0", {ok(authorization("expired", {challenge("dns-01", 0, 0)}))}}}, authz_is + "Expired", false},
      {"a revoked authorization",
       {{"authz/0", {ok(authorization("revoked", {challenge("dns-01", 0, 0)}))}}}, authz_is + "Revoked", false},
      {"a deactivated authorization",
       {{"authz/0", {ok(authorization("deactivated", {challenge("dns-01", 0, 0)}))}}}, authz_is + "Deactivated",
       false},
      {"every authorization is judged: a bad second one ends it after a valid first one",
       {{"order", {{201, fakes::order("pending", false, 2), {{"Location", "$base/order/1"}}}}},
        {"authz/1", {ok(authorization("expired", {}))}}},
       authz_is + "Expired", false},
      {"only http-01 and tls-alpn-01 on offer: nothing the program can prove",
       {{"authz/0", {ok(authorization("pending", {challenge("http-01", 0, 0), challenge("tls-alpn-01", 0, 1)}))}}},
       "no DNS-01 challenge offered for myhome.duckdns.org", false},
      {"an authorization that cannot be fetched",
       {{"authz/0", {acme_problem(404, "malformed", "no such authorization")}}},
       "fetch authorization: API error: no such authorization (urn:ietf:params:acme:error:malformed)", false},
      {"the CA refuses to start the validation",
       {{"authz/0", {ok(kPendingDns)}}, {"chall/0/0", {acme_problem(400, "malformed", "challenge not pending")}}},
       "challenge ready: API error: challenge not pending (urn:ietf:params:acme:error:malformed)", true},

      {"an order that turns invalid reports every failed challenge, joined, then the hint",
       {{"authz/0",
         {ok(kPendingDns),
          ok(authorization(
              "invalid",
              {challenge("dns-01", 0, 0, problem_json("unauthorized", "No TXT record found at _acme-challenge")),
               challenge("http-01", 0, 1, problem_json("connection", "Connection refused"))}))}},
        {"order/1", {ok(fakes::order("invalid"))}}},
       "validation failed (Invalid): API error: No TXT record found at _acme-challenge "
       "(urn:ietf:params:acme:error:unauthorized); API error: Connection refused "
       "(urn:ietf:params:acme:error:connection). " + kHint,
       true},
      {"an invalid order without any challenge error has an empty details part",
       {{"authz/0", {ok(kPendingDns), ok(authorization("invalid", {challenge("dns-01", 0, 0)}))}},
        {"order/1", {ok(fakes::order("invalid"))}}},
       "validation failed (Invalid). " + kHint, true},
      {"an authorization that cannot be fetched again adds nothing and is not reported",
       {{"authz/0", {ok(authorization("valid", {})), acme_problem(500, "serverInternal", "gone")}},
        {"order/1", {ok(fakes::order("invalid"))}}},
       "validation failed (Invalid). " + kHint, false},
      {"a pending order that carries the CA's problem ends the poll with it",
       {{"order/1", {ok(with_error(fakes::order("pending"), "rateLimited", "too many orders"))}}},
       "validation failed: API error: too many orders (urn:ietf:params:acme:error:rateLimited). " + kHint, false},
      {"an order refresh the CA answers with a problem",
       {{"order/1", {acme_problem(500, "serverInternal", "database down")}}},
       "validation failed: API error: database down (urn:ietf:params:acme:error:serverInternal). " + kHint, false},
      {"an order that stays pending runs out of the poll budget without a last refresh",
       {{"order/1", {ok(fakes::order("pending"))}}}, "validation failed: " + kTimedOut + ". " + kHint, false,
       kShortBudget, 2},

      {"the CA refuses the certificate request",
       {{"finalize", {acme_problem(403, "badCSR", "CSR rejected")}}},
       "finalize: API error: CSR rejected (urn:ietf:params:acme:error:badCSR)", false},
      {"finalize reads the names from the authorizations again; that fetch can fail",
       {{"authz/0", {ok(authorization("valid", {})), acme_problem(500, "serverInternal", "authz store down")}}},
       "finalize: API error: authz store down (urn:ietf:params:acme:error:serverInternal)", false},

      {"a valid order without a certificate URL",
       after_finalize("valid"),
       "download certificate: no certificate URL found", false},
      {"an order that turns invalid after finalize",
       after_finalize("invalid"),
       "download certificate: invalid order state", false},
      {"an order still ready after finalize is neither processing nor valid",
       after_finalize("ready"),
       "download certificate: invalid order state", false},
      {"an order that stays processing runs out of the certificate poll's own budget",
       after_finalize("processing"),
       "download certificate: " + kTimedOut, false, kShortBudget, 3},
      {"the chain download answered with a problem",
       {{"cert", {acme_problem(404, "malformed", "certificate not found")}}},
       "download certificate: API error: certificate not found (urn:ietf:params:acme:error:malformed)", false},
      {"a chain without any certificate in it",
       {{"cert", {{200, {}, {}, "<html>maintenance</html>"}}}},
       "download certificate: no certificates received from ACME CA", false},
      {"a chain that is not UTF-8",
       {{"cert", {{200, {}, {}, std::string("-----BEGIN CERTIFICATE-----\n\xff\xfe\n")}}}},
       "download certificate: unable to decode certificate as UTF-8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    fakes::AcmeServer ca;
    auto run = attempt(ca, c.scripts, c.budget);
    expect_outcome(run, c.error);
    EXPECT_EQ(txt_was_set(run), c.published);
    EXPECT_EQ(ca.hits("chall/0/0").size(), c.published ? 1u : 0u);
    if (c.order_refreshes >= 0) {
      EXPECT_EQ(ca.hits("order/1").size(), static_cast<std::size_t>(c.order_refreshes));
    }
    // Whatever the outcome, the record is cleared last.
    ASSERT_FALSE(run.duckdns.empty());
    EXPECT_EQ(run.duckdns.back(), "/update?domains=myhome&token=secret-token&txt=cleared&clear=true&verbose=true");
  }
}

TEST_F(OrderFailureTest, RetryAfterSetsTheNextRefreshAndCanEndThePoll) {
  struct Case {
    const char* why;
    Scripts scripts;
    std::string carrier;  // the resource whose first answer names the retry time
    std::string error;    // empty: the order succeeds
    std::chrono::milliseconds budget = 5s;
    // How long after the carrier the next order refresh came at the earliest; none: no
    // refresh follows it.
    std::optional<std::chrono::milliseconds> gap = std::nullopt;
  };
  const Case cases[] = {
      {"an order refresh that says come back in 1 s holds the next one off that long",
       {{"order/1", {retry_after(fakes::order("pending"), "1"), ok(fakes::order("ready")),
                     ok(fakes::order("valid", true))}}},
       "order/1", "", 5s, 1000ms},
      {"the retry time of the finalize answer holds off the first certificate poll",
       {{"finalize", {retry_after(fakes::order("processing"), "1")}}}, "finalize", "", 5s, 1000ms},
      {"a retry time beyond the budget ends the ready poll at once",
       {{"order/1", {retry_after(fakes::order("pending"), "30")}}}, "order/1",
       "validation failed: " + kTimedOut + ". " + kHint, kShortBudget},
      {"a retry time beyond the budget ends the certificate poll at once",
       {{"finalize", {retry_after(fakes::order("processing"), "30")}}}, "finalize",
       "download certificate: " + kTimedOut, kShortBudget},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    fakes::AcmeServer ca;
    auto run = attempt(ca, c.scripts, c.budget);
    expect_outcome(run, c.error);

    const auto hits = ca.hits();
    auto carrier = std::find_if(hits.begin(), hits.end(), [&](auto& h) { return h.resource == c.carrier; });
    ASSERT_NE(carrier, hits.end());
    auto next = std::find_if(carrier + 1, hits.end(), [](auto& h) { return h.resource == "order/1"; });
    if (c.gap) {
      ASSERT_NE(next, hits.end());
      EXPECT_GE(next->at - carrier->at, *c.gap);
    } else {
      EXPECT_EQ(next, hits.end()) << "refreshed again after a retry time beyond the budget";
      EXPECT_LT(run.elapsed, 30s) << "waited for a retry time beyond the budget";
    }
  }
}

}  // namespace
