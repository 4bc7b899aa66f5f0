/*
 * Tests logging from the parsing of filter directives to the entry that is stored and the line
 * that is printed. The Filter tests work on parsed values alone. The Capture tests share one
 * process-wide logger, set up once and cleared before each test; they raise events and read back
 * the stored entries and, where the console matters, what StderrCapture caught on standard error.
 * Sequence numbers and the emitter hook carry over from test to test, so numbers are compared only
 * relative to each other.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "log/log.h"
#include "util/async/task.h"

using logging::Filter;
using logging::Level;

namespace {

// Own targets start with tavrelunequenvale_lib; the stored entry drops that prefix and its "::",
// leaving net::upnp here. kLib stands for the targets of other code.
constexpr const char* kOwn = "tavrelunequenvale_lib::net::upnp";
constexpr const char* kLib = "hyper::client";

// With tavrelunequenvale_lib=error and tavrelunequenvale_lib::net=trace both directives match
// kOwn; the second is longer, so trace passes in either order. A bare level serves targets that no
// directive names, and without one they are off.
TEST(Filter, DirectivesDecideByTheLongestMatchingTarget) {
  struct Case { const char* why; const char* directives; Level level; const char* target; bool passes; };
  const Case cases[] = {
      {"default: own debug passes", Filter::kDefault.data(), Level::debug, kOwn, true},
      {"default: own trace is dropped", Filter::kDefault.data(), Level::trace, kOwn, false},
      {"default: library debug is dropped", Filter::kDefault.data(), Level::debug, kLib, false},
      {"default: library info passes", Filter::kDefault.data(), Level::info, kLib, true},
      {"bare warn applies to own targets too", "warn", Level::info, kOwn, false},
      {"bare warn lets errors through", "warn", Level::error, kOwn, true},
      {"longest target wins over a shorter one", "tavrelunequenvale_lib=error,tavrelunequenvale_lib::net=trace",
       Level::trace, kOwn, true},
      {"order does not matter", "tavrelunequenvale_lib::net=trace,tavrelunequenvale_lib=error", Level::trace, kOwn,
       true},
      {"a target directive beats the bare level", "trace,tavrelunequenvale_lib=off", Level::error, kOwn, false},
      {"a bare target enables every level", "hyper", Level::trace, kLib, true},
      {"no matching directive means off", "other=trace", Level::error, kLib, false},
      {"empty list lets nothing through", "", Level::error, kOwn, false},
      {"only commas is an empty list", ",,", Level::error, kLib, false},
      {"levels are case-insensitive", "WARN", Level::warn, kLib, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto f = Filter::parse(c.directives);
    // An empty list or one of only commas still parses, into a filter that passes nothing. The
    // check must stop the test on a failed parse, since the next line dereferences the result.
    ASSERT_TRUE(f);
    EXPECT_EQ(f->enabled(c.level, c.target), c.passes);
  }
}

// One bad directive discards the whole list: if the "info" before the unknown level "loud" were
// kept, own debug events would be dropped, yet they must pass as under the default.
TEST(Filter, UnusableVariablesFallBackToTheDefault) {
  const char* not_utf8 = "\xff";
  // The cast gives every element the type const char*; a plain nullptr would have a type of its
  // own and the braced list would not compile.
  for (const char* value : {static_cast<const char*>(nullptr), "info,tavrelunequenvale_lib=loud", not_utf8, "=info"}) {
    SCOPED_TRACE(value ? value : "(unset)");
    auto f = Filter::from_environment(value);
    EXPECT_TRUE(f.enabled(Level::debug, kOwn));
    EXPECT_FALSE(f.enabled(Level::debug, kLib));
  }
  EXPECT_FALSE(Filter::from_environment("").enabled(Level::error, kOwn)) << "set but empty is used as it is";
  // The highest level that any directive lets through: debug for the default, thanks to the own
  // targets, and no value at all for "off".
  EXPECT_EQ(Filter::parse(Filter::kDefault)->max_level(), Level::debug);
  EXPECT_FALSE(Filter::parse("off")->max_level());
}

// Captures standard error for the duration of one test.
class StderrCapture {
 public:
  StderrCapture() {
    // Text still buffered for the real standard error must go out before the switch, or it would
    // land in the file.
    std::fflush(stderr);
    // The duplicate keeps the original target open, since dup2 closes what descriptor 2 referred
    // to.
    saved_ = ::dup(STDERR_FILENO);
    // The process id keeps test processes running side by side apart. Within one process the path
    // is the same each time, so only one capture may be alive at once.
    path_ = "/tmp/tq-log-test-" + std::to_string(::getpid());
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  // Restores standard error even when a failed ASSERT leaves the test before text() was called.
  ~StderrCapture() { restore(); ::unlink(path_.c_str()); }
  // Ends the capture: later output goes to the real standard error again, while the file stays
  // readable until the destructor removes it.
  std::string text() {
    restore();
    std::ifstream in(path_);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    // A value of -1 marks the descriptor as already restored, so the destructor does nothing after
    // text() and does not close a number that may by then belong to another file.
    saved_ = -1;
  }
  int saved_ = -1;
  std::string path_;
};

class Capture : public ::testing::Test {
 protected:
  // At debug the filter lets library info events through, so when one is not stored, the capture's
  // own rule dropped it.
  static void SetUpTestSuite() { logging::init(*Filter::parse("debug")); }
  void SetUp() override { logging::clear_logs(); }
};

TEST_F(Capture, KeepsOwnEventsAndOnlyWarningsOfOthersWithTheTargetPrefixStripped) {
  logging::info(kLib, "library chatter");
  logging::warn(kLib, "library trouble");
  // Fields follow the message as key=value in the order given, with numbers, booleans and strings
  // all unquoted.
  logging::debug(kOwn, "mapping", {{"port", 8999}, {"ok", true}, {"label", "Syncplay"}});
  logging::info("tavrelunequenvale_lib", "root");
  logging::info("tavrelunequenvale_lib::jellyfin::server", "[INF] ready");
  const auto logs = logging::get_logs();
  ASSERT_EQ(logs.size(), 4u);
  EXPECT_EQ(logs[0].target, kLib);
  EXPECT_EQ(logs[0].level, "warn");
  EXPECT_EQ(logs[1].target, "net::upnp");
  EXPECT_EQ(logs[1].level, "debug");
  EXPECT_EQ(logs[1].message, "mapping port=8999 ok=true label=Syncplay");
  // The bare root target has no "::" part to strip, so it stays whole.
  EXPECT_EQ(logs[2].target, "tavrelunequenvale_lib");
  EXPECT_EQ(logs[3].target, "jellyfin::server");
  EXPECT_EQ(logs[1].seq + 1, logs[2].seq);
  EXPECT_GT(logs[0].time, 1600000000000);
}

// Three tasks end three ways; only the one an exception ended leaves a line, with its name.
TEST_F(Capture, ATaskEndedByAnExceptionIsLoggedWithItsNameAndAnAbortedOneIsNot) {
  namespace asio = boost::asio;
  asio::io_context io;
  auto flaky = util::async::spawn(io.get_executor(), "flaky", []() -> asio::awaitable<void> {
    // Hands control back to the context once, so the exception is thrown after a resumption and
    // not in the task's first stretch.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw std::runtime_error("disk on fire");
  });
  auto aborted = util::async::spawn(io.get_executor(), "aborted", []() -> asio::awaitable<void> {
    // Far longer than the run below, so this task can only finish in time if the abort ends the
    // sleep.
    co_await util::async::sleep_for(std::chrono::hours(1));
  });
  auto fine = util::async::spawn(io.get_executor(), "fine", []() -> asio::awaitable<void> { co_return; });
  aborted.abort();
  io.run_for(std::chrono::seconds(10));
  // All three must have ended; otherwise a missing log line could just mean that a task was still
  // waiting.
  ASSERT_TRUE(flaky.finished() && aborted.finished() && fine.finished());
  const auto logs = logging::get_logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, "error");
  EXPECT_EQ(logs[0].target, "async");
  EXPECT_EQ(logs[0].message, "task ended by an exception task=flaky error=disk on fire");
}

// If the first event has number n, 2000 more make 2001, so n is pushed out and n+1 to n+2000
// remain. Clearing empties the store but not the counter, and the next event gets n+2001.
TEST_F(Capture, HoldsTheLast2000AndNumbersOnAfterAClear) {
  logging::info(kOwn, "first");
  const auto first = logging::get_logs().front().seq;
  for (int i = 0; i < 2000; ++i) logging::info(kOwn, "more");
  auto logs = logging::get_logs();
  ASSERT_EQ(logs.size(), 2000u);
  EXPECT_EQ(logs.front().seq, first + 1);
  EXPECT_EQ(logs.back().seq, first + 2000);
  logging::clear_logs();
  EXPECT_TRUE(logging::get_logs().empty());
  logging::info(kOwn, "after");
  EXPECT_EQ(logging::get_logs().front().seq, first + 2001);
}

// Replacing tok-1234 first would turn the longer secret into "<redacted>-extended-secret" and leak
// its tail. The trimmed "abc" is too short to register, so it stays readable.
TEST_F(Capture, SecretsAreRedactedInTheCaptureAndOnTheConsoleLongestFirst) {
  logging::register_secret("  abc  ");                   // too short once trimmed
  logging::register_secret("tok-1234");
  logging::register_secret("tok-1234-extended-secret");  // contains the shorter one
  StderrCapture console;
  logging::info(kOwn, "token tok-1234-extended-secret and tok-1234 and abc", {{"token", "tok-1234"}});
  const auto text = console.text();
  const auto logs = logging::get_logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].message, "token <redacted> and <redacted> and abc token=<redacted>");
  EXPECT_EQ(text.find("tok-1234"), std::string::npos) << text;
  // The console keeps the full target that the stored entry shortens. The search starts at the
  // level, because what precedes it on the line is not compared.
  EXPECT_NE(
      text.find(" INFO tavrelunequenvale_lib::net::upnp: token <redacted> and <redacted> and abc token=<redacted>\n"),
      std::string::npos)
      << text;
  EXPECT_EQ(text.find("\x1b"), std::string::npos) << "no terminal escapes";
}

TEST_F(Capture, ControlCharactersAreEscapedSoNoEventForgesALine) {
  using namespace std::string_literals;
  // The secret holds a raw tab, so redaction has to come before escaping; once the tab had become
  // a backslash and a t, the secret would no longer match.
  logging::register_secret("pass\tword");
  // The texts are std::string so that a row can carry a NUL; that row needs the s suffix, since a
  // plain literal would end at the NUL.
  struct Case { const char* why; std::string message; std::string value; std::string shown; };
  // Newline, carriage return and tab get their short escapes, other control characters \x and two
  // hex digits. Backslashes are not doubled, so a typed \n looks the same as an escaped newline.
  const Case cases[] = {
      {"a forged line in the message", "GET /x\n2026-01-01T00:00:00.000000Z  INFO tavrelunequenvale_lib: fake", "v",
       "GET /x\\n2026-01-01T00:00:00.000000Z  INFO tavrelunequenvale_lib: fake field=v"},
      {"a forged line in a field value", "request", "a\r\nb", "request field=a\\r\\nb"},
      {"tab, escape, bell and DEL", "m", "\t\x1b[31m\x07\x7f", "m field=\\t\\x1b[31m\\x07\\x7f"},
      {"NUL and the last C0 character", "a\0b"s, "\x1f", "a\\x00b field=\\x1f"},
      {"printable text, backslashes and UTF-8 stay", "caf\u00e9 \\n ~", "\u05e9\u200d\u2027\u202f\u00a0",
       "caf\u00e9 \\n ~ field=\u05e9\u200d\u2027\u202f\u00a0"},
      {"a secret holding a control character is still redacted", "pw pass\tword", "pass\tword",
       "pw <redacted> field=<redacted>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    logging::clear_logs();
    StderrCapture console;
    logging::warn(kOwn, c.message, {{"field", c.value}});
    const auto text = console.text();
    const auto logs = logging::get_logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].message, c.shown);
    EXPECT_TRUE(text.ends_with(" WARN tavrelunequenvale_lib::net::upnp: " + c.shown + "\n")) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << "one event, one line";
    // Leaves out the closing newline. The unsigned parameter matters: as signed char, UTF-8 bytes
    // from 0x80 up would be negative and count as control characters.
    EXPECT_EQ(std::count_if(text.begin(), text.end() - 1, [](unsigned char ch) { return ch < 0x20 || ch == 0x7f; }), 0);
  }
}

TEST_F(Capture, FormattingCharactersAreEscapedSoNoEventSpoofsTheTextAround) {
  struct Case {
    const char* why;
    std::string message;
    std::string shown;
  };
  const Case cases[] = {
      {"CSI of 8-bit terminals and NEL", "a\u009b31mb\u0085c", "a\\u{9b}31mb\\u{85}c"},
      {"first and last C1 control", "\u0080\u009f", "\\u{80}\\u{9f}"},
      {"a name that reads backwards", "bob \u202e!dekcah\u202c ok", "bob \\u{202e}!dekcah\\u{202c} ok"},
      {"embeddings and overrides", "\u202a\u202b\u202d", "\\u{202a}\\u{202b}\\u{202d}"},
      {"isolates", "\u2066\u2067\u2068\u2069", "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
      {"marks", "\u200e\u200f\u061c", "\\u{200e}\\u{200f}\\u{61c}"},
      {"line and paragraph separators", "x\u2028y\u2029z", "x\\u{2028}y\\u{2029}z"},
      {"a lead byte cut off at the end", "end\xe2\x80", "end\xe2\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    logging::clear_logs();
    StderrCapture console;
    logging::warn(kOwn, c.message);
    const auto text = console.text();
    const auto logs = logging::get_logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].message, c.shown);
    // The console replaces what is not UTF-8; the rest of its line is the entry's text.
    EXPECT_NE(text.find(" WARN tavrelunequenvale_lib::net::upnp: " + c.shown.substr(0, 3)), std::string::npos) << text;
    // The raw UTF-8 bytes of five characters from the table, which must not reach the console in
    // any row.
    for (const std::string_view raw : {"\xc2\x9b", "\xc2\x85", "\xe2\x80\xae", "\xe2\x80\xa8", "\xe2\x81\xa6"})
      EXPECT_EQ(text.find(raw), std::string::npos) << text;
  }
}

TEST_F(Capture, TheHookSeesEachEntryOnceAndNotItsOwnEvents) {
  // The hook is set once for the process, so it must outlive this test.
  static std::vector<logging::LogEntry> forwarded;
  logging::info(kOwn, "before the hook");
  // The hook runs inside the logging call that triggered it. Forwarding its own event would call
  // it again without end.
  logging::set_emitter([](const logging::LogEntry& e) {
    forwarded.push_back(e);
    logging::info(kOwn, "raised inside the hook");
  });
  logging::info(kOwn, "after the hook");
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0].message, "after the hook");
  const auto logs = logging::get_logs();
  // Three entries: the one before the hook, the forwarded one, and the inner one. The inner one
  // comes last, so the outer entry is stored before the hook runs.
  ASSERT_EQ(logs.size(), 3u) << "the inner event is stored, not forwarded";
  EXPECT_EQ(logs[2].message, "raised inside the hook");
  EXPECT_EQ(logging::to_json(logs[1]),
            fmt::format(R"({{"seq":{},"time":{},"level":"info","target":"net::upnp","message":"after the hook"}})",
                        logs[1].seq, logs[1].time));
  forwarded.clear();
  // A second call must leave the first hook in place: this one fails the test if it ever runs, and
  // the count below shows that the first still receives events.
  logging::set_emitter([](const logging::LogEntry&) { ADD_FAILURE() << "the hook is never replaced"; });
  logging::info(kOwn, "still the first hook");
  EXPECT_EQ(forwarded.size(), 1u);
}

}  // namespace
