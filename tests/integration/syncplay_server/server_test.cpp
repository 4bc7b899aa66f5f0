// The Syncplay server through real loopback sockets: whole lines compared as bytes,
// plain and TLS, with a certificate made by OpenSSL when the test runs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "lib/runtime.h"
#include "log/log.h"
#include "support/eventually.h"
#include "support/line_client.h"
#include "support/memory.h"
#include "support/self_signed.h"
#include "syncplay/server.h"

#include <nlohmann/json.hpp>

namespace {

using namespace std::chrono_literals;
using syncplay::room::RoomConfig;
using syncplay::server::Limits;
using syncplay::server::SyncplayServer;

std::string L(const std::string& json) { return json + "\r\n"; }

std::shared_ptr<const certificates::ActiveCertificate> make_certificate() {
  auto cert = testsupport::self_signed_certificate();
  EXPECT_TRUE(cert);
  return cert;
}

// A blocking client; every read gives up after a few seconds so a fault fails the test
// instead of hanging it.
class Client {
 public:
  // `receive_buffer` > 0 shrinks the socket's receive buffer, so a client that stops
  // reading is noticed without megabytes piling up in the kernel first.
  explicit Client(std::uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }  // for polling many clients from one thread
  void finish() { ::shutdown(fd_, SHUT_WR); }

  void send(const std::string& bytes) {
    if (ssl_) {
      SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
      return;
    }
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }
  void line(const std::string& json) { send(json + "\n"); }

  // The next line with its CR LF, or nothing at the end of the stream (or time-out).
  std::optional<std::string> next(std::chrono::milliseconds wait = 5s) {
    for (;;) {
      if (auto lf = buffer_.find('\n'); lf != std::string::npos) {
        std::string out = buffer_.substr(0, lf + 1);
        buffer_.erase(0, lf + 1);
        return out;
      }
      if (!fill(wait)) return std::nullopt;
    }
  }
  // True when the server ends the stream (after any lines still in flight).
  bool ends(std::chrono::milliseconds wait = 5s) {
    buffer_.clear();
    while (fill(wait)) buffer_.clear();
    return eof_;
  }
  std::size_t skip(std::size_t n) {
    std::size_t got = 0;
    while (got < n && next()) ++got;
    return got;
  }

  bool start_tls() {
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    return SSL_connect(ssl_) == 1;
  }

 private:
  bool fill(std::chrono::milliseconds wait) {
    char buf[16384];
    if (!ssl_ || SSL_pending(ssl_) == 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    }
    ssize_t n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buffer_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

std::string hello(const std::string& name, const std::string& room = "r", const std::string& extra = "") {
  return R"({"Hello":{"username":")" + name + R"(","room":{"name":")" + room + R"("},"version":"1.6.9")" + extra + "}}";
}

const std::string kFeatures =
    R"({"chat":true,"isolateRooms":false,"managedRooms":false,"maxChatMessageLength":150,"maxFilenameLength":250,"maxRoomNameLength":35,"maxUsernameLength":150,"persistentRooms":false,"readiness":true})";

std::string hello_reply(const std::string& name, const std::string& room = "r") {
  return L(R"({"Hello":{"features":)" + kFeatures + R"(,"motd":"","realversion":"1.7.4","room":{"name":")" + room +
           R"("},"username":")" + name + R"(","version":"1.6.9"}})");
}

class Server : public ::testing::Test {
 protected:
  // Warnings are kept by default: some tests count them.
  static void SetUpTestSuite() {
    logging::init(*logging::Filter::parse(std::getenv("TQ_TEST_LOG") ? std::getenv("TQ_TEST_LOG") : "warn"));
  }
  lib::Runtime runtime{2};
  std::shared_ptr<certificates::CertificateSlot> slot = std::make_shared<certificates::CertificateSlot>();
  std::atomic<int> changes{0};
  std::optional<SyncplayServer> server;

  // No maintenance ticks in the way of byte comparisons unless a test asks for them.
  void start(RoomConfig config = {}, Limits limits = {.tick = std::chrono::hours(1)}) {
    auto s = SyncplayServer::start(
        runtime.executor(), 0, std::move(config), slot, [this] { ++changes; }, limits);
    ASSERT_TRUE(s) << s.error();
    server.emplace(std::move(*s));
  }
  void TearDown() override {
    if (server) std::move(*server).stop();
  }
  std::uint16_t port() const { return server->port(); }

  // Logs in and reads the four lines of the login.
  std::unique_ptr<Client> login(const std::string& name, const std::string& room = "r", const std::string& extra = "",
                                int receive_buffer = 0) {
    auto c = std::make_unique<Client>(port(), receive_buffer);
    c->line(hello(name, room, extra));
    EXPECT_EQ(c->skip(3), 3u);
    auto reply = c->next();
    EXPECT_TRUE(reply && reply->starts_with(R"({"Hello":{"features":)")) << reply.value_or("<end>");
    return c;
  }
  // Waits until the server has seen `n` logged-in users; a count that never comes fails here.
  void wait_users(std::size_t n) {
    EXPECT_TRUE(testsupport::eventually([&] { return users() == n; })) << users() << " users, not " << n;
  }
  std::size_t users() {
    return server->state()->with([](auto& s) { return s.clients().size(); });
  }
};

TEST_F(Server, LoginNoticesChatAndSeekAsBytes) {
  start();
  auto a = login("alice");
  auto b = std::make_unique<Client>(port());
  b->line("\r\n   \r\n" + hello("alice") + "\r");  // blank lines are skipped; the name is taken
  EXPECT_EQ(b->next(), L(R"({"Set":{"ready":{"isReady":null,"manuallyInitiated":false,"username":"alice_"}}})"));
  EXPECT_EQ(b->next(), L(R"({"Set":{"playlistChange":{"files":[],"user":null}}})"));
  EXPECT_EQ(b->next(), L(R"({"Set":{"playlistIndex":{"index":null,"user":null}}})"));
  EXPECT_EQ(b->next(), hello_reply("alice_"));
  EXPECT_EQ(
      a->next(),
      L(R"({"Set":{"user":{"alice_":{"event":{"features":{},"joined":true,"version":"1.6.9"},"room":{"name":"r"}}}}})"));
  EXPECT_EQ(a->next(), L(R"({"Set":{"ready":{"isReady":null,"manuallyInitiated":false,"username":"alice_"}}})"));

  b->line(R"({"Chat":"hi there"})");
  EXPECT_EQ(a->next(), L(R"({"Chat":{"message":"hi there","username":"alice_"}})"));
  EXPECT_EQ(b->next(), L(R"({"Chat":{"message":"hi there","username":"alice_"}})"));

  a->line(R"({"State":{"playstate":{"position":12.5,"paused":true,"doSeek":true}}})");
  for (auto* c : {a.get(), b.get()}) {
    auto got = c->next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->rfind(R"({"State":{"ignoringOnTheFly":{"server":1},"ping":{"latencyCalculation":)", 0), 0u) << *got;
    EXPECT_NE(
        got->find(R"(,"serverRtt":0.0},"playstate":{"doSeek":true,"paused":true,"position":12.5,"setBy":"alice"}}})"
                  "\r\n"),
        std::string::npos)
        << *got;
  }
  b->line(R"({"List":null})");
  EXPECT_EQ(
      b->next(),
      L(R"({"List":{"r":{"alice":{"controller":false,"features":{},"file":{},"isReady":null},"alice_":{"controller":false,"features":{},"file":{},"isReady":null}}}})"));
  b->line(R"({"Error":{"message":"bye"}})");
  EXPECT_TRUE(b->ends());
  EXPECT_EQ(a->next(), L(R"({"Set":{"user":{"alice_":{"event":{"left":true},"room":{"name":"r"}}}}})"));
}

TEST_F(Server, RefusalsEndTheStreamAfterTheErrorLine) {
  start(RoomConfig{.password = "secret"});
  struct Case {
    const char* why;
    std::string first;
    std::string answer;
  };
  const Case cases[] = {
      {"not logged in", R"({"State":{}})",
       R"({"Error":{"message":"You must be known to server before sending this command"}})"},
      {"no version", R"({"Hello":{"username":"a","room":{"name":"r"}}})",
       R"({"Error":{"message":"Not enough Hello arguments"}})"},
      {"no password", hello("a"), R"({"Error":{"message":"Password required"}})"},
      {"wrong password", hello("a", "r", R"(,"password":"0123")"),
       R"({"Error":{"message":"Wrong password supplied"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Client client(port());
    client.line(c.first);
    EXPECT_EQ(client.next(), L(c.answer));
    EXPECT_TRUE(client.ends());
  }
  Client ok(port());
  ok.line(hello("a", "r", R"(,"password":"5EBE2294ECD0E0F08EAB7690D2A6EE69")"));  // md5("secret"), upper case
  EXPECT_EQ(ok.skip(4), 4u);
  EXPECT_EQ(changes.load(), 1);
}

TEST_F(Server, FramingLimitsAndBadLines) {
  start();
  struct Case {
    const char* why;
    std::string bytes;
    bool logs_in;
  };
  const std::string hello_text = hello("pad");
  // Pad with spaces inside the line so it stays one JSON object of the given length.
  auto padded = [&](std::size_t total) { return hello_text + std::string(total - hello_text.size() - 1, ' ') + "\n"; };
  const Case cases[] = {
      {"65,536 bytes with the LF", padded(65'536), true},
      {"65,537 bytes", padded(65'537), false},
      {"a JSON array", "[1,2]\n", false},
      {"a JSON string", "\"x\"\n", false},
      {"not JSON", "hello\n", false},
      {"too deep", std::string(200, '[') + std::string(200, ']') + "\n", false},
      {"last line without LF", hello_text, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Client client(port());
    client.send(c.bytes);
    if (c.bytes.back() != '\n') client.finish();
    if (c.logs_in) {
      EXPECT_EQ(client.skip(4), 4u);
    } else {
      EXPECT_TRUE(client.ends());
    }
  }
}

TEST_F(Server, LastLineWithoutNewlineIsHandledAtEndOfStream) {
  start();
  auto watcher = login("w");
  {
    Client c(port());
    c.send(hello("tail"));  // no LF; the end of the stream completes it
    // A clean end of stream, and the answers read, so closing sends no reset.
    c.finish();
    while (c.next(2s)) {
    }
  }
  // The client ended its stream right after sending: its Hello still took effect.
  // The maintenance tick may have sent State lines meanwhile; the first Set is the join.
  auto joined = watcher->next();
  while (joined && joined->starts_with(R"({"State")")) joined = watcher->next();
  ASSERT_TRUE(joined);
  EXPECT_NE(joined->find(R"("tail":{"event":{"features":{},"joined":true)"), std::string::npos) << *joined;
}

TEST_F(Server, RoomChangesCallOnChangeOnceAndOtherMessagesNever) {
  start();
  auto a = login("a");
  wait_users(1);
  EXPECT_EQ(changes.load(), 1);
  a->line(R"({"Chat":"x"})");
  EXPECT_TRUE(a->next());
  a->line(R"({"Set":{"room":{"name":"other"}}})");
  EXPECT_EQ(a->skip(4), 4u);
  EXPECT_EQ(changes.load(), 2);
  a.reset();
  wait_users(0);
  EXPECT_TRUE(testsupport::eventually([&] { return changes.load() == 3; })) << changes.load();
  EXPECT_EQ(changes.load(), 3);
}

TEST_F(Server, TlsRequestWithoutCertificateIsRefusedAndPlainGoesOn) {
  start();
  Client c(port());
  c.line(R"({"TLS":{"startTLS":"send"},"Hello":{"username":"x"}})");
  EXPECT_EQ(c.next(), L(R"({"TLS":{"startTLS":"false"}})"));
  c.line(R"({"TLS":{}})");  // before login, later: refused again, still not logged in
  EXPECT_EQ(c.next(), L(R"({"TLS":{"startTLS":"false"}})"));
  EXPECT_EQ(users(), 0u);
  c.line(hello("plain"));
  EXPECT_EQ(c.skip(4), 4u);
}

TEST_F(Server, TlsUpgradeWithARunTimeCertificate) {
  auto cert = make_certificate();
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->fingerprint.size(), 64u);
  slot->set(cert);
  start();
  Client c(port());
  c.line(R"({"TLS":{"startTLS":"send"}})");
  EXPECT_EQ(c.next(), L(R"({"TLS":{"startTLS":"true"}})"));
  ASSERT_TRUE(c.start_tls());
  // The slot may change now; this connection keeps the certificate it took.
  slot->clear();
  c.line(hello("secure"));
  EXPECT_EQ(c.skip(3), 3u);
  EXPECT_EQ(c.next(), hello_reply("secure"));
  c.line(R"({"TLS":{"startTLS":"send"}})");  // after login: refused, message still handled
  EXPECT_EQ(c.next(), L(R"({"TLS":{"startTLS":"false"}})"));
  auto status = syncplay::server::SyncplayStatus::of(&*server, std::nullopt);
  EXPECT_EQ(syncplay::server::to_json(status).dump(),
            R"({"running":true,"port":)" + std::to_string(port()) +
                R"(,"error":null,"users":1,"rooms":[{"name":"r","users":["secure"],"paused":true}],"tls":false})");
  std::move(*server).stop();
  server.reset();
  EXPECT_TRUE(c.ends());  // close notification, then the end of the stream
}

TEST_F(Server, DataBehindTheTlsRequestEndsTheConnection) {
  slot->set(make_certificate());
  start();
  Client c(port());
  c.send("{\"TLS\":{\"startTLS\":\"send\"}}\n" + hello("early") + "\n");
  EXPECT_EQ(c.next(), L(R"({"TLS":{"startTLS":"true"}})"));
  EXPECT_TRUE(c.ends());
  EXPECT_EQ(users(), 0u);
}

TEST_F(Server, HandshakeAndLoginLimitsCloseIdleConnections) {
  slot->set(make_certificate());
  start({}, Limits{.handshake_limit = 100ms, .login_limit = 300ms, .tick = std::chrono::hours(1)});
  Client shaking(port());
  shaking.line(R"({"TLS":{}})");
  EXPECT_EQ(shaking.next(), L(R"({"TLS":{"startTLS":"true"}})"));
  Client silent(port());
  Client refused_tls(port());
  slot->clear();
  refused_tls.line(R"({"TLS":{}})");
  EXPECT_EQ(refused_tls.next(), L(R"({"TLS":{"startTLS":"false"}})"));
  EXPECT_TRUE(shaking.ends(2s));
  EXPECT_TRUE(silent.ends(2s));
  EXPECT_TRUE(refused_tls.ends(2s));
  auto a = login("in-time");
  a->line(R"({"Chat":"still here"})");
  std::this_thread::sleep_for(400ms);  // waits out the login limit: a logged-in client outlives it
  EXPECT_EQ(a->next(), L(R"({"Chat":{"message":"still here","username":"in-time"}})"));
}

TEST_F(Server, AClientThatStopsReadingIsDroppedAndOthersGoOn) {
  start(RoomConfig{.max_chat_message_length = 100'000},
        Limits{.max_unsent = 256 * 1024, .tick = std::chrono::hours(1), .broadcast_rate = 1e9, .broadcast_burst = 1e9});
  auto stuck = login("stuck");
  auto reader = login("reader");
  stuck->skip(2);
  const std::string chat = R"({"Chat":")" + std::string(60'000, 'c') + "\"}";
  const std::string left = L(R"({"Set":{"user":{"stuck":{"event":{"left":true},"room":{"name":"r"}}}}})");
  bool dropped = false;
  bool saw_left = false;
  for (int i = 0; i < 2'000 && !dropped; ++i) {
    reader->line(chat);
    auto got = reader->next();
    ASSERT_TRUE(got) << "the reading client must keep receiving";
    saw_left = saw_left || *got == left;
    if (i % 10 == 0) dropped = users() == 1;
  }
  wait_users(1);
  EXPECT_EQ(users(), 1u);
  for (int i = 0; i < 100 && !saw_left; ++i) {  // chat echoes may still be in flight
    auto got = reader->next();
    ASSERT_TRUE(got);
    saw_left = *got == left;
  }
  EXPECT_TRUE(saw_left);
}

TEST_F(Server, StopEndsEveryStreamAndTheNextServerCountsAgain) {
  start();
  auto a = login("a");
  std::move(*server).stop();
  server.reset();
  EXPECT_TRUE(a->ends());
  start();
  EXPECT_EQ(server->state()->with([](auto& s) { return s.clients().size(); }), 0u);
  auto b = login("b");
  wait_users(1);
  EXPECT_TRUE(server->state()->with([](auto& s) { return s.clients().contains(1); }));
}

TEST_F(Server, PortInUseAndStoppedStatus) {
  start();
  auto second = SyncplayServer::start(runtime.executor(), port(), {}, slot, [] {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Port " + std::to_string(port()) + " is already in use by another program");
  auto status = syncplay::server::SyncplayStatus::of(nullptr, second.error());
  EXPECT_EQ(syncplay::server::to_json(status).dump(),
            R"({"running":false,"port":null,"error":")" + second.error() + R"(","users":0,"rooms":[],"tls":false})");
}

TEST_F(Server, MaintenanceTickSendsStateAndDropsSilentClients) {
  start({}, Limits{.tick = 50ms, .silence_limit = 0.3});
  auto a = login("quiet");
  auto state = a->next();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->rfind(R"({"State":{"ping":{"latencyCalculation":)", 0), 0u) << *state;
  EXPECT_TRUE(a->ends(3s));
  EXPECT_EQ(users(), 0u);
}

// The List answer is one line over the unsent-output limit: a client that reads gets it
// whole, every time; one that asks and never reads is dropped.
TEST_F(Server, ALargeAnswerReachesAReaderAndANonReaderIsDropped) {
  start({}, Limits{.max_unsent = 128 * 1024, .unsent_stall = 500ms, .tick = std::chrono::hours(1)});
  constexpr int kBig = 6;
  const std::string pad = std::string(40'000, 'f');
  std::vector<std::unique_ptr<Client>> big;
  for (int i = 0; i < kBig; ++i)
    big.push_back(login("big" + std::to_string(i), "r", R"(,"features":{"pad":")" + pad + R"("})"));
  auto reader = login("reader");
  auto idle = login("idle", "r", "", 4096);
  wait_users(kBig + 2);

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    reader->line(R"({"List":null})");
    std::optional<std::string> list = reader->next();
    while (list && !list->starts_with(R"({"List")")) list = reader->next();  // join notices first
    ASSERT_TRUE(list) << "the reader was dropped";
    EXPECT_GT(list->size(), 128u * 1024);
    auto parsed = nlohmann::json::parse(*list, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded());
    EXPECT_EQ(parsed["List"]["r"].size(), static_cast<std::size_t>(kBig + 2));
    EXPECT_EQ(parsed["List"]["r"]["big0"]["features"]["pad"], pad);
  }

  // The requests of one that never reads stop being read; its backlog goes nowhere and it is dropped.
  std::string asks;
  for (int i = 0; i < 200; ++i) asks += "{\"List\":null}\n";
  idle->send(asks);
  wait_users(kBig + 1);
  EXPECT_EQ(users(), static_cast<std::size_t>(kBig + 1));
  EXPECT_FALSE(server->state()->with([](auto& s) {
    for (const auto& [id, c] : s.clients())
      if (c.username == "idle") return true;
    return false;
  }));
  reader->line(R"({"Chat":"still here"})");
  auto chat = reader->next();
  while (chat && !chat->starts_with(R"({"Chat")")) chat = reader->next();
  EXPECT_EQ(chat, L(R"({"Chat":{"message":"still here","username":"reader"}})"));
}

// A last line without its LF, then the end of the client's stream: the line is handled and
// the connection ends at once, so the others learn that the client left.
TEST_F(Server, HalfCloseAfterAnUnterminatedLineEndsTheConnection) {
  start();
  auto watcher = login("watcher");
  struct Case {
    const char* why;
    bool log_in_first;
    std::string last;
    std::string others_see;
  };
  const Case cases[] = {
      {"a Hello as the only line", false, hello("tail"),
       L(R"({"Set":{"ready":{"isReady":null,"manuallyInitiated":false,"username":"tail"}}})")},
      {"a Chat after the login", true, R"({"Chat":"bye"})", L(R"({"Chat":{"message":"bye","username":"tail"}})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto client = c.log_in_first ? login("tail") : std::make_unique<Client>(port());
    if (c.log_in_first) watcher->skip(2);  // the join notice and the ready state
    client->send(c.last);
    client->finish();
    std::optional<std::string> got;
    do got = watcher->next(3s);
    while (got && *got != c.others_see);
    ASSERT_TRUE(got) << "the last line was not handled";
    // The silence rule would take 12.5 s; the end of the stream must not wait for it.
    EXPECT_EQ(watcher->next(3s), L(R"({"Set":{"user":{"tail":{"event":{"left":true},"room":{"name":"r"}}}}})"));
    EXPECT_TRUE(client->ends(3s));
    wait_users(1);
    EXPECT_EQ(users(), 1u);
  }
}

// A newcomer over a pre-login cap takes the place of the oldest connection still waiting
// (of its own address when that one is over its share); places come back when connections
// end or log in; a Hello over the logged-in cap is told so.
TEST_F(Server, CapsEvictTheOldestWaitingAndAFullServerSaysSo) {
  // Time enough that a connection's last lines are still going out when the next login comes.
  start({},
        Limits{.max_unsent = 64 * 1024 * 1024,
               .unsent_stall = 60s,
               .writer_wait = 60s,
               .tick = std::chrono::hours(1),
               .caps = {.connections = 6, .waiting = 3, .waiting_per_address = 2, .logged_in = 3, .handshakes = 1}});
  // Two idle ones from this address; a third from it takes the place of the first.
  auto first = std::make_unique<Client>(port());
  auto second = std::make_unique<Client>(port());
  ASSERT_TRUE(testsupport::eventually([&] { return server->admission_counts().waiting == 2; }));
  Client third(port());
  third.line(hello("third"));
  EXPECT_EQ(third.skip(4), 4u);
  EXPECT_TRUE(first->ends(3s));
  second->line(hello("second"));
  EXPECT_EQ(second->skip(4), 4u);
  auto c = login("c", "r", R"(,"features":{"pad":")" + std::string(40'000, 'p') + R"("})", 4096);
  wait_users(3);
  // The logged-in cap is reached: the next Hello gets an answer, then the close.
  Client fourth(port());
  fourth.line(hello("d"));
  EXPECT_EQ(fourth.next(), L(R"({"Error":{"message":"Server is full"}})"));
  EXPECT_TRUE(fourth.ends(3s));
  EXPECT_EQ(users(), 3u);
  // One leaves with far more asked for than its socket holds, unread: gone from the room, its
  // place is free for the next login at once, while its answers still wait to go out.
  std::string asks;
  for (int i = 0; i < 300; ++i) asks += "{\"List\":null}\n";
  c->send(asks);
  c->finish();
  wait_users(2);
  auto d = login("d");
  wait_users(3);
  EXPECT_EQ(users(), 3u);
  EXPECT_EQ(server->admission_counts().evicted, 1u);
}

// Idle sockets from several addresses fill the pre-login places: each newcomer takes the
// place of the oldest, so an honest client logs in at once however many the squatters open.
TEST_F(Server, IdleSquattersFromManyAddressesDoNotLockOutALogin) {
  start({}, Limits{.tick = std::chrono::hours(1), .caps = {.waiting = 8, .waiting_per_address = 4}});
  std::vector<int> squatters;
  for (std::uint32_t host = 2; host < 6; ++host)
    for (int i = 0; i < 6; ++i) squatters.push_back(testsupport::connect_from(host, port()));
  for (int fd : squatters) EXPECT_GE(fd, 0);
  EXPECT_TRUE(testsupport::eventually([&] { return server->admission_counts().evicted >= 16; }))
      << server->admission_counts().evicted;
  EXPECT_EQ(server->admission_counts().waiting, 8u);
  const int honest = testsupport::connect_from(9, port());
  ASSERT_GE(honest, 0);
  const std::string line = hello("honest") + "\n";
  ASSERT_EQ(::send(honest, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  wait_users(1);
  EXPECT_EQ(users(), 1u);
  ::close(honest);
  for (int fd : squatters) ::close(fd);
}

// Slow handshakes from a few addresses, more than the handshake places: each address keeps
// only its share, the oldest make way, and an honest TLS client logs in.
TEST_F(Server, SlowHandshakesDoNotLockOutAnHonestTlsLogin) {
  slot->set(make_certificate());
  start({}, Limits{.tick = std::chrono::hours(1), .caps = {.handshakes = 4, .handshakes_per_address = 2}});
  std::vector<std::unique_ptr<testsupport::LineClient>> slow;
  for (std::uint32_t host = 2; host < 5; ++host)
    for (int i = 0; i < 3; ++i) {
      const int fd = testsupport::connect_from(host, port());
      ASSERT_GE(fd, 0);
      auto c = std::make_unique<testsupport::LineClient>(testsupport::OpenSocket{fd});
      c->send(R"({"TLS":{"startTLS":"send"}})");
      EXPECT_EQ(c->line(), R"({"TLS":{"startTLS":"true"}})");
      c->send_raw(std::string("\x16\x03", 2));  // a ClientHello that never finishes
      slow.push_back(std::move(c));
    }
  EXPECT_TRUE(testsupport::eventually([&] { return server->admission_counts().evicted >= 5; }))
      << server->admission_counts().evicted;
  EXPECT_EQ(server->admission_counts().handshakes, 4u);
  EXPECT_EQ(server->admission_counts().evicted, 5u);  // three over their share, two over the table

  Client honest(port());
  honest.line(R"({"TLS":{"startTLS":"send"}})");
  EXPECT_EQ(honest.next(), L(R"({"TLS":{"startTLS":"true"}})"));
  ASSERT_TRUE(honest.start_tls());
  honest.line(hello("secure"));
  EXPECT_EQ(honest.skip(3), 3u);
  EXPECT_EQ(honest.next(), hello_reply("secure"));
  std::size_t ended = 0;
  for (auto& c : slow) ended += c->closed_by_peer(100ms);
  EXPECT_EQ(ended, 6u);
}

// Wrong passwords from one address, all at once: the first few are answered at once, the
// rest wait their turns; meanwhile another address logs in with the right one.
TEST_F(Server, WrongPasswordsFromOneAddressAreSlowedAndOthersAreNot) {
  start(RoomConfig{.password = "secret"},
        Limits{.tick = std::chrono::hours(1), .free_wrong_passwords = 2, .wrong_password_delay = 150ms});
  const std::string wrong = hello("g", "r", R"(,"password":"00000000000000000000000000000000")") + "\n";
  constexpr int kGuesses = 7;  // turns at 0, 0, 0, 150, 450, 1050 and 2250 ms
  std::vector<std::unique_ptr<testsupport::LineClient>> guesses;
  const auto sent = std::chrono::steady_clock::now();
  for (int i = 0; i < kGuesses; ++i) {
    const int fd = testsupport::connect_from(2, port());
    ASSERT_GE(fd, 0);
    guesses.push_back(std::make_unique<testsupport::LineClient>(testsupport::OpenSocket{fd}));
    guesses.back()->send_raw(wrong);
  }
  EXPECT_EQ(guesses[0]->line(), R"({"Error":{"message":"Wrong password supplied"}})");
  const int fd = testsupport::connect_from(3, port());
  ASSERT_GE(fd, 0);
  testsupport::LineClient right(testsupport::OpenSocket{fd});
  right.send(hello("right", "r", R"(,"password":"5ebe2294ecd0e0f08eab7690d2a6ee69")"));
  EXPECT_TRUE(right.line_with(R"({"Hello")"));
  const auto logged_in = std::chrono::steady_clock::now();
  for (int i = 1; i < kGuesses; ++i)
    EXPECT_EQ(guesses[i]->line(5s), R"({"Error":{"message":"Wrong password supplied"}})") << i;
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_GE(answered - sent, 2s) << "the last guess did not wait its turn";
  EXPECT_LT(logged_in, answered) << "the right password from elsewhere waited for the guesses";
}

// A room of non-readers with a few members chatting as fast as they can: the chatters are
// held to their ration, memory stays bounded, and a client in another room is answered.
TEST_F(Server, ChatFloodInABigRoomOfNonReadersStaysBounded) {
  start({}, Limits{.tick = std::chrono::hours(1)});
  constexpr int kMembers = 200;
  constexpr int kChatters = 8;
  std::vector<std::unique_ptr<Client>> members;
  for (int i = 0; i < kMembers; ++i) members.push_back(login("m" + std::to_string(i), "big", "", 4096));
  auto honest = login("honest", "elsewhere");
  wait_users(kMembers + 1);
  const std::size_t before = testsupport::resident_bytes();
  std::string burst;
  for (int i = 0; i < 4'000; ++i)
    burst += R"({"Chat":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"})"
             "\n";
  std::vector<std::thread> chatters;
  for (int i = 0; i < kChatters; ++i) chatters.emplace_back([&, i] { members[i]->send(burst); });
  // The honest client asks for the list a few times a second while the flood goes on.
  std::size_t peak = before;
  for (int round = 0; round < 40; ++round) {
    honest->line(R"({"List":null})");
    auto list = honest->next();
    while (list && !list->starts_with(R"({"List")")) list = honest->next();
    ASSERT_TRUE(list) << "the client in another room was not answered in round " << round;
    peak = std::max(peak, testsupport::resident_bytes());
    std::this_thread::sleep_for(50ms);  // the honest client's pace, so its rounds span the flood
  }
  EXPECT_LT(peak - before, 64u * 1024 * 1024 * testsupport::kMemoryScale) << "unread chats piled up";
  EXPECT_TRUE(server->state()->with([](auto& s) { return s.room("elsewhere") != nullptr; }));
  for (int i = 0; i < kChatters; ++i) members[i]->finish();  // ends the chatters' blocked sends
  for (auto& t : chatters) t.join();
}

// Reads the chat lines that reach many clients from one thread: each client's messages in
// arrival order, and how many arrived over all of them.
class ChatReaders {
 public:
  explicit ChatReaders(const std::vector<std::unique_ptr<Client>>& clients)
      : fds_(clients.size()), pending_(clients.size()), got_(clients.size()) {
    for (std::size_t i = 0; i < clients.size(); ++i) fds_[i] = pollfd{clients[i]->fd(), POLLIN, 0};
    thread_ = std::thread([this] { run(); });
  }
  ~ChatReaders() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::size_t total() const { return total_; }
  // Waits until `n` chats arrived in all; false when they never do.
  bool wait_total(std::size_t n) {
    return testsupport::eventually([&] { return total_ >= n; });
  }
  const std::vector<std::string>& messages(std::size_t i) const { return got_[i]; }

 private:
  void run() {
    char buf[65536];
    while (!stop_) {
      if (::poll(fds_.data(), fds_.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (!(fds_[i].revents & POLLIN)) continue;
        const ssize_t n = ::recv(fds_[i].fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) {
          fds_[i].fd = -1;  // ended: poll skips it
          continue;
        }
        pending_[i].append(buf, static_cast<std::size_t>(n));
        for (auto lf = pending_[i].find('\n'); lf != std::string::npos; lf = pending_[i].find('\n')) {
          auto line = nlohmann::json::parse(pending_[i].substr(0, lf), nullptr, false);
          pending_[i].erase(0, lf + 1);
          if (!line.is_object() || !line.contains("Chat")) continue;
          got_[i].push_back(line["Chat"]["message"].get<std::string>());
          ++total_;
        }
      }
    }
  }
  std::vector<pollfd> fds_;
  std::vector<std::string> pending_;
  std::vector<std::vector<std::string>> got_;
  std::atomic<std::size_t> total_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string numbered_chats(const std::string& prefix, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += R"({"Chat":")" + prefix + std::to_string(i) + "\"}\n";
  return out;
}

// Two members chat at once, their broadcasts handed out a few recipients at a time from two
// connections: every member gets the one order the room made, each sender's lines in the
// order it sent them.
TEST_F(Server, TwoSendersInOneRoomEveryMemberSeesTheSameOrder) {
  start({}, Limits{.tick = std::chrono::hours(1), .broadcast_rate = 1e9, .broadcast_burst = 1e9, .fanout_slice = 3});
  constexpr int kMembers = 30;
  constexpr int kEach = 300;
  std::vector<std::unique_ptr<Client>> members;
  for (int i = 0; i < kMembers; ++i) members.push_back(login("m" + std::to_string(i)));
  wait_users(kMembers);
  ChatReaders readers(members);
  std::thread second([&] { members[1]->send(numbered_chats("b", kEach)); });
  members[0]->send(numbered_chats("a", kEach));
  second.join();
  ASSERT_TRUE(readers.wait_total(std::size_t{kMembers} * 2 * kEach)) << readers.total();
  readers.stop();
  const auto& order = readers.messages(0);
  for (int i = 1; i < kMembers; ++i) EXPECT_EQ(readers.messages(i), order) << "member " << i;
  int next_a = 0, next_b = 0;
  for (const auto& m : order) {
    int& next = m[0] == 'a' ? next_a : next_b;
    EXPECT_EQ(m.substr(1), std::to_string(next)) << m;
    ++next;
  }
  EXPECT_EQ(next_a, kEach);
  EXPECT_EQ(next_b, kEach);
}

// One member of a big room sends a burst of chats: a client in another room gets its List
// answers while the room's fan-out is still under way, not after the whole of it, and every
// member gets the chats in the order they were sent.
TEST_F(Server, AClientInAnotherRoomIsAnsweredWhileABigRoomsFanOutRuns) {
  start({}, Limits{.tick = std::chrono::hours(1), .broadcast_rate = 1e9, .broadcast_burst = 1e9});
  constexpr int kMembers = 200;
  constexpr int kChats = 500;
  constexpr std::size_t kAll = std::size_t{kMembers} * kChats;
  std::vector<std::unique_ptr<Client>> members;
  for (int i = 0; i < kMembers; ++i) members.push_back(login("m" + std::to_string(i), "big"));
  auto honest = login("honest", "elsewhere");
  wait_users(kMembers + 1);
  ChatReaders readers(members);
  std::thread chatter([&] { members[0]->send(numbered_chats("c", kChats)); });
  std::size_t answered_during = 0;  // List answers that came with part of the fan-out still to come
  for (int round = 0; round < 1'000 && readers.total() < kAll; ++round) {
    honest->line(R"({"List":null})");
    auto list = honest->next();
    while (list && !list->starts_with(R"({"List")")) list = honest->next();
    ASSERT_TRUE(list) << "no List answer in round " << round;
    EXPECT_NE(list->find(R"("elsewhere":{"honest")"), std::string::npos) << *list;
    if (readers.total() < kAll) ++answered_during;
  }
  chatter.join();
  ASSERT_TRUE(readers.wait_total(kAll)) << readers.total();
  readers.stop();
  EXPECT_GT(answered_during, 0u) << "the other room waited for the whole fan-out";
  for (int i = 0; i < kMembers; ++i) {
    const auto& got = readers.messages(i);
    ASSERT_EQ(got.size(), std::size_t{kChats}) << "member " << i;
    for (int k = 0; k < kChats; ++k) ASSERT_EQ(got[k], "c" + std::to_string(k)) << "member " << i;
  }
}

// Two members' bursts of chat, both already received when the server's only thread gets to
// them: each line that reaches others turns the executor, so the other sender's lines come in
// between instead of after the whole burst.
TEST_F(Server, ABurstOfBroadcastsLetsOtherConnectionsRunBetweenItsLines) {
  lib::Runtime one(1);
  auto started = SyncplayServer::start(
      one.executor(), 0, {}, slot, [] {},
      Limits{.tick = std::chrono::hours(1), .broadcast_rate = 1e9, .broadcast_burst = 1e9, .turn_recipients = 1});
  ASSERT_TRUE(started) << started.error();
  server.emplace(std::move(*started));
  constexpr int kEach = 150;  // one read's worth each
  std::vector<std::unique_ptr<Client>> watcher;
  watcher.push_back(login("w"));
  auto a = login("a");
  auto b = login("b");
  wait_users(3);
  ChatReaders readers(watcher);
  // The thread is held until both bursts wait in the server's receive buffers.
  std::promise<void> release;
  boost::asio::post(one.executor(), [held = release.get_future().share()] { held.wait(); });
  a->send(numbered_chats("a", kEach));
  b->send(numbered_chats("b", kEach));
  release.set_value();
  ASSERT_TRUE(readers.wait_total(2 * kEach)) << readers.total();
  readers.stop();
  const auto& got = readers.messages(0);
  std::size_t longest = 0;
  for (std::size_t i = 0, run = 0; i < got.size(); ++i) {
    run = i > 0 && got[i][0] == got[i - 1][0] ? run + 1 : 1;
    longest = std::max(longest, run);
  }
  EXPECT_LE(longest, 10u) << "one sender's burst went out in one piece";
  std::move(*server).stop();
  server.reset();
}

// Each one-packet "TLS request and data" connection warns; one address gets only a few.
TEST_F(Server, EarlyTlsDataWarnsOnlyAFewTimesPerAddress) {
  slot->set(make_certificate());
  start();
  auto warnings = [] {
    std::size_t n = 0;
    for (const auto& e : logging::get_logs())
      if (e.message.starts_with("client sent data before the TLS handshake; dropping")) ++n;
    return n;
  };
  const std::size_t before = warnings();
  for (int i = 0; i < 20; ++i) {
    Client c(port());
    c.send("{\"TLS\":{\"startTLS\":\"send\"}}\n" + hello("early") + "\n");
    EXPECT_EQ(c.next(), L(R"({"TLS":{"startTLS":"true"}})"));
    EXPECT_TRUE(c.ends());
  }
  EXPECT_EQ(warnings() - before, Limits{}.log.per_address);
}

}  // namespace

// A writer that drains its queue quickly sees late wake-ups that find nothing queued;
// none of them may end a stream that still has lines coming.
TEST_F(Server, EveryChatOfAFloodReachesEveryReader) {
  start({}, Limits{.tick = std::chrono::hours(1), .broadcast_rate = 1e9, .broadcast_burst = 1e9});
  constexpr int kReaders = 8;
  constexpr int kChats = 30'000;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kReaders; ++i) clients.push_back(login("u" + std::to_string(i)));
  wait_users(kReaders);
  std::vector<int> got(kReaders, 0);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i)
    readers.emplace_back([&, i] {
      while (got[i] < kChats)
        if (auto l = clients[i]->next(); !l)
          break;
        else if (l->starts_with(R"({"Chat":)"))
          ++got[i];
    });
  std::string burst;
  for (int i = 0; i < 100; ++i)
    burst += R"({"Chat":"flood"})"
             "\n";
  for (int i = 0; i < kChats / 100; ++i) clients[0]->send(burst);
  for (auto& t : readers) t.join();
  for (int i = 0; i < kReaders; ++i) EXPECT_EQ(got[i], kChats) << "reader " << i;
}
